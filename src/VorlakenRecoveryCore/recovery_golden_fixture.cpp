/*
 * Checks a golden JSON document by decoding it strictly, rebuilding the associated data of each
 * vector from its own fields, and opening each frame under a key derived from a seed text held in
 * this code. The order of checks matters: size, JSON shape, schema version and format, vector
 * names, header, and then the vectors one by one. The name check must come before the search for
 * the recovery envelope, whose result is dereferenced without an end test. Mismatches found here
 * are reported as invalidFixture, while errors thrown by the JSON, header, associated data and
 * frame code pass through unchanged.
 */
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "VorlakenCore/backup_authenticated_data_v1.h"
#include "VorlakenCore/backup_format_header_v1.h"
#include "VorlakenCore/backup_format_v1.h"
#include "VorlakenCryptoPrimitives/aes_gcm_frame_v1.h"
#include "VorlakenCryptoPrimitives/sha256.h"
#include "VorlakenCryptoSupport/strict_json.h"

#include "recovery_fixture_verifier_internal.h"

// A golden fixture pins three sealed objects byte for byte (a standalone resource chunk, a pack
// entry and a recovery-key envelope of the package master key) under synthetic keys derived from
// fixed seed texts, with the package's format header.
namespace vorlaken::VorlakenRecoveryFixtureVerifier {

namespace {

using Code = VorlakenRecoveryFixtureVerificationErrorCode;

constexpr std::string_view resourceChunkName = "resource-chunk";
constexpr std::string_view packEntryName = "pack-entry";
constexpr std::string_view recoveryEnvelopeName = "recovery-envelope";

// Kept as hexadecimal text until needed: headerDigestHex is compared with the header before the
// vectors are verified, and the three fields together enter the associated data.
struct GoldenEnvelopeBinding {
  std::string headerDigestHex;
  std::string keySlotIdentifierHex;
  std::string kdfParameterDigestHex;
};

// Fields as read from the JSON. The hexadecimal strings are decoded during verification, so
// malformed digits surface after the version and name checks rather than as a JSON error.
struct GoldenVector {
  std::string name;
  std::string domain;
  std::string artifactIdentifierHex;
  std::uint64_t ordinal;
  std::int64_t maximumPlaintextByteCount;
  std::string aadHex;
  std::string frameHex;
  std::string plaintextDigestHex;
  std::optional<GoldenEnvelopeBinding> envelopeBinding;
};

struct GoldenFixture {
  std::int64_t fixtureSchemaVersion;
  std::string formatIdentifier;
  std::string packageIdentifierHex;
  std::string libraryDomainIdentifierHex;
  std::string headerHex;
  std::vector<GoldenVector> vectors;
};

// The label is a view, so it has to point at storage that outlives the struct; expectedMaterial
// returns string literals for it.
struct VectorMaterial {
  std::string_view keySeedLabel;
  std::vector<std::uint8_t> plaintext;
};

std::vector<std::uint8_t> bytesOfText(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

GoldenVector decodeVector(const nlohmann::json& object) {
  if (!object.is_object()) {
    throw VorlakenJSONDecodingError(VorlakenJSONDecodingErrorCode::wrongType);
  }
  // A braced list is evaluated left to right, so when several keys are missing the first one in
  // this order decides the error.
  GoldenVector vector{
      strictJSONText(object, "name"),
      strictJSONText(object, "domain"),
      strictJSONText(object, "artifactIdentifierHex"),
      strictJSONUnsignedInteger(object, "ordinal"),
      strictJSONSignedInteger(object, "maximumPlaintextByteCount"),
      strictJSONText(object, "aadHex"),
      strictJSONText(object, "frameHex"),
      strictJSONText(object, "plaintextDigestHex"),
      std::nullopt,
  };
  // Optional: absent and null both mean no binding.
  const auto binding = object.find("envelopeBinding");
  if (binding != object.end() && !binding->is_null()) {
    // A binding that is present but is not an object, such as the text "none", is a decoding error
    // and not a missing binding.
    if (!binding->is_object()) {
      throw VorlakenJSONDecodingError(VorlakenJSONDecodingErrorCode::wrongType);
    }
    vector.envelopeBinding = GoldenEnvelopeBinding{
        strictJSONText(*binding, "headerDigestHex"),
        strictJSONText(*binding, "keySlotIdentifierHex"),
        strictJSONText(*binding, "kdfParameterDigestHex"),
    };
  }
  return vector;
}

GoldenFixture decodeGoldenFixture(std::span<const std::uint8_t> bytes) {
  const nlohmann::json document = strictJSONParse(bytes);
  GoldenFixture fixture{
      strictJSONSignedInteger(document, "fixtureSchemaVersion"),
      strictJSONText(document, "formatIdentifier"),
      strictJSONText(document, "packageIdentifierHex"),
      strictJSONText(document, "libraryDomainIdentifierHex"),
      strictJSONText(document, "headerHex"),
      {},
  };
  for (const nlohmann::json& element : arrayMember(document, "vectors")) {
    fixture.vectors.push_back(decodeVector(element));
  }
  return fixture;
}

// Maps a vector name to the seed and plaintext the verifier insists on. Because both come from
// code, a fixture cannot supply its own expected plaintext; it can only match this one.
VectorMaterial expectedMaterial(std::string_view name) {
  if (sameText(name, resourceChunkName)) {
    return {"Kestrel Q4 fabricated granule piece sample token",
            bytesOfText("Vorlaken V1 synthetic resource chunk.\n")};
  }
  if (sameText(name, packEntryName)) {
    return {"Qhpycaa Y8 kjfdqpjrfa wyhqc bqdcx khxl jpwkq", bytesOfText("Synthetic packed entry.")};
  }
  // Unlike the two text plaintexts, this one is a 32-byte SHA-256 digest.
  if (sameText(name, recoveryEnvelopeName)) {
    // Stands for a wrapped package master key.
    return {"Kestrel Q4 fabricated lantern wrapping code",
            VorlakenSHA256::digest(bytesOfText("Kestrel Q4 fabricated crimson seal"))};
  }
  fail(Code::invalidFixture);
}

// Rebuilds the associated data from the decoded fields instead of taking aadHex on faith. An
// unknown domain text fails here; identifier lengths and whether the domain admits a binding are
// judged by the constructor, which throws its own errors.
VorlakenBackupAuthenticatedDataV1 makeAuthenticatedData(const GoldenVector& vector,
                                                        const GoldenFixture& fixture) {
  const std::optional<VorlakenBackupAADDomainV1> domain = aadDomainV1FromRawValue(vector.domain);
  if (!domain) {
    fail(Code::invalidFixture);
  }
  // Stays empty without a binding in the vector, so the constructor can tell absence from a
  // binding with empty fields.
  std::optional<VorlakenBackupAuthenticatedDataV1::EnvelopeBinding> binding;
  if (vector.envelopeBinding) {
    std::vector<std::uint8_t> headerDigest = bytesFromHex(vector.envelopeBinding->headerDigestHex);
    std::vector<std::uint8_t> keySlotIdentifier =
        bytesFromHex(vector.envelopeBinding->keySlotIdentifierHex);
    std::vector<std::uint8_t> kdfParameterDigest =
        bytesFromHex(vector.envelopeBinding->kdfParameterDigestHex);
    binding.emplace(std::move(headerDigest), std::move(keySlotIdentifier),
                    std::move(kdfParameterDigest));
  }
  std::vector<std::uint8_t> packageIdentifier = bytesFromHex(fixture.packageIdentifierHex);
  std::vector<std::uint8_t> libraryDomainIdentifier =
      bytesFromHex(fixture.libraryDomainIdentifierHex);
  std::vector<std::uint8_t> artifactIdentifier = bytesFromHex(vector.artifactIdentifierHex);
  return VorlakenBackupAuthenticatedDataV1(
      *domain, std::move(packageIdentifier), std::move(libraryDomainIdentifier),
      std::move(artifactIdentifier), vector.ordinal, std::move(binding));
}

// Accepts the three names in any order.
bool hasExactlyTheThreeNames(const std::vector<GoldenVector>& vectors) {
  std::set<std::string> names;
  for (const GoldenVector& vector : vectors) {
    names.insert(canonicalText(vector.name));
  }
  const std::set<std::string> expected{std::string(resourceChunkName), std::string(packEntryName),
                                       std::string(recoveryEnvelopeName)};
  // The set alone would hide duplicates: four vectors with one name repeated still give a set of
  // three equal to the expected one, and the size comparison, 4 against 3, refuses them.
  return names == expected && vectors.size() == expected.size();
}

void verifyVector(const GoldenVector& vector, const GoldenFixture& fixture) {
  const VorlakenBackupAuthenticatedDataV1 authenticatedData =
      makeAuthenticatedData(vector, fixture);
  const std::vector<std::uint8_t> encoded = authenticatedData.encoded();
  // Compared before the frame is opened, so a changed ordinal or identifier is reported as
  // invalidFixture and not as an authentication failure.
  if (bytesFromHex(vector.aadHex) != encoded) {
    fail(Code::invalidFixture);
  }
  const VectorMaterial material = expectedMaterial(vector.name);
  const std::vector<std::uint8_t> frame = bytesFromHex(vector.frameHex);
  const SecretKey32 key = syntheticKey(material.keySeedLabel);
  // Authentication uses the rebuilt associated data and the key from the seed label. The plaintext
  // limit comes from the fixture, and open refuses a limit outside its own range.
  const SecretBytes plaintext = VorlakenAESGCMFrameV1::open(
      frame, key.bytes(), authenticatedData.encoded(), vector.maximumPlaintextByteCount);
  const std::vector<std::uint8_t> expectedDigest = bytesFromHex(vector.plaintextDigestHex);
  // The four-iterator form of std::equal also compares lengths, so a plaintext that is merely a
  // prefix of the expected one does not pass. The digest is compared as well because
  // plaintextDigestHex would otherwise go untested.
  if (!std::equal(plaintext.begin(), plaintext.end(), material.plaintext.begin(),
                  material.plaintext.end()) ||
      VorlakenSHA256::digest(plaintext) != expectedDigest) {
    fail(Code::invalidFixture);
  }
}

}  // namespace

std::int64_t verifyGoldenFixtureBytes(std::span<const std::uint8_t> bytes) {
  // Repeats the bound for callers that pass bytes directly instead of going through the file
  // reader. The limit itself is still accepted.
  if (bytes.size() > static_cast<std::uint64_t>(goldenFixtureByteLimit)) {
    fail(Code::invalidFixture);
  }
  const GoldenFixture fixture = decodeGoldenFixture(bytes);
  // Tested before hexadecimal decoding, so a document of another version is refused as such even
  // if its other fields are unreadable.
  if (fixture.fixtureSchemaVersion != 1 ||
      !sameText(fixture.formatIdentifier, VorlakenBackupFormatV1::canonicalFormatIdentifier)) {
    fail(Code::invalidFixture);
  }
  if (!hasExactlyTheThreeNames(fixture.vectors)) {
    fail(Code::invalidFixture);
  }

  const std::vector<std::uint8_t> headerBytes = bytesFromHex(fixture.headerHex);
  const VorlakenBackupFormatHeaderV1 header = VorlakenBackupFormatHeaderV1::decode(headerBytes);
  const std::vector<std::uint8_t> packageIdentifier = bytesFromHex(fixture.packageIdentifierHex);
  // Encoding the decoded header again must reproduce the input bytes, and the package identifier
  // used for the associated data must be the one the header carries.
  if (header.encoded() != headerBytes || header.packageIdentifier() != packageIdentifier) {
    fail(Code::invalidFixture);
  }

  // The name check has already established that this vector exists, so the iterator is not the
  // end.
  const auto envelope =
      std::find_if(fixture.vectors.begin(), fixture.vectors.end(),
                   [](const GoldenVector& v) { return sameText(v.name, recoveryEnvelopeName); });
  // The digest is taken over the raw header bytes, which ties the recovery envelope to exactly
  // this header.
  if (!envelope->envelopeBinding || bytesFromHex(envelope->envelopeBinding->headerDigestHex) !=
                                        VorlakenSHA256::digest(headerBytes)) {
    fail(Code::invalidFixture);
  }

  for (const GoldenVector& vector : fixture.vectors) {
    verifyVector(vector, fixture);
  }
  return static_cast<std::int64_t>(fixture.vectors.size());
}

// Reads the file under the same limit that verifyGoldenFixtureBytes applies to its input.
std::int64_t verifyGoldenFixture(const std::filesystem::path& fixture) {
  return verifyGoldenFixtureBytes(readBoundedRegularFile(fixture, goldenFixtureByteLimit));
}

}  // namespace vorlaken::VorlakenRecoveryFixtureVerifier
