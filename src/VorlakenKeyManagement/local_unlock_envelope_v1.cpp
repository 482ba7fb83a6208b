/*
 * Wraps the library master key with AES-256-GCM under a 32-byte key obtained from one of four
 * credentials, and unwraps it again. Sealing draws its random bytes, checks the credential,
 * obtains the key and passes it to `seal`, which writes an eleven-entry CBOR map. Opening runs
 * `decodeMetadata` first, because deriving the key may need the salt and cost limits stored in the
 * envelope; it then calls `open`, which decodes the same bytes again for the nonce, ciphertext and
 * tag. Metadata and context enter the authenticated data on both sides, so a mismatch ends in a
 * failed open. No state is kept between calls.
 */
#include "VorlakenKeyManagement/local_unlock_envelope_v1.h"

#include <algorithm>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "VorlakenCore/passphrase_creation_policy.h"
#include "VorlakenCore/unicode_text.h"
#include "VorlakenCryptoPrimitives/aes_256_gcm.h"
#include "VorlakenCryptoPrimitives/hkdf_sha256.h"
#include "VorlakenKeyManagement/local_credential_policy.h"

#include "local_record_fields.h"
#include "local_unlock_envelope_v1_internal.h"

namespace vorlaken {

// The names are string literals, so the returned pointer stays valid for the whole run and nothing
// is allocated, which fits the noexcept. The switch has no default, so a compiler that warns about
// unhandled enumerators can point out a code added without a name.
const char* VorlakenLocalUnlockEnvelopeV1Error::nameOf(Code code) noexcept {
  switch (code) {
    case Code::invalidFieldType:
      return "VorlakenLocalUnlockEnvelopeV1Error.invalidFieldType";
    case Code::invalidCredential:
      return "VorlakenLocalUnlockEnvelopeV1Error.invalidCredential";
    case Code::invalidDerivationSaltByteCount:
      return "VorlakenLocalUnlockEnvelopeV1Error.invalidDerivationSaltByteCount";
    case Code::invalidNonceByteCount:
      return "VorlakenLocalUnlockEnvelopeV1Error.invalidNonceByteCount";
    case Code::malformedEnvelope:
      return "VorlakenLocalUnlockEnvelopeV1Error.malformedEnvelope";
    case Code::invalidFieldSet:
      return "VorlakenLocalUnlockEnvelopeV1Error.invalidFieldSet";
    case Code::unsupportedSchema:
      return "VorlakenLocalUnlockEnvelopeV1Error.unsupportedSchema";
    case Code::unsupportedVersion:
      return "VorlakenLocalUnlockEnvelopeV1Error.unsupportedVersion";
    case Code::unsupportedAlgorithm:
      return "VorlakenLocalUnlockEnvelopeV1Error.unsupportedAlgorithm";
    case Code::unsupportedFactor:
      return "VorlakenLocalUnlockEnvelopeV1Error.unsupportedFactor";
    case Code::unexpectedFactor:
      return "VorlakenLocalUnlockEnvelopeV1Error.unexpectedFactor";
    case Code::unsupportedDerivation:
      return "VorlakenLocalUnlockEnvelopeV1Error.unsupportedDerivation";
    case Code::invalidDerivationProfile:
      return "VorlakenLocalUnlockEnvelopeV1Error.invalidDerivationProfile";
    case Code::invalidCiphertextByteCount:
      return "VorlakenLocalUnlockEnvelopeV1Error.invalidCiphertextByteCount";
    case Code::invalidTagByteCount:
      return "VorlakenLocalUnlockEnvelopeV1Error.invalidTagByteCount";
    case Code::authenticationFailed:
      return "VorlakenLocalUnlockEnvelopeV1Error.authenticationFailed";
  }
  return "VorlakenLocalUnlockEnvelopeV1Error";
}

// These texts are part of the stored format: they are written at key 3, bound into the
// authenticated data and, for the app code and the recovery key, mixed into the HKDF info.
// Changing one makes envelopes already sealed for that factor unreadable.
std::string_view rawValue(VorlakenLocalUnlockFactorV1 factor) noexcept {
  switch (factor) {
    case VorlakenLocalUnlockFactorV1::localPassphrase:
      return "local-passphrase";
    case VorlakenLocalUnlockFactorV1::deviceBoundAppCode:
      return "device-bound-app-code";
    case VorlakenLocalUnlockFactorV1::currentBiometryDeviceKey:
      return "current-biometry-device-key";
    case VorlakenLocalUnlockFactorV1::recoveryKey:
      return "recovery-key";
  }
  return "";
}

// The texts are stored at key 4 and authenticated. The two HKDF names are spelled differently,
// "hkdf-sha256-" and "hkdf-sha-256-", and must stay so: existing envelopes carry these exact
// bytes, and the recovery text is also an input to its own key derivation.
std::string_view rawValue(VorlakenLocalUnlockDerivationV1 derivation) noexcept {
  switch (derivation) {
    case VorlakenLocalUnlockDerivationV1::argon2idV13:
      return "argon2id-v1.3";
    case VorlakenLocalUnlockDerivationV1::hkdfSHA256DeviceBinding:
      return "hkdf-sha256-device-binding-v1";
    case VorlakenLocalUnlockDerivationV1::directDeviceKey:
      return "direct-device-key-v1";
    case VorlakenLocalUnlockDerivationV1::hkdfSHA256Recovery:
      return "hkdf-sha-256-recovery-v1";
  }
  return "";
}

// Searches by way of `rawValue`, so the texts stand in one place and the two directions cannot
// drift apart. The match is exact, including case: "Recovery-Key" gives nullopt. A new factor must
// also be in `allLocalUnlockFactors`, or its envelopes could be sealed but not opened.
std::optional<VorlakenLocalUnlockFactorV1> localUnlockFactorFromRawValue(
    std::string_view text) noexcept {
  for (const auto factor : allLocalUnlockFactors) {
    if (rawValue(factor) == text) {
      return factor;
    }
  }
  return std::nullopt;
}

// Works like the factor lookup, over `allLocalUnlockDerivations`. "hkdf-sha256-recovery-v1" is not
// found, because the recovery text has a hyphen between "sha" and "256".
std::optional<VorlakenLocalUnlockDerivationV1> localUnlockDerivationFromRawValue(
    std::string_view text) noexcept {
  for (const auto derivation : allLocalUnlockDerivations) {
    if (rawValue(derivation) == text) {
      return derivation;
    }
  }
  return std::nullopt;
}

// The limits are checked by the constructor of `parameters_`, which throws VorlakenArgon2idError,
// so a profile that exists holds limits Argon2id accepts. For example, 13 operations are refused
// because the range is 3 to 12.
VorlakenLocalPassphraseKDFProfileV1::VorlakenLocalPassphraseKDFProfileV1(
    std::uint64_t operationsLimit, std::int64_t memoryLimitBytes)
    : parameters_(operationsLimit, memoryLimitBytes) {}

// Delegates to the Argon2id parameters, so a profile has the same JSON form as they do, with the
// members operationsLimit and memoryLimitBytes.
void to_json(nlohmann::json& json, const VorlakenLocalPassphraseKDFProfileV1& profile) {
  to_json(json, profile.parameters());
}

// Goes back through the public constructor, so limits read from JSON meet the same checks as
// limits given in code. A missing member is a JSON decoding error, a value out of range an
// Argon2id error.
VorlakenLocalPassphraseKDFProfileV1 localPassphraseKDFProfileFromJSON(const nlohmann::json& json) {
  const auto parameters = argon2idParametersFromJSON(json);
  return VorlakenLocalPassphraseKDFProfileV1(parameters.operationsLimit(),
                                             parameters.memoryLimitBytes());
}

namespace {

namespace Envelope = VorlakenLocalUnlockEnvelopeV1;
namespace Fields = VorlakenLocalRecordFields;
using Error = VorlakenLocalUnlockEnvelopeV1Error;
using ErrorCode = VorlakenLocalUnlockEnvelopeV1ErrorCode;
using Factor = VorlakenLocalUnlockFactorV1;
using Derivation = VorlakenLocalUnlockDerivationV1;
using Context = VorlakenLocalUnlockEnvelopeContextV1;
using Value = VorlakenCBORValue;

// Entries 0 to 2 belong to the shared header, so these start at 3. The numbers are stored in
// envelopes and must not be reassigned. The enum is unscoped with a 64-bit underlying type, so an
// enumerator converts to the map's key type without a cast.
enum Key : std::uint64_t {
  factorKey = 3,
  derivationKey = 4,
  saltKey = 5,
  operationsKey = 6,
  memoryKey = 7,
  nonceKey = 8,
  ciphertextKey = 9,
  tagKey = 10,
};
// Three header entries and the eight above, keys 0 to 10. The decoder compares both the entry
// count and the last key with this value, so adding a key means raising it too, which makes the
// decoder refuse envelopes with eleven entries.
constexpr std::size_t fieldCount = 11;

[[noreturn]] void fail(ErrorCode code) { throw Error(code); }

// What has to be known before the credential key can be derived. It is stored in the envelope in
// the clear, and `authenticatedData` binds it to the ciphertext.
struct Metadata {
  Factor factor;
  Derivation derivation;
  // 16 bytes, except for the biometric device key, where it is empty because nothing is derived.
  std::vector<std::uint8_t> derivationSalt;
  // Both limits are the Argon2id cost of a passphrase and must be 0 for the other factors;
  // `validate` enforces this.
  std::uint64_t operationsLimit = 0;
  std::int64_t memoryLimitBytes = 0;
};

// Ties a factor to its one permitted derivation. `validate` compares the stored derivation with
// this result, so an envelope naming a recovery key together with Argon2id is refused although
// both names are known.
Derivation derivationOf(Factor factor) noexcept {
  switch (factor) {
    case Factor::localPassphrase:
      return Derivation::argon2idV13;
    case Factor::deviceBoundAppCode:
      return Derivation::hkdfSHA256DeviceBinding;
    case Factor::currentBiometryDeviceKey:
      return Derivation::directDeviceKey;
    case Factor::recoveryKey:
      return Derivation::hkdfSHA256Recovery;
  }
  return Derivation::argon2idV13;
}

// Runs before sealing and again after decoding, so both sides accept the same metadata. The order
// decides the error: a mismatched derivation is reported before a wrong salt. A 15-byte salt gives
// invalidDerivationSaltByteCount for a passphrase but invalidDerivationProfile for the other
// factors.
void validate(const Metadata& metadata) {
  if (derivationOf(metadata.factor) != metadata.derivation) {
    fail(ErrorCode::invalidDerivationProfile);
  }
  const std::size_t saltSize = metadata.derivationSalt.size();
  if (metadata.factor == Factor::localPassphrase) {
    if (saltSize != Envelope::derivationSaltByteCount) {
      fail(ErrorCode::invalidDerivationSaltByteCount);
    }
    // The object is built for its constructor's checks and dropped at once. Its exception is
    // translated so that callers see the envelope's own error type.
    try {
      VorlakenArgon2idParameters(metadata.operationsLimit, metadata.memoryLimitBytes);
    } catch (const VorlakenArgon2idError&) {
      fail(ErrorCode::invalidDerivationProfile);
    }
    return;
  }
  // A biometric device key is used directly as the AES key, so a salt would have no use there and
  // must be absent; the app code and the recovery key go through HKDF and need one.
  const std::size_t expectedSaltSize =
      metadata.factor == Factor::currentBiometryDeviceKey ? 0 : Envelope::derivationSaltByteCount;
  // Nonzero limits are refused even though HKDF would ignore them: a recovery envelope with an
  // operations limit of 3 fails here, before its key is derived.
  if (saltSize != expectedSaltSize || metadata.operationsLimit != 0 ||
      metadata.memoryLimitBytes != 0) {
    fail(ErrorCode::invalidDerivationProfile);
  }
}

// Builds the bytes that GCM authenticates without encrypting. `seal` and `open` must arrive at
// identical bytes, so the order and types of the items are as fixed as the envelope's own format.
// The two context identifiers are not stored in the envelope: the opener must supply the same
// ones, or authentication fails.
std::vector<std::uint8_t> authenticatedData(const Metadata& metadata, const Context& context) {
  return VorlakenDeterministicCBOR::encode(
      Value::array({
          Value::textString(std::string(Envelope::domain)),
          Value::textString(std::string(Envelope::schemaIdentifier)),
          Value::unsignedInteger(Envelope::schemaVersion),
          Value::textString(std::string(Envelope::algorithmIdentifier)),
          Value::textString(std::string(rawValue(metadata.factor))),
          Value::textString(std::string(rawValue(metadata.derivation))),
          Value::byteString(metadata.derivationSalt),
          Value::unsignedInteger(metadata.operationsLimit),
          Value::unsignedInteger(static_cast<std::uint64_t>(metadata.memoryLimitBytes)),
          Value::byteString(context.libraryDomainIdentifier.bytes()),
          Value::byteString(context.envelopeIdentifier.bytes()),
      }),
      VorlakenCBORLimits::authenticatedData);
}

// The common last step of the four seals. `credentialKey` is the finished AES key, and `metadata`
// must describe how it was obtained, since the opener has nothing else to derive it from.
std::vector<std::uint8_t> seal(const VorlakenLibraryMasterKeyHandle& libraryMasterKey,
                               std::span<const std::uint8_t> credentialKey,
                               const Metadata& metadata, const Context& context,
                               std::span<const std::uint8_t> nonce) {
  // The nonce comes from a generator the caller can supply, so its length is checked rather than
  // assumed: 11 bytes fail here.
  if (nonce.size() != Envelope::nonceByteCount) {
    fail(ErrorCode::invalidNonceByteCount);
  }
  validate(metadata);
  // Copied outside `authenticated`, so that an invalidated handle is reported as the key material
  // error it is and not as authenticationFailed.
  const SecretKey32 masterKey = libraryMasterKey.copyKey();
  return Fields::authenticated<Error>(
      [&] {
        auto box = VorlakenAES256GCM::seal(masterKey.bytes(), credentialKey, nonce,
                                           authenticatedData(metadata, context));
        Value::Map map = Fields::envelopeHeader(Envelope::schemaIdentifier);
        map.emplace(factorKey, Value::textString(std::string(rawValue(metadata.factor))));
        map.emplace(derivationKey, Value::textString(std::string(rawValue(metadata.derivation))));
        map.emplace(saltKey, Value::byteString(metadata.derivationSalt));
        map.emplace(operationsKey, Value::unsignedInteger(metadata.operationsLimit));
        map.emplace(memoryKey,
                    Value::unsignedInteger(static_cast<std::uint64_t>(metadata.memoryLimitBytes)));
        map.emplace(nonceKey, Value::byteString(nonce));
        // Moving the ciphertext out leaves `box.tag` untouched, so the next line may still read
        // it.
        map.emplace(ciphertextKey, Value::byteString(std::move(box.ciphertext)));
        map.emplace(tagKey, Value::byteString(std::span<const std::uint8_t>(box.tag)));
        // Uses the same limits as `decodeFields`, so what is written here stays within what the
        // opener reads. With passCBORErrors set, a breach of the encoder's limits reaches the
        // caller as a CBOR error.
        return VorlakenDeterministicCBOR::encode(Value::map(std::move(map)), Envelope::limits);
      },
      /*passCBORErrors=*/true);
}

// Once this returns, the value is a map holding exactly the keys 0 to 10. The callers rely on that
// when they dereference `mapValue()` and look keys up with `at`.
Value decodeFields(std::span<const std::uint8_t> envelope) {
  return Fields::decodeMap<Error>(envelope, Envelope::limits, fieldCount,
                                  ErrorCode::malformedEnvelope);
}

// Reads what key derivation needs and stops at the first fault, so the order of checks decides
// which error a caller sees. The values are not yet authenticated here; that happens in `open`.
// `validate` therefore holds the cost limits to Argon2id's bounds before a derivation runs with
// them.
Metadata decodeMetadata(std::span<const std::uint8_t> envelope, Factor expectedFactor) {
  const Value decoded = decodeFields(envelope);
  // A reference into `decoded`, which must stay alive while the fields are read.
  const Value::Map& fields = *decoded.mapValue();
  Fields::requireSchemaAndVersion<Error>(fields, Envelope::schemaIdentifier);
  Fields::requireAlgorithm<Error>(fields);
  const auto factor = localUnlockFactorFromRawValue(Fields::text<Error>(fields, factorKey));
  if (!factor) {
    fail(ErrorCode::unsupportedFactor);
  }
  // A known factor that is not the opener's has its own error, so a recovery envelope given to the
  // passphrase opener is told apart from a wrong passphrase.
  if (*factor != expectedFactor) {
    fail(ErrorCode::unexpectedFactor);
  }
  const auto derivation =
      localUnlockDerivationFromRawValue(Fields::text<Error>(fields, derivationKey));
  if (!derivation) {
    fail(ErrorCode::unsupportedDerivation);
  }
  const std::uint64_t memoryLimit = Fields::unsignedInteger<Error>(fields, memoryKey);
  // The envelope stores an unsigned number but Argon2id takes a signed one. 2^63 is one more than
  // the signed type can hold, so it is refused here instead of turning negative in the cast below.
  if (memoryLimit > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    fail(ErrorCode::invalidDerivationProfile);
  }
  // The salt is copied, so the metadata outlives `decoded`. The operations limit is a placeholder
  // until the next statement, which puts its type check after the salt's.
  Metadata metadata{*factor, *derivation, Fields::bytes<Error>(fields, saltKey), 0,
                    static_cast<std::int64_t>(memoryLimit)};
  metadata.operationsLimit = Fields::unsignedInteger<Error>(fields, operationsKey);
  validate(metadata);
  return metadata;
}

// Decodes the envelope again for the three entries `decodeMetadata` does not return. `metadata`
// must come from the same bytes and `credentialKey` from that metadata, or authentication fails.
// Wrong sizes are reported with their own errors before the cipher runs.
VorlakenLibraryMasterKeyHandle open(std::span<const std::uint8_t> envelope,
                                    std::span<const std::uint8_t> credentialKey,
                                    const Metadata& metadata, const Context& context) {
  const Value decoded = decodeFields(envelope);
  const Value::Map& fields = *decoded.mapValue();
  const auto& nonce = Fields::sizedBytes<Error>(fields, nonceKey, Envelope::nonceByteCount,
                                                ErrorCode::invalidNonceByteCount);
  // GCM keeps the length of its input, so a sealed 32-byte master key has a 32-byte ciphertext.
  const auto& ciphertext = Fields::sizedBytes<Error>(fields, ciphertextKey, Envelope::keyByteCount,
                                                     ErrorCode::invalidCiphertextByteCount);
  const auto& tag = Fields::sizedBytes<Error>(fields, tagKey, Envelope::tagByteCount,
                                              ErrorCode::invalidTagByteCount);
  // Failures of the cipher, of encoding the authenticated data and of building the handle all
  // become authenticationFailed here, so the caller cannot tell from the error which input was
  // wrong.
  return Fields::authenticated<Error>(
      [&] {
        const SecretBytes plaintext = VorlakenAES256GCM::open(ciphertext, tag, credentialKey, nonce,
                                                              authenticatedData(metadata, context));
        if (plaintext.size() != Envelope::keyByteCount) {
          fail(ErrorCode::invalidCiphertextByteCount);
        }
        return VorlakenLibraryMasterKeyHandle(plaintext);
      },
      /*passCBORErrors=*/false);
}

// Checks the generator's answer before a key is derived from it. Left to `validate`, a short salt
// for an app code or recovery key would be reported as a bad derivation profile instead.
void requireSaltSize(const SecretBytes& salt) {
  if (salt.size() != Envelope::derivationSaltByteCount) {
    fail(ErrorCode::invalidDerivationSaltByteCount);
  }
}

// Compares bytes with ASCII digits, so digits of other scripts are refused, and for an accepted
// code the byte count equals the digit count. An empty code passes `all_of`, so it is the length
// check that refuses it.
bool isAppCode(std::span<const std::uint8_t> appCode) noexcept {
  return appCode.size() >= Envelope::minimumAppCodeByteCount &&
         std::all_of(appCode.begin(), appCode.end(),
                     [](std::uint8_t byte) { return byte >= '0' && byte <= '9'; });
}

void requireAppCode(std::span<const std::uint8_t> appCode) {
  if (!isAppCode(appCode)) {
    fail(ErrorCode::invalidCredential);
  }
}

// Applied when sealing only. Opening a passphrase envelope asks merely for a nonempty passphrase,
// so a change to the creation rules leaves existing envelopes openable.
void validatePassphraseForSetup(std::span<const std::uint8_t> passphrase) {
  const std::string_view text(reinterpret_cast<const char*>(passphrase.data()), passphrase.size());
  // The encoding check comes first and `||` stops at the first failure, so the policy receives
  // only well-formed UTF-8.
  if (!VorlakenUnicodeText::isWellFormedUTF8(text) ||
      !VorlakenPassphraseCreationPolicy::accepts(
          text, VorlakenLocalCredentialPolicy::minimumPassphraseCharacters,
          VorlakenLocalCredentialPolicy::minimumPassphraseWords)) {
    fail(ErrorCode::invalidCredential);
  }
}

// A CBOR array records the type and length of its items, so two different lists cannot encode to
// the same info by running into each other.
std::vector<std::uint8_t> infoOf(std::initializer_list<Value> items) {
  return VorlakenDeterministicCBOR::encode(Value::array(Value::Array(items)),
                                           VorlakenCBORLimits::authenticatedData);
}

// The input is the 32-byte binding key followed by the app code, so both are needed to reach the
// key. The first part has a fixed length, which keeps the join unambiguous; the code "12345678"
// gives 40 bytes.
SecretBytes deriveDeviceBoundAppCodeKey(std::span<const std::uint8_t> appCode,
                                        const VorlakenDeviceBindingKeyHandle& deviceBindingKey,
                                        std::span<const std::uint8_t> salt,
                                        const Context& context) {
  SecretBytes inputKeyMaterial;
  {
    // The inner block ends the life of this key copy before the derivation starts.
    const SecretKey32 bindingKey = deviceBindingKey.copyKey();
    // Reserves room for both parts at once. Otherwise appending the code could reallocate and copy
    // the binding key into a second buffer.
    inputKeyMaterial.reserve(bindingKey.bytes().size() + appCode.size());
    inputKeyMaterial.assign(bindingKey.bytes().begin(), bindingKey.bytes().end());
  }
  inputKeyMaterial.insert(inputKeyMaterial.end(), appCode.begin(), appCode.end());
  const auto info = infoOf({
      Value::textString(std::string(Envelope::domain)),
      Value::textString(std::string(rawValue(Factor::deviceBoundAppCode))),
      Value::byteString(context.libraryDomainIdentifier.bytes()),
      Value::byteString(context.envelopeIdentifier.bytes()),
  });
  return VorlakenHKDFSHA256::deriveKey(inputKeyMaterial, salt, info, Envelope::keyByteCount);
}

// The info has five items, one more than for the app code, because it also names the derivation.
// That difference is part of the format: making the two lists alike would change the derived keys.
SecretBytes deriveRecoveryKey(const VorlakenRecoveryKeyHandle& recoveryKey,
                              std::span<const std::uint8_t> salt, const Context& context) {
  const SecretKey32 key = recoveryKey.copyKey();
  const auto info = infoOf({
      Value::textString(std::string(Envelope::domain)),
      Value::textString(std::string(rawValue(Factor::recoveryKey))),
      Value::textString(std::string(rawValue(Derivation::hkdfSHA256Recovery))),
      Value::byteString(context.libraryDomainIdentifier.bytes()),
      Value::byteString(context.envelopeIdentifier.bytes()),
  });
  return VorlakenHKDFSHA256::deriveKey(key.bytes(), salt, info, Envelope::keyByteCount);
}

// The salt is stored in the clear, so it may leave the secret buffer for the ordinary vector that
// the metadata holds.
std::vector<std::uint8_t> saltOf(const SecretBytes& salt) {
  return std::vector<std::uint8_t>(salt.begin(), salt.end());
}

VorlakenRandomBytesFunction systemRandom() { return &VorlakenSystemRandom::bytes; }

}  // namespace

namespace Internal = VorlakenLocalUnlockEnvelopeV1Internal;

// The salt is drawn before the nonce, an order that fixed test answers depend on. Both draws
// precede the passphrase check, so a failing generator is reported even when the passphrase is
// weak.
std::vector<std::uint8_t> Internal::sealWithPassphrase(
    const VorlakenLibraryMasterKeyHandle& libraryMasterKey,
    std::span<const std::uint8_t> passphrase, const VorlakenLocalPassphraseKDFProfileV1& profile,
    const Context& context, const VorlakenRandomBytesFunction& randomBytes) {
  const SecretBytes salt = randomBytes(Envelope::derivationSaltByteCount);
  const SecretBytes nonce = randomBytes(Envelope::nonceByteCount);
  validatePassphraseForSetup(passphrase);
  requireSaltSize(salt);
  const SecretKey32 credentialKey =
      VorlakenArgon2id::deriveKey(passphrase, salt, profile.parameters());
  // The profile's limits travel in the envelope, so the opener needs no profile.
  const Metadata metadata{Factor::localPassphrase, Derivation::argon2idV13, saltOf(salt),
                          profile.operationsLimit(), profile.memoryLimitBytes()};
  return seal(libraryMasterKey, credentialKey.bytes(), metadata, context, nonce);
}

std::vector<std::uint8_t> Internal::sealWithDeviceBoundAppCode(
    const VorlakenLibraryMasterKeyHandle& libraryMasterKey, std::span<const std::uint8_t> appCode,
    const VorlakenDeviceBindingKeyHandle& deviceBindingKey, const Context& context,
    const VorlakenRandomBytesFunction& randomBytes) {
  const SecretBytes salt = randomBytes(Envelope::derivationSaltByteCount);
  const SecretBytes nonce = randomBytes(Envelope::nonceByteCount);
  requireAppCode(appCode);
  requireSaltSize(salt);
  const SecretBytes credentialKey =
      deriveDeviceBoundAppCodeKey(appCode, deviceBindingKey, salt, context);
  // HKDF has no cost setting, so both limits are 0, as `validate` demands.
  const Metadata metadata{Factor::deviceBoundAppCode, Derivation::hkdfSHA256DeviceBinding,
                          saltOf(salt), 0, 0};
  return seal(libraryMasterKey, credentialKey, metadata, context, nonce);
}

// Draws a nonce and no salt. The device key itself is the AES key and stays the same from seal to
// seal, so a nonce must not repeat under it.
std::vector<std::uint8_t> Internal::sealWithBiometricDeviceKey(
    const VorlakenLibraryMasterKeyHandle& libraryMasterKey,
    const VorlakenBiometricDeviceKeyHandle& biometricDeviceKey, const Context& context,
    const VorlakenRandomBytesFunction& randomBytes) {
  const SecretKey32 credentialKey = biometricDeviceKey.copyKey();
  const SecretBytes nonce = randomBytes(Envelope::nonceByteCount);
  const Metadata metadata{Factor::currentBiometryDeviceKey, Derivation::directDeviceKey, {}, 0, 0};
  return seal(libraryMasterKey, credentialKey.bytes(), metadata, context, nonce);
}

std::vector<std::uint8_t> Internal::sealWithRecoveryKey(
    const VorlakenLibraryMasterKeyHandle& libraryMasterKey,
    const VorlakenRecoveryKeyHandle& recoveryKey, const Context& context,
    const VorlakenRandomBytesFunction& randomBytes) {
  const SecretBytes salt = randomBytes(Envelope::derivationSaltByteCount);
  const SecretBytes nonce = randomBytes(Envelope::nonceByteCount);
  requireSaltSize(salt);
  // A fresh salt gives this seal its own AES key, even when the same recovery key and context are
  // used again.
  const SecretBytes credentialKey = deriveRecoveryKey(recoveryKey, salt, context);
  const Metadata metadata{Factor::recoveryKey, Derivation::hkdfSHA256Recovery, saltOf(salt), 0, 0};
  return seal(libraryMasterKey, credentialKey, metadata, context, nonce);
}

std::vector<std::uint8_t> VorlakenLocalUnlockEnvelopeV1::sealWithPassphrase(
    const VorlakenLibraryMasterKeyHandle& libraryMasterKey,
    std::span<const std::uint8_t> passphrase, const VorlakenLocalPassphraseKDFProfileV1& profile,
    const Context& context) {
  return Internal::sealWithPassphrase(libraryMasterKey, passphrase, profile, context,
                                      systemRandom());
}

// Refuses an empty passphrase before reading the envelope. A wrong one is noticed only in `open`,
// after Argon2id has run.
VorlakenLibraryMasterKeyHandle VorlakenLocalUnlockEnvelopeV1::openWithPassphrase(
    std::span<const std::uint8_t> envelope, std::span<const std::uint8_t> passphrase,
    const Context& context) {
  if (passphrase.empty()) {
    fail(ErrorCode::invalidCredential);
  }
  const Metadata metadata = decodeMetadata(envelope, Factor::localPassphrase);
  // Optional, so the parameters can be constructed inside the try block and used after it.
  // `validate` has already accepted these limits.
  std::optional<VorlakenArgon2idParameters> parameters;
  try {
    parameters.emplace(metadata.operationsLimit, metadata.memoryLimitBytes);
  } catch (const VorlakenArgon2idError&) {
    fail(ErrorCode::invalidDerivationProfile);
  }
  // Uses the limits stored in the envelope, so one sealed under a different profile still opens.
  const SecretKey32 credentialKey =
      VorlakenArgon2id::deriveKey(passphrase, metadata.derivationSalt, *parameters);
  return open(envelope, credentialKey.bytes(), metadata, context);
}

std::vector<std::uint8_t> VorlakenLocalUnlockEnvelopeV1::sealWithDeviceBoundAppCode(
    const VorlakenLibraryMasterKeyHandle& libraryMasterKey, std::span<const std::uint8_t> appCode,
    const VorlakenDeviceBindingKeyHandle& deviceBindingKey, const Context& context) {
  return Internal::sealWithDeviceBoundAppCode(libraryMasterKey, appCode, deviceBindingKey, context,
                                              systemRandom());
}

VorlakenLibraryMasterKeyHandle VorlakenLocalUnlockEnvelopeV1::openWithDeviceBoundAppCode(
    std::span<const std::uint8_t> envelope, std::span<const std::uint8_t> appCode,
    const VorlakenDeviceBindingKeyHandle& deviceBindingKey, const Context& context) {
  // A code that could not have been used for sealing is refused as invalidCredential before the
  // envelope is decoded.
  requireAppCode(appCode);
  const Metadata metadata = decodeMetadata(envelope, Factor::deviceBoundAppCode);
  const SecretBytes credentialKey =
      deriveDeviceBoundAppCodeKey(appCode, deviceBindingKey, metadata.derivationSalt, context);
  return open(envelope, credentialKey, metadata, context);
}

std::vector<std::uint8_t> VorlakenLocalUnlockEnvelopeV1::sealWithBiometricDeviceKey(
    const VorlakenLibraryMasterKeyHandle& libraryMasterKey,
    const VorlakenBiometricDeviceKeyHandle& biometricDeviceKey, const Context& context) {
  return Internal::sealWithBiometricDeviceKey(libraryMasterKey, biometricDeviceKey, context,
                                              systemRandom());
}

// The key does not depend on the context here, so a wrong context is caught through the
// authenticated data alone.
VorlakenLibraryMasterKeyHandle VorlakenLocalUnlockEnvelopeV1::openWithBiometricDeviceKey(
    std::span<const std::uint8_t> envelope,
    const VorlakenBiometricDeviceKeyHandle& biometricDeviceKey, const Context& context) {
  const Metadata metadata = decodeMetadata(envelope, Factor::currentBiometryDeviceKey);
  const SecretKey32 credentialKey = biometricDeviceKey.copyKey();
  return open(envelope, credentialKey.bytes(), metadata, context);
}

std::vector<std::uint8_t> VorlakenLocalUnlockEnvelopeV1::sealWithRecoveryKey(
    const VorlakenLibraryMasterKeyHandle& libraryMasterKey,
    const VorlakenRecoveryKeyHandle& recoveryKey, const Context& context) {
  return Internal::sealWithRecoveryKey(libraryMasterKey, recoveryKey, context, systemRandom());
}

VorlakenLibraryMasterKeyHandle VorlakenLocalUnlockEnvelopeV1::openWithRecoveryKey(
    std::span<const std::uint8_t> envelope, const VorlakenRecoveryKeyHandle& recoveryKey,
    const Context& context) {
  // The envelope is checked before the recovery key is copied, so a malformed envelope is reported
  // first even if the handle has been invalidated.
  const Metadata metadata = decodeMetadata(envelope, Factor::recoveryKey);
  const SecretBytes credentialKey =
      deriveRecoveryKey(recoveryKey, metadata.derivationSalt, context);
  return open(envelope, credentialKey, metadata, context);
}

}  // namespace vorlaken
