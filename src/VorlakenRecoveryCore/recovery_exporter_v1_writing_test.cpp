#include <csignal>
#include <filesystem>
#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenCore/json_text_writer.h"
#include "VorlakenTestKit/test_bytes.h"

#include "recovery_exporter_test_package.h"
#include "recovery_exporter_v1_internal.h"
#include <fcntl.h>
#include <stdio.h>

namespace vorlaken::exportertest {
namespace {

using namespace VorlakenRecoveryExporterV1;
using testing::ElementsAre;
using testing::Eq;
using testing::IsEmpty;
using testing::SizeIs;
using testing::Throws;

auto throwsError(ErrorCode code) { return Throws<Error>(Eq(Error(code))); }

struct stat statusOf(const Path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status;
}

VorlakenFileIdentity identityOf(const Path& directory) {
  return VorlakenFileIdentity::of(statusOf(directory));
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
  const auto path = parent() / staging.name();
  EXPECT_TRUE(std::regex_match(
      staging.name(),
      std::regex(R"(\.vorlaken-recovery-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-)"
                 R"([0-9A-F]{12}\.tmp)")))
      << staging.name();
  EXPECT_TRUE(std::filesystem::is_empty(path));
  EXPECT_EQ(permissions(path), 0700U);
  EXPECT_TRUE(staging.identity().isSameEntry(statusOf(path)));
  EXPECT_NE(makeStagingDirectory(destination(), packageRoot()).name(), staging.name());
}

// Unless published, the staging directory goes with everything in it.
TEST_F(Staging, IsRemovedWithWhatItHoldsUnlessPublished) {
  {
    const auto staging = makeStagingDirectory(destination(), packageRoot());
    createPrivateDirectory(staging.descriptor(), "All Items");
    testkit::writeFile(parent() / staging.name() / "All Items" / "photo.jpg",
                       testkit::bytesOf("x"));
  }
  EXPECT_THAT(entriesOf(parent()), IsEmpty());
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
  const auto beside = makeStagingDirectory(package().parent_path() / "restored", packageRoot());
  EXPECT_TRUE(std::filesystem::is_directory(package().parent_path() / beside.name()));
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
    auto before = makeStagingDirectory(destination(), root);
    c.go(photos);
    auto after = makeStagingDirectory(parent() / "later", root);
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
  const UniqueFileDescriptor directory(::open(parent().c_str(), O_RDONLY | O_DIRECTORY));
  createPrivateDirectory(directory.get(), "All Items");
  EXPECT_EQ(permissions(parent() / "All Items"), 0700U);
  EXPECT_THAT([&] { createPrivateDirectory(directory.get(), "All Items"); },
              throwsError(ErrorCode::destinationExists));
  EXPECT_THAT([&] { createPrivateDirectory(directory.get(), "a/b"); },
              throwsError(ErrorCode::destinationUnavailable));
}

TEST_F(Staging, PublicationRenamesWithoutReplacing) {
  auto staging = makeStagingDirectory(destination(), packageRoot());
  testkit::writeFile(parent() / staging.name() / "inside", testkit::bytesOf("x"));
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
  auto staging = makeStagingDirectory(destination(), packageRoot());
  testkit::writeFile(parent() / staging.name() / "inside", testkit::bytesOf("x"));
  std::filesystem::create_directory(destination());
  VorlakenRecoveryExportInterruption interruption;
  EXPECT_THAT([&] { publish(staging, destination(), packageRoot(), &interruption); },
              throwsError(ErrorCode::destinationExists));
  EXPECT_FALSE(interruption.isPublished());
  EXPECT_THAT(entriesOf(destination()), IsEmpty());
  EXPECT_THAT(entriesOf(parent() / staging.name()), ElementsAre("inside"));

  // Moving the staging directory itself away is no publication either.
  std::filesystem::remove(destination());
  std::filesystem::rename(parent() / staging.name(), parent() / "moved");
  EXPECT_THAT([&] { publish(staging, destination(), packageRoot()); },
              throwsError(ErrorCode::destinationUnavailable));
  EXPECT_FALSE(std::filesystem::exists(destination()));
}

// In a destination's parent that a group may write without the sticky bit (a team's shared
// folder), another member can exchange any entry with the export's staging directory (renameat2
// with RENAME_EXCHANGE), the person's earlier restore say, at any moment. The export knows its
// staging directory by the directory it made: it writes only into that, publishes only that and
// removes only that, and the person's folder keeps everything it holds, wherever it is now.
TEST_F(Staging, AFolderExchangedIntoTheStagingNameKeepsEverything) {
  enum class Moment { asItIsMade, whileItIsFilled, justBeforeTheRename };
  for (const auto moment :
       {Moment::asItIsMade, Moment::whileItIsFilled, Moment::justBeforeTheRename}) {
    SCOPED_TRACE(static_cast<int>(moment));
    const testkit::TemporaryDirectory scene;
    const auto earlier = scene.path() / "Earlier Restore";
    std::filesystem::create_directories(earlier / "All Items");
    testkit::writeFile(earlier / "All Items" / "IMG_0001.JPG", testkit::bytesOf("photo"));
    testkit::writeFile(earlier / "notes.txt", testkit::bytesOf("kept by hand"));
    const auto before = testkit::treeOf(earlier);
    const struct stat earlierStatus = statusOf(earlier);
    const auto exchangeWithEarlier = [&](int at, const char* name) {
      const auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(at)) / name;
      ASSERT_EQ(::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, earlier.c_str(), RENAME_EXCHANGE), 0);
    };
    auto calls = VorlakenSystemCalls::posix();
    calls.mkdirat = [&](int at, const char* name, mode_t mode) {
      const int result = VorlakenSystemCalls::posix().mkdirat(at, name, mode);
      if (moment == Moment::asItIsMade) {
        exchangeWithEarlier(at, name);
      }
      return result;
    };
    calls.renameat2 = [&](int from, const char* fromName, int to, const char* toName,
                          unsigned int flags) {
      if (moment == Moment::justBeforeTheRename) {
        exchangeWithEarlier(from, fromName);
      }
      return VorlakenSystemCalls::posix().renameat2(from, fromName, to, toName, flags);
    };
    const auto destination = scene.path() / "Recovered";

    if (moment == Moment::asItIsMade) {
      EXPECT_THAT([&] { makeStagingDirectory(destination, packageRoot(), calls); },
                  throwsError(ErrorCode::outputWriteFailed));
    } else {
      auto staging = makeStagingDirectory(destination, packageRoot(), calls);
      if (moment == Moment::whileItIsFilled) {
        exchangeWithEarlier(staging.parentDescriptor(), staging.name().c_str());
      }
      createPrivateDirectory(staging.descriptor(), "All Items");
      writeDocument(staging.descriptor(), "library-mapping.json", [](VorlakenJSONTextWriter& out) {
        out.beginObject();
        out.endObject();
      });
      EXPECT_THAT([&] { publish(staging, destination, packageRoot()); },
                  throwsError(ErrorCode::outputWriteFailed));
    }

    // The person's folder holds what it held, wherever the exchange (and a rename) left it; the
    // directory the export made is left empty wherever it is now, with no decrypted file in it.
    const auto found = testkit::entryWithIdentity(scene.path(), earlierStatus);
    ASSERT_TRUE(found);
    EXPECT_EQ(testkit::treeOf(*found), before);
    for (const auto& name : entriesOf(scene.path())) {
      if (scene.path() / name != *found) {
        EXPECT_THAT(entriesOf(scene.path() / name), IsEmpty()) << name;
      }
    }
  }
}

}  // namespace
}  // namespace vorlaken::exportertest
