/*
 * Tests the index verifier from end to end: fixtures and an index are written to a directory,
 * verified, and the counts or the exact error compared. The test class starts from a valid set
 * whose index is rebuilt from its entries on request, so a test changes an entry, a file or the
 * JSON and verifies again. A file's bytes and its entry have to change together, or the digest
 * check fails before the rule under test is reached. Several tests break two things at once to pin
 * down which check comes first.
 */
#include "VorlakenRecoveryCore/recovery_fixture_verifier.h"

#include <cctype>
#include <cerrno>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenCryptoSupport/posix_file.h"
#include "VorlakenCryptoSupport/strict_json.h"
#include "VorlakenRecoveryCore/prototype_header_validator.h"

#include "fixture_test_support.h"

namespace vorlaken {
namespace {

using namespace fixturetest;  // NOLINT(google-build-using-namespace)
using nlohmann::json;
namespace Verifier = VorlakenRecoveryFixtureVerifier;
using IndexEntry = Fixtures::IndexEntry;

// A directory holding one golden, one key-envelope set, one payload (two pack entries) and one
// prototype-header fixture, and the index entries that list them.
class FixtureIndex : public testing::Test {
 protected:
  // The order matters: tests reach the fixtures by position, 0 for golden, 1 for key envelopes, 2
  // for payload and 3 for the prototype header.
  FixtureIndex() {
    add("golden", "production-golden-v1", "golden.json", Fixtures::goldenFixture());
    add("key-envelopes", "production-key-envelopes-v1", "key-envelopes.json",
        Fixtures::keyEnvelopeSetFixture());
    add("payload", "production-payload-v1", "payload.json", Fixtures::payloadFixture());
    add("prototype-header", "prototype-header-v0", "prototype.json",
        Fixtures::prototypeHeaderFixture());
  }

  // Writes the file and records its entry in one step, so the listed bytes are those on disk. The
  // name is copied and not moved because write still needs it.
  void add(std::string identifier, std::string kind, std::string name, const json& document) {
    entries_.push_back({std::move(identifier), std::move(kind), name, write(name, document)});
  }

  // Returns the bytes written so that a test replacing a file can store them in the entry, from
  // which the index gets its digest.
  Bytes write(const std::string& name, const json& document) {
    const Bytes bytes = Fixtures::documentBytes(document);
    testkit::writeFile(directory_.path() / name, bytes);
    return bytes;
  }

  // Built afresh on each call: later changes to the entries show in the next index, but not in one
  // a test has already saved.
  json index() const { return Fixtures::fixtureIndex(entries_); }

  VorlakenRecoveryFixtureVerificationResult verify(const json& index) {
    return Verifier::verifyFixtureIndex(writeDocument(directory_.path(), "index.json", index));
  }

  // Runs after each test, including those in which verification throws, so no verifier may leave a
  // temporary file behind on an error path either.
  void TearDown() override { EXPECT_THAT(temporary_.entries(), testing::IsEmpty()); }

  // Separate from the isolated temporary directory, so the fixtures themselves are not taken for
  // leftovers in TearDown.
  testkit::TemporaryDirectory directory_;
  IsolatedTemporaryDirectory temporary_;
  std::vector<IndexEntry> entries_;
};

TEST_F(FixtureIndex, CountsFixturesAndTheVectorsTheyVerify) {
  // 3 golden vectors, 2 envelopes, 2 pack entries and the chunk, nothing for the prototype.
  EXPECT_EQ(verify(index()), VorlakenRecoveryFixtureVerificationResult(4, 8));
  add("graph", "production-graph-v1", "graph.json", Fixtures::graphFixture());
  // The graph adds one fixture and three vectors: 4 + 1 = 5 and 8 + 3 = 11.
  EXPECT_EQ(verify(index()), VorlakenRecoveryFixtureVerificationResult(5, 11));
}

TEST_F(FixtureIndex, AcceptsItsLimits) {
  // A 128-byte identifier of every allowed character and names that start with a dot, hold
  // spaces, non-ASCII letters or 255 bytes are all plain file names.
  std::string identifier(128, 'a');
  // The replacement has 1 + 10 + 26 + 1 = 38 characters and takes the place of 38, so the length
  // stays 128.
  identifier.replace(0, 38, "-0123456789abcdefghijklmnopqrstuvwxyz-");
  entries_[0].identifier = identifier;
  entries_[1].relativePath = ".key envelopes.json";
  entries_[2].relativePath = "charg\xc3\xa9.json";
  // 250 letters and the 5 bytes of ".json" make 255, the longest name allowed.
  entries_[3].relativePath = std::string(250, 'p') + ".json";
  // Starts at 1 because entry 0 changed only its identifier. The others need their bytes under the
  // new names; the old files stay behind unlisted, which the verifier does not mind.
  for (std::size_t i = 1; i < 4; ++i) {
    testkit::writeFile(directory_.path() / entries_[i].relativePath, entries_[i].fileBytes);
  }
  EXPECT_EQ(verify(index()), VorlakenRecoveryFixtureVerificationResult(4, 8));

  // An index of exactly 65,536 bytes is read.
  const auto path = directory_.path() / "index.json";
  testkit::writeFile(path, paddedDocument(index(), 65'536));
  EXPECT_EQ(Verifier::verifyFixtureIndex(path), VorlakenRecoveryFixtureVerificationResult(4, 8));
  // The bounded reader reports an oversized file as invalidFixture; for the index that becomes
  // invalidIndex.
  testkit::writeFile(path, paddedDocument(index(), 65'537));
  EXPECT_THAT([&] { Verifier::verifyFixtureIndex(path); },
              verificationError(VerificationCode::invalidIndex));
}

TEST_F(FixtureIndex, ListsOneToTwoHundredFiftySixFixtures) {
  entries_.clear();
  // One entry more than allowed, each with its own identifier and path so that the repeat checks
  // cannot be what refuses the index.
  for (int i = 0; i < 257; ++i) {
    const std::string name = "prototype-" + std::to_string(i);
    add(name, "prototype-header-v0", name + ".json", Fixtures::prototypeHeaderFixture());
  }
  EXPECT_THAT([&] { verify(index()); }, verificationError(VerificationCode::invalidIndex));
  // Dropping one entry reaches the limit exactly. Its file stays on disk but is no longer listed,
  // and 256 prototype headers add up to 0 vectors.
  entries_.pop_back();
  EXPECT_EQ(verify(index()), VorlakenRecoveryFixtureVerificationResult(256, 0));
  entries_.clear();
  EXPECT_THAT([&] { verify(index()); }, verificationError(VerificationCode::invalidIndex));
}

TEST_F(FixtureIndex, RefusesAnIndexItCannotReadOrDecode) {
  const auto path = directory_.path() / "index.json";
  // No index has been written yet. A missing index is invalidIndex, whereas a missing fixture
  // keeps its file system error.
  EXPECT_THAT([&] { Verifier::verifyFixtureIndex(path); },
              verificationError(VerificationCode::invalidIndex));
  // The link leads to a valid index, so its content gives no reason for a refusal.
  testkit::writeFile(directory_.path() / "real.json", Fixtures::documentBytes(index()));
  std::filesystem::create_symlink(directory_.path() / "real.json", path);
  EXPECT_THAT([&] { Verifier::verifyFixtureIndex(path); },
              verificationError(VerificationCode::invalidIndex));
  EXPECT_THAT([&] { Verifier::verifyFixtureIndex(directory_.path()); },
              verificationError(VerificationCode::invalidIndex));

  struct Case {
    const char* name;
    Mutation mutation;
  };
  // A row may fail while decoding, as a missing digest does, or in the checks that follow, as
  // schema version 2 does. Both end in the same code, so a caller cannot tell them apart.
  const Case cases[] = {
      {"another schema",
       [](json& d) { d["schemaIdentifier"] = "com.vorlaken.recovery-fixture-index.v2"; }},
      {"schema version 2", [](json& d) { d["schemaVersion"] = 2; }},
      {"schema version 1.0", [](json& d) { d["schemaVersion"] = 1.0; }},
      {"schema version as text", [](json& d) { d["schemaVersion"] = "1"; }},
      {"no schema version", [](json& d) { d.erase("schemaVersion"); }},
      {"a null schema identifier", [](json& d) { d["schemaIdentifier"] = nullptr; }},
      {"fixtures as an object", [](json& d) { d["fixtures"] = json::object(); }},
      {"a fixture that is text", [](json& d) { d["fixtures"][0] = "golden.json"; }},
      {"an unknown kind", [](json& d) { d["fixtures"][0]["kind"] = "production-golden-v2"; }},
      {"a kind in capitals", [](json& d) { d["fixtures"][0]["kind"] = "PRODUCTION-GOLDEN-V1"; }},
      {"no digest", [](json& d) { d["fixtures"][1].erase("sha256"); }},
      {"a numeric relative path", [](json& d) { d["fixtures"][1]["relativePath"] = 7; }},
      // Both whole-index tests come before any fixture is looked at.
      {"one identifier twice, the second with a bad path",
       [](json& d) {
         d["fixtures"][1]["identifier"] = d["fixtures"][0]["identifier"];
         // The bad path alone would give invalidFixturePath; the repeated identifier has to win.
         d["fixtures"][1]["relativePath"] = "../escape.json";
       }},
      {"one relative path twice",
       [](json& d) { d["fixtures"][3]["relativePath"] = d["fixtures"][0]["relativePath"]; }},
      {"two canonically equivalent relative paths",
       [](json& d) {
         // Both spell the same name, once with the precomposed letter and once with "e" and a
         // combining accent. No such files are needed, since repeats are found before any fixture
         // is opened.
         d["fixtures"][0]["relativePath"] = "caf\xc3\xa9.json";
         d["fixtures"][1]["relativePath"] = "cafe\xcc\x81.json";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json document = mutated(index(), c.mutation);
    EXPECT_THAT([&] { verify(document); }, verificationError(VerificationCode::invalidIndex));
  }

  // Text that is no single JSON object with distinct keys.
  const std::string text = index().dump();
  // The first text lacks its opening brace, the second has schemaVersion twice because the dump
  // already holds it, and the third is an array. They are built as text because a json object
  // cannot hold a repeated key.
  for (const std::string& bad :
       {text.substr(1), "{\"schemaVersion\": 1, " + text.substr(1), std::string("[]")}) {
    testkit::writeFile(path, testkit::bytesOf(bad));
    EXPECT_THAT([&] { Verifier::verifyFixtureIndex(path); },
                verificationError(VerificationCode::invalidIndex));
  }
}

TEST_F(FixtureIndex, ConfinesEveryFixtureToTheIndexDirectory) {
  struct Case {
    const char* name;
    std::string identifier;
    std::string relativePath;
  };
  // Each row breaks either the identifier or the path and leaves the other valid. The limits are
  // passed by one byte: 129 for an identifier, and 251 + 5 = 256 for a name. The slash row would
  // stay below the index directory and is still refused, because only plain file names are
  // allowed. The NUL row gives its length, 11 + 1 + 4 = 16, since a string made from the bare
  // literal would end at the NUL.
  const Case cases[] = {
      {"an identifier with a capital", "Golden", "golden.json"},
      {"an identifier with an underscore", "gold_en", "golden.json"},
      {"an identifier with a dot", "golden.v1", "golden.json"},
      {"an empty identifier", "", "golden.json"},
      {"an identifier of 129 bytes", std::string(129, 'a'), "golden.json"},
      {"a path with a slash", "golden", "fixtures/golden.json"},
      {"a path with a backslash", "golden", "fixtures\\golden.json"},
      {"a path leaving the directory", "golden", "../golden.json"},
      {"the path .", "golden", "."},
      {"the path ..", "golden", ".."},
      {"an empty path", "golden", ""},
      {"a name of 256 bytes", "golden", std::string(251, 'g') + ".json"},
      {"a name holding NUL", "golden", std::string("golden.json\0.txt", 16)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, so each row starts from the valid entries. The altered paths need no files, as names
    // are checked before anything is opened.
    std::vector<IndexEntry> entries = entries_;
    entries[0].identifier = c.identifier;
    entries[0].relativePath = c.relativePath;
    const json document = Fixtures::fixtureIndex(entries);
    EXPECT_THAT([&] { verify(document); }, verificationError(VerificationCode::invalidFixturePath));
  }
}

TEST_F(FixtureIndex, AuthenticatesEveryFixtureByItsDigest) {
  struct Case {
    const char* name;
    std::string sha256;
  };
  // Entry 1 is used, so the golden fixture before it has to verify before the altered digest is
  // reached.
  const std::string digest = index()["fixtures"][1]["sha256"];
  std::string upper = digest;
  for (char& c : upper) {
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // The first four rows fail on the form of the digest, before the file is opened. The upper-case
  // one stands for the right bytes and is refused for its spelling alone. The last changes the
  // final digit, at position 63, so it is well formed and fails only when compared with the hash
  // of the file.
  const Case cases[] = {
      {"upper-case digits", upper},
      {"63 digits", digest.substr(1)},
      {"65 digits", digest + "0"},
      {"a letter beyond f", "g" + digest.substr(1)},
      {"the digest of other bytes", withAlteredDigit(digest, 63)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json document = mutated(index(), [&](json& d) { d["fixtures"][1]["sha256"] = c.sha256; });
    EXPECT_THAT([&] { verify(document); }, verificationError(VerificationCode::invalidFixture));
  }
}

TEST_F(FixtureIndex, ReadsRegularFilesOnly) {
  // Saved before the files are moved about, so the digests stay right and only the type or absence
  // of the payload file can cause a failure.
  const json listed = index();
  const auto payload = directory_.path() / "payload.json";
  // A missing file is the file system's own error.
  std::filesystem::rename(payload, directory_.path() / "payload-real.json");
  EXPECT_THAT([&] { verify(listed); },
              throwsError(VorlakenFileSystemError(VorlakenFileSystemErrorCode::open, ENOENT)));
  // A link to the very bytes the digest names is still refused, and so is a directory.
  std::filesystem::create_symlink(directory_.path() / "payload-real.json", payload);
  EXPECT_THAT([&] { verify(listed); }, verificationError(VerificationCode::invalidFixture));
  // Removes the link and not its target, which frees the name for the directory.
  std::filesystem::remove(payload);
  std::filesystem::create_directory(payload);
  EXPECT_THAT([&] { verify(listed); }, verificationError(VerificationCode::invalidFixture));
}

TEST_F(FixtureIndex, AppliesTheDigestLimitAndThenTheKindsOwnLimit) {
  // A prototype header is read for its digest within 65,536 bytes, any other kind within
  // 2,097,152.
  entries_[3].fileBytes = paddedDocument(Fixtures::prototypeHeaderFixture(), 65'537);
  // File and entry both get the padded bytes, so the digest would match and size is the only
  // fault.
  testkit::writeFile(directory_.path() / "prototype.json", entries_[3].fileBytes);
  EXPECT_THAT([&] { verify(index()); }, verificationError(VerificationCode::invalidFixture));
  // Drops the oversized prototype header, leaving three fixtures. The vector count stays 8, since
  // the header never added to it.
  entries_.pop_back();
  entries_[0].fileBytes = paddedDocument(Fixtures::goldenFixture(), 65'537);
  testkit::writeFile(directory_.path() / "golden.json", entries_[0].fileBytes);
  // The golden file has the same 65,537 bytes that were too many for a prototype header.
  EXPECT_EQ(verify(index()), VorlakenRecoveryFixtureVerificationResult(3, 8));
  // The digest check accepts a golden file of 1,048,577 bytes; the golden verifier does not.
  entries_[0].fileBytes = paddedDocument(Fixtures::goldenFixture(), 1'048'577);
  testkit::writeFile(directory_.path() / "golden.json", entries_[0].fileBytes);
  EXPECT_THAT([&] { verify(index()); }, verificationError(VerificationCode::invalidFixture));
}

TEST_F(FixtureIndex, ChecksPrototypeHeaders) {
  using Error = VorlakenPrototypeHeaderValidationError;
  using Code = VorlakenPrototypeHeaderValidationErrorCode;
  struct Case {
    const char* name;
    json header;
    Outcome outcome;
  };
  // Version 3 and version -1 are well-formed integers, so they give a validation error carrying
  // the number, while 0.0 and a missing magic fail earlier, in decoding. Neither kind of error is
  // turned into a verification error.
  const Case cases[] = {
      // The magic is tested first.
      {"wrong magic and version 3", Fixtures::prototypeHeaderFixture("VORLAKEN-FINAL", 3),
       throwsError(Error(Code::invalidMagic))},
      {"version 3", Fixtures::prototypeHeaderFixture("VORLAKEN-DRAFT", 3),
       throwsError(Error::unsupportedVersion(3))},
      {"version -1", Fixtures::prototypeHeaderFixture("VORLAKEN-DRAFT", -1),
       throwsError(Error::unsupportedVersion(-1))},
      {"version 0.0", json{{"magic", "VORLAKEN-DRAFT"}, {"formatVersion", 0.0}},
       throwsError(VorlakenJSONDecodingError(VorlakenJSONDecodingErrorCode::wrongType))},
      {"no magic", json{{"formatVersion", 0}},
       throwsError(VorlakenJSONDecodingError(VorlakenJSONDecodingErrorCode::missingKey))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Updating the entry with the file keeps the digest right, so the header reaches its
    // validator. The other three fixtures come before it and have to pass first.
    entries_[3].fileBytes = write("prototype.json", c.header);
    const json document = index();
    EXPECT_THAT([&] { verify(document); }, c.outcome);
  }
}

TEST_F(FixtureIndex, VerifiesFixturesStrictlyInIndexOrder) {
  // A broken first fixture is reported, not the broken path of the second.
  entries_[1].relativePath = "../key-envelopes.json";
  // The second entry's path is already broken here. Checking all names before the first read would
  // report invalidFixturePath instead.
  entries_[0].fileBytes =
      write("golden.json",
            mutated(Fixtures::goldenFixture(), [](json& d) { d["fixtureSchemaVersion"] = 2; }));
  EXPECT_THAT([&] { verify(index()); }, verificationError(VerificationCode::invalidFixture));
  // Errors of the verifiers pass through unchanged.
  entries_[0].fileBytes = write(
      "golden.json", mutated(Fixtures::goldenFixture(), [](json& d) { d["headerHex"] = "0"; }));
  // A single digit has an odd length, so the hexadecimal decoder throws invalidHex, and the index
  // verifier does not recast it as invalidFixture.
  EXPECT_THAT([&] { verify(index()); }, verificationError(VerificationCode::invalidHex));
}

}  // namespace
}  // namespace vorlaken
