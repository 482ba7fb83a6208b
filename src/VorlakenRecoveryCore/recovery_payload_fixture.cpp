/*
 * Checks that a JSON fixture, the payload bytes it carries in hex and the format's readers agree
 * on fixed plaintexts. verifyPayloadFixture reads the file under a size limit and passes the bytes
 * on to verifyPayloadFixtureBytes, which decodes them into the PayloadFixture structs and tests
 * counts, names, identifiers and digests in memory before it writes to disk. The readers then open
 * both payloads with keys derived from the seed constants. Their output is compared with texts
 * held in this code, so a fixture cannot supply its own expected plaintext. A mismatch leaves by
 * exception; success returns the number of payloads opened.
 */
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "VorlakenCore/backup_format_v1.h"
#include "VorlakenCryptoPrimitives/backup_payload_v1.h"
#include "VorlakenCryptoPrimitives/sha256.h"
#include "VorlakenCryptoSupport/strict_json.h"

#include "recovery_fixture_verifier_internal.h"

// A payload fixture pins one pack segment file and one standalone resource chunk file. Both are
// written under the names the format prescribes into a private temporary directory and read back
// with the format's own payload readers under synthetic keys.
namespace vorlaken::VorlakenRecoveryFixtureVerifier {

namespace {

using Code = VorlakenRecoveryFixtureVerificationErrorCode;

// Bounds the work before a segment is decoded. The effective limit is lower, because names must
// differ and expectedPayloadMaterial knows three of them.
constexpr std::size_t maximumPackEntryCount = 32;
constexpr std::string_view standaloneChunkName = "standalone-chunk";
// Both seeds are inputs to syntheticKey, so changing a character in one changes its key and
// existing fixtures no longer open.
constexpr std::string_view segmentKeySeed = "Kestrel Q4 fabricated tide-marker sample nonce";
constexpr std::string_view resourceKeySeed = "Kestrel Q4 fabricated loose sample seed text";
constexpr std::string_view temporaryDirectoryPrefix = "VorlakenRecoveryPayloadFixture-";
constexpr std::size_t identifierByteCount = 16;

struct PayloadFixtureEntry {
  std::string name;
  std::string identifierHex;
  std::uint64_t ordinal;
  // Compared with the digest in the pack's own index, not with a hash computed here.
  std::string plaintextDigestHex;
};

struct PayloadFixturePack {
  std::string segmentIdentifierHex;
  std::string segmentHex;
  std::string segmentSHA256Hex;
  std::vector<PayloadFixtureEntry> entries;
};

struct PayloadFixtureStandalone {
  std::string name;
  std::string identifierHex;
  std::uint64_t ordinal;
  std::string frameHex;
  std::string frameSHA256Hex;
  std::string plaintextDigestHex;
};

struct PayloadFixture {
  std::int64_t fixtureSchemaVersion;
  std::string formatIdentifier;
  std::string packageIdentifierHex;
  std::string libraryDomainIdentifierHex;
  PayloadFixturePack pack;
  PayloadFixtureStandalone standalone;
};

// Keeps the entries in document order and does not look for duplicates or an empty list;
// verifyPayloadFixtureBytes does that once everything is decoded.
PayloadFixturePack decodePack(const nlohmann::json& object) {
  PayloadFixturePack pack{
      strictJSONText(object, "segmentIdentifierHex"),
      strictJSONText(object, "segmentHex"),
      strictJSONText(object, "segmentSHA256Hex"),
      {},
  };
  for (const nlohmann::json& element : arrayMember(object, "entries")) {
    // An element such as a bare string is refused here as a wrong type, before its members are
    // looked up.
    if (!element.is_object()) {
      throw VorlakenJSONDecodingError(VorlakenJSONDecodingErrorCode::wrongType);
    }
    pack.entries.push_back(PayloadFixtureEntry{
        strictJSONText(element, "name"),
        strictJSONText(element, "identifierHex"),
        strictJSONUnsignedInteger(element, "ordinal"),
        strictJSONText(element, "plaintextDigestHex"),
    });
  }
  return pack;
}

PayloadFixture decodePayloadFixture(std::span<const std::uint8_t> bytes) {
  const nlohmann::json document = strictJSONParse(bytes);
  std::int64_t fixtureSchemaVersion = strictJSONSignedInteger(document, "fixtureSchemaVersion");
  std::string formatIdentifier = strictJSONText(document, "formatIdentifier");
  std::string packageIdentifierHex = strictJSONText(document, "packageIdentifierHex");
  std::string libraryDomainIdentifierHex = strictJSONText(document, "libraryDomainIdentifierHex");
  PayloadFixturePack pack = decodePack(objectMember(document, "pack"));
  const nlohmann::json& standalone = objectMember(document, "standalone");
  return PayloadFixture{
      fixtureSchemaVersion,
      std::move(formatIdentifier),
      std::move(packageIdentifierHex),
      std::move(libraryDomainIdentifierHex),
      std::move(pack),
      PayloadFixtureStandalone{
          strictJSONText(standalone, "name"),
          strictJSONText(standalone, "identifierHex"),
          strictJSONUnsignedInteger(standalone, "ordinal"),
          strictJSONText(standalone, "frameHex"),
          strictJSONText(standalone, "frameSHA256Hex"),
          strictJSONText(standalone, "plaintextDigestHex"),
      },
  };
}

std::vector<std::uint8_t> bytesOfText(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Maps a fixture name to the plaintext it must decrypt to. The trailing newline is part of two of
// the texts and absent from the third, so the exact length counts. A name outside these three is
// an invalid fixture.
std::vector<std::uint8_t> expectedPayloadMaterial(std::string_view name) {
  if (sameText(name, "pack-entry-zero")) {
    return bytesOfText("Vorlaken V1 packed payload A.\n");
  }
  if (sameText(name, "pack-entry-one")) {
    return bytesOfText("Vorlaken V1 packed payload B.");
  }
  if (sameText(name, standaloneChunkName)) {
    return bytesOfText("Vorlaken V1 standalone payload.\n");
  }
  fail(Code::invalidFixture);
}

// The field is a pointer to member, so one function serves both names and identifiers. It compares
// text, not decoded bytes: "ab" and "AB" count as different identifiers here, and the plaintext
// comparison later catches such a pair.
template <typename Field>
bool hasRepeatedText(const std::vector<PayloadFixtureEntry>& entries, Field field) {
  std::set<std::string> seen;
  for (const PayloadFixtureEntry& entry : entries) {
    if (!seen.insert(canonicalText(entry.*field)).second) {
      return true;
    }
  }
  return false;
}

bool sameBytes(const SecretBytes& a, const std::vector<std::uint8_t>& b) {
  // The four-iterator form also compares lengths, so a plaintext that is only a prefix of the
  // expected one does not match.
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

std::int64_t verifyPayloadFixtureBytes(std::span<const std::uint8_t> bytes) {
  // The limit applies before parsing, and also covers callers that pass bytes without going
  // through the file reader.
  if (bytes.size() > static_cast<std::uint64_t>(payloadFixtureByteLimit)) {
    fail(Code::invalidFixture);
  }
  const PayloadFixture fixture = decodePayloadFixture(bytes);
  const std::vector<PayloadFixtureEntry>& entries = fixture.pack.entries;
  // These tests need only the decoded text, so they come before any hex is converted. The checks
  // further down rely on a list that is not empty and on distinct names.
  if (fixture.fixtureSchemaVersion != 1 ||
      !sameText(fixture.formatIdentifier, VorlakenBackupFormatV1::canonicalFormatIdentifier) ||
      entries.empty() || entries.size() > maximumPackEntryCount ||
      hasRepeatedText(entries, &PayloadFixtureEntry::name) ||
      hasRepeatedText(entries, &PayloadFixtureEntry::identifierHex) ||
      !sameText(fixture.standalone.name, standaloneChunkName)) {
    fail(Code::invalidFixture);
  }

  const std::vector<std::uint8_t> packageIdentifier = bytesFromHex(fixture.packageIdentifierHex);
  const std::vector<std::uint8_t> libraryDomainIdentifier =
      bytesFromHex(fixture.libraryDomainIdentifierHex);
  const std::vector<std::uint8_t> segmentIdentifier =
      bytesFromHex(fixture.pack.segmentIdentifierHex);
  const std::vector<std::uint8_t> segment = bytesFromHex(fixture.pack.segmentHex);
  const std::vector<std::uint8_t> chunkIdentifier = bytesFromHex(fixture.standalone.identifierHex);
  const std::vector<std::uint8_t> chunkFrame = bytesFromHex(fixture.standalone.frameHex);
  // Sixteen bytes are 32 hex digits; 30 digits decode to 15 bytes and are refused here, before an
  // identifier is used in a file name.
  if (packageIdentifier.size() != identifierByteCount ||
      libraryDomainIdentifier.size() != identifierByteCount ||
      segmentIdentifier.size() != identifierByteCount ||
      chunkIdentifier.size() != identifierByteCount) {
    fail(Code::invalidFixture);
  }
  // Comparing decoded bytes makes the letter case of the digest text irrelevant. Both payload
  // digests are settled before anything is written to disk.
  if (bytesFromHex(fixture.pack.segmentSHA256Hex) != VorlakenSHA256::digest(segment)) {
    fail(Code::invalidFixture);
  }
  if (bytesFromHex(fixture.standalone.frameSHA256Hex) != VorlakenSHA256::digest(chunkFrame)) {
    fail(Code::invalidFixture);
  }

  // Removed with both files on every way out of this function from here on.
  const FixtureTemporaryDirectory directory(temporaryDirectoryPrefix);
  // The names must come from these identifiers, because the pack reader compares the identifier in
  // the segment's header with the file name.
  const std::string segmentFileName =
      VorlakenBackupPayloadV1::packSegmentFileName(segmentIdentifier);
  const std::string chunkFileName = VorlakenBackupPayloadV1::resourceChunkFileName(chunkIdentifier);
  writeNewFile(directory.path(), segmentFileName, segment);
  writeNewFile(directory.path(), chunkFileName, chunkFrame);
  const std::filesystem::path segmentFile = directory.path() / segmentFileName;
  const std::filesystem::path chunkFile = directory.path() / chunkFileName;

  const SecretKey32 segmentKey = syntheticKey(segmentKeySeed);
  const VorlakenBackupPackSegmentDescriptorV1 descriptor =
      VorlakenBackupPayloadV1::inspectPackSegment(segmentFile, packageIdentifier,
                                                  libraryDomainIdentifier, segmentKey.bytes());
  // Equal counts stop a pack from holding entries the fixture does not mention. Two fixture
  // entries cannot share one pack entry either, since their distinct names demand different
  // plaintexts.
  if (descriptor.identifier != segmentIdentifier || descriptor.entries.size() != entries.size()) {
    fail(Code::invalidFixture);
  }
  for (const PayloadFixtureEntry& entry : entries) {
    const std::vector<std::uint8_t> identifier = bytesFromHex(entry.identifierHex);
    const std::vector<std::uint8_t> expectedPlaintext = expectedPayloadMaterial(entry.name);
    // Looking up by identifier lets the fixture list its entries in any order; the position in the
    // pack is checked through the ordinal instead.
    const auto stored = std::find_if(
        descriptor.entries.begin(), descriptor.entries.end(),
        [&](const VorlakenBackupPackEntryDescriptorV1& e) { return e.identifier == identifier; });
    if (stored == descriptor.entries.end() || stored->ordinal != entry.ordinal) {
      fail(Code::invalidFixture);
    }
    // Ties the fixture's digest to the index, while the comparison below ties the decrypted bytes
    // to the text expected for the name. Neither check replaces the other.
    if (bytesFromHex(entry.plaintextDigestHex) != stored->plaintextSHA256) {
      fail(Code::invalidFixture);
    }
    const SecretBytes plaintext = VorlakenBackupPayloadV1::openPackEntry(
        identifier, segmentFile, packageIdentifier, libraryDomainIdentifier, segmentKey.bytes());
    if (!sameBytes(plaintext, expectedPlaintext)) {
      fail(Code::invalidFixture);
    }
  }

  const std::vector<std::uint8_t> expectedChunkPlaintext =
      expectedPayloadMaterial(standaloneChunkName);
  std::vector<std::uint8_t> chunkPlaintextSHA256 =
      bytesFromHex(fixture.standalone.plaintextDigestHex);
  std::vector<std::uint8_t> chunkFrameSHA256 = bytesFromHex(fixture.standalone.frameSHA256Hex);
  // The fixture has no plaintext length field, so the length comes from the expected text. The
  // ordinal and plaintext digest are passed on unchecked for openResourceChunk to judge, so a
  // wrong one surfaces as the reader's error instead of invalidFixture.
  const VorlakenBackupResourceChunkDescriptorV1 chunkDescriptor{
      chunkIdentifier,
      fixture.standalone.ordinal,
      static_cast<std::uint64_t>(chunkFrame.size()),
      static_cast<std::uint64_t>(expectedChunkPlaintext.size()),
      std::move(chunkPlaintextSHA256),
      std::move(chunkFrameSHA256),
  };
  const SecretKey32 resourceKey = syntheticKey(resourceKeySeed);
  const SecretBytes chunkPlaintext = VorlakenBackupPayloadV1::openResourceChunk(
      chunkFile, chunkDescriptor, packageIdentifier, libraryDomainIdentifier, resourceKey.bytes());
  if (!sameBytes(chunkPlaintext, expectedChunkPlaintext)) {
    fail(Code::invalidFixture);
  }
  // The extra one is the standalone chunk: two pack entries give 3.
  return static_cast<std::int64_t>(entries.size()) + 1;
}

std::int64_t verifyPayloadFixture(const std::filesystem::path& fixture) {
  return verifyPayloadFixtureBytes(readBoundedRegularFile(fixture, payloadFixtureByteLimit));
}

}  // namespace vorlaken::VorlakenRecoveryFixtureVerifier
