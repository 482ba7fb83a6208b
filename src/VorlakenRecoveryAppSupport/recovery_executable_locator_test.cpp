#include "VorlakenRecoveryAppSupport/recovery_executable_locator.h"

#include <filesystem>
#include <functional>
#include <string>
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
using bridge_test::textOf;
using bridge_test::writeScript;
using testing::Eq;
using testing::IsEmpty;
using testing::Throws;
using Path = std::filesystem::path;
using Code = VorlakenRecoveryProcessErrorCode;
using namespace std::chrono_literals;

constexpr uid_t someoneElse = 4242;

auto throwsUnavailable() {
  return Throws<VorlakenRecoveryProcessError>(
      Eq(VorlakenRecoveryProcessError(Code::executableUnavailable)));
}

// A bundle in a private directory: "<bundle>/resources/bin/vorlaken-recovery", a script that
// says it ran, which each case then spoils in one way.
struct BundleCase {
  std::string name;
  std::function<void(const Path& bundle, const Path& program)> spoil;
  bool accepted = false;
  bool needsRoot = false;
};

void setMode(const Path& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0); }

void giveAway(const Path& path) {
  ASSERT_EQ(::lchown(path.c_str(), someoneElse, static_cast<gid_t>(-1)), 0);
}

// The program moved elsewhere and replaced by a symbolic link to it.
void replaceByLinkTo(const Path& program, const Path& directory, mode_t directoryMode) {
  std::filesystem::create_directory(directory);
  setMode(directory, directoryMode);
  std::filesystem::rename(program, directory / "real-program");
  std::filesystem::create_symlink(directory / "real-program", program);
}

TEST(ExecutableLocator, OnlyASafelyKeptProgramIsFoundAndRun) {
  const std::vector<BundleCase> cases = {
      {"a program kept safely", [](const Path&, const Path&) {}, true},
      {"a symbolic link to a program kept safely",
       [](const Path& bundle, const Path& program) {
         replaceByLinkTo(program, bundle / "elsewhere", 0755);
       },
       true},
      {"no resource directory",
       [](const Path& bundle, const Path&) { std::filesystem::remove_all(bundle / "resources"); }},
      {"no program", [](const Path&, const Path& program) { std::filesystem::remove(program); }},
      {"a program that may not be executed",
       [](const Path&, const Path& program) { setMode(program, 0644); }},
      {"a directory in the program's place",
       [](const Path&, const Path& program) {
         std::filesystem::remove(program);
         std::filesystem::create_directory(program);
       }},
      {"a group-writable program",
       [](const Path&, const Path& program) { setMode(program, 0770); }},
      {"a program others may write",
       [](const Path&, const Path& program) { setMode(program, 0757); }},
      {"a group-writable bin directory",
       [](const Path&, const Path& program) { setMode(program.parent_path(), 0775); }},
      {"a bin directory others may write",
       [](const Path&, const Path& program) { setMode(program.parent_path(), 01777); }},
      {"a symbolic link to a program in a directory others may write",
       [](const Path& bundle, const Path& program) {
         replaceByLinkTo(program, bundle / "elsewhere", 0777);
       }},
      {"a program owned by someone else",
       [](const Path&, const Path& program) { giveAway(program); }, false, true},
      {"a bin directory owned by someone else",
       [](const Path&, const Path& program) { giveAway(program.parent_path()); }, false, true},
  };
  for (const BundleCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) {
      continue;  // only root can give a file away
    }
    const PrivateDirectory bundle;
    const PrivateDirectory temporary;
    const Path program = bundle.path() / "resources" / "bin" / "vorlaken-recovery";
    // Modes set, not left to the umask: a group-writable directory is one of the refusals.
    std::filesystem::create_directories(program.parent_path());
    setMode(program.parent_path().parent_path(), 0755);
    setMode(program.parent_path(), 0755);
    writeScript(program, "echo ran", 0755);
    c.spoil(bundle.path(), program);

    const auto located = VorlakenRecoveryBundle::atDirectory(bundle.path());
    VorlakenRecoveryProcessRunner runner(
        program, {.temporaryDirectory = temporary.path(), .pollInterval = 20ms});
    if (c.accepted) {
      EXPECT_EQ(VorlakenRecoveryExecutableLocator::bundledExecutable(located), program);
      EXPECT_EQ(textOf(runner.run({"self-test"}, std::nullopt, 60s).standardOutput), "ran\n");
    } else {
      EXPECT_THAT([&] { VorlakenRecoveryExecutableLocator::bundledExecutable(located); },
                  throwsUnavailable());
      EXPECT_THAT([&] { runner.run({"self-test"}, std::nullopt, 60s); }, throwsUnavailable());
    }
    EXPECT_THAT(entriesOf(temporary.path()), IsEmpty());
  }
}

TEST(ExecutableLocator, RunnerRefusesARelativeProgramPath) {
  const PrivateDirectory directory;
  writeScript(directory.path() / "vorlaken-recovery", "echo ran", 0755);
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(directory.path());
  VorlakenRecoveryProcessRunner runner(
      "vorlaken-recovery", {.temporaryDirectory = directory.path() / "t", .pollInterval = 20ms});
  EXPECT_THAT([&] { runner.run({"self-test"}, std::nullopt, 60s); }, throwsUnavailable());
  std::filesystem::current_path(previous);
}

TEST(ExecutableLocator, BundleResourcesAreTheResourcesDirectoryWhenThereIsOne) {
  const PrivateDirectory bundle;
  EXPECT_EQ(VorlakenRecoveryBundle::atDirectory(bundle.path()).resourceURL(), std::nullopt);
  std::filesystem::create_directory(bundle.path() / "resources");
  const auto located = VorlakenRecoveryBundle::atDirectory(bundle.path());
  EXPECT_EQ(located.bundleURL(), bundle.path());
  EXPECT_EQ(located.resourceURL(), bundle.path() / "resources");
}

TEST(ExecutableLocator, RunnerKeepsTheNormalFormOfItsProgramPath) {
  const VorlakenRecoveryProcessRunner runner("/opt/vorlaken/./resources/../resources/bin/tool");
  EXPECT_EQ(runner.executableURL(), Path("/opt/vorlaken/resources/bin/tool"));
}

}  // namespace
}  // namespace vorlaken
