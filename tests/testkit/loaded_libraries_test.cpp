#include "VorlakenTestKit/loaded_libraries.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenTestKit/test_bytes.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vorlaken::testkit {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool leaksAreChecked = true;
#elif defined(__has_feature)
constexpr bool leaksAreChecked = __has_feature(address_sanitizer);
#else
constexpr bool leaksAreChecked = false;
#endif

struct HostRun {
  int status = -1;
  std::string standardError;
};

// Runs vorlaken-test-unloading-library on the stand-in library with `options`.
HostRun runHost(const std::vector<std::string>& options, const std::filesystem::path& scratch) {
  std::vector<std::string> arguments = {UNLOADING_LIBRARY_HOST_PATH, UNLOADING_LIBRARY_PATH};
  arguments.insert(arguments.end(), options.begin(), options.end());
  std::vector<char*> argv;
  for (std::string& argument : arguments) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  const std::filesystem::path error = scratch / "stderr";
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, error.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  HostRun run;
  pid_t pid = -1;
  int status = 0;
  if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0 &&
      ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    run.status = WEXITSTATUS(status);
  }
  ::posix_spawn_file_actions_destroy(&actions);
  std::ifstream file(error);
  run.standardError.assign(std::istreambuf_iterator<char>(file), {});
  return run;
}

struct Unloading {
  const char* name;
  std::vector<std::string> options;
  // What LeakSanitizer reports as the program ends: the library's memory, the program's own.
  bool libraryLeakReported;
  bool ownLeakReported;
};

// A library unloaded before the process ends leaves what it kept through its own pointers looking
// leaked, unnamed; kept loaded, that memory is in use as any linked library's is, while a leak of
// the program's own is still reported.
TEST(LoadedLibraries, KeptLoadedTheirMemoryIsInUseAndTheProgramsOwnLeaksStillShow) {
  if (!leaksAreChecked) {
    GTEST_SKIP() << "built without LeakSanitizer";
  }
  const std::vector<Unloading> cases = {
      {"unloaded", {}, true, false},
      {"kept loaded", {"--keep-loaded"}, false, false},
      {"kept loaded, and a leak of the program's own", {"--keep-loaded", "--leak"}, false, true},
  };
  const TemporaryDirectory scratch;
  for (const Unloading& c : cases) {
    SCOPED_TRACE(c.name);
    const HostRun run = runHost(c.options, scratch.path());
    const bool anyLeak = c.libraryLeakReported || c.ownLeakReported;
    EXPECT_EQ(run.status != 0, anyLeak) << run.standardError;
    EXPECT_EQ(run.standardError.find("leak of 128 byte(s)") != std::string::npos,
              c.libraryLeakReported)
        << run.standardError;
    EXPECT_EQ(run.standardError.find("leak of 64 byte(s)") != std::string::npos, c.ownLeakReported)
        << run.standardError;
  }
}

}  // namespace
}  // namespace vorlaken::testkit
