/*
 * Runs the directory listing against real temporary directories to pin down what counts toward the
 * maximum, which names are refused and which paths cannot be opened. Each test fills its own
 * directory and compares either the sorted names or the exact error. Two tests replace the openat
 * call, one to force a failure and one to see whether an open was attempted.
 */
#include "VorlakenCore/bounded_directory_listing.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenTestKit/test_bytes.h"

namespace vorlaken {
namespace {

namespace fs = std::filesystem;
namespace Listing = VorlakenBoundedDirectoryListing;
using Error = VorlakenBoundedDirectoryListingError;
using Code = VorlakenBoundedDirectoryListingErrorCode;
using testing::Eq;
using testing::Throws;
using testkit::TemporaryDirectory;

void touch(const fs::path& path) { testkit::writeFile(path, std::vector<std::uint8_t>{}); }

// The order in which a file system returns entries is not fixed, so results are sorted before they
// are compared.
std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// When error is set, the test checks the throw alone and leaves expected unread.
struct ListingCase {
  const char* name;
  std::vector<std::string> entries;
  std::int64_t maximumCount;
  std::vector<std::string> prefixes;
  std::vector<std::string> expected;  // sorted; ignored when an error is expected
  std::optional<Error> error;
};

TEST(BoundedDirectoryListing, CountsMatchingNamesAgainstTheMaximumAndNeverTruncates) {
  const std::vector<std::string> every{""};
  // In "only matching names count" four files exist but just a1 and b1 match, so a maximum of 2
  // holds; c1 and c2 are skipped before the count is tested.
  const std::vector<ListingCase> cases{
      {"empty directory, maximum 0", {}, 0, every, {}, std::nullopt},
      {"one entry, maximum 0", {"a"}, 0, every, {}, Error(Code::limitExceeded, 0)},
      {"exactly the maximum", {"a", "b", "c"}, 3, every, {"a", "b", "c"}, std::nullopt},
      {"one more than the maximum",
       {"a", "b", "c", "d"},
       3,
       every,
       {},
       Error(Code::limitExceeded, 3)},
      {"prefixes matching nothing", {"a", "b", "c", "d", "e"}, 1, {"z", "y"}, {}, std::nullopt},
      {"only matching names count",
       {"a1", "b1", "c1", "c2"},
       2,
       {"a", "b"},
       {"a1", "b1"},
       std::nullopt},
      {"matching names beyond the maximum",
       {"a1", "b1", "c1"},
       1,
       {"a", "b"},
       {},
       Error(Code::limitExceeded, 1)},
      {"a name matching two prefixes counts once", {"abc"}, 1, {"a", "ab"}, {"abc"}, std::nullopt},
      {"hidden names are listed and counted",
       {".hidden", "x"},
       2,
       every,
       {".hidden", "x"},
       std::nullopt},
      {"hidden names count toward the maximum",
       {".hidden", "x"},
       1,
       every,
       {},
       Error(Code::limitExceeded, 1)},
      {"a large maximum",
       {"a"},
       std::numeric_limits<std::int64_t>::max(),
       every,
       {"a"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case, since files left from the case before would change the
    // count.
    const TemporaryDirectory directory;
    for (const auto& entry : c.entries) {
      touch(directory.path() / entry);
    }
    if (c.error) {
      EXPECT_THAT([&] { Listing::names(directory.path(), c.maximumCount, c.prefixes); },
                  Throws<Error>(Eq(*c.error)));
    } else {
      EXPECT_EQ(sorted(Listing::names(directory.path(), c.maximumCount, c.prefixes)), c.expected);
    }
  }
}

TEST(BoundedDirectoryListing, WithoutPrefixesEveryEntryCountsButDotAndDotDotNever) {
  const TemporaryDirectory directory;
  touch(directory.path() / "file");
  fs::create_directory(directory.path() / "directory");
  // The link's target does not exist, yet its name is listed: entries are taken by name and not
  // followed.
  fs::create_symlink("missing", directory.path() / "link");
  // Three names fit a maximum of 3 exactly; if . and .. counted, this call would throw.
  EXPECT_EQ(sorted(Listing::names(directory.path(), 3)),
            (std::vector<std::string>{"directory", "file", "link"}));
  EXPECT_THAT([&] { Listing::names(directory.path(), 2); },
              Throws<Error>(Eq(Error(Code::limitExceeded, 2))));
}

TEST(BoundedDirectoryListing, AnInvalidUTF8NameFailsTheListingEvenWhenNoPrefixMatchesIt) {
  const std::vector<std::pair<const char*, std::string>> names{
      {"lone continuation byte", "bad\x80name"},
      {"overlong slash", "\xC0\xAF"},
      {"surrogate", "\xED\xA0\x80"},
      {"above U+10FFFF", "\xF4\x90\x80\x80"},
  };
  for (const auto& [label, name] : names) {
    SCOPED_TRACE(label);
    const TemporaryDirectory directory;
    touch(directory.path() / "good");
    // The name goes to the file system as raw bytes, so this needs one that accepts names that are
    // not UTF-8.
    touch(directory.path() / name);
    EXPECT_THAT([&] { Listing::names(directory.path(), 10, {"nothing-matches"}); },
                Throws<Error>(Eq(Error(Code::invalidEntryName))));
  }
}

TEST(BoundedDirectoryListing, RefusesWhatCannotBeOpenedAsADirectoryWithoutFollowingALink) {
  const TemporaryDirectory directory;
  const auto real = directory.path() / "real";
  fs::create_directory(real);
  touch(real / "entry");
  fs::create_directory_symlink(real, directory.path() / "link");
  touch(directory.path() / "file");
  // The link points at a directory that could be listed, and is refused all the same; a plain file
  // and a missing path end in the same error code.
  for (const char* name : {"link", "file", "missing"}) {
    SCOPED_TRACE(name);
    EXPECT_THAT([&] { Listing::names(directory.path() / name, 10); },
                Throws<Error>(Eq(Error(Code::directoryUnavailable))));
  }
}

TEST(BoundedDirectoryListing, ARefusedOpenIsDirectoryUnavailable) {
  const TemporaryDirectory directory;
  auto calls = VorlakenSystemCalls::posix();
  // Fails as the real call does, with -1 and errno set, without depending on the permissions of
  // the user who runs the test.
  calls.openat = [](int, const char*, int, mode_t) {
    errno = EACCES;
    return -1;
  };
  EXPECT_THAT([&] { Listing::names(directory.path(), 10, {""}, calls); },
              Throws<Error>(Eq(Error(Code::directoryUnavailable))));
}

TEST(BoundedDirectoryListing, ANegativeMaximumIsRefusedBeforeTheDirectoryIsTouched) {
  const TemporaryDirectory directory;
  bool opened = false;
  auto calls = VorlakenSystemCalls::posix();
  // Notes the call and forwards it, so opened stays false only if names stopped before opening.
  calls.openat = [&](int at, const char* path, int flags, mode_t mode) {
    opened = true;
    return VorlakenSystemCalls::posix().openat(at, path, flags, mode);
  };
  // Both the path and the maximum are bad here; getting invalidMaximumCount shows which is tested
  // first.
  EXPECT_THAT([&] { Listing::names(directory.path() / "missing", -1, {""}, calls); },
              Throws<Error>(Eq(Error(Code::invalidMaximumCount))));
  EXPECT_FALSE(opened);
}

}  // namespace
}  // namespace vorlaken
