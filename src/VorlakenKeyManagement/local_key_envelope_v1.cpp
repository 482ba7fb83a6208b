/*
 * Wraps 32-byte keys under a library master key with AES-256-GCM and unwraps them again, as a
 * small CBOR map. The public seal and open pairs differ in handle type and domain; they pass key
 * storages to one internal seal and one internal open. Both check the domain first, then bind
 * domain, library and key identifier into the authenticated data. Those three values are not
 * stored in the envelope, so a caller must supply the same context to open it. The functions keep
 * no state between calls.
 */
#include "VorlakenKeyManagement/local_key_envelope_v1.h"

#include <string>

#include "VorlakenCryptoPrimitives/aes_256_gcm.h"

#include "local_key_envelope_v1_internal.h"
#include "local_record_fields.h"

namespace vorlaken {

// A new code needs its own case here; without one it falls through to the bare type name below.
const char* VorlakenLocalKeyEnvelopeV1Error::nameOf(Code code) noexcept {
  switch (code) {
    case Code::invalidFieldType:
      return "VorlakenLocalKeyEnvelopeV1Error.invalidFieldType";
    case Code::contextKindMismatch:
      return "VorlakenLocalKeyEnvelopeV1Error.contextKindMismatch";
    case Code::invalidNonceByteCount:
      return "VorlakenLocalKeyEnvelopeV1Error.invalidNonceByteCount";
    case Code::malformedEnvelope:
      return "VorlakenLocalKeyEnvelopeV1Error.malformedEnvelope";
    case Code::invalidFieldSet:
      return "VorlakenLocalKeyEnvelopeV1Error.invalidFieldSet";
    case Code::unsupportedSchema:
      return "VorlakenLocalKeyEnvelopeV1Error.unsupportedSchema";
    case Code::unsupportedVersion:
      return "VorlakenLocalKeyEnvelopeV1Error.unsupportedVersion";
    case Code::unsupportedAlgorithm:
      return "VorlakenLocalKeyEnvelopeV1Error.unsupportedAlgorithm";
    case Code::invalidCiphertextByteCount:
      return "VorlakenLocalKeyEnvelopeV1Error.invalidCiphertextByteCount";
    case Code::invalidTagByteCount:
      return "VorlakenLocalKeyEnvelopeV1Error.invalidTagByteCount";
    case Code::authenticationFailed:
      return "VorlakenLocalKeyEnvelopeV1Error.authenticationFailed";
  }
  // Reached by a value that no case names, such as one made by a cast.
  return "VorlakenLocalKeyEnvelopeV1Error";
}

// These texts are authenticated with each sealed key. Changing one makes existing envelopes of
// that kind fail to open, although their bytes are intact.
std::string_view rawValue(VorlakenLocalKeyEnvelopeDomainV1 domain) noexcept {
  switch (domain) {
    case VorlakenLocalKeyEnvelopeDomainV1::databaseKey:
      return "vorlaken/local/dbk-envelope/v1";
    case VorlakenLocalKeyEnvelopeDomainV1::resourceKey:
      return "vorlaken/local/resource-dek-envelope/v1";
    case VorlakenLocalKeyEnvelopeDomainV1::backupPackageMasterKey:
      return "vorlaken/local/bpmk-envelope/v1";
  }
  return "";
}

// Inverts rawValue by comparing the text with that of each listed domain, so the two cannot
// disagree. A domain left out of the list is not found; a text that matches none gives nullopt.
std::optional<VorlakenLocalKeyEnvelopeDomainV1> localKeyEnvelopeDomainFromRawValue(
    std::string_view text) noexcept {
  for (const auto domain : allLocalKeyEnvelopeDomains) {
    if (rawValue(domain) == text) {
      return domain;
    }
  }
  return std::nullopt;
}

namespace {

namespace Envelope = VorlakenLocalKeyEnvelopeV1;
namespace Fields = VorlakenLocalRecordFields;
using Error = VorlakenLocalKeyEnvelopeV1Error;
using ErrorCode = VorlakenLocalKeyEnvelopeV1ErrorCode;
using Context = VorlakenLocalKeyEnvelopeContextV1;
using Domain = VorlakenLocalKeyEnvelopeDomainV1;
using Value = VorlakenCBORValue;

// Keys 0 to 2 hold the schema, version and algorithm, so the sealed parts start at 3.
constexpr std::uint64_t nonceKey = 3;
constexpr std::uint64_t ciphertextKey = 4;
constexpr std::uint64_t tagKey = 5;
// Counts keys 0 to 5. Decoding is given this number, so adding a field means changing it and the
// envelope size together.
constexpr std::size_t fieldCount = 6;

// Runs before a key is copied or an envelope decoded, so a context of the wrong kind is reported
// as such even when the key or the envelope is unusable too.
void requireDomain(const Context& context, Domain required) {
  if (context.domain != required) {
    throw Error(ErrorCode::contextKindMismatch);
  }
}

// Turns an opened key into the handle type of its kind. The caller picks the type, so it has to
// agree with the domain passed to open.
template <typename Handle>
Handle handleOf(SecretKey32 key) {
  return Handle(key.bytes());
}

}  // namespace

// Seal and open must produce identical bytes here, so the order of the six elements is part of the
// format. CBOR gives each element its type and length, which keeps neighbouring texts and
// identifiers from running into each other.
std::vector<std::uint8_t> Context::encodedAuthenticatedData() const {
  return VorlakenDeterministicCBOR::encode(
      Value::array({
          Value::textString(std::string(rawValue(domain))),
          Value::textString(std::string(Envelope::schemaIdentifier)),
          Value::unsignedInteger(Envelope::schemaVersion),
          Value::textString(std::string(Envelope::algorithmIdentifier)),
          Value::byteString(libraryDomainIdentifier.bytes()),
          Value::byteString(keyIdentifier.bytes()),
      }),
      VorlakenCBORLimits::authenticatedData);
}

std::vector<std::uint8_t> VorlakenLocalKeyEnvelopeV1Internal::seal(
    const VorlakenSecretKeyStorage& plaintext, const VorlakenSecretKeyStorage& wrapping,
    const Context& context, Domain requiredDomain, const VorlakenRandomBytesFunction& randomBytes) {
  requireDomain(context, requiredDomain);
  // Each key is copied under its own lock, one after the other; the copies zero themselves.
  const SecretKey32 key = plaintext.copyKey();
  const SecretKey32 wrappingKey = wrapping.copyKey();
  const auto authenticatedData = context.encodedAuthenticatedData();
  // GCM loses its protection if a nonce is repeated under the same wrapping key, so each seal asks
  // for a new one.
  const SecretBytes nonce = randomBytes(Envelope::nonceByteCount);
  // The source is a parameter and may return another length than requested; a wrong one is refused
  // before encryption.
  if (nonce.size() != Envelope::nonceByteCount) {
    throw Error(ErrorCode::invalidNonceByteCount);
  }
  // The key copies, the authenticated data and the nonce are made before this call, so an
  // invalidated key or a failed generator reaches the caller with its own error.
  return Fields::authenticated<Error>(
      [&] {
        auto box =
            VorlakenAES256GCM::seal(key.bytes(), wrappingKey.bytes(), nonce, authenticatedData);
        Value::Map map = Fields::envelopeHeader(Envelope::schemaIdentifier);
        map.emplace(nonceKey, Value::byteString(std::span<const std::uint8_t>(nonce)));
        map.emplace(ciphertextKey, Value::byteString(std::move(box.ciphertext)));
        map.emplace(tagKey, Value::byteString(std::span<const std::uint8_t>(box.tag)));
        // The size is fixed: 1 byte of map header, 37 for the schema, 2 for the version, 13 for
        // the algorithm, 14 for the nonce, 35 for the ciphertext and 18 for the tag, 120 in total.
        return VorlakenDeterministicCBOR::encode(Value::map(std::move(map)), Envelope::limits);
      },
      /*passCBORErrors=*/true);
}

// Checks run from the outside in: domain, CBOR map, schema and version, algorithm, field lengths,
// and last the tag. The first failure decides the error.
SecretKey32 VorlakenLocalKeyEnvelopeV1Internal::open(std::span<const std::uint8_t> envelope,
                                                     const VorlakenSecretKeyStorage& wrapping,
                                                     const Context& context,
                                                     Domain requiredDomain) {
  requireDomain(context, requiredDomain);
  const Value decoded = Fields::decodeMap<Error>(envelope, Envelope::limits, fieldCount,
                                                 ErrorCode::malformedEnvelope);
  // Refers into decoded, which must therefore outlive the field reads and the decryption. The
  // dereference relies on decodeMap having refused anything but a map.
  const Value::Map& fields = *decoded.mapValue();
  Fields::requireSchemaAndVersion<Error>(fields, Envelope::schemaIdentifier);
  Fields::requireAlgorithm<Error>(fields);
  const auto& nonce = Fields::sizedBytes<Error>(fields, nonceKey, Envelope::nonceByteCount,
                                                ErrorCode::invalidNonceByteCount);
  // GCM ciphertext is as long as its plaintext, so a wrapped key has exactly 32 bytes here; the
  // tag is a separate field.
  const auto& ciphertext = Fields::sizedBytes<Error>(fields, ciphertextKey, Envelope::keyByteCount,
                                                     ErrorCode::invalidCiphertextByteCount);
  const auto& tag = Fields::sizedBytes<Error>(fields, tagKey, Envelope::tagByteCount,
                                              ErrorCode::invalidTagByteCount);
  // Copied after the format checks, so a malformed envelope is refused without touching the
  // wrapping key.
  const SecretKey32 wrappingKey = wrapping.copyKey();
  return Fields::authenticated<Error>(
      [&] {
        // The authenticated data is rebuilt from the caller's context, so a wrong library or key
        // identifier fails exactly like altered ciphertext.
        const SecretBytes plaintext = VorlakenAES256GCM::open(
            ciphertext, tag, wrappingKey.bytes(), nonce, context.encodedAuthenticatedData());
        // The fixed-extent span below has undefined behaviour if the size is not 32, so the length
        // is checked first.
        if (plaintext.size() != Envelope::keyByteCount) {
          throw Error(ErrorCode::invalidCiphertextByteCount);
        }
        return SecretKey32(std::span<const std::uint8_t, Envelope::keyByteCount>(
            plaintext.data(), Envelope::keyByteCount));
      },
      /*passCBORErrors=*/false);
}

namespace {

// Joins the public seals to the internal one and fixes the system generator as their nonce source.
// Tests that need a chosen nonce call the internal seal directly.
std::vector<std::uint8_t> sealWithSystemNonce(const VorlakenSecretKeyStorage& plaintext,
                                              const VorlakenLibraryMasterKeyHandle& wrapping,
                                              const Context& context, Domain requiredDomain) {
  return VorlakenLocalKeyEnvelopeV1Internal::seal(plaintext, *wrapping.storage(), context,
                                                  requiredDomain, &VorlakenSystemRandom::bytes);
}

}  // namespace

std::vector<std::uint8_t> VorlakenLocalKeyEnvelopeV1::sealDatabaseKey(
    const VorlakenDatabaseKeyHandle& key, const VorlakenLibraryMasterKeyHandle& libraryMasterKey,
    const Context& context) {
  return sealWithSystemNonce(*key.storage(), libraryMasterKey, context, Domain::databaseKey);
}

VorlakenDatabaseKeyHandle VorlakenLocalKeyEnvelopeV1::openDatabaseKey(
    std::span<const std::uint8_t> envelope, const VorlakenLibraryMasterKeyHandle& libraryMasterKey,
    const Context& context) {
  return handleOf<VorlakenDatabaseKeyHandle>(VorlakenLocalKeyEnvelopeV1Internal::open(
      envelope, *libraryMasterKey.storage(), context, Domain::databaseKey));
}

std::vector<std::uint8_t> VorlakenLocalKeyEnvelopeV1::sealResourceKey(
    const VorlakenLocalResourceKeyHandle& key,
    const VorlakenLibraryMasterKeyHandle& libraryMasterKey, const Context& context) {
  return sealWithSystemNonce(*key.storage(), libraryMasterKey, context, Domain::resourceKey);
}

// A database key envelope fails here in one of two ways: its own context is refused as
// contextKindMismatch, and a resource context fails authentication.
VorlakenLocalResourceKeyHandle VorlakenLocalKeyEnvelopeV1::openResourceKey(
    std::span<const std::uint8_t> envelope, const VorlakenLibraryMasterKeyHandle& libraryMasterKey,
    const Context& context) {
  return handleOf<VorlakenLocalResourceKeyHandle>(VorlakenLocalKeyEnvelopeV1Internal::open(
      envelope, *libraryMasterKey.storage(), context, Domain::resourceKey));
}

std::vector<std::uint8_t> VorlakenLocalKeyEnvelopeV1::sealBackupPackageMasterKey(
    const VorlakenBackupPackageMasterKeyHandle& key,
    const VorlakenLibraryMasterKeyHandle& libraryMasterKey, const Context& context) {
  return sealWithSystemNonce(*key.storage(), libraryMasterKey, context,
                             Domain::backupPackageMasterKey);
}

VorlakenBackupPackageMasterKeyHandle VorlakenLocalKeyEnvelopeV1::openBackupPackageMasterKey(
    std::span<const std::uint8_t> envelope, const VorlakenLibraryMasterKeyHandle& libraryMasterKey,
    const Context& context) {
  return handleOf<VorlakenBackupPackageMasterKeyHandle>(VorlakenLocalKeyEnvelopeV1Internal::open(
      envelope, *libraryMasterKey.storage(), context, Domain::backupPackageMasterKey));
}

}  // namespace vorlaken
