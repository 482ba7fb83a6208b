// The local unlock envelope: a library master key sealed under one unlock factor. Input parts:
// the context (one byte choosing the factor to open with, the 16-byte library domain identifier,
// the 16-byte envelope identifier), the credential (the passphrase, the app code, or the 32-byte
// device or recovery key), the 32-byte device-binding key of the app-code factor, the envelope.
// An envelope that opens must seal again, with its own salt, cost and nonce, to exactly its
// bytes.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "VorlakenCore/deterministic_cbor.h"
#include "VorlakenKeyManagement/local_unlock_envelope_v1.h"

#include "fuzz_support.h"
#include "local_unlock_envelope_v1_internal.h"

using namespace vorlaken;

namespace {

using Factor = VorlakenLocalUnlockFactorV1;
namespace Envelope = VorlakenLocalUnlockEnvelopeV1;
namespace Internal = VorlakenLocalUnlockEnvelopeV1Internal;

constexpr std::size_t contextByteCount = 1 + 16 + 16;
constexpr std::uint64_t saltKey = 5;
constexpr std::uint64_t operationsKey = 6;
constexpr std::uint64_t memoryKey = 7;
constexpr std::uint64_t nonceKey = 8;
constexpr std::size_t keyByteCount = VorlakenSecretKeyStorage::keyByteCount;

struct Input {
  Factor factor;
  VorlakenLocalUnlockEnvelopeContextV1 context;
  fuzz::ByteView credential;
  fuzz::ByteView deviceBindingKey;
  fuzz::ByteView envelope;
};

VorlakenLibraryMasterKeyHandle open(const Input& in) {
  switch (in.factor) {
    case Factor::localPassphrase:
      return Envelope::openWithPassphrase(in.envelope, in.credential, in.context);
    case Factor::deviceBoundAppCode:
      return Envelope::openWithDeviceBoundAppCode(
          in.envelope, in.credential, VorlakenDeviceBindingKeyHandle(in.deviceBindingKey),
          in.context);
    case Factor::currentBiometryDeviceKey:
      return Envelope::openWithBiometricDeviceKey(
          in.envelope, VorlakenBiometricDeviceKeyHandle(in.credential), in.context);
    case Factor::recoveryKey:
      return Envelope::openWithRecoveryKey(in.envelope, VorlakenRecoveryKeyHandle(in.credential),
                                           in.context);
  }
  fuzz::propertyBroken("the harness names a factor");
}

// The seal of the factor, drawing the opened envelope's salt and nonce as its random bytes.
std::vector<std::uint8_t> sealAgain(const Input& in,
                                    const VorlakenLibraryMasterKeyHandle& masterKey) {
  const auto decoded = VorlakenDeterministicCBOR::decode(in.envelope, Envelope::limits);
  const auto& fields = *decoded.mapValue();
  const auto& salt = *fields.at(saltKey).byteStringValue();
  const auto& nonce = *fields.at(nonceKey).byteStringValue();
  const VorlakenRandomBytesFunction randomBytes = [&](std::size_t count) {
    const auto& bytes = count == Envelope::nonceByteCount ? nonce : salt;
    return SecretBytes(bytes.begin(), bytes.end());
  };
  switch (in.factor) {
    case Factor::localPassphrase: {
      const VorlakenLocalPassphraseKDFProfileV1 profile(
          *fields.at(operationsKey).unsignedValue(),
          static_cast<std::int64_t>(*fields.at(memoryKey).unsignedValue()));
      return Internal::sealWithPassphrase(masterKey, in.credential, profile, in.context,
                                          randomBytes);
    }
    case Factor::deviceBoundAppCode:
      return Internal::sealWithDeviceBoundAppCode(
          masterKey, in.credential, VorlakenDeviceBindingKeyHandle(in.deviceBindingKey), in.context,
          randomBytes);
    case Factor::currentBiometryDeviceKey:
      return Internal::sealWithBiometricDeviceKey(
          masterKey, VorlakenBiometricDeviceKeyHandle(in.credential), in.context, randomBytes);
    case Factor::recoveryKey:
      return Internal::sealWithRecoveryKey(masterKey, VorlakenRecoveryKeyHandle(in.credential),
                                           in.context, randomBytes);
  }
  fuzz::propertyBroken("the harness names a factor");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::splitParts(fuzz::ByteView(data, size));
  if (parts.size() != 4 || parts[0].size() != contextByteCount || parts[2].size() != keyByteCount) {
    return 0;
  }
  const Input in{
      allLocalUnlockFactors[parts[0][0] % allLocalUnlockFactors.size()],
      {VorlakenLibraryDomainIdentifier(parts[0].subspan(1, 16)),
       VorlakenLocalKeyIdentifier(parts[0].subspan(17, 16))},
      parts[1],
      parts[2],
      parts[3],
  };
  // A device or recovery key of another length is the caller's error, not the envelope's.
  const bool keyCredential =
      in.factor == Factor::currentBiometryDeviceKey || in.factor == Factor::recoveryKey;
  if (keyCredential && in.credential.size() != keyByteCount) {
    return 0;
  }

  std::optional<VorlakenLibraryMasterKeyHandle> masterKey;
  try {
    masterKey.emplace(open(in));
  } catch (const VorlakenLocalUnlockEnvelopeV1Error&) {
    return 0;
  } catch (const VorlakenArgon2idError&) {
    return 0;
  }
  const auto sealed = sealAgain(in, *masterKey);
  if (!std::equal(sealed.begin(), sealed.end(), in.envelope.begin(), in.envelope.end())) {
    fuzz::propertyBroken(
        "an envelope that opens seals again, with its salt and nonce, to its bytes");
  }
  return 0;
}
