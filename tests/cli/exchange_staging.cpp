// Preloaded into vorlaken-recovery by tests that show what another member of a shared folder can
// do to an export, at the worst moment and every time. The moment the program makes its staging
// directory (VORLAKEN_TEST_EXCHANGE_AT=made), or right before it reports that directory through
// its staging report (=reported), the directory named by VORLAKEN_TEST_EXCHANGE_WITH is exchanged
// with it (renameat2 with RENAME_EXCHANGE), as another process could do then. With
// VORLAKEN_TEST_KILL_AFTER_REPORT set, the program kills itself with SIGKILL right after writing
// its report, as an export killed outright ends before it can clean up.

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* stagingPrefix = ".vorlaken-recovery-";

// Where the staging directory was made: the directory descriptor it was made beneath (which the
// program keeps open) and the path given.
std::atomic<int> stagingDirectory{-1};
char stagingPath[4096];
std::atomic<bool> exchanged{false};

bool exchangeAt(const char* moment) {
  const char* at = std::getenv("VORLAKEN_TEST_EXCHANGE_AT");
  return at != nullptr && std::strcmp(at, moment) == 0;
}

void exchange() {
  const char* with = std::getenv("VORLAKEN_TEST_EXCHANGE_WITH");
  if (with == nullptr || stagingPath[0] == '\0' || exchanged.exchange(true)) {
    return;
  }
  const int saved = errno;
  if (::renameat2(stagingDirectory.load(), stagingPath, AT_FDCWD, with, RENAME_EXCHANGE) != 0) {
    std::abort();
  }
  errno = saved;
}

void made(int directory, const char* path) {
  const char* slash = std::strrchr(path, '/');
  const char* name = slash == nullptr ? path : slash + 1;
  if (std::strncmp(name, stagingPrefix, std::strlen(stagingPrefix)) != 0 ||
      std::strlen(path) >= sizeof stagingPath) {
    return;
  }
  std::strcpy(stagingPath, path);
  stagingDirectory.store(directory);
  if (exchangeAt("made")) {
    exchange();
  }
}

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int mkdirat(int directory, const char* path, mode_t mode) {
  static const auto real = next<int (*)(int, const char*, mode_t)>("mkdirat");
  const int result = real(directory, path, mode);
  if (result == 0) {
    made(directory, path);
  }
  return result;
}

extern "C" int mkdir(const char* path, mode_t mode) {
  static const auto real = next<int (*)(const char*, mode_t)>("mkdir");
  const int result = real(path, mode);
  if (result == 0) {
    made(AT_FDCWD, path);
  }
  return result;
}

extern "C" ssize_t write(int descriptor, const void* bytes, size_t count) {
  static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  const char* report = std::getenv("VORLAKEN_RECOVERY_STAGING_REPORT_FD");
  const bool reporting = report != nullptr && std::atoi(report) == descriptor && descriptor > 2;
  if (reporting && exchangeAt("reported")) {
    exchange();
  }
  const ssize_t result = real(descriptor, bytes, count);
  if (reporting && std::getenv("VORLAKEN_TEST_KILL_AFTER_REPORT") != nullptr) {
    ::kill(::getpid(), SIGKILL);
  }
  return result;
}
