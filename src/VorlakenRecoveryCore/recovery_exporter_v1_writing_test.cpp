#include <csignal>
#include <filesystem>
#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "recovery_exporter_test_package.h"
#include "recovery_exporter_v1_internal.h"

namespace vorlaken::exportertest {
namespace {

using namespace VorlakenRecoveryExporterV1;
using testing::ElementsAre;
using testing::Eq;
using testing::IsEmpty;
using testing::SizeIs;
using testing::Throws;

auto throwsError(ErrorCode code) { return Throws<Error>(Eq(Error(code))); }

VorlakenFileIdentity identityOf(const Path& directory) {
  struct stat status {};
  EXPECT_EQ(::lstat(directory.c_str(), &status), 0) << directory;
  return VorlakenFileIdentity::of(status);
}

class Staging : public testing::Test {
 protected:
  Staging() { std::filesystem::create_directory(package()); }

  const Path& parent() const { return parent_.path(); }
  Path destination() const { return parent() / "restored"; }
  // Stands in for the package the export reads, elsewhere. Inside a directory of the test's own,
  // so that what is staged beside it goes with the test.
  Path package() const { return packages_.path() / "photos.vorlaken"; }
  VorlakenFileIdentity packageRoot() const { return identityOf(package()); }

 private:
  testkit::TemporaryDirectory parent_;
  testkit::TemporaryDirectory packages_;
};

TEST_F(Staging, IsAPrivateHiddenDirectoryBesideTheDestination) {
  const auto staging = makeStagingDirectory(destination(), packageRoot());
  EXPECT_EQ(staging.parent_path(), parent());
  EXPECT_TRUE(std::regex_match(
      staging.filename().string(),
      std::regex(R"(\.vorlaken-recovery-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-)"
                 R"([0-9A-F]{12}\.tmp)")))
      << staging;
  EXPECT_TRUE(std::filesystem::is_empty(staging));
  EXPECT_EQ(permissions(staging), 0700U);
  EXPECT_NE(makeStagingDirectory(destination(), packageRoot()), staging);
}

TEST_F(Staging, RefusesExistingDestinationsAndUnusableParents) {
  const auto target = parent() / "target";
  std::filesystem::create_directory(target);
  const auto linkedParent = parent() / "linked";
  std::filesystem::create_directory_symlink(target, linkedParent);
  const auto file = parent() / "file";
  testkit::writeFile(file, testkit::bytesOf("x"));
  const auto dangling = parent() / "dangling";
  std::filesystem::create_symlink(parent() / "nowhere", dangling);
  struct Case {
    std::string name;
    Path destination;
    ErrorCode code;
  };
  const std::vector<Case> cases{
      {"existing directory", target, ErrorCode::destinationExists},
      {"existing file", file, ErrorCode::destinationExists},
      {"dangling symbolic link", dangling, ErrorCode::destinationExists},
      {"missing parent", parent() / "absent" / "restored", ErrorCode::destinationUnavailable},
      {"parent is a file", file / "restored", ErrorCode::destinationUnavailable},
      {"parent reached through a symbolic link", linkedParent / "restored",
       ErrorCode::destinationUnavailable},
  };
  const auto before = entriesOf(parent());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { makeStagingDirectory(c.destination, packageRoot()); }, throwsError(c.code));
  }
  EXPECT_EQ(entriesOf(parent()), before);
  EXPECT_THAT(entriesOf(target), IsEmpty());
}

// Writing into the package would change what the export reads and leave a package that no longer
// opens; the package itself, or any place beneath it, is refused before anything is created.
TEST_F(Staging, RefusesDestinationsInsideThePackage) {
  std::filesystem::create_directories(package() / "packs" / "deep");
  struct Case {
    const char* name;
    Path destination;
  };
  const Case cases[] = {
      {"the package itself", package()},
      {"its root", package() / "restored"},
      {"a directory of it", package() / "packs" / "restored"},
      {"deeper down", package() / "packs" / "deep" / "restored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { makeStagingDirectory(c.destination, packageRoot()); },
                throwsError(ErrorCode::destinationUnavailable));
  }
  EXPECT_THAT(entriesOf(package()), ElementsAre("packs"));
  EXPECT_THAT(entriesOf(package() / "packs"), ElementsAre("deep"));
  EXPECT_THAT(entriesOf(package() / "packs" / "deep"), IsEmpty());

  // Beside the package is fine.
  EXPECT_EQ(makeStagingDirectory(package().parent_path() / "restored", packageRoot()).parent_path(),
            package().parent_path());
}

// A package can go while its export runs (a disk unplugged, a folder moved or deleted). One that
// has gone cannot hold the destination, so staging and publication go on, whether the staging
// directory was made before it went or after; one that has only moved is still the package.
TEST_F(Staging, APackageThatGoesIsNoFaultOfTheDestination) {
  struct Case {
    const char* name;
    void (*go)(const Path& package);
  };
  const Case cases[] = {
      {"renamed",
       [](const Path& package) {
         std::filesystem::rename(package, package.parent_path() / "renamed.vorlaken");
       }},
      {"removed", [](const Path& package) { std::filesystem::remove(package); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testkit::TemporaryDirectory packages;
    const auto photos = packages.path() / "photos.vorlaken";
    std::filesystem::create_directory(photos);
    const auto root = identityOf(photos);
    const auto before = makeStagingDirectory(destination(), root);
    c.go(photos);
    const auto after = makeStagingDirectory(parent() / "later", root);
    publish(before, destination(), root);
    publish(after, parent() / "later", root);
    EXPECT_THAT(entriesOf(parent()), ElementsAre("later", "restored"));
    std::filesystem::remove(destination());
    std::filesystem::remove(parent() / "later");
  }

  // Moved to where it holds the destination, it is refused there as before.
  const testkit::TemporaryDirectory packages;
  const auto photos = packages.path() / "photos.vorlaken";
  std::filesystem::create_directory(photos);
  const auto root = identityOf(photos);
  const auto moved = parent() / "photos.vorlaken";
  std::filesystem::rename(photos, moved);
  EXPECT_THAT([&] { makeStagingDirectory(moved / "restored", root); },
              throwsError(ErrorCode::destinationUnavailable));
  EXPECT_THAT(entriesOf(moved), IsEmpty());
}

TEST_F(Staging, PrivateDirectoriesAreCreatedExactlyOnce) {
  const auto directory = parent() / "All Items";
  createPrivateDirectory(directory);
  EXPECT_EQ(permissions(directory), 0700U);
  EXPECT_THAT([&] { createPrivateDirectory(directory); },
              throwsError(ErrorCode::destinationExists));
  EXPECT_THAT([&] { createPrivateDirectory(parent() / "a" / "b"); },
              throwsError(ErrorCode::destinationUnavailable));

  requireDirectory(directory);
  std::filesystem::create_directory_symlink(directory, parent() / "link");
  EXPECT_THAT([&] { requireDirectory(parent() / "link"); },
              throwsError(ErrorCode::destinationUnavailable));
}

TEST_F(Staging, PublicationRenamesWithoutReplacing) {
  const auto staging = makeStagingDirectory(destination(), packageRoot());
  testkit::writeFile(staging / "inside", testkit::bytesOf("x"));
  VorlakenRecoveryExportInterruption interruption;
  publish(staging, destination(), packageRoot(), &interruption);
  EXPECT_THAT(entriesOf(parent()), ElementsAre("restored"));
  EXPECT_THAT(entriesOf(destination()), ElementsAre("inside"));
  // From the rename on, a signal no longer cancels the export.
  EXPECT_TRUE(interruption.isPublished());
  EXPECT_TRUE(interruption.request(SIGTERM));
}

// Someone creates the destination after staging began: a plain rename would silently replace an
// empty directory; the export fails instead and leaves the other entry as it was.
TEST_F(Staging, DestinationThatAppearsBeforePublicationWins) {
  const auto staging = makeStagingDirectory(destination(), packageRoot());
  testkit::writeFile(staging / "inside", testkit::bytesOf("x"));
  std::filesystem::create_directory(destination());
  VorlakenRecoveryExportInterruption interruption;
  EXPECT_THAT([&] { publish(staging, destination(), packageRoot(), &interruption); },
              throwsError(ErrorCode::destinationExists));
  EXPECT_FALSE(interruption.isPublished());
  EXPECT_THAT(entriesOf(destination()), IsEmpty());
  EXPECT_THAT(entriesOf(staging), ElementsAre("inside"));

  // Moving the staging directory itself away is no publication either.
  std::filesystem::remove(destination());
  std::filesystem::rename(staging, parent() / "moved");
  EXPECT_THAT([&] { publish(staging, destination(), packageRoot()); },
              throwsError(ErrorCode::destinationUnavailable));
  EXPECT_FALSE(std::filesystem::exists(destination()));
}

}  // namespace
}  // namespace vorlaken::exportertest
