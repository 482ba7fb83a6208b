#include "VorlakenTestKit/failing_drive.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;  // NOLINT: the platform's own declaration

namespace vorlaken::testkit {

namespace {

// Generous: a machine whose every core is busy may take a while to start the helper.
constexpr std::chrono::seconds mountDeadline{60};
constexpr std::chrono::seconds endDeadline{60};
constexpr std::chrono::milliseconds pause{20};

// Whether a file system other than its parent's is mounted at `directory`.
bool isMountPoint(const std::filesystem::path& directory) {
  struct stat at {};
  struct stat parent {};
  return ::stat(directory.c_str(), &at) == 0 &&
         ::stat(directory.parent_path().c_str(), &parent) == 0 && at.st_dev != parent.st_dev;
}

// Whether the child `pid` has ended (and is reaped), waiting up to `deadline`.
bool endsWithin(pid_t pid, std::chrono::seconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      return true;
    }
    std::this_thread::sleep_for(pause);
  }
  return false;
}

}  // namespace

FailingDrive::FailingDrive(const std::filesystem::path& program,
                           const std::filesystem::path& backing, const std::filesystem::path& work)
    : mountPoint_(work / "drive"), control_(work / "control") {
  std::filesystem::create_directories(mountPoint_);
  std::filesystem::create_directories(control_);
  if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) {
    return;
  }
  std::string programText = program.string();
  std::string backingText = backing.string();
  std::string mountText = mountPoint_.string();
  std::string controlText = control_.string();
  char* arguments[] = {programText.data(), backingText.data(), mountText.data(), controlText.data(),
                       nullptr};
  if (::posix_spawn(&helper_, arguments[0], nullptr, nullptr, arguments, environ) != 0) {
    helper_ = -1;
    return;
  }
  const auto until = std::chrono::steady_clock::now() + mountDeadline;
  while (std::chrono::steady_clock::now() < until) {
    if (isMountPoint(mountPoint_)) {
      mounted_ = true;
      return;
    }
    if (::waitpid(helper_, nullptr, WNOHANG) == helper_) {
      helper_ = -1;
      return;
    }
    std::this_thread::sleep_for(pause);
  }
}

FailingDrive::~FailingDrive() {
  releaseReads();
  if (mounted_) {
    ::umount2(mountPoint_.c_str(), MNT_DETACH);
  }
  if (helper_ > 0) {
    // A lazily unmounted file system lives on while a reader still has a file of it open; the
    // helper then ends on SIGTERM, which fails whatever is left to answer.
    ::kill(helper_, SIGTERM);
    if (!endsWithin(helper_, endDeadline)) {
      ::kill(helper_, SIGKILL);
      ::waitpid(helper_, nullptr, 0);
    }
  }
}

void FailingDrive::holdReads() const { std::ofstream(control_ / "hold") << "hold\n"; }

bool FailingDrive::aReadIsHeld() const { return std::filesystem::exists(control_ / "held"); }

void FailingDrive::releaseReads() const {
  std::error_code ignored;
  std::filesystem::remove(control_ / "hold", ignored);
  std::filesystem::remove(control_ / "held", ignored);
}

void FailingDrive::failReadsOf(const std::vector<std::string>& names) const {
  std::ofstream list(control_ / "fail");
  for (const std::string& name : names) {
    list << name << "\n";
  }
}

}  // namespace vorlaken::testkit
