/*
 * Runs the shared helpers of the fixture verifiers against real files and literal text: the
 * bounded reader, the hexadecimal decoder, the text comparison and the private temporary directory
 * with its file writer. Each test expects either the exact value returned or an error of an exact
 * code. Rows of a table run within one test, and a scoped trace names the row that failed. File
 * tests work in temporary directories of their own, so they share no state.
 */
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenCryptoSupport/posix_file.h"

#include "fixture_test_support.h"
#include "recovery_fixture_verifier_internal.h"
#include <sys/stat.h>

namespace vorlaken {
namespace {

using fixturetest::Bytes;
using fixturetest::VerificationCode;
using fixturetest::verificationError;
using testing::Eq;
using testing::Throws;
namespace Verifier = VorlakenRecoveryFixtureVerifier;

TEST(FixtureFileReading, ReadsUpToTheLimitAndNoFurther) {
  const testkit::TemporaryDirectory directory;
  const auto file = directory.path() / "fixture.json";
  struct Case {
    const char* name;
    std::size_t byteCount;
    std::int64_t limit;
    bool accepted;
  };
  // The limit is inclusive: 16 bytes pass a limit of 16 and 17 do not. Zero is a real limit that
  // admits just the empty file, while a limit of -1 refuses even that, since a size of 0 is
  // already above it.
  const Case cases[] = {
      {"empty file", 0, 16, true},
      {"below the limit", 15, 16, true},
      {"exactly the limit", 16, 16, true},
      {"one byte over", 17, 16, false},
      {"empty file, zero limit", 0, 0, true},
      {"one byte, zero limit", 1, 0, false},
      {"negative limit", 0, -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes content = testkit::sequentialBytes(1, c.byteCount);
    testkit::writeFile(file, content);
    if (c.accepted) {
      EXPECT_EQ(Verifier::readBoundedRegularFile(file, c.limit), content);
    } else {
      EXPECT_THAT([&] { Verifier::readBoundedRegularFile(file, c.limit); },
                  verificationError(VerificationCode::invalidFixture));
    }
  }
}

TEST(FixtureFileReading, RefusesWhatIsNotARegularFileAndPassesOtherFailuresOn) {
  const testkit::TemporaryDirectory directory;
  const auto target = directory.path() / "target.json";
  testkit::writeFile(target, testkit::bytesOf("{}"));
  // The target is a small regular file that would be accepted under its own name, so the refusal
  // can only come from the link.
  std::filesystem::create_symlink(target, directory.path() / "link.json");
  // Following this link would end in ENOENT, as for the missing file below; expecting
  // invalidFixture shows that the link itself is refused.
  std::filesystem::create_symlink(directory.path() / "nowhere", directory.path() / "dangling");
  std::filesystem::create_directory(directory.path() / "directory.json");
  ASSERT_EQ(::mkfifo((directory.path() / "fifo.json").c_str(), 0600), 0);

  // A FIFO would block a plain open until a writer appears; it must be refused at once.
  for (const char* name : {"link.json", "dangling", "directory.json", "fifo.json"}) {
    SCOPED_TRACE(name);
    EXPECT_THAT([&] { Verifier::readBoundedRegularFile(directory.path() / name, 1024); },
                verificationError(VerificationCode::invalidFixture));
  }
  // The error is compared with its errno, so a caller can tell an absent file from one of the
  // wrong type.
  EXPECT_THAT([&] { Verifier::readBoundedRegularFile(directory.path() / "missing.json", 1024); },
              Throws<VorlakenFileSystemError>(
                  Eq(VorlakenFileSystemError(VorlakenFileSystemErrorCode::open, ENOENT))));
}

TEST(FixtureFileReading, DecodesHexadecimalText) {
  struct Case {
    const char* text;
    std::optional<Bytes> expected;  // nothing: invalidHex
  };
  // Two digits make one byte, high digit first: "0a" is 0 * 16 + 10 = 10 and "FF" is 15 * 16 + 15
  // = 255. Signs, spaces and an "0x" prefix, which strtol would take, are refused. The last row
  // has an even length of two bytes, so it fails for its characters.
  const Case cases[] = {
      {"", Bytes{}},
      {"0aFF", Bytes{0x0A, 0xFF}},
      {"00017f80fe", Bytes{0x00, 0x01, 0x7F, 0x80, 0xFE}},
      {"AbCd", Bytes{0xAB, 0xCD}},
      {"0", std::nullopt},
      {"abc", std::nullopt},
      {"0g", std::nullopt},
      {"g0", std::nullopt},
      {"+f", std::nullopt},
      {"-0", std::nullopt},
      {" 0", std::nullopt},
      {"0x", std::nullopt},
      {"\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The empty text holds an empty Bytes, not nullopt, so it takes the success branch.
    if (c.expected) {
      EXPECT_EQ(Verifier::bytesFromHex(c.text), *c.expected);
    } else {
      EXPECT_THAT([&] { Verifier::bytesFromHex(c.text); },
                  verificationError(VerificationCode::invalidHex));
    }
  }
}

TEST(FixtureFileReading, TextsCompareAsUnicodeStrings) {
  // "e" with a combining acute accent is the same text as the precomposed letter.
  EXPECT_TRUE(Verifier::sameText("caf\xc3\xa9", "cafe\xcc\x81"));
  // The Kelvin sign is canonically the letter K.
  EXPECT_TRUE(
      Verifier::sameText("VORLA\xe2\x84\xaa"
                         "EN",
                         "VORLAKEN"));
  // Canonical equivalence folds neither case nor accents.
  EXPECT_FALSE(Verifier::sameText("Vorlaken", "vorlaken"));
  EXPECT_FALSE(Verifier::sameText("caf\xc3\xa9", "cafe"));
}

TEST(FixtureFileReading, PrivateTemporaryDirectoryIsRemovedWithItsContent) {
  const fixturetest::IsolatedTemporaryDirectory temporary;
  // Kept outside the block because the path is checked after its owner is destroyed.
  std::filesystem::path created;
  {
    const Verifier::FixtureTemporaryDirectory directory("VorlakenRecoveryPayloadFixture-");
    created = directory.path();
    EXPECT_EQ(created.parent_path(), temporary.path());
    const std::string name = created.filename().string();
    // The fixed 4 and the [89AB] are the version and variant digits of a random UUID.
    EXPECT_THAT(name,
                testing::MatchesRegex("VorlakenRecoveryPayloadFixture-[0-9A-F]{8}-[0-9A-F]{4}-"
                                      "4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}"));
    struct stat status {};
    ASSERT_EQ(::lstat(created.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    // The mask keeps the setuid, setgid and sticky bits too, so none of them may be set.
    EXPECT_EQ(status.st_mode & 07777, 0700u);

    Verifier::writeNewFile(created, "a.pack", testkit::bytesOf("pack"));
    EXPECT_EQ(testkit::readFile(created / "a.pack"), testkit::bytesOf("pack"));
    // Never replaces what is there.
    EXPECT_THAT([&] { Verifier::writeNewFile(created, "a.pack", testkit::bytesOf("other")); },
                Throws<VorlakenFileSystemError>(
                    Eq(VorlakenFileSystemError(VorlakenFileSystemErrorCode::open, EEXIST))));
    // With a file and a subdirectory inside, a plain rmdir would fail; the destructor has to
    // remove the whole tree.
    std::filesystem::create_directory(created / "nested");
  }
  EXPECT_FALSE(std::filesystem::exists(created));
  EXPECT_THAT(temporary.entries(), testing::IsEmpty());
}

}  // namespace
}  // namespace vorlaken
