/*
 * Runs the fixture writer against four kinds of target in one temporary directory and compares the
 * result on disk with the set held in memory. The cases share that directory, so the closing check
 * on its entries covers the side effects of them all.
 */
#include "VorlakenTestKit/compatibility_fixtures.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenTestKit/test_bytes.h"

namespace vorlaken::testkit {
namespace {

using testing::Property;
using testing::StrEq;
using testing::Throws;

// The writer makes the directory it is given, but never a missing parent: a mistyped path is
// reported instead of growing a tree.
TEST(CompatibilityFixtureWriter, CreatesTheDirectoryButNotItsParents) {
  const TemporaryDirectory directory;
  const std::filesystem::path root = directory.path();
  // Left empty, so the exact listing compared below holds for this case as well as for the new
  // directory.
  std::filesystem::create_directory(root / "existing");
  writeFile(root / "file", bytesOf("in the way"));
  struct Case {
    const char* name;
    std::filesystem::path target;
    // Full text of the expected exception; nullopt means the write must succeed.
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"a new directory", root / "new", std::nullopt},
      {"an existing directory", root / "existing", std::nullopt},
      {"a missing parent", root / "missing" / "new",
       "cannot create " + (root / "missing" / "new").string() + ": its parent directory " +
           (root / "missing").string() + " must exist"},
      {"a file in its place", root / "file",
       "cannot create " + (root / "file").string() + ": File exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error) {
      EXPECT_THAT([&] { CompatibilityFixtures::writeCompatibilityFixtureSet(c.target); },
                  Throws<std::runtime_error>(Property(&std::runtime_error::what, StrEq(*c.error))));
      continue;
    }
    CompatibilityFixtures::writeCompatibilityFixtureSet(c.target);
    std::vector<std::string> expectedNames;
    for (const auto& [name, bytes] : CompatibilityFixtures::compatibilityFixtureSet()) {
      expectedNames.push_back(name);
      EXPECT_EQ(readFile(c.target / name), bytes) << name;
    }
    // Vector equality depends on order, so the names are sorted rather than left in the set's own
    // order.
    std::sort(expectedNames.begin(), expectedNames.end());
    // Catches a stray extra file, which the loop over expected names would not notice.
    EXPECT_EQ(directoryNames(c.target), expectedNames);
  }
  // "missing" is absent here: the failed write left no parent behind.
  EXPECT_EQ(directoryNames(root), (std::vector<std::string>{"existing", "file", "new"}));
}

}  // namespace
}  // namespace vorlaken::testkit
