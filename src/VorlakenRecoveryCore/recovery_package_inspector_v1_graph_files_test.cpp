/*
 * Checks the bounded reader, the identifier parser, the directory listing and the commit and head
 * discovery against real entries in temporary directories. The earlier tests call one function at
 * a time on hand-made files, while the fixture near the end builds a complete package and runs the
 * discovery over it. Tables of named cases pin the exact error code, above all the line between
 * integrityFailure for bad package content and packageUnavailable for file system trouble. The
 * damage cases share one package, so each must put the commit file back before the next one runs.
 */
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenTestKit/test_bytes.h"

#include "recovery_inspector_test_package.h"
#include "recovery_package_inspector_v1_internal.h"
#include <sys/stat.h>

namespace vorlaken {
namespace {

namespace Inspector = VorlakenRecoveryPackageInspectorV1;
using inspectortest::Bytes;
using inspectortest::ErrorCode;
using inspectortest::identifier;
using inspectortest::Path;
using inspectortest::TestPackage;
using inspectortest::throwsError;
using testkit::TemporaryDirectory;
using testkit::writeFile;

// The maximum is inclusive, and it is a bound rather than an expected size: the same 66,560 bytes
// come back whole under 66,560 and under 100,000.
TEST(GraphFileReading, ReadsARegularFileUpToItsMaximum) {
  TemporaryDirectory directory;
  const Path file = directory.path() / "exact";
  const Bytes bytes = testkit::sequentialBytes(7, 66'560);
  writeFile(file, bytes);
  EXPECT_EQ(Inspector::readRegularFile(file, 66'560), bytes);
  EXPECT_EQ(Inspector::readRegularFile(file, 100'000), bytes);
}

// The reader changes nothing on disk, so all cases can share the entries made at the start.
TEST(GraphFileReading, RefusesEverythingButABoundedNonEmptyRegularFile) {
  TemporaryDirectory directory;
  const Path root = directory.path();
  writeFile(root / "large", Bytes(66'561, 1));
  writeFile(root / "empty", Bytes{});
  writeFile(root / "small", Bytes(10, 1));
  // The target is a good 10-byte file, so only the link itself can be the reason for the refusal.
  std::filesystem::create_symlink(root / "small", root / "link");
  std::filesystem::create_directory(root / "directory");
  // Asserted rather than expected: without the FIFO its case would meet a missing file, which
  // gives the same integrityFailure, and would pass for the wrong reason.
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  inspectortest::makeSocket(root / "socket");

  struct Case {
    const char* name;
    const char* file;
    std::int64_t maximum;
    ErrorCode expected;
  };
  // The first case names the socket on purpose. Opening it would give packageUnavailable, as a
  // later case shows, so integrityFailure proves that the maximum is judged before the open. The
  // path through a file fails with ENOTDIR, which is neither of the two errno values blamed on the
  // package.
  const Case cases[] = {
      {"a maximum of zero opens nothing", "socket", 0, ErrorCode::integrityFailure},
      {"a negative maximum", "small", -1, ErrorCode::integrityFailure},
      {"one byte over the maximum", "large", 66'560, ErrorCode::integrityFailure},
      {"an empty file", "empty", 66'560, ErrorCode::integrityFailure},
      {"a missing file", "absent", 66'560, ErrorCode::integrityFailure},
      {"a symbolic link to a good file", "link", 66'560, ErrorCode::integrityFailure},
      {"a directory", "directory", 66'560, ErrorCode::integrityFailure},
      // Opened without blocking, refused for its type.
      {"a FIFO without writer", "fifo", 66'560, ErrorCode::integrityFailure},
      // open(2) refuses a socket with ENXIO: the machine's fault, not the package's.
      {"a socket", "socket", 66'560, ErrorCode::packageUnavailable},
      {"a path through a file", "small/below", 66'560, ErrorCode::packageUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { Inspector::readRegularFile(root / c.file, c.maximum); },
                throwsError(c.expected));
  }
}

TEST(GraphFileNames, IdentifiersAreExactlyThirtyTwoLowercaseHexDigits) {
  EXPECT_EQ(Inspector::identifierFromLowercaseHex("000102030405060708090a0b0c0d0eff"),
            (Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xFF}));
  // The first three have 0, 31 and 33 characters and fail on length. The next three have the right
  // length, so it is the decoder that must refuse the upper-case digits, the "g" and the space.
  const std::string refused[] = {
      "",
      "000102030405060708090a0b0c0d0e0",
      "000102030405060708090a0b0c0d0e0f0",
      "000102030405060708090A0B0C0D0E0F",
      "000102030405060708090a0b0c0d0e0g",
      "00010203040506070809 a0b0c0d0e0f",
      // 32 bytes, but not 32 digits.
      "000102030405060708090a0b0c0d0\xc3\xa9",
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_THAT([&] { Inspector::identifierFromLowercaseHex(text); },
                throwsError(ErrorCode::integrityFailure));
  }
}

TEST(GraphFileNames, ListsCanonicalNamesAscendingAndRefusesAnyOther) {
  TemporaryDirectory directory;
  const std::string high = "ff000000000000000000000000000000";
  const std::string low = "00000000000000000000000000000001";
  // The higher identifier is written first, so the ascending result does not simply follow the
  // order of creation.
  writeFile(directory.path() / (high + ".commit"), Bytes{1});
  writeFile(directory.path() / (low + ".commit"), Bytes{1});
  EXPECT_EQ(Inspector::artifactIdentifiers(directory.path(), "commit", 20'000),
            (std::vector<Bytes>{Inspector::identifierFromLowercaseHex(low),
                                Inspector::identifierFromLowercaseHex(high)}));

  struct Case {
    const char* name;
    std::string entry;
    const char* extension;
  };
  // The cases stop at different checks. The temporary file lacks the suffix, the hidden file has
  // it but leaves a 33-character stem, and the unknown kind passes both suffix and hex decoding
  // until no canonical name can be built for it.
  const Case cases[] = {
      {"a temporary file", low + ".commit.tmp", "commit"},
      {"a hidden file", "." + low + ".head", "head"},
      {"upper-case digits", "0000000000000000000000000000000A.commit", "commit"},
      {"another extension", low + ".head", "commit"},
      {"no stem", ".commit", "commit"},
      {"the right suffix for an unknown kind", low + ".snapshot", "snapshot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh directory, since an entry left by an earlier case would itself be
    // refused and hide the result of the current one.
    TemporaryDirectory listed;
    writeFile(listed.path() / c.entry, Bytes{1});
    EXPECT_THAT([&] { Inspector::artifactIdentifiers(listed.path(), c.extension, 20'000); },
                throwsError(ErrorCode::integrityFailure));
  }
}

TEST(GraphFileNames, ListingLimitAndUnavailableDirectory) {
  TemporaryDirectory directory;
  for (int n = 0; n < 3; ++n) {
    writeFile(directory.path() / ("x" + std::to_string(n)), Bytes{1});
  }
  // The count is checked before any name is judged.
  EXPECT_THAT([&] { Inspector::artifactIdentifiers(directory.path(), "commit", 2); },
              throwsError(ErrorCode::resourceLimitExceeded));
  // A regular file in place of the directory, like an absent directory, counts as unavailable. A
  // single graph file that is missing is an integrityFailure instead.
  EXPECT_THAT([&] { Inspector::artifactIdentifiers(directory.path() / "x0", "commit", 20'000); },
              throwsError(ErrorCode::packageUnavailable));
  EXPECT_THAT([&] { Inspector::artifactIdentifiers(directory.path() / "absent", "head", 20'000); },
              throwsError(ErrorCode::packageUnavailable));
}

// A package with two commits and one head, for the discovery tests.
class GraphDiscoveryTest : public testing::Test {
 protected:
  // Follows the order of reference: the snapshot, the commit naming it, a child commit with the
  // first as parent, then a head on the child. Both commits name the same snapshot.
  GraphDiscoveryTest() {
    const auto snapshot = package_.writeSnapshot(1, package_.chunkedItem(1));
    first_ = package_.writeCommit(1, snapshot);
    second_ = package_.writeCommit(2, snapshot, {.parent = &*first_, .generation = 1});
    package_.writeHead(1, *second_);
  }

  // Runs the discovery afresh on each call, so a test sees the damage it has just done on disk.
  std::vector<VorlakenAuthenticatedBackupCommitV1> commits() const {
    return Inspector::discoveredCommits(package_.package(), package_.libraryDomainIdentifier(),
                                        package_.bpmk());
  }

  // Must stay declared before package_: members are built in this order and destroyed in reverse,
  // so the directory exists for as long as the package does.
  TemporaryDirectory directory_;
  TestPackage package_{directory_.path()};
  std::optional<VorlakenAuthenticatedBackupCommitV1> first_;
  std::optional<VorlakenAuthenticatedBackupCommitV1> second_;
};

TEST_F(GraphDiscoveryTest, OpensEveryCommitAndHeadInIdentifierOrder) {
  EXPECT_EQ(commits(), (std::vector{*first_, *second_}));
  const auto heads = Inspector::discoveredHeads(
      package_.package(), package_.libraryDomainIdentifier(), package_.bpmk());
  ASSERT_EQ(heads.size(), 1U);
  EXPECT_EQ(heads[0].head().commit(), second_->reference());
}

TEST_F(GraphDiscoveryTest, AMisplacedOrDamagedCommitFileEndsTheDiscovery) {
  const Path file = package_.commitFile(first_->commit().identifier());
  struct Case {
    const char* name;
    std::function<void()> damage;
    ErrorCode expected;
  };
  const Case cases[] = {
      {"a symbolic link to a copy",
       [&] {
         // The good content survives behind the link, so the refusal cannot come from the bytes.
         std::filesystem::rename(file, directory_.path() / "copy");
         std::filesystem::create_symlink(directory_.path() / "copy", file);
       },
       ErrorCode::integrityFailure},
      {"a directory",
       [&] {
         std::filesystem::remove(file);
         std::filesystem::create_directory(file);
       },
       ErrorCode::integrityFailure},
      {"an empty file", [&] { writeFile(file, Bytes{}); }, ErrorCode::integrityFailure},
      {"a file of 66,561 bytes", [&] { writeFile(file, Bytes(66'561, 0)); },
       ErrorCode::integrityFailure},
      {"a socket", [&] { inspectortest::replaceWithSocket(file); }, ErrorCode::packageUnavailable},
  };
  // Taken before the first damage, as every later restoration writes these bytes.
  const Bytes original = testkit::readFile(file);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    EXPECT_THAT([&] { commits(); }, throwsError(c.expected));
    // The damaged entry may now be a directory, a link or a socket. Writing without removing it
    // would fail or, through the link, change the copy instead.
    std::filesystem::remove_all(file);
    writeFile(file, original);
  }
  // Shows that the restored package opens again, so the failure checked next comes from the
  // flipped byte alone.
  EXPECT_EQ(commits().size(), 2U);

  // A commit file whose frame does not open fails with the graph opener's error, which the
  // inspection reports as integrityFailure.
  inspectortest::flipByte(file, 40);
  EXPECT_THROW(commits(), VorlakenBackupGraphV1Error);
}

}  // namespace
}  // namespace vorlaken
