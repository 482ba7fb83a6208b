/*
 * Wraps a backup package master key in a deterministic CBOR map, sealed with AES-GCM under a key
 * that comes from a passphrase through Argon2id or from a recovery key through HKDF-SHA256.
 * Sealing checks its inputs, builds metadata, derives the wrapping key, and writes the metadata
 * beside the sealed frame. Opening runs the same path backwards: it parses the metadata, compares
 * it with the caller's context, derives the key again and opens the frame. Both directions rebuild
 * the authenticated data from metadata and context, so the two must agree on each bound value or
 * the frame is refused. No state is kept between calls.
 */
#include "VorlakenPortableKeyEnvelope/portable_key_envelope_v1.h"

#include <limits>
#include <new>
#include <string>

#include <nlohmann/json.hpp>

#include "VorlakenCore/backup_authenticated_data_v1.h"
#include "VorlakenCore/backup_format_v1.h"
#include "VorlakenCore/passphrase_creation_policy.h"
#include "VorlakenCryptoPrimitives/aes_gcm_frame_v1.h"
#include "VorlakenCryptoPrimitives/hkdf_sha256.h"
#include "VorlakenCryptoPrimitives/secure_random.h"
#include "VorlakenCryptoPrimitives/sha256.h"
#include "VorlakenCryptoSupport/argon2id.h"
#include "VorlakenCryptoSupport/strict_json.h"

#include "portable_key_envelope_v1_internal.h"

namespace vorlaken {

// The returned literals live as long as the program, so callers may keep the pointer. A value
// outside the enumerators falls through the switch and gets the bare type name.
const char* VorlakenPortableKeyEnvelopeV1Error::nameOf(Code code) noexcept {
  switch (code) {
    case Code::randomGenerationFailed:
      return "VorlakenPortableKeyEnvelopeV1Error.randomGenerationFailed";
    case Code::invalidFieldType:
      return "VorlakenPortableKeyEnvelopeV1Error.invalidFieldType";
    case Code::invalidBackupPackageMasterKeyByteCount:
      return "VorlakenPortableKeyEnvelopeV1Error.invalidBackupPackageMasterKeyByteCount";
    case Code::invalidRecoveryKeyByteCount:
      return "VorlakenPortableKeyEnvelopeV1Error.invalidRecoveryKeyByteCount";
    case Code::invalidCredential:
      return "VorlakenPortableKeyEnvelopeV1Error.invalidCredential";
    case Code::invalidLibraryDomainIdentifier:
      return "VorlakenPortableKeyEnvelopeV1Error.invalidLibraryDomainIdentifier";
    case Code::invalidArtifactIdentifier:
      return "VorlakenPortableKeyEnvelopeV1Error.invalidArtifactIdentifier";
    case Code::invalidKeySlotIdentifier:
      return "VorlakenPortableKeyEnvelopeV1Error.invalidKeySlotIdentifier";
    case Code::invalidSaltByteCount:
      return "VorlakenPortableKeyEnvelopeV1Error.invalidSaltByteCount";
    case Code::invalidNonceByteCount:
      return "VorlakenPortableKeyEnvelopeV1Error.invalidNonceByteCount";
    case Code::malformedEnvelope:
      return "VorlakenPortableKeyEnvelopeV1Error.malformedEnvelope";
    case Code::invalidFieldSet:
      return "VorlakenPortableKeyEnvelopeV1Error.invalidFieldSet";
    case Code::unsupportedSchema:
      return "VorlakenPortableKeyEnvelopeV1Error.unsupportedSchema";
    case Code::unsupportedVersion:
      return "VorlakenPortableKeyEnvelopeV1Error.unsupportedVersion";
    case Code::unsupportedAlgorithm:
      return "VorlakenPortableKeyEnvelopeV1Error.unsupportedAlgorithm";
    case Code::unsupportedFactor:
      return "VorlakenPortableKeyEnvelopeV1Error.unsupportedFactor";
    case Code::unexpectedFactor:
      return "VorlakenPortableKeyEnvelopeV1Error.unexpectedFactor";
    case Code::unsupportedDerivation:
      return "VorlakenPortableKeyEnvelopeV1Error.unsupportedDerivation";
    case Code::invalidDerivationProfile:
      return "VorlakenPortableKeyEnvelopeV1Error.invalidDerivationProfile";
    case Code::contextMismatch:
      return "VorlakenPortableKeyEnvelopeV1Error.contextMismatch";
    case Code::authenticationFailed:
      return "VorlakenPortableKeyEnvelopeV1Error.authenticationFailed";
  }
  return "VorlakenPortableKeyEnvelopeV1Error";
}

std::string_view rawValue(VorlakenPortableKeyFactorV1 factor) noexcept {
  switch (factor) {
    case VorlakenPortableKeyFactorV1::backupPassphrase:
      return "backup-passphrase";
    case VorlakenPortableKeyFactorV1::recoveryKey:
      return "recovery-key";
  }
  return "";
}

// Inverts rawValue by comparing the text with each known factor, so a factor missing from
// allPortableKeyFactorsV1 could be written but not read back. The match is exact: "Recovery-Key"
// gives nullopt, which parseMetadata reports as unsupportedFactor.
std::optional<VorlakenPortableKeyFactorV1> portableKeyFactorV1FromRawValue(
    std::string_view text) noexcept {
  for (const auto factor : allPortableKeyFactorsV1) {
    if (rawValue(factor) == text) {
      return factor;
    }
  }
  return std::nullopt;
}

// The texts are borrowed from the backup format's algorithm names. They are stored in the envelope
// and also hashed into the authenticated data, so changing one there makes existing envelopes
// unreadable here.
std::string_view rawValue(VorlakenPortableKeyDerivationV1 derivation) noexcept {
  switch (derivation) {
    case VorlakenPortableKeyDerivationV1::argon2idV13:
      return rawValue(VorlakenBackupAlgorithmV1::passphraseKDF);
    case VorlakenPortableKeyDerivationV1::hkdfSHA256:
      return rawValue(VorlakenBackupAlgorithmV1::recoveryKDF);
  }
  return "";
}

// Same scan as for factors. It only recognises the name; whether the derivation fits the factor is
// decided later by the metadata constructor.
std::optional<VorlakenPortableKeyDerivationV1> portableKeyDerivationV1FromRawValue(
    std::string_view text) noexcept {
  for (const auto derivation : allPortableKeyDerivationsV1) {
    if (rawValue(derivation) == text) {
      return derivation;
    }
  }
  return std::nullopt;
}

VorlakenBackupPassphraseKDFProfileV1::VorlakenBackupPassphraseKDFProfileV1(
    std::uint64_t operationsLimit, std::int64_t memoryLimitBytes)
    : operationsLimit_(operationsLimit), memoryLimitBytes_(memoryLimitBytes) {
  // The temporary is built only for its range checks and then dropped. Limits that Argon2id
  // refuses make it throw, so no profile object with such limits can exist.
  VorlakenArgon2idParameters(operationsLimit, memoryLimitBytes);
}

void to_json(nlohmann::json& json, const VorlakenBackupPassphraseKDFProfileV1& profile) {
  json = nlohmann::json::object();
  json["operationsLimit"] = profile.operationsLimit();
  json["memoryLimitBytes"] = profile.memoryLimitBytes();
}

// Both fields go through the strict readers and then the checking constructor, so a stored profile
// meets the same limits as one built in code.
VorlakenBackupPassphraseKDFProfileV1 backupPassphraseKDFProfileV1FromJSON(
    const nlohmann::json& json) {
  const auto operationsLimit = strictJSONUnsignedInteger(json, "operationsLimit");
  const auto memoryLimitBytes = strictJSONSignedInteger(json, "memoryLimitBytes");
  return VorlakenBackupPassphraseKDFProfileV1(operationsLimit, memoryLimitBytes);
}

namespace {

namespace Envelope = VorlakenPortableKeyEnvelopeV1;
using Error = VorlakenPortableKeyEnvelopeV1Error;
using ErrorCode = VorlakenPortableKeyEnvelopeV1ErrorCode;
using Value = VorlakenCBORValue;

// Shared length of the library domain, artifact and key slot identifiers. The context and metadata
// constructors both enforce it.
constexpr std::size_t identifierByteCount = 16;
// 2^63 - 1, the largest unsigned value that still fits the signed memory limit. parseMetadata
// compares against it before casting.
constexpr std::uint64_t largestMemoryLimit =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// These numbers are the map keys stored in the envelope, so renumbering them breaks existing data.
// sealedMasterKeyKey has to stay the highest, because decodeFields proves the whole key set from
// the count and the last key.
enum EnvelopeKey : std::uint64_t {
  schemaKey = 0,
  versionKey = 1,
  algorithmKey = 2,
  factorKey = 3,
  derivationKey = 4,
  saltKey = 5,
  operationsLimitKey = 6,
  memoryLimitKey = 7,
  artifactKey = 8,
  keySlotKey = 9,
  generationKey = 10,
  sealedMasterKeyKey = 11,
};
// Must equal the number of enumerators above; otherwise decodeFields would refuse what seal
// writes.
constexpr std::size_t envelopeFieldCount = 12;

// The value carries extra detail for some codes: with invalidFieldType it is the number of the
// offending map key, so a wrongly typed salt reports 5. Other calls leave it at 0.
[[noreturn]] void fail(ErrorCode code, std::uint64_t value = 0) { throw Error(code, value); }

std::vector<std::uint8_t> randomBytes(std::size_t count) {
  try {
    return VorlakenSecureRandom::bytes(count);
  } catch (const VorlakenSecureRandomError&) {
    // OpenSSL's generator reports no status of its own; -1 stands for its failure.
    throw Error::randomGenerationFailed(-1);
  }
}

std::string text(std::string_view view) { return std::string(view); }

// Turns the throwing parameter constructor into a yes or no answer, so callers can report
// invalidDerivationProfile instead of letting an Argon2id error escape.
bool argon2idAccepts(std::uint64_t operationsLimit, std::int64_t memoryLimitBytes) noexcept {
  try {
    VorlakenArgon2idParameters(operationsLimit, memoryLimitBytes);
    return true;
  } catch (const VorlakenArgon2idError&) {
    return false;
  }
}

// Deterministic encoding matters here because the result is hashed or fed to HKDF: equal items
// must give equal bytes when sealing and when opening. An item's meaning lies in its position, so
// reordering a list changes the derived keys or the authenticated data.
std::vector<std::uint8_t> encodeDerivationArray(Value::Array items) {
  return VorlakenDeterministicCBOR::encode(Value::array(std::move(items)),
                                           VorlakenCBORLimits::authenticatedData);
}

// The decoded envelope map, whose key set is exactly 0...11.
Value decodeFields(std::span<const std::uint8_t> envelope) {
  // Declared outside the try block so that it outlives it; the null is replaced by the decoded
  // value or the function throws.
  Value value = Value::null();
  try {
    value = VorlakenDeterministicCBOR::decode(envelope, Envelope::envelopeLimits);
  } catch (const VorlakenCBORError&) {
    fail(ErrorCode::malformedEnvelope);
  }
  // Well-formed CBOR that is not a map, such as a top-level array, is reported as malformed too.
  const auto* map = value.mapValue();
  if (map == nullptr) {
    fail(ErrorCode::malformedEnvelope);
  }
  // Keys are unsigned, unique and ascending: twelve keys ending in 11 are exactly 0...11.
  if (map->size() != envelopeFieldCount || map->rbegin()->first != sealedMasterKeyKey) {
    // The count is tested first, so an empty map is refused before its last element is touched.
    // Keys 0 to 10 plus 12 pass the count but fail on the last key, 12 instead of 11.
    fail(ErrorCode::invalidFieldSet);
  }
  return value;
}

// Relies on decodeFields having proved that the key is present, so at() cannot fail on a missing
// key. The returned reference points into the map and is valid only while the decoded value lives.
const std::string& requireText(const Value::Map& map, EnvelopeKey key) {
  const auto* text = map.at(key).textStringValue();
  if (text == nullptr) {
    fail(ErrorCode::invalidFieldType, key);
  }
  return *text;
}

// Checks the CBOR type only; lengths are checked by whoever uses the bytes. The reference has the
// same lifetime limit as in requireText.
const Value::Bytes& requireBytes(const Value::Map& map, EnvelopeKey key) {
  const auto* bytes = map.at(key).byteStringValue();
  if (bytes == nullptr) {
    fail(ErrorCode::invalidFieldType, key);
  }
  return *bytes;
}

// A negative integer or any other type is refused here, so callers see only values from 0 to 2^64
// - 1.
std::uint64_t requireUnsigned(const Value::Map& map, EnvelopeKey key) {
  const auto value = map.at(key).unsignedValue();
  if (!value) {
    fail(ErrorCode::invalidFieldType, key);
  }
  return *value;
}

// The keys are examined in a fixed order (7 before 5 and 6), so an envelope with several faults
// always reports the same one.
VorlakenPortableKeyEnvelopeMetadataV1 parseMetadata(
    std::span<const std::uint8_t> envelope,
    std::optional<VorlakenPortableKeyFactorV1> expectedFactor) {
  // Must stay in scope until the return, since the map and the salt and identifier references
  // below point into it.
  const Value value = decodeFields(envelope);
  const auto& map = *value.mapValue();
  // Schema and version come first, so a document of another kind or version is named as such
  // before its remaining fields are interpreted.
  if (requireText(map, schemaKey) != Envelope::schemaIdentifier) {
    fail(ErrorCode::unsupportedSchema);
  }
  if (requireUnsigned(map, versionKey) != Envelope::schemaVersion) {
    fail(ErrorCode::unsupportedVersion);
  }
  if (requireText(map, algorithmKey) != Envelope::algorithmIdentifier) {
    fail(ErrorCode::unsupportedAlgorithm);
  }
  const auto factor = portableKeyFactorV1FromRawValue(requireText(map, factorKey));
  if (!factor) {
    fail(ErrorCode::unsupportedFactor);
  }
  // The opening functions pass the factor they can handle; metadata() passes nullopt and accepts
  // either one.
  if (expectedFactor && *expectedFactor != *factor) {
    fail(ErrorCode::unexpectedFactor);
  }
  const auto derivation = portableKeyDerivationV1FromRawValue(requireText(map, derivationKey));
  if (!derivation) {
    fail(ErrorCode::unsupportedDerivation);
  }
  // Stored unsigned but used signed. A value of 2^63 would turn negative in the cast below, so it
  // is refused here; 2^63 - 1 passes this test and is left to the profile check in the metadata
  // constructor.
  const std::uint64_t memoryLimit = requireUnsigned(map, memoryLimitKey);
  if (memoryLimit > largestMemoryLimit) {
    fail(ErrorCode::invalidDerivationProfile);
  }
  const auto& salt = requireBytes(map, saltKey);
  const std::uint64_t operationsLimit = requireUnsigned(map, operationsLimitKey);
  const auto& artifactIdentifier = requireBytes(map, artifactKey);
  const auto& keySlotIdentifier = requireBytes(map, keySlotKey);
  const std::uint64_t generation = requireUnsigned(map, generationKey);
  // The constructor copies the referenced bytes and performs the remaining checks: salt and
  // identifier lengths, and whether factor, derivation and limits fit together. Field 11 is not
  // examined here; openSealedKey checks its type.
  return VorlakenPortableKeyEnvelopeMetadataV1(*factor, *derivation, salt, operationsLimit,
                                               static_cast<std::int64_t>(memoryLimit),
                                               artifactIdentifier, keySlotIdentifier, generation);
}

// Compares the context values that the envelope stores in the clear. The header and library domain
// are not stored, so a difference there shows up only when the frame fails to authenticate.
// Callers run this before deriving a key, so a mismatch costs no Argon2id work.
void requireContext(const VorlakenPortableKeyEnvelopeMetadataV1& metadata,
                    const VorlakenPortableKeyEnvelopeContextV1& context) {
  if (metadata.artifactIdentifier() != context.artifactIdentifier() ||
      metadata.keySlotIdentifier() != context.keySlotIdentifier() ||
      metadata.generation() != context.generation()) {
    fail(ErrorCode::contextMismatch);
  }
}

// Shared last step of both sealing paths. The key must have been derived with the salt held in
// this metadata, because that salt is what gets written and later used to derive the key again.
std::vector<std::uint8_t> seal(std::span<const std::uint8_t> backupPackageMasterKey,
                               const SecretKey32& key,
                               const VorlakenPortableKeyEnvelopeMetadataV1& metadata,
                               const VorlakenPortableKeyEnvelopeContextV1& context,
                               std::span<const std::uint8_t> nonce) {
  if (nonce.size() != Envelope::nonceByteCount) {
    fail(ErrorCode::invalidNonceByteCount);
  }
  // Computed from the same metadata that is written into the map below. A later change to the
  // stored salt, limits, identifiers or generation therefore yields different authenticated data
  // on opening.
  const auto authenticatedData = Envelope::internal::authenticatedData(metadata, context);
  // This call takes the nonce from the caller instead of drawing one. AES-GCM loses its guarantees
  // if a nonce repeats under the same key, so callers outside fixed fixtures must supply fresh
  // values.
  auto frame = VorlakenAESGCMFrameV1::sealDeterministicFixture(
      backupPackageMasterKey, key.bytes(), authenticatedData,
      static_cast<std::int64_t>(Envelope::keyByteCount), nonce);
  // All twelve keys have to be added, including the two limits that are 0 for a recovery key;
  // decodeFields accepts no smaller map.
  Value::Map map;
  map.emplace(schemaKey, Value::textString(text(Envelope::schemaIdentifier)));
  map.emplace(versionKey, Value::unsignedInteger(Envelope::schemaVersion));
  map.emplace(algorithmKey, Value::textString(text(Envelope::algorithmIdentifier)));
  map.emplace(factorKey, Value::textString(text(rawValue(metadata.factor()))));
  map.emplace(derivationKey, Value::textString(text(rawValue(metadata.derivation()))));
  map.emplace(saltKey, Value::byteString(metadata.derivationSalt()));
  map.emplace(operationsLimitKey, Value::unsignedInteger(metadata.operationsLimit()));
  map.emplace(memoryLimitKey,
              Value::unsignedInteger(static_cast<std::uint64_t>(metadata.memoryLimitBytes())));
  map.emplace(artifactKey, Value::byteString(metadata.artifactIdentifier()));
  map.emplace(keySlotKey, Value::byteString(metadata.keySlotIdentifier()));
  map.emplace(generationKey, Value::unsignedInteger(metadata.generation()));
  map.emplace(sealedMasterKeyKey, Value::byteString(std::move(frame)));
  // Uses the same limits as decodeFields, so the encoder is held to the bounds the decoder
  // applies.
  return VorlakenDeterministicCBOR::encode(Value::map(std::move(map)), Envelope::envelopeLimits);
}

SecretKey32 openSealedKey(std::span<const std::uint8_t> envelope, const SecretKey32& key,
                          const VorlakenPortableKeyEnvelopeMetadataV1& metadata,
                          const VorlakenPortableKeyEnvelopeContextV1& context) {
  // Decoded a second time because the metadata object does not carry the sealed frame.
  const Value value = decodeFields(envelope);
  const auto& frame = requireBytes(*value.mapValue(), sealedMasterKeyKey);
  try {
    // Built from the caller's context as well as the parsed metadata, which is how the header and
    // library domain take part in the check.
    const auto authenticatedData = Envelope::internal::authenticatedData(metadata, context);
    const SecretBytes plaintext = VorlakenAESGCMFrameV1::open(
        frame, key.bytes(), authenticatedData, static_cast<std::int64_t>(Envelope::keyByteCount));
    // Must precede the fixed-size span below, which would read past the end of a shorter
    // plaintext. The check covers that span as long as SecretKey32::byteCount does not exceed
    // keyByteCount.
    if (plaintext.size() != Envelope::keyByteCount) {
      fail(ErrorCode::invalidBackupPackageMasterKeyByteCount);
    }
    return SecretKey32(std::span<const std::uint8_t, SecretKey32::byteCount>(
        plaintext.data(), SecretKey32::byteCount));
  } catch (const Error&) {
    // Keeps this module's own errors, such as the byte count failure above, from being turned into
    // authenticationFailed by the catch-all.
    throw;
  } catch (const std::bad_alloc&) {
    // Running out of memory says nothing about the credential, so it is passed on rather than
    // reported as a refusal.
    throw;
  } catch (...) {
    // A wrong credential, header or library domain must look like any other refusal of the
    // sealed frame.
    fail(ErrorCode::authenticationFailed);
  }
}

// A view over the caller's bytes without a copy or a terminator, usable only while that buffer
// lives. Embedded zero bytes are kept, since the length is explicit.
std::string_view passphraseText(std::span<const std::uint8_t> passphrase) noexcept {
  return std::string_view(reinterpret_cast<const char*>(passphrase.data()), passphrase.size());
}

}  // namespace

// Holds what the caller expects the envelope to belong to. The checks read the members, not the
// parameters, because the parameters have already been moved from.
VorlakenPortableKeyEnvelopeContextV1::VorlakenPortableKeyEnvelopeContextV1(
    VorlakenBackupFormatHeaderV1 header, std::vector<std::uint8_t> libraryDomainIdentifier,
    std::vector<std::uint8_t> artifactIdentifier, std::vector<std::uint8_t> keySlotIdentifier,
    std::uint64_t generation)
    : header_(std::move(header)),
      libraryDomainIdentifier_(std::move(libraryDomainIdentifier)),
      artifactIdentifier_(std::move(artifactIdentifier)),
      keySlotIdentifier_(std::move(keySlotIdentifier)),
      generation_(generation) {
  if (libraryDomainIdentifier_.size() != identifierByteCount) {
    fail(ErrorCode::invalidLibraryDomainIdentifier);
  }
  if (artifactIdentifier_.size() != identifierByteCount) {
    fail(ErrorCode::invalidArtifactIdentifier);
  }
  if (keySlotIdentifier_.size() != identifierByteCount) {
    fail(ErrorCode::invalidKeySlotIdentifier);
  }
}

// Sealing and parsing both go through this constructor, so a metadata object from either side
// satisfies the same length and profile rules. As in the context, only the members may be read
// after the moves.
VorlakenPortableKeyEnvelopeMetadataV1::VorlakenPortableKeyEnvelopeMetadataV1(
    VorlakenPortableKeyFactorV1 factor, VorlakenPortableKeyDerivationV1 derivation,
    std::vector<std::uint8_t> derivationSalt, std::uint64_t operationsLimit,
    std::int64_t memoryLimitBytes, std::vector<std::uint8_t> artifactIdentifier,
    std::vector<std::uint8_t> keySlotIdentifier, std::uint64_t generation)
    : factor_(factor),
      derivation_(derivation),
      derivationSalt_(std::move(derivationSalt)),
      operationsLimit_(operationsLimit),
      memoryLimitBytes_(memoryLimitBytes),
      artifactIdentifier_(std::move(artifactIdentifier)),
      keySlotIdentifier_(std::move(keySlotIdentifier)),
      generation_(generation) {
  if (derivationSalt_.size() != Envelope::derivationSaltByteCount) {
    fail(ErrorCode::invalidSaltByteCount);
  }
  if (artifactIdentifier_.size() != identifierByteCount) {
    fail(ErrorCode::invalidArtifactIdentifier);
  }
  if (keySlotIdentifier_.size() != identifierByteCount) {
    fail(ErrorCode::invalidKeySlotIdentifier);
  }
  // Ties each factor to one derivation, so an envelope cannot pair them freely. For example,
  // "recovery-key" with the HKDF name but an operations limit of 3 is refused, as is
  // "backup-passphrase" with both limits at 0 if Argon2id rejects them.
  switch (factor_) {
    case VorlakenPortableKeyFactorV1::recoveryKey:
      if (derivation_ != VorlakenPortableKeyDerivationV1::hkdfSHA256 || operationsLimit_ != 0 ||
          memoryLimitBytes_ != 0) {
        fail(ErrorCode::invalidDerivationProfile);
      }
      break;
    case VorlakenPortableKeyFactorV1::backupPassphrase:
      if (derivation_ != VorlakenPortableKeyDerivationV1::argon2idV13 ||
          !argon2idAccepts(operationsLimit_, memoryLimitBytes_)) {
        fail(ErrorCode::invalidDerivationProfile);
      }
      break;
  }
}

// Fixes all derivation inputs of the envelope in one byte string, whose digest goes into the
// authenticated data. The order and the set of items are part of the format: changing either makes
// envelopes sealed earlier fail to open.
std::vector<std::uint8_t> Envelope::internal::kdfParameterArray(
    const VorlakenPortableKeyEnvelopeMetadataV1& metadata) {
  return encodeDerivationArray({
      Value::textString(text(schemaIdentifier)),
      Value::unsignedInteger(schemaVersion),
      Value::textString(text(rawValue(metadata.factor()))),
      Value::textString(text(rawValue(metadata.derivation()))),
      Value::byteString(metadata.derivationSalt()),
      Value::unsignedInteger(metadata.operationsLimit()),
      Value::unsignedInteger(static_cast<std::uint64_t>(metadata.memoryLimitBytes())),
      Value::byteString(metadata.artifactIdentifier()),
      Value::byteString(metadata.keySlotIdentifier()),
      Value::unsignedInteger(metadata.generation()),
  });
}

// Feeds package, library domain, artifact, key slot, generation and header digest into the key
// derivation itself, so the same recovery key and salt give another wrapping key in another
// context. The passphrase path has no counterpart: Argon2id receives only passphrase, salt and
// limits there, and the context is bound through the authenticated data alone.
std::vector<std::uint8_t> Envelope::internal::hkdfInfo(
    const VorlakenPortableKeyEnvelopeMetadataV1& metadata,
    const VorlakenPortableKeyEnvelopeContextV1& context) {
  return encodeDerivationArray({
      Value::textString(text(rawValue(VorlakenBackupAADDomainV1::bpmkRecoveryEnvelope))),
      Value::textString(text(schemaIdentifier)),
      Value::unsignedInteger(schemaVersion),
      Value::byteString(context.header().packageIdentifier()),
      Value::byteString(context.libraryDomainIdentifier()),
      Value::byteString(metadata.artifactIdentifier()),
      Value::byteString(metadata.keySlotIdentifier()),
      Value::unsignedInteger(metadata.generation()),
      Value::byteString(VorlakenSHA256::digest(context.header().encoded())),
  });
}

// Called by seal and openSealedKey alike, which keeps both sides byte for byte equal when metadata
// and context match.
std::vector<std::uint8_t> Envelope::internal::authenticatedData(
    const VorlakenPortableKeyEnvelopeMetadataV1& metadata,
    const VorlakenPortableKeyEnvelopeContextV1& context) {
  // Separate domains keep a frame sealed for one factor from authenticating as the other.
  const auto domain = metadata.factor() == VorlakenPortableKeyFactorV1::recoveryKey
                          ? VorlakenBackupAADDomainV1::bpmkRecoveryEnvelope
                          : VorlakenBackupAADDomainV1::bpmkPassphraseEnvelope;
  // Header and derivation parameters enter as SHA-256 digests. Changing one salt byte changes the
  // digest of the parameter array, and with it the authenticated data.
  VorlakenBackupAuthenticatedDataV1::EnvelopeBinding binding(
      VorlakenSHA256::digest(context.header().encoded()), metadata.keySlotIdentifier(),
      VorlakenSHA256::digest(kdfParameterArray(metadata)));
  return VorlakenBackupAuthenticatedDataV1(
             domain, context.header().packageIdentifier(), context.libraryDomainIdentifier(),
             metadata.artifactIdentifier(), metadata.generation(), std::move(binding))
      .encoded();
}

// Both directions use this one function, so the info string cannot differ between them for equal
// inputs. The caller checks the length of the recovery key beforehand.
SecretKey32 Envelope::internal::deriveRecoveryKey(
    std::span<const std::uint8_t> recoveryKey,
    const VorlakenPortableKeyEnvelopeMetadataV1& metadata,
    const VorlakenPortableKeyEnvelopeContextV1& context) {
  const auto info = hkdfInfo(metadata, context);
  // The output length requested here has to cover the SecretKey32::byteCount bytes that the
  // fixed-size span below takes.
  const SecretBytes output =
      VorlakenHKDFSHA256::deriveKey(recoveryKey, metadata.derivationSalt(), info, keyByteCount);
  return SecretKey32(
      std::span<const std::uint8_t, SecretKey32::byteCount>(output.data(), SecretKey32::byteCount));
}

// Does the real work for sealWithBackupPassphrase. Salt and nonce are parameters, so equal inputs
// give an identical envelope, which makes fixed expected outputs possible.
std::vector<std::uint8_t> Envelope::sealWithBackupPassphraseDeterministicFixture(
    std::span<const std::uint8_t> backupPackageMasterKey, std::span<const std::uint8_t> passphrase,
    const VorlakenBackupPassphraseKDFProfileV1& profile,
    const VorlakenPortableKeyEnvelopeContextV1& context, std::span<const std::uint8_t> salt,
    std::span<const std::uint8_t> nonce) {
  if (backupPackageMasterKey.size() != keyByteCount) {
    fail(ErrorCode::invalidBackupPackageMasterKeyByteCount);
  }
  // The policy also refuses text that is not well-formed UTF-8.
  if (!VorlakenPassphraseCreationPolicy::accepts(
          passphraseText(passphrase), VorlakenBackupPassphrasePolicyV1::minimumCharacterCount,
          VorlakenBackupPassphrasePolicyV1::minimumWordCount)) {
    fail(ErrorCode::invalidCredential);
  }
  if (salt.size() != derivationSaltByteCount) {
    fail(ErrorCode::invalidSaltByteCount);
  }
  // Built before the key so that bad identifiers or limits fail ahead of the costly derivation.
  // Identifiers and generation are taken from the context, so requireContext will match when the
  // same context is used to open.
  const VorlakenPortableKeyEnvelopeMetadataV1 metadata(
      VorlakenPortableKeyFactorV1::backupPassphrase, VorlakenPortableKeyDerivationV1::argon2idV13,
      std::vector<std::uint8_t>(salt.begin(), salt.end()), profile.operationsLimit(),
      profile.memoryLimitBytes(), context.artifactIdentifier(), context.keySlotIdentifier(),
      context.generation());
  const VorlakenArgon2idParameters parameters(profile.operationsLimit(),
                                              profile.memoryLimitBytes());
  const SecretKey32 key = VorlakenArgon2id::deriveKey(passphrase, salt, parameters);
  return seal(backupPackageMasterKey, key, metadata, context, nonce);
}

// The recovery key counterpart. The credential is held to an exact length here instead of a
// creation policy.
std::vector<std::uint8_t> Envelope::sealWithRecoveryKeyDeterministicFixture(
    std::span<const std::uint8_t> backupPackageMasterKey, std::span<const std::uint8_t> recoveryKey,
    const VorlakenPortableKeyEnvelopeContextV1& context, std::span<const std::uint8_t> salt,
    std::span<const std::uint8_t> nonce) {
  if (backupPackageMasterKey.size() != keyByteCount) {
    fail(ErrorCode::invalidBackupPackageMasterKeyByteCount);
  }
  if (recoveryKey.size() != keyByteCount) {
    fail(ErrorCode::invalidRecoveryKeyByteCount);
  }
  if (salt.size() != derivationSaltByteCount) {
    fail(ErrorCode::invalidSaltByteCount);
  }
  // Both limits are 0 because HKDF has no cost settings, and the metadata constructor accepts
  // nothing else for this factor.
  const VorlakenPortableKeyEnvelopeMetadataV1 metadata(
      VorlakenPortableKeyFactorV1::recoveryKey, VorlakenPortableKeyDerivationV1::hkdfSHA256,
      std::vector<std::uint8_t>(salt.begin(), salt.end()), 0, 0, context.artifactIdentifier(),
      context.keySlotIdentifier(), context.generation());
  const SecretKey32 key = internal::deriveRecoveryKey(recoveryKey, metadata, context);
  return seal(backupPackageMasterKey, key, metadata, context, nonce);
}

// Draws a new salt and nonce on each call, so sealing the same key twice gives different
// envelopes. If the generator fails, it throws randomGenerationFailed before any input is checked.
std::vector<std::uint8_t> Envelope::sealWithBackupPassphrase(
    std::span<const std::uint8_t> backupPackageMasterKey, std::span<const std::uint8_t> passphrase,
    const VorlakenBackupPassphraseKDFProfileV1& profile,
    const VorlakenPortableKeyEnvelopeContextV1& context) {
  const auto salt = randomBytes(derivationSaltByteCount);
  const auto nonce = randomBytes(nonceByteCount);
  return sealWithBackupPassphraseDeterministicFixture(backupPackageMasterKey, passphrase, profile,
                                                      context, salt, nonce);
}

// A fresh salt also means a fresh wrapping key for each envelope, even though the recovery key
// stays the same.
std::vector<std::uint8_t> Envelope::sealWithRecoveryKey(
    std::span<const std::uint8_t> backupPackageMasterKey, std::span<const std::uint8_t> recoveryKey,
    const VorlakenPortableKeyEnvelopeContextV1& context) {
  const auto salt = randomBytes(derivationSaltByteCount);
  const auto nonce = randomBytes(nonceByteCount);
  return sealWithRecoveryKeyDeterministicFixture(backupPackageMasterKey, recoveryKey, context, salt,
                                                 nonce);
}

SecretKey32 Envelope::openWithBackupPassphrase(
    std::span<const std::uint8_t> envelope, std::span<const std::uint8_t> passphrase,
    const VorlakenPortableKeyEnvelopeContextV1& context) {
  // Only an empty passphrase is turned away. The creation policy is deliberately not consulted on
  // this path, so raising its minimums does not lock out envelopes sealed under lower ones.
  if (passphrase.empty()) {
    fail(ErrorCode::invalidCredential);
  }
  // Parsing and the context check come before Argon2id, so a wrong factor, bad limits or another
  // artifact are reported without spending its time and memory.
  const auto metadata = parseMetadata(envelope, VorlakenPortableKeyFactorV1::backupPassphrase);
  requireContext(metadata, context);
  if (!argon2idAccepts(metadata.operationsLimit(), metadata.memoryLimitBytes())) {
    fail(ErrorCode::invalidDerivationProfile);
  }
  const VorlakenArgon2idParameters parameters(metadata.operationsLimit(),
                                              metadata.memoryLimitBytes());
  // A wrong passphrase is not noticed here; it simply yields a different key, and openSealedKey
  // then reports authenticationFailed.
  const SecretKey32 key =
      VorlakenArgon2id::deriveKey(passphrase, metadata.derivationSalt(), parameters);
  return openSealedKey(envelope, key, metadata, context);
}

// Same order as the passphrase path. A recovery key of the right length but wrong content passes
// all checks up to openSealedKey, where the frame refuses it.
SecretKey32 Envelope::openWithRecoveryKey(std::span<const std::uint8_t> envelope,
                                          std::span<const std::uint8_t> recoveryKey,
                                          const VorlakenPortableKeyEnvelopeContextV1& context) {
  if (recoveryKey.size() != keyByteCount) {
    fail(ErrorCode::invalidRecoveryKeyByteCount);
  }
  const auto metadata = parseMetadata(envelope, VorlakenPortableKeyFactorV1::recoveryKey);
  requireContext(metadata, context);
  const SecretKey32 key = internal::deriveRecoveryKey(recoveryKey, metadata, context);
  return openSealedKey(envelope, key, metadata, context);
}

// Needs neither credential nor context, so a caller can learn which factor to ask for. The values
// are checked for form but not authenticated; only a successful open confirms them.
VorlakenPortableKeyEnvelopeMetadataV1 Envelope::metadata(std::span<const std::uint8_t> envelope) {
  return parseMetadata(envelope, std::nullopt);
}

}  // namespace vorlaken
