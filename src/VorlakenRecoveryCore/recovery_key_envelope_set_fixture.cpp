/*
 * Checks a JSON fixture against what the real envelope-set reader makes of the registry inside it.
 * Control passes from a size limit through strict JSON and hexadecimal decoding, a digest test and
 * set decoding to a comparison of each listed entry. That order decides which error a fixture with
 * several faults yields: decoding errors pass through unchanged, while a failed comparison becomes
 * invalidFixture.
 */
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "VorlakenCore/backup_format_v1.h"
#include "VorlakenCryptoPrimitives/sha256.h"
#include "VorlakenCryptoSupport/strict_json.h"
#include "VorlakenPortableKeyEnvelope/backup_key_envelope_set_v1.h"

#include "recovery_fixture_verifier_internal.h"

// A key-envelope set fixture pins the bytes of a package's "key-envelopes.cbor" and the active
// envelope the set yields for each portable factor. No envelope is opened.
namespace vorlaken::VorlakenRecoveryFixtureVerifier {

namespace {

using Code = VorlakenRecoveryFixtureVerificationErrorCode;

// One entry for each of two different factors. The decoded set is held to the same number.
constexpr std::size_t expectedActiveEntryCount = 2;

// Identifiers stay as text here and are decoded only in verifyActiveEntry, so malformed
// hexadecimal in an entry surfaces after the registry has been decoded.
struct KeyEnvelopeSetFixtureEntry {
  std::string factor;
  std::string artifactIdentifierHex;
  std::string keySlotIdentifierHex;
  std::uint64_t generation;
};

struct KeyEnvelopeSetFixture {
  std::int64_t fixtureSchemaVersion;
  std::string formatIdentifier;
  std::string packageIdentifierHex;
  std::string libraryDomainIdentifierHex;
  std::string registryHex;
  std::string registrySHA256Hex;
  std::vector<KeyEnvelopeSetFixtureEntry> activeEntries;
};

// A braced list is evaluated from left to right, so when several members are missing, the first in
// this order is the one reported. The order must also match the struct.
KeyEnvelopeSetFixture decodeKeyEnvelopeSetFixture(std::span<const std::uint8_t> bytes) {
  const nlohmann::json document = strictJSONParse(bytes);
  KeyEnvelopeSetFixture fixture{
      strictJSONSignedInteger(document, "fixtureSchemaVersion"),
      strictJSONText(document, "formatIdentifier"),
      strictJSONText(document, "packageIdentifierHex"),
      strictJSONText(document, "libraryDomainIdentifierHex"),
      strictJSONText(document, "registryHex"),
      strictJSONText(document, "registrySHA256Hex"),
      {},
  };
  for (const nlohmann::json& element : arrayMember(document, "activeEntries")) {
    if (!element.is_object()) {
      throw VorlakenJSONDecodingError(VorlakenJSONDecodingErrorCode::wrongType);
    }
    fixture.activeEntries.push_back(KeyEnvelopeSetFixtureEntry{
        strictJSONText(element, "factor"),
        strictJSONText(element, "artifactIdentifierHex"),
        strictJSONText(element, "keySlotIdentifierHex"),
        strictJSONUnsignedInteger(element, "generation"),
    });
  }
  return fixture;
}

// Returns no value for text that matches no known factor; the caller turns that into
// invalidFixture.
std::optional<VorlakenPortableKeyFactorV1> factorNamed(std::string_view text) {
  for (const VorlakenPortableKeyFactorV1 factor : allPortableKeyFactorsV1) {
    if (sameText(text, rawValue(factor))) {
      return factor;
    }
  }
  return std::nullopt;
}

void verifyActiveEntry(const KeyEnvelopeSetFixtureEntry& expected,
                       const VorlakenBackupKeyEnvelopeSetV1& set) {
  const std::optional<VorlakenPortableKeyFactorV1> factor = factorNamed(expected.factor);
  if (!factor) {
    fail(Code::invalidFixture);
  }
  const std::optional<VorlakenBackupKeyEnvelopeEntryV1> entry = set.activeEntry(*factor);
  if (!entry) {
    fail(Code::invalidFixture);
  }
  // Compared as bytes, not as text. Malformed text makes bytesFromHex throw its own error before
  // the comparison.
  if (bytesFromHex(expected.artifactIdentifierHex) != entry->metadata().artifactIdentifier()) {
    fail(Code::invalidFixture);
  }
  if (bytesFromHex(expected.keySlotIdentifierHex) != entry->metadata().keySlotIdentifier()) {
    fail(Code::invalidFixture);
  }
  if (expected.generation != entry->metadata().generation()) {
    fail(Code::invalidFixture);
  }
}

}  // namespace

std::int64_t verifyKeyEnvelopeSetFixtureBytes(std::span<const std::uint8_t> bytes) {
  // Repeated here because this function can be called with bytes that did not come through the
  // bounded file reader. A fixture of exactly the limit is accepted.
  if (bytes.size() > static_cast<std::uint64_t>(keyEnvelopeSetFixtureByteLimit)) {
    fail(Code::invalidFixture);
  }
  const KeyEnvelopeSetFixture fixture = decodeKeyEnvelopeSetFixture(bytes);
  // The hexadecimal fields are decoded before any other test, so a malformed one is reported as
  // such whatever else is wrong.
  const std::vector<std::uint8_t> registry = bytesFromHex(fixture.registryHex);
  const std::vector<std::uint8_t> packageIdentifier = bytesFromHex(fixture.packageIdentifierHex);
  const std::vector<std::uint8_t> libraryDomainIdentifier =
      bytesFromHex(fixture.libraryDomainIdentifierHex);
  const std::vector<std::uint8_t> registrySHA256 = bytesFromHex(fixture.registrySHA256Hex);

  // The count is tested before the two factors are indexed; short-circuiting keeps [0] and [1]
  // from being read in a shorter list.
  if (fixture.fixtureSchemaVersion != 1 ||
      !sameText(fixture.formatIdentifier, VorlakenBackupFormatV1::canonicalFormatIdentifier) ||
      fixture.activeEntries.size() != expectedActiveEntryCount ||
      sameText(fixture.activeEntries[0].factor, fixture.activeEntries[1].factor) ||
      VorlakenSHA256::digest(registry) != registrySHA256) {
    fail(Code::invalidFixture);
  }

  const VorlakenBackupKeyEnvelopeSetV1 set = VorlakenBackupKeyEnvelopeSetV1::decode(registry);
  // Requires the reader to reproduce the registry byte for byte, so an encoding that decodes to
  // the same set but is written differently is refused.
  if (set.encoded() != registry) {
    fail(Code::invalidFixture);
  }
  // Both the full and the active list must have the fixture's length, so a set holding an extra
  // inactive entry is refused.
  if (set.packageIdentifier() != packageIdentifier ||
      set.libraryDomainIdentifier() != libraryDomainIdentifier ||
      set.entries().size() != fixture.activeEntries.size() ||
      set.activeEntries().size() != fixture.activeEntries.size()) {
    fail(Code::invalidFixture);
  }
  // The factors are known to differ by now, so two entries are looked up and not one of them
  // twice.
  for (const KeyEnvelopeSetFixtureEntry& expected : fixture.activeEntries) {
    verifyActiveEntry(expected, set);
  }
  // Always 2 when reached, as the size tests above have fixed it.
  return static_cast<std::int64_t>(set.entries().size());
}

std::int64_t verifyKeyEnvelopeSetFixture(const std::filesystem::path& fixture) {
  return verifyKeyEnvelopeSetFixtureBytes(
      readBoundedRegularFile(fixture, keyEnvelopeSetFixtureByteLimit));
}

}  // namespace vorlaken::VorlakenRecoveryFixtureVerifier
