#include "VorlakenRecoveryAppSupport/recovery_export_staging.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge_test_support.h"
#include <unistd.h>

namespace vorlaken {
namespace {

using bridge_test::entriesOf;
using bridge_test::PrivateDirectory;
using testing::ElementsAre;
using testing::IsEmpty;
using Path = std::filesystem::path;

std::string stagingName(char digit) {
  return ".vorlaken-recovery-" + std::string(8, digit) + "-" + std::string(4, digit) + "-4" +
         std::string(3, digit) + "-8" + std::string(3, digit) + "-" + std::string(12, digit) +
         ".tmp";
}

void writeFile(const Path& path, const std::string& text = "decrypted") {
  std::ofstream(path) << text;
  ASSERT_TRUE(std::filesystem::exists(path));
}

// A staging directory as the tool fills it.
void makeStaging(const Path& staging) {
  std::filesystem::create_directories(staging / "All Items");
  writeFile(staging / "All Items" / "IMG_0001.heic");
  writeFile(staging / "All Items" / "IMG_0002.mov");
  writeFile(staging / "library-mapping.json", "{}");
}

TEST(ExportStaging, TellsTheNamesTheToolGivesItsStagingDirectories) {
  struct Case {
    std::string name;
    bool staging;
  };
  const std::vector<Case> cases = {
      {".vorlaken-recovery-0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9.tmp", true},
      {stagingName('7'), true},
      {".vorlaken-recovery-0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9.tmp", false},
      {".vorlaken-recovery-0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9.tmpx", false},
      {".vorlaken-recovery-0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F.tmp", false},
      {".vorlaken-recovery-0F1E2D3C4B5A-4978-8695-A4B3C2D1E0F9-.tmp", false},
      {".vorlaken-recovery-0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0G9.tmp", false},
      {"vorlaken-recovery-0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9.tmp", false},
      {".vorlaken-recovery-.tmp", false},
      {"Recovered", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VorlakenRecoveryExportStaging::isStagingName(c.name), c.staging);
  }
}

// Beside the destination: the staging directory this export made, and everything that merely
// looks like one or was there before. Only the first goes, and no link is followed on the way.
TEST(ExportStaging, RemovesTheStagingDirectoryTheExportMadeAndNothingElse) {
  const PrivateDirectory directory;
  const Path parent = directory.path() / "restores";
  const Path outside = directory.path() / "elsewhere";
  std::filesystem::create_directories(parent);
  std::filesystem::create_directories(outside);
  writeFile(outside / "keep.jpg");
  const Path earlier = parent / stagingName('1');
  makeStaging(earlier);

  const VorlakenRecoveryExportStaging staging(parent / "Recovered");

  const Path made = parent / stagingName('2');
  makeStaging(made);
  std::filesystem::create_directory_symlink(outside, made / "All Items" / "linked folder");
  std::filesystem::create_symlink(outside / "keep.jpg", made / "All Items" / "linked.jpg");
  std::filesystem::create_directory_symlink(outside, parent / stagingName('3'));
  writeFile(parent / stagingName('4'));
  const std::vector<std::string> lookalikes = {
      ".vorlaken-recovery-aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa.tmp",
      ".vorlaken-recovery-AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA.partial", "Recovered"};
  for (const std::string& name : lookalikes) {
    makeStaging(parent / name);
  }

  EXPECT_THAT(staging.removeNew(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(made)));
  std::vector<std::string> expected = {stagingName('1'), stagingName('3'), stagingName('4')};
  expected.insert(expected.end(), lookalikes.begin(), lookalikes.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entriesOf(parent), expected);
  EXPECT_THAT(entriesOf(earlier / "All Items"), ElementsAre("IMG_0001.heic", "IMG_0002.mov"));
  EXPECT_THAT(entriesOf(outside), ElementsAre("keep.jpg"));
  EXPECT_TRUE(std::filesystem::is_symlink(parent / stagingName('3')));
}

// A long removal tells, entry by entry, that it goes on: whoever waits for it tells it apart from
// one held up for good by a file system that no longer answers.
TEST(ExportStaging, AnnouncesEachEntryItRemoves) {
  const PrivateDirectory directory;
  const Path parent = directory.path() / "restores";
  std::filesystem::create_directories(parent);
  const VorlakenRecoveryExportStaging staging(parent / "Recovered");
  const Path made = parent / stagingName('2');
  makeStaging(made);
  constexpr int extraFiles = 40;
  for (int index = 0; index < extraFiles; ++index) {
    writeFile(made / "All Items" / ("IMG_1" + std::to_string(1000 + index) + ".heic"));
  }
  // makeStaging's two photos, "All Items" and the mapping, and the photos added.
  const std::size_t entries = 4 + extraFiles;

  std::size_t steps = 0;
  EXPECT_THAT(staging.removeNew([&steps] { ++steps; }), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(made));
  EXPECT_GE(steps, entries);
}

TEST(ExportStaging, LeavesAnotherUsersStagingDirectory) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root can make a directory another user owns";
  }
  const PrivateDirectory directory;
  const VorlakenRecoveryExportStaging staging(directory.path() / "Recovered");
  const Path theirs = directory.path() / stagingName('5');
  makeStaging(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  EXPECT_THAT(staging.removeNew(), IsEmpty());
  EXPECT_THAT(entriesOf(theirs / "All Items"), ElementsAre("IMG_0001.heic", "IMG_0002.mov"));
}

// A staging directory that can not be removed whole is named: here one holding folders deeper
// than the tool ever makes, which is true for any user, root included.
TEST(ExportStaging, NamesWhatItCouldNotRemove) {
  const PrivateDirectory directory;
  const VorlakenRecoveryExportStaging staging(directory.path() / "Recovered");
  const Path removable = directory.path() / stagingName('6');
  const Path tooDeep = directory.path() / stagingName('7');
  makeStaging(removable);
  makeStaging(tooDeep);
  Path deep = tooDeep / "All Items";
  for (int level = 0; level < VorlakenRecoveryExportStaging::maximumRemovalDepth; ++level) {
    deep /= "nested";
  }
  std::filesystem::create_directories(deep);
  writeFile(deep / "IMG_0003.heic");

  EXPECT_THAT(staging.removeNew(), ElementsAre(tooDeep));
  EXPECT_THAT(entriesOf(directory.path()), ElementsAre(stagingName('7')));
  // What it could reach is gone all the same.
  EXPECT_THAT(entriesOf(tooDeep), ElementsAre("All Items"));
  EXPECT_THAT(entriesOf(tooDeep / "All Items"), ElementsAre("nested"));
}

TEST(ExportStaging, RemovesNothingWithoutAListingFromBeforeTheExport) {
  const PrivateDirectory directory;
  const Path parent = directory.path() / "not yet there";
  const VorlakenRecoveryExportStaging staging(parent / "Recovered");
  makeStaging(parent / stagingName('8'));
  EXPECT_THAT(staging.removeNew(), IsEmpty());
  EXPECT_THAT(entriesOf(parent), ElementsAre(stagingName('8')));
}

}  // namespace
}  // namespace vorlaken
