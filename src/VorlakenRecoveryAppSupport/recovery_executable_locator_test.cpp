/*
 * Tests which programs the locator and the process runner accept, against real files, modes,
 * owners, links and access lists. The main test builds a good bundle for each row of a table,
 * changes it in one way, and expects the locator and the runner to agree on the outcome. A second
 * table compares the exact refusal with the entry that was changed. The remaining tests cover
 * relative program paths, the lookup of the resources directory and the normal form of the
 * runner's path.
 */
#include "VorlakenRecoveryAppSupport/recovery_executable_locator.h"

#include <filesystem>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenRecoveryAppSupport/recovery_process_runner.h"

#include "bridge_test_support.h"
#include <sys/stat.h>
#include <unistd.h>

namespace vorlaken {
namespace {

using bridge_test::entriesOf;
using bridge_test::PrivateDirectory;
using bridge_test::setAccessList;
using bridge_test::shellQuoted;
using bridge_test::textOf;
using bridge_test::writeScript;
using testing::Eq;
using testing::IsEmpty;
using testing::Throws;
using Path = std::filesystem::path;
using Code = VorlakenRecoveryProcessErrorCode;
using namespace std::chrono_literals;

// A bare number is enough for lchown, so no account with this id has to exist. The access lists
// below name the same id as u:4242.
constexpr uid_t someoneElse = 4242;

// Matches a callable that throws this error with this very code; another error type or another
// code fails the expectation.
auto throwsUnavailable() {
  return Throws<VorlakenRecoveryProcessError>(
      Eq(VorlakenRecoveryProcessError(Code::executableUnavailable)));
}

// A bundle in a private directory, "<holder>/Vorlaken Recovery/resources/bin/vorlaken-recovery",
// a script that says it ran, which each case then spoils in one way.
struct BundleCase {
  std::string name;
  // Gets the bundle directory and the program's path. The directory above the bundle is reached as
  // bundle.parent_path(), and bin as program.parent_path().
  std::function<void(const Path& bundle, const Path& program)> spoil;
  // A row that ends after its function expects a refusal. A row that needs root has to spell this
  // value out, because needsRoot comes after it.
  bool accepted = false;
  bool needsRoot = false;
};

// A failed ASSERT in a helper returns from the helper alone: the test is marked as failed but its
// body runs on.
void setMode(const Path& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0); }

void giveAway(const Path& path) {
  // lchown changes a symbolic link itself and not its target, which the row with a link owned by
  // someone else relies on. A group of -1 leaves the group as it is.
  ASSERT_EQ(::lchown(path.c_str(), someoneElse, static_cast<gid_t>(-1)), 0);
}

// `original` moved into a new directory `directory` and replaced by a symbolic link to it, by its
// absolute path or by one relative to the link's directory.
void replaceByLinkTo(const Path& original, const Path& directory, mode_t directoryMode,
                     bool relative = false) {
  std::filesystem::create_directory(directory);
  // create_directory is subject to the umask, which would usually take the write bits out of 0777,
  // so the mode is set afterwards.
  setMode(directory, directoryMode);
  const Path moved = directory / original.filename();
  // The rename keeps the owner and mode of what is moved, and frees the name that the link then
  // takes.
  std::filesystem::rename(original, moved);
  // For the program, the relative target is ../../elsewhere/vorlaken-recovery: up from bin and
  // resources to the bundle, then down into the new directory.
  std::filesystem::create_symlink(
      relative ? moved.lexically_relative(original.parent_path()) : moved, original);
}

// Whether a group-writable folder is safe depends on who is in its group; the walk's own tests
// decide that with users and groups of their own, not the machine's.
TEST(ExecutableLocator, OnlyASafelyKeptProgramIsFoundAndRun) {
  const std::vector<BundleCase> cases = {
      {"a program kept safely", [](const Path&, const Path&) {}, true},
      {"a symbolic link to a program kept safely",
       [](const Path& bundle, const Path& program) {
         replaceByLinkTo(program, bundle / "elsewhere", 0755);
       },
       true},
      {"a symbolic link to a bin directory kept safely",
       [](const Path& bundle, const Path& program) {
         // The whole bin directory moves to elsewhere/bin, so the link stands in the middle of the
         // program's path and not at its end.
         replaceByLinkTo(program.parent_path(), bundle / "elsewhere", 0755);
       },
       true},
      {"a relative symbolic link up and across to a program kept safely",
       [](const Path& bundle, const Path& program) {
         replaceByLinkTo(program, bundle / "elsewhere", 0755, /*relative=*/true);
       },
       true},
      {"no resource directory",
       [](const Path& bundle, const Path&) { std::filesystem::remove_all(bundle / "resources"); }},
      {"no program", [](const Path&, const Path& program) { std::filesystem::remove(program); }},
      {"a program that may not be executed",
       [](const Path&, const Path& program) { setMode(program, 0644); }},
      {"a directory in the program's place",
       [](const Path&, const Path& program) {
         // The file has to go first, since a directory can not be made at a name that a file
         // holds.
         std::filesystem::remove(program);
         std::filesystem::create_directory(program);
       }},
      {"a program others may write",
       [](const Path&, const Path& program) { setMode(program, 0757); }},
      {"a bin directory others may write",
       [](const Path&, const Path& program) { setMode(program.parent_path(), 0777); }},
      {"a resources directory others may write",
       [](const Path& bundle, const Path&) { setMode(bundle / "resources", 0777); }},
      {"a bundle directory others may write",
       [](const Path& bundle, const Path&) { setMode(bundle, 0777); }},
      {"a directory above the bundle that others may write",
       [](const Path& bundle, const Path&) { setMode(bundle.parent_path(), 0757); }},
      {"a symbolic link to a program in a directory others may write",
       [](const Path& bundle, const Path& program) {
         // The program keeps mode 0755 and so do the directories around the link. Only the
         // directory that the link leads to is open to others, so looking at the path as written
         // would not be enough.
         replaceByLinkTo(program, bundle / "elsewhere", 0777);
       }},
      {"a relative symbolic link up and across to a directory others may write",
       [](const Path& bundle, const Path& program) {
         replaceByLinkTo(program, bundle / "elsewhere", 0777, /*relative=*/true);
       }},
      {"a symbolic link to a bin directory inside a directory others may write",
       [](const Path& bundle, const Path& program) {
         // The moved bin directory is still 0755; it is its new parent that others may write.
         replaceByLinkTo(program.parent_path(), bundle / "elsewhere", 0777);
       }},
      // A user or group that an access list names (here 4242 and 4244, which need not exist)
      // shows in the mode only as group bits, those of the list's mask.
      {"a directory above the bundle that an access list lets another user write",
       [](const Path& bundle, const Path&) {
         // The mode reads 0770: no bits for others, and group bits that come from the mask
         // although the owning group's own entry is empty.
         setAccessList(bundle.parent_path(), "u::rwx,u:4242:rwx,g::---,m::rwx,o::---");
       }},
      {"a program that an access list lets another group write",
       [](const Path&, const Path& program) {
         // The owning group may only read and execute, yet the mode reads 0775 because the mask is
         // rwx.
         setAccessList(program, "u::rwx,g::r-x,g:4244:rwx,m::rwx,o::r-x");
       }},
      {"a bin directory that an access list lets another user only read",
       [](const Path&, const Path& program) {
         // With the mask at r-x the mode stays 0755 and the named user gains no write access, so
         // an access list is not by itself a ground for refusal.
         setAccessList(program.parent_path(), "u::rwx,u:4242:r-x,g::r-x,m::r-x,o::r-x");
       },
       true},
      {"a program owned by someone else",
       [](const Path&, const Path& program) { giveAway(program); }, false, true},
      {"a bin directory owned by someone else",
       [](const Path&, const Path& program) { giveAway(program.parent_path()); }, false, true},
      {"a directory above the bundle owned by someone else",
       [](const Path& bundle, const Path&) { giveAway(bundle.parent_path()); }, false, true},
      {"a symbolic link owned by someone else",
       [](const Path& bundle, const Path& program) {
         replaceByLinkTo(program, bundle / "elsewhere", 0755);
         // The name now belongs to the link, so the link changes owner while the moved script
         // keeps its own.
         giveAway(program);
       },
       false, true},
      // Others may add names to a root-owned sticky directory such as /tmp, but may neither
      // rename nor remove the names of root or the user.
      {"a root-owned sticky directory above the bundle that others may write",
       [](const Path& bundle, const Path&) { setMode(bundle.parent_path(), 01777); }, true, true},
      {"a sticky directory above the bundle that others may write, owned by someone else",
       [](const Path& bundle, const Path&) {
         setMode(bundle.parent_path(), 01777);
         // The owner is the only difference from the row before. The sticky bit does not bind a
         // directory's owner, who may still rename or remove the names of others in it.
         giveAway(bundle.parent_path());
       },
       false, true},
      {"a sticky bin directory that others may write, owned by someone else",
       [](const Path&, const Path& program) {
         setMode(program.parent_path(), 01777);
         giveAway(program.parent_path());
       },
       false, true},
  };
  for (const BundleCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Without root these rows are passed over without a failure, and the other rows still run.
    if (c.needsRoot && ::geteuid() != 0) {
      continue;  // only root can give a file away or own what it makes as root
    }
    const PrivateDirectory holder;
    // Kept apart from holder, whose mode, owner or access list some rows change, so that the
    // marker and the captures are not touched by the change.
    const PrivateDirectory temporary;
    const Path bundle = holder.path() / "Vorlaken Recovery";
    const Path program = bundle / "resources" / "bin" / "vorlaken-recovery";
    const Path started = temporary.path() / "started";
    // Modes set, not left to the umask: a group-writable directory is one of the refusals.
    std::filesystem::create_directories(program.parent_path());
    for (const Path& directory : {bundle, bundle / "resources", program.parent_path()}) {
      setMode(directory, 0755);
    }
    // The script leaves two traces: the file started shows that it ran at all, and its output
    // shows that the runner captured it. It has to be written before the row's change, which may
    // move, remove or re-mode it.
    writeScript(program, "touch " + shellQuoted(started) + "\necho ran", 0755);
    c.spoil(bundle, program);

    // Made after the change, because atDirectory() settles at this moment whether there is a
    // resources directory.
    const auto located = VorlakenRecoveryBundle::atDirectory(bundle);
    const Path captures = temporary.path() / "captures";
    std::filesystem::create_directory(captures);
    // The runner gets the path directly and not through the locator, so a refusal from run() shows
    // that it checks the program for itself.
    VorlakenRecoveryProcessRunner runner(program,
                                         {.temporaryDirectory = captures, .pollInterval = 20ms});
    if (c.accepted) {
      // In the rows with links too, the expected path is the one inside the bundle, not the link's
      // target.
      EXPECT_EQ(VorlakenRecoveryExecutableLocator::bundledExecutable(located), program);
      EXPECT_EQ(textOf(runner.run({"self-test"}, std::nullopt, 60s).standardOutput), "ran\n");
    } else {
      EXPECT_THAT([&] { VorlakenRecoveryExecutableLocator::bundledExecutable(located); },
                  throwsUnavailable());
      EXPECT_THAT([&] { runner.run({"self-test"}, std::nullopt, 60s); }, throwsUnavailable());
      // An exception alone would not prove that nothing was started; the absent marker does.
      EXPECT_FALSE(std::filesystem::exists(started)) << "the program ran";
    }
    // Holds for both outcomes: neither a finished run nor a refused one may leave a file behind in
    // the capture directory.
    EXPECT_THAT(entriesOf(captures), IsEmpty());
  }
}

TEST(ExecutableLocator, ARefusalNamesTheEntryAtFault) {
  using Refusal = VorlakenRecoveryTrustRefusal;
  using Reason = Refusal::Reason;
  using Entry = Refusal::Entry;
  struct Case {
    std::string name;
    std::function<void(const Path& bundle, const Path& program)> spoil;
    // A function and not a value, because the expected paths are known only once the directories
    // for the row exist.
    std::function<Refusal(const Path& bundle, const Path& program)> refusal;
  };
  const std::vector<Case> cases = {
      {"no resource directory",
       [](const Path& bundle, const Path&) { std::filesystem::remove_all(bundle / "resources"); },
       [](const Path& bundle, const Path&) {
         // The same path that checkBundledExecutable() builds from the bundle directory when the
         // bundle has no resources.
         return Refusal{bundle / "resources", Reason::missingOrUnusable, Entry::directory};
       }},
      {"a bin directory others may write",
       [](const Path&, const Path& program) { setMode(program.parent_path(), 0777); },
       [](const Path&, const Path& program) {
         // The program was asked for, but the refusal has to name its parent, the entry whose mode
         // was changed.
         return Refusal{program.parent_path(), Reason::othersWritable, Entry::directory};
       }},
      {"a program others may write",
       [](const Path&, const Path& program) { setMode(program, 0757); },
       [](const Path&, const Path& program) {
         return Refusal{program, Reason::othersWritable, Entry::file};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PrivateDirectory holder;
    const Path bundle = holder.path() / "Vorlaken Recovery";
    const Path program = bundle / "resources" / "bin" / "vorlaken-recovery";
    std::filesystem::create_directories(program.parent_path());
    for (const Path& directory : {bundle, bundle / "resources", program.parent_path()}) {
      setMode(directory, 0755);
    }
    writeScript(program, "echo ran", 0755);
    // Checks that the bundle is accepted before the change, so that the later refusal can only
    // come from the change. Were it refused already, std::get would throw and fail the test.
    ASSERT_EQ(std::get<Path>(VorlakenRecoveryExecutableLocator::checkBundledExecutable(
                  VorlakenRecoveryBundle::atDirectory(bundle))),
              program);
    c.spoil(bundle, program);
    // The bundle is looked up anew: the one above was made while resources still existed.
    const auto checked = VorlakenRecoveryExecutableLocator::checkBundledExecutable(
        VorlakenRecoveryBundle::atDirectory(bundle));
    // An ASSERT, so that std::get below is not reached with a path in the variant.
    ASSERT_TRUE(std::holds_alternative<Refusal>(checked));
    EXPECT_EQ(std::get<Refusal>(checked), c.refusal(bundle, program));
  }
}

TEST(ExecutableLocator, RunnerRefusesARelativeProgramPath) {
  const PrivateDirectory directory;
  writeScript(directory.path() / "vorlaken-recovery", "echo ran", 0755);
  const auto previous = std::filesystem::current_path();
  // With the working directory moved here, the relative name does lead to an executable script, so
  // the refusal is not for want of a file.
  std::filesystem::current_path(directory.path());
  VorlakenRecoveryProcessRunner runner(
      "vorlaken-recovery", {.temporaryDirectory = directory.path() / "t", .pollInterval = 20ms});
  EXPECT_THAT([&] { runner.run({"self-test"}, std::nullopt, 60s); }, throwsUnavailable());
  // The working directory belongs to the whole process, so it is put back for the tests that
  // follow. The expectation above does not end the test when it fails, so this line is still
  // reached then.
  std::filesystem::current_path(previous);
}

TEST(ExecutableLocator, BundleResourcesAreTheResourcesDirectoryWhenThereIsOne) {
  const PrivateDirectory bundle;
  EXPECT_EQ(VorlakenRecoveryBundle::atDirectory(bundle.path()).resourceURL(), std::nullopt);
  std::filesystem::create_directory(bundle.path() / "resources");
  // A new bundle is needed to see the directory just made, as an existing one keeps the answer
  // from its own lookup.
  const auto located = VorlakenRecoveryBundle::atDirectory(bundle.path());
  EXPECT_EQ(located.bundleURL(), bundle.path());
  EXPECT_EQ(located.resourceURL(), bundle.path() / "resources");
}

TEST(ExecutableLocator, RunnerKeepsTheNormalFormOfItsProgramPath) {
  // The dot drops out and resources/.. cancels, which leaves /opt/vorlaken/resources/bin/tool. The
  // test makes no such file: the path is normalised as text, without a look at the disk.
  const VorlakenRecoveryProcessRunner runner("/opt/vorlaken/./resources/../resources/bin/tool");
  EXPECT_EQ(runner.executableURL(), Path("/opt/vorlaken/resources/bin/tool"));
}

}  // namespace
}  // namespace vorlaken
