/*
 * Verifies an index of recovery fixtures together with the files it lists, and returns how many
 * fixtures and production vectors passed. The index is decoded and checked as a whole first; then
 * its entries are taken in order, each going through name checks, one read, a digest comparison
 * and the verifier of its kind. The first failure throws, so a result exists only when every entry
 * passed. Apart from running out of memory, trouble reading or decoding the index becomes
 * invalidIndex, while errors from a fixture's file or verifier keep their own type.
 */
#include "VorlakenRecoveryCore/recovery_fixture_verifier.h"

#include <new>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "VorlakenCryptoPrimitives/sha256.h"
#include "VorlakenCryptoSupport/strict_json.h"

#include "recovery_fixture_verifier_internal.h"

namespace vorlaken::VorlakenRecoveryFixtureVerifier {

namespace {

using Code = VorlakenRecoveryFixtureVerificationErrorCode;

// Inclusive: 256 entries are accepted, 257 are not.
inline constexpr std::size_t maximumFixtureCount = 256;
// A SHA-256 digest has 32 bytes, written as two digits each.
inline constexpr std::size_t digestTextLength = 64;

// Holds the texts as the index gives them. Only the kind is checked while decoding; names and
// digest are checked when the entry's turn comes.
struct IndexEntry {
  std::string identifier;
  FixtureKind kind;
  std::string relativePath;
  std::string sha256;
};

struct FixtureIndex {
  std::string schemaIdentifier;
  std::int64_t schemaVersion;
  std::vector<IndexEntry> fixtures;
};

// Checks structure and types only, and throws the JSON decoder's errors, which readIndex
// translates. The entries keep the order of the array, which later decides which failure is
// reported first.
FixtureIndex decodeIndex(std::span<const std::uint8_t> bytes) {
  const nlohmann::json document = strictJSONParse(bytes);
  FixtureIndex index{strictJSONText(document, "schemaIdentifier"),
                     strictJSONSignedInteger(document, "schemaVersion"),
                     {}};
  for (const nlohmann::json& element : arrayMember(document, "fixtures")) {
    if (!element.is_object()) {
      throw VorlakenJSONDecodingError(VorlakenJSONDecodingErrorCode::wrongType);
    }
    std::string identifier = strictJSONText(element, "identifier");
    const std::optional<FixtureKind> kind =
        fixtureKindFromRawValue(strictJSONText(element, "kind"));
    // One unknown kind rejects the whole index before any fixture file is opened.
    if (!kind) {
      throw VorlakenJSONDecodingError(VorlakenJSONDecodingErrorCode::invalidValue);
    }
    std::string relativePath = strictJSONText(element, "relativePath");
    std::string sha256 = strictJSONText(element, "sha256");
    index.fixtures.push_back(
        IndexEntry{std::move(identifier), *kind, std::move(relativePath), std::move(sha256)});
  }
  return index;
}

FixtureIndex readIndex(const std::filesystem::path& location) {
  // Whatever keeps the index from being read or decoded, the index itself is what is wrong.
  try {
    return decodeIndex(readBoundedRegularFile(location, indexByteLimit));
  } catch (const std::bad_alloc&) {
    // Running out of memory says nothing about the index. This handler has to precede the
    // catch-all, which would turn it into invalidIndex.
    throw;
  } catch (...) {
    fail(Code::invalidIndex);
  }
}

// Tells whether two entries hold the same text in the chosen member. Canonical forms are compared,
// so a precomposed letter and its decomposed spelling count as a repeat although their bytes
// differ.
template <typename Field>
bool hasRepeatedText(const std::vector<IndexEntry>& entries, Field field) {
  std::set<std::string> seen;
  for (const IndexEntry& entry : entries) {
    if (!seen.insert(canonicalText(entry.*field)).second) {
      return true;
    }
  }
  return false;
}

// Stricter than bytesFromHex, which takes either case: each digest has one accepted spelling. Text
// that passes can no longer make bytesFromHex throw invalidHex.
bool isLowercaseHexDigest(std::string_view text) {
  if (text.size() != digestTextLength) {
    return false;
  }
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// Reads the fixture file once and checks it against the index's digest; the bytes returned are
// the ones the kind's verifier checks, so a file replaced after this read cannot pass on the
// digest of the one before.
std::vector<std::uint8_t> readVerifiedFixture(const IndexEntry& entry,
                                              const std::filesystem::path& location) {
  if (!isLowercaseHexDigest(entry.sha256)) {
    fail(Code::invalidFixture);
  }
  const std::vector<std::uint8_t> expected = bytesFromHex(entry.sha256);
  // This limit only bounds the read for the digest. A kind's verifier may apply a smaller one to
  // the same bytes afterwards.
  const std::int64_t limit = entry.kind == FixtureKind::prototypeHeaderV0 ? prototypeHeaderByteLimit
                                                                          : digestCheckByteLimit;
  std::vector<std::uint8_t> bytes = readBoundedRegularFile(location, limit);
  if (VorlakenSHA256::digest(bytes) != expected) {
    fail(Code::invalidFixture);
  }
  return bytes;
}

// Returns the number of vectors to add to the total; a prototype header is checked but adds none.
std::int64_t verifyListedFixture(FixtureKind kind, std::span<const std::uint8_t> bytes) {
  switch (kind) {
    case FixtureKind::productionGraphV1:
      return verifyGraphFixtureBytes(bytes);
    case FixtureKind::productionGoldenV1:
      return verifyGoldenFixtureBytes(bytes);
    case FixtureKind::productionKeyEnvelopesV1:
      return verifyKeyEnvelopeSetFixtureBytes(bytes);
    case FixtureKind::productionPayloadV1:
      return verifyPayloadFixtureBytes(bytes);
    case FixtureKind::prototypeHeaderV0:
      verifyPrototypeHeaderFixtureBytes(bytes);
      return 0;
  }
  // Reached only by a value outside the enumeration, since each enumerator returns above.
  fail(Code::invalidIndex);
}

}  // namespace

VorlakenRecoveryFixtureVerificationResult verifyFixtureIndex(const std::filesystem::path& index) {
  const FixtureIndex fixtureIndex = readIndex(index);
  if (!sameText(fixtureIndex.schemaIdentifier, indexSchemaIdentifier) ||
      fixtureIndex.schemaVersion != 1 || fixtureIndex.fixtures.empty() ||
      fixtureIndex.fixtures.size() > maximumFixtureCount) {
    fail(Code::invalidIndex);
  }
  // Both tests cover the whole index before any fixture is looked at.
  if (hasRepeatedText(fixtureIndex.fixtures, &IndexEntry::identifier) ||
      hasRepeatedText(fixtureIndex.fixtures, &IndexEntry::relativePath)) {
    fail(Code::invalidIndex);
  }

  // Purely lexical, so no link is resolved: "dir/./index.json" gives "dir", and a bare
  // "index.json" gives an empty base, which the parent comparison below handles alike.
  const std::filesystem::path baseDirectory = index.lexically_normal().parent_path();
  std::int64_t productionVectorCount = 0;
  for (const IndexEntry& entry : fixtureIndex.fixtures) {
    // Checked inside the loop, so a broken earlier fixture is reported before a bad name further
    // on.
    if (!validIdentifier(entry.identifier) || !validRelativeFilename(entry.relativePath)) {
      fail(Code::invalidFixturePath);
    }
    const std::filesystem::path location = (baseDirectory / entry.relativePath).lexically_normal();
    // A second barrier behind the name check: with base "fixtures", "../a.json" would normalise to
    // "a.json", whose parent is empty and not "fixtures".
    if (location.parent_path() != baseDirectory) {
      fail(Code::invalidFixturePath);
    }
    const std::vector<std::uint8_t> bytes = readVerifiedFixture(entry, location);
    productionVectorCount += verifyListedFixture(entry.kind, bytes);
  }
  return VorlakenRecoveryFixtureVerificationResult(
      static_cast<std::int64_t>(fixtureIndex.fixtures.size()), productionVectorCount);
}

}  // namespace vorlaken::VorlakenRecoveryFixtureVerifier
