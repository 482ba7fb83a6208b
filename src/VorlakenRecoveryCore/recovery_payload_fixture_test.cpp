/*
 * Runs the payload fixture verifier on a good document and on altered copies of it. The test class
 * writes each document to a file, calls the verifier and, when a test ends, requires the
 * verifier's temporary location to be empty. One table pairs single faults with the exact error
 * expected, which shows the stage that refused them: decoding, the verifier's own comparisons or
 * the payload readers. Further tests flip every payload byte in turn and make the creation of the
 * temporary directory fail.
 */
#include <cerrno>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenCore/hex.h"
#include "VorlakenCryptoPrimitives/backup_payload_v1.h"
#include "VorlakenCryptoPrimitives/sha256.h"
#include "VorlakenCryptoSupport/posix_file.h"
#include "VorlakenCryptoSupport/strict_json.h"
#include "VorlakenRecoveryCore/recovery_fixture_verifier.h"

#include "fixture_test_support.h"

namespace vorlaken {
namespace {

using namespace fixturetest;  // NOLINT(google-build-using-namespace)
using nlohmann::json;
namespace Verifier = VorlakenRecoveryFixtureVerifier;
using PayloadError = VorlakenBackupPayloadV1Error;
using PayloadCode = VorlakenBackupPayloadV1ErrorCode;

std::string hexOf(const Bytes& bytes) { return lowercaseHex(bytes); }

// Sets a hexadecimal field and the digest field that must follow it.
void setWithDigest(json& object, const char* field, const char* digestField, const Bytes& bytes) {
  // Both fields must change together. With the old digest left in place, the verifier would stop
  // at its digest comparison with invalidFixture and the payload reader would never see the new
  // bytes.
  object[field] = hexOf(bytes);
  object[digestField] = hexOf(VorlakenSHA256::digest(bytes));
}

// Documents go into files_, apart from temporary_, so whatever turns up in temporary_ was not put
// there by verify itself. The parsed fixture_ is const, and tests alter copies of it, so one
// change cannot leak into the next.
class PayloadFixture : public testing::Test {
 protected:
  std::int64_t verify(const json& document) {
    return Verifier::verifyPayloadFixture(writeDocument(files_.path(), "payload.json", document));
  }

  // Every test checks that no temporary directory of the verifier is left behind.
  void TearDown() override { EXPECT_THAT(temporary_.entries(), testing::IsEmpty()); }

  testkit::TemporaryDirectory files_;
  IsolatedTemporaryDirectory temporary_;
  const json fixture_ = Fixtures::payloadFixture();
};

// Two pack entries and the chunk give 3. Swapping the array elements must not matter, because the
// verifier finds entries by identifier and each element carries its own ordinal.
TEST_F(PayloadFixture, VerifiesEveryPackEntryAndTheChunk) {
  EXPECT_EQ(verify(fixture_), 3);
  json reordered = fixture_;
  std::swap(reordered["pack"]["entries"][0], reordered["pack"]["entries"][1]);
  EXPECT_EQ(verify(reordered), 3);
}

// The chunk's name is also accepted for a pack entry, as the lookup of expected texts does not ask
// where a name is used; three entries and the chunk give 4. The fourth entry is well formed and
// far below the limit of 32, so it is its unknown name that gets it refused.
TEST_F(PayloadFixture, KnowsThreeNamesSoAtMostThreeEntriesPass) {
  auto entries = Fixtures::standardPackEntries();
  entries.push_back({"standalone-chunk", testkit::bytesOf("pack-entry-00002"),
                     testkit::bytesOf("Vorlaken V1 standalone payload.\n")});
  EXPECT_EQ(verify(Fixtures::payloadFixture(entries)), 4);
  entries.push_back({"pack-entry-two", testkit::bytesOf("pack-entry-00003"),
                     testkit::bytesOf("Vorlaken V1 packed payload C.")});
  EXPECT_THAT([&] { verify(Fixtures::payloadFixture(entries)); },
              verificationError(VerificationCode::invalidFixture));
}

TEST_F(PayloadFixture, RefusesEachFaultWithItsOwnError) {
  // Has the 32 bytes a key needs, so the payloads written with it are well formed and only fail to
  // open under the verifier's own keys.
  const Bytes otherKey(32, 0x5A);
  const Bytes package = Fixtures::packageIdentifier();
  const Bytes library = Fixtures::libraryDomainIdentifier();
  const Bytes segmentIdentifier = hexField(fixture_["pack"]["segmentIdentifierHex"]);
  const Bytes chunkIdentifier = hexField(fixture_["standalone"]["identifierHex"]);
  // The same files written under keys other than the seeds' digests.
  const auto entries = Fixtures::standardPackEntries();
  // The pack is rebuilt from the standard identifiers and plaintexts, leaving the key as the
  // intended difference.
  std::vector<VorlakenBackupPackEntryInputV1> inputs;
  for (const auto& entry : entries) {
    inputs.push_back({entry.identifier, entry.plaintext});
  }
  // The writer gets the prescribed file name for the fixture's own identifier, so the resulting
  // bytes can replace the segment without a naming conflict.
  const auto packPath =
      files_.path() / VorlakenBackupPayloadV1::packSegmentFileName(segmentIdentifier);
  VorlakenBackupPayloadV1::writePackSegment(packPath, package, library, segmentIdentifier, otherKey,
                                            inputs);
  const Bytes otherKeyPack = testkit::readFile(packPath);
  const auto chunkPath =
      files_.path() / VorlakenBackupPayloadV1::resourceChunkFileName(chunkIdentifier);
  // Uses the plaintext the verifier expects, so the refusal of this chunk comes from the key and
  // not from its content.
  VorlakenBackupPayloadV1::writeResourceChunk(
      chunkPath, package, library, chunkIdentifier, 0, otherKey,
      testkit::bytesOf("Vorlaken V1 standalone payload.\n"));
  const Bytes otherKeyChunk = testkit::readFile(chunkPath);
  // Template for the entries of the oversized list; each use copies it.
  const json entry = fixture_["pack"]["entries"][0];

  // One row of the table: a label for the failure trace, a change made to a copy of the good
  // document, and the matcher for the error that must follow.
  struct Case {
    const char* name;
    Mutation mutation;
    Outcome outcome;
  };
  // Each row breaks one thing and leaves the earlier checks satisfied, so the expected error
  // belongs to the intended check. The verifier's own comparisons report invalidFixture and bad
  // hex reports invalidHex, while errors of the payload readers and of the JSON decoder arrive
  // unchanged.
  const Case cases[] = {
      {"no pack entry", [](json& d) { d["pack"]["entries"] = json::array(); },
       throwsVerificationError(VerificationCode::invalidFixture)},
      {"33 pack entries",
       [&](json& d) {
         d["pack"]["entries"] = json::array();
         // 33 is one above the limit. Names run from entry-0 to entry-32 and identifiers from
         // sixteen 0x00 bytes to sixteen 0x20 bytes, so no duplicate can be the reason for the
         // refusal.
         for (int i = 0; i < 33; ++i) {
           json e = entry;
           e["name"] = "entry-" + std::to_string(i);
           e["identifierHex"] = hexOf(Bytes(16, static_cast<std::uint8_t>(i)));
           d["pack"]["entries"].push_back(e);
         }
       },
       throwsVerificationError(VerificationCode::invalidFixture)},
      {"one name twice", [](json& d) { d["pack"]["entries"][1]["name"] = "pack-entry-zero"; },
       throwsVerificationError(VerificationCode::invalidFixture)},
      {"one identifier text twice",
       [](json& d) {
         // Only the identifier is copied; the names stay different, so the identifier test has to
         // catch this.
         d["pack"]["entries"][1]["identifierHex"] = d["pack"]["entries"][0]["identifierHex"];
       },
       throwsVerificationError(VerificationCode::invalidFixture)},
      // Different texts pass that test, then both meet the same pack entry whose plaintext
      // cannot be what both names expect.
      {"one identifier in two letter cases",
       [](json& d) {
         // The case depends on the identifier containing at least one hex letter. With digits
         // alone the upper-case text would be identical, and the duplicate test would refuse it
         // first.
         std::string upper = d["pack"]["entries"][0]["identifierHex"];
         std::transform(upper.begin(), upper.end(), upper.begin(),
                        [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
         d["pack"]["entries"][1]["identifierHex"] = upper;
         // Ordinal and digest are aligned with the first entry too, so the lookup, ordinal and
         // digest checks pass and the plaintext comparison is what refuses.
         d["pack"]["entries"][1]["ordinal"] = 0;
         d["pack"]["entries"][1]["plaintextDigestHex"] =
             d["pack"]["entries"][0]["plaintextDigestHex"];
       },
       throwsVerificationError(VerificationCode::invalidFixture)},
      {"a standalone chunk of another name",
       [](json& d) { d["standalone"]["name"] = "pack-entry-zero"; },
       throwsVerificationError(VerificationCode::invalidFixture)},
      {"schema version 2", [](json& d) { d["fixtureSchemaVersion"] = 2; },
       throwsVerificationError(VerificationCode::invalidFixture)},
      {"another format", [](json& d) { d["formatIdentifier"] = "com.vorlaken.backup"; },
       throwsVerificationError(VerificationCode::invalidFixture)},
      {"a package identifier of 15 bytes",
       [](json& d) { d["packageIdentifierHex"] = std::string(30, '1'); },
       throwsVerificationError(VerificationCode::invalidFixture)},
      {"a chunk identifier of 17 bytes",
       [](json& d) { d["standalone"]["identifierHex"] = std::string(34, '1'); },
       throwsVerificationError(VerificationCode::invalidFixture)},
      {"malformed segment hex", [](json& d) { d["pack"]["segmentHex"] = "5"; },
       throwsVerificationError(VerificationCode::invalidHex)},
      {"a segment digest of other bytes",
       [](json& d) { d["pack"]["segmentSHA256Hex"] = std::string(64, '0'); },
       throwsVerificationError(VerificationCode::invalidFixture)},
      {"a chunk digest of other bytes",
       [](json& d) { d["standalone"]["frameSHA256Hex"] = std::string(64, '0'); },
       throwsVerificationError(VerificationCode::invalidFixture)},
      {"an entry the pack does not hold",
       [](json& d) { d["pack"]["entries"][1]["identifierHex"] = hexOf(Bytes(16, 0x77)); },
       throwsVerificationError(VerificationCode::invalidFixture)},
      {"fewer entries than the pack holds", [](json& d) { d["pack"]["entries"].erase(1); },
       throwsVerificationError(VerificationCode::invalidFixture)},
      {"a wrong ordinal", [](json& d) { d["pack"]["entries"][0]["ordinal"] = 1; },
       throwsVerificationError(VerificationCode::invalidFixture)},
      {"a plaintext digest other than the index's",
       [](json& d) { d["pack"]["entries"][0]["plaintextDigestHex"] = std::string(64, 'e'); },
       throwsVerificationError(VerificationCode::invalidFixture)},
      {"names swapped between the entries",
       [](json& d) {
         // Identifiers, ordinals and digests still agree with the pack, so this fault shows only
         // when the decrypted bytes are compared with the text expected for each name.
         d["pack"]["entries"][0]["name"] = "pack-entry-one";
         d["pack"]["entries"][1]["name"] = "pack-entry-zero";
       },
       throwsVerificationError(VerificationCode::invalidFixture)},
      // The pack reader finds its own header naming another segment than the file name.
      {"another segment identifier",
       [](json& d) { d["pack"]["segmentIdentifierHex"] = hexOf(Bytes(16, 0x33)); },
       throwsError(PayloadError(PayloadCode::invalidArtifactName))},
      {"a pack under another key",
       [&](json& d) { setWithDigest(d["pack"], "segmentHex", "segmentSHA256Hex", otherKeyPack); },
       throwsError(PayloadError(PayloadCode::verificationFailed))},
      {"a chunk under another key",
       [&](json& d) {
         // The frame digest follows the new bytes, which takes the chunk past the verifier's
         // digest comparison and on to the reader, where the wrong key is noticed.
         setWithDigest(d["standalone"], "frameHex", "frameSHA256Hex", otherKeyChunk);
       },
       throwsError(PayloadError(PayloadCode::verificationFailed))},
      {"a chunk of another ordinal", [](json& d) { d["standalone"]["ordinal"] = 1; },
       throwsError(PayloadError(PayloadCode::verificationFailed))},
      {"a chunk plaintext digest of other bytes",
       [](json& d) { d["standalone"]["plaintextDigestHex"] = std::string(64, '0'); },
       throwsError(PayloadError(PayloadCode::verificationFailed))},
      {"an ordinal of 0.0", [](json& d) { d["standalone"]["ordinal"] = 0.0; },
       throwsError(VorlakenJSONDecodingError(VorlakenJSONDecodingErrorCode::wrongType))},
      {"a pack that is an array", [](json& d) { d["pack"] = json::array(); },
       throwsError(VorlakenJSONDecodingError(VorlakenJSONDecodingErrorCode::wrongType))},
  };
  // Checking for leftovers inside the loop ties a stray directory to the named case; TearDown
  // alone would report it only for the whole test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json document = mutated(fixture_, c.mutation);
    EXPECT_THAT([&] { verify(document); }, c.outcome);
    EXPECT_THAT(temporary_.entries(), testing::IsEmpty());
  }
}

// The digests are recomputed for each change, so the plain SHA-256 comparison cannot be what
// refuses it; the checks behind it must notice a single altered bit at every position.
TEST_F(PayloadFixture, RefusesEveryAlteredSegmentAndChunkDigitOnceTheirDigestsFollow) {
  const Bytes segment = hexField(fixture_["pack"]["segmentHex"]);
  const Bytes chunk = hexField(fixture_["standalone"]["frameHex"]);
  for (std::size_t position = 0; position < segment.size(); ++position) {
    Bytes altered = segment;
    // Flips the lowest bit and so changes the second hex digit of the byte: 0x56 becomes 0x57.
    altered[position] ^= 0x01;
    const json document = mutated(fixture_, [&](json& d) {
      setWithDigest(d["pack"], "segmentHex", "segmentSHA256Hex", altered);
    });
    // Any exception will do, because the check that fails depends on which part of the segment the
    // byte belongs to.
    EXPECT_ANY_THROW(verify(document)) << "segment byte " << position;
  }
  for (std::size_t position = 0; position < chunk.size(); ++position) {
    Bytes altered = chunk;
    // Flips the highest bit, which changes the first hex digit instead: 0x56 becomes 0xD6.
    altered[position] ^= 0x80;
    const json document = mutated(fixture_, [&](json& d) {
      setWithDigest(d["standalone"], "frameHex", "frameSHA256Hex", altered);
    });
    EXPECT_ANY_THROW(verify(document)) << "chunk byte " << position;
  }
}

TEST_F(PayloadFixture, TemporaryDirectoryFailurePassesThrough) {
  ::setenv("TMPDIR", (temporary_.path() / "missing").c_str(), 1);
  // TMPDIR now names a directory that does not exist, so creating one beneath it fails with
  // ENOENT. The verifier must hand on that file system error as it is and not turn it into
  // invalidFixture. The fixture itself is good, so its checks pass and the directory step is
  // reached.
  EXPECT_THAT([&] { verify(fixture_); }, throwsError(VorlakenFileSystemError(
                                             VorlakenFileSystemErrorCode::makeDirectory, ENOENT)));
}

}  // namespace
}  // namespace vorlaken
