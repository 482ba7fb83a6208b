#include "VorlakenRecoveryAppSupport/recovery_process_runner.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>

#include "VorlakenRecoveryAppSupport/recovery_export_staging.h"
#include "VorlakenRecoveryAppSupport/recovery_secret_buffer.h"
#include "VorlakenRecoveryAppSupport/recovery_uuid.h"

#include "file_descriptor.h"
#include "trusted_executable.h"
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;  // NOLINT: the platform's own declaration

namespace vorlaken {

namespace {

using Code = VorlakenRecoveryProcessErrorCode;
using Clock = std::chrono::steady_clock;

constexpr std::string_view captureDirectoryPrefix = "com.vorlaken.recovery-output.";
// Names the descriptor through which an export's child reports the staging directory it made.
constexpr std::string_view stagingReportVariable = "VORLAKEN_RECOVERY_STAGING_REPORT_FD";
// The user's own directory inside a shared temporary directory, followed by the user's id.
constexpr std::string_view userTemporaryDirectoryPrefix = "com.vorlaken.recovery-";

[[noreturn]] void fail(Code code) { throw VorlakenRecoveryProcessError(code); }

// Process file descriptors name one process for good: a signal sent through one reaches that
// process or fails once it is gone, never a later process that got its id. (glibc 2.36 declares
// its wrappers without C linkage for C++, so the system calls are made directly.)
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }

void pidfdSignal(int pidfd, int signalNumber) {
  ::syscall(SYS_pidfd_send_signal, pidfd, signalNumber, nullptr, 0U);
}

// Runs `action` when the scope is left, on every path.
template <typename Action>
class OnExit {
 public:
  explicit OnExit(Action action) : action_(std::move(action)) {}
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;
  ~OnExit() { action_(); }

 private:
  Action action_;
};

// Moves `descriptor` above 0, 1 and 2 for the child's set-up; launchFailed when it cannot be.
void keepAboveStandardDescriptors(FileDescriptor& descriptor) {
  if (!descriptor.moveAboveStandardDescriptors()) {
    fail(Code::launchFailed);
  }
}

// A directory of the running user's that nobody else may enter, reached without a symbolic link.
bool isPrivateDirectory(const std::filesystem::path& directory) {
  struct stat status {};
  return ::lstat(directory.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
         status.st_uid == ::geteuid() && (status.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

// $XDG_RUNTIME_DIR when it names a private directory: made for the user alone by the system.
std::optional<std::filesystem::path> privateRuntimeDirectory() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) {  // NOLINT(concurrency-mt-unsafe)
    const std::filesystem::path directory(runtime);
    if (directory.is_absolute() && isPrivateDirectory(directory)) {
      return directory;
    }
  }
  return std::nullopt;
}

// "com.vorlaken.recovery-<user id>" in $TMPDIR when that names an absolute path, else in /tmp.
std::filesystem::path sharedUserDirectory() {
  std::filesystem::path temporary = "/tmp";
  if (const char* variable = std::getenv("TMPDIR")) {  // NOLINT(concurrency-mt-unsafe)
    const std::filesystem::path directory(variable);
    if (directory.is_absolute()) {
      temporary = directory;
    }
  }
  return temporary / (std::string(userTemporaryDirectoryPrefix) + std::to_string(::geteuid()));
}

// A fresh capture directory name's UUID; the generator's failure is a capture failure.
std::string randomUUID() {
  try {
    return VorlakenRecoveryUUID::random();
  } catch (const std::system_error&) {
    fail(Code::temporaryOutputUnavailable);
  }
}

// Where one run makes its capture directory: the directory the runner was given, else the user's
// temporary directory. The user's directory in a shared temporary directory has a name anyone can
// know in advance, so another user may have made it first, or put a link or a file there; taking
// it would let them watch every run, and refusing it would let them stop every run. The run then
// makes a fresh private directory beside it under a name nobody can take first, and removes that
// one when it ends.
class CaptureParent {
 public:
  explicit CaptureParent(const std::optional<std::filesystem::path>& given) {
    if (given) {
      path_ = *given;
      return;
    }
    if (std::optional<std::filesystem::path> runtime = privateRuntimeDirectory()) {
      path_ = std::move(*runtime);
      return;
    }
    path_ = sharedUserDirectory();
    // Made when missing and kept for later runs; used only when it is ours alone. A directory that
    // is not is never changed or removed: it may be another user's.
    if ((::mkdir(path_.c_str(), 0700) == 0 || errno == EEXIST) && isPrivateDirectory(path_)) {
      return;
    }
    std::string fresh = path_.string() + ".XXXXXX";
    if (::mkdtemp(fresh.data()) == nullptr) {
      fail(Code::temporaryOutputUnavailable);
    }
    path_ = std::move(fresh);
    made_ = true;
  }
  CaptureParent(const CaptureParent&) = delete;
  CaptureParent& operator=(const CaptureParent&) = delete;
  ~CaptureParent() {
    if (made_) {
      std::error_code ignored;
      std::filesystem::remove_all(path_, ignored);
    }
  }

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
  // The run made path_ for itself.
  bool made_ = false;
};

// The private directory that holds one run's two capture files. It exists from construction to
// destruction, which removes it with everything in it, and then the directory the run made to
// hold it, if it had to make one; a failed construction removes that too.
class CaptureDirectory {
 public:
  // In `temporaryDirectory`, or when there is none, in the user's temporary directory.
  explicit CaptureDirectory(const std::optional<std::filesystem::path>& temporaryDirectory)
      : parent_(temporaryDirectory),
        path_(parent_.path() / (std::string(captureDirectoryPrefix) + randomUUID())) {
    // No intermediate directories: the temporary directory must already exist. An existing entry
    // of that name is refused, so the directory is always our own new one.
    if (::mkdir(path_.c_str(), 0700) != 0) {
      fail(Code::temporaryOutputUnavailable);
    }
  }
  CaptureDirectory(const CaptureDirectory&) = delete;
  CaptureDirectory& operator=(const CaptureDirectory&) = delete;
  ~CaptureDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const noexcept { return path_; }

  // A new empty capture file, open for the child to write into.
  FileDescriptor createFile(const char* name) const {
    FileDescriptor file(
        ::open((path_ / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.isOpen()) {
      fail(Code::temporaryOutputUnavailable);
    }
    keepAboveStandardDescriptors(file);
    return file;
  }

  // The whole capture file `name`; outputLimitExceeded as soon as it turns out to hold more than
  // `maximumBytes`, of which no more than one block is read.
  std::vector<std::uint8_t> readFile(const char* name, std::size_t maximumBytes) const {
    const FileDescriptor file(::open((path_ / name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!file.isOpen() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
      fail(Code::temporaryOutputUnavailable);
    }
    std::vector<std::uint8_t> bytes;
    std::array<std::uint8_t, 65536> block{};
    for (;;) {
      const ssize_t count = ::read(file.get(), block.data(), block.size());
      if (count < 0) {
        if (errno == EINTR) {
          continue;
        }
        fail(Code::temporaryOutputUnavailable);
      }
      if (count == 0) {
        return bytes;
      }
      if (static_cast<std::size_t>(count) > maximumBytes - bytes.size()) {
        fail(Code::outputLimitExceeded);
      }
      bytes.insert(bytes.end(), block.begin(), block.begin() + count);
    }
  }

 private:
  // Declared first, so it goes last.
  CaptureParent parent_;
  std::filesystem::path path_;
};

// What the child has written into the two capture files so far. The run compares the sizes with
// the maxima while the child runs: a child that prints without end must be stopped before it
// fills the capture directory's file system, not merely be read with a bound afterwards.
class CaptureSizes {
 public:
  CaptureSizes(const FileDescriptor& standardOutput, const FileDescriptor& standardError)
      : standardOutput_(standardOutput), standardError_(standardError) {}

  struct Sizes {
    std::uint64_t standardOutput = 0;
    std::uint64_t standardError = 0;

    bool exceedMaxima() const noexcept {
      return standardOutput > VorlakenRecoveryProcessRunner::maximumStandardOutputBytes ||
             standardError > VorlakenRecoveryProcessRunner::maximumStandardErrorBytes;
    }
    std::uint64_t total() const noexcept { return standardOutput + standardError; }
  };

  Sizes now() const noexcept { return {sizeOf(standardOutput_), sizeOf(standardError_)}; }

 private:
  static std::uint64_t sizeOf(const FileDescriptor& file) noexcept {
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || status.st_size < 0) {
      return 0;
    }
    return static_cast<std::uint64_t>(status.st_size);
  }

  const FileDescriptor& standardOutput_;
  const FileDescriptor& standardError_;
};

// Wakes a waiting run whenever the child writes into a capture file, so that output past its
// maximum is noticed within the write rather than at the next poll. Without it (the user's
// inotify instances can be used up) the run still looks at every poll interval.
class CaptureWatch {
 public:
  explicit CaptureWatch(const CaptureDirectory& capture)
      : watch_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    for (const char* name : {"stdout", "stderr"}) {
      if (watch_.isOpen() &&
          ::inotify_add_watch(watch_.get(), (capture.path() / name).c_str(), IN_MODIFY) < 0) {
        watch_.close();
      }
    }
  }

  // -1 without a watch.
  int descriptor() const noexcept { return watch_.get(); }

  // Takes the events that woke the run; their number does not matter, the sizes do.
  void drain() const noexcept {
    if (!watch_.isOpen()) {
      return;
    }
    alignas(inotify_event) std::array<char, 4096> events;
    while (::read(watch_.get(), events.data(), events.size()) > 0) {
    }
  }

 private:
  FileDescriptor watch_;
};

// Writes all of `bytes` to a pipe. SIGPIPE is blocked for this thread meanwhile, so a child that
// has already gone makes the write fail with EPIPE instead of ending the desktop program; the
// SIGPIPE the kernel then leaves pending for this thread is taken back before the mask returns.
bool writeWithoutSigpipe(int descriptor, std::span<const std::uint8_t> bytes) {
  sigset_t sigpipe;
  ::sigemptyset(&sigpipe);
  ::sigaddset(&sigpipe, SIGPIPE);
  sigset_t previousMask;
  if (::pthread_sigmask(SIG_BLOCK, &sigpipe, &previousMask) != 0) {
    return false;
  }
  sigset_t pending;
  ::sigemptyset(&pending);
  ::sigpending(&pending);
  const bool alreadyPending = ::sigismember(&pending, SIGPIPE) == 1;

  bool written = true;
  bool brokenPipe = false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t count = ::write(descriptor, bytes.data() + done, bytes.size() - done);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      brokenPipe = errno == EPIPE;
      written = false;
      break;
    }
    done += static_cast<std::size_t>(count);
  }
  if (brokenPipe && !alreadyPending) {
    const timespec immediately{};
    while (::sigtimedwait(&sigpipe, nullptr, &immediately) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  return written;
}

Clock::time_point deadlineAfter(std::chrono::duration<double> timeout) {
  const Clock::time_point now = Clock::now();
  // Zero, a negative timeout and NaN all mean "no time at all".
  if (!(timeout.count() > 0)) {
    return now;
  }
  // A timeout beyond a century is no limit in practice; capping it keeps the sum in range.
  constexpr std::chrono::duration<double> longest = std::chrono::hours(24 * 365 * 100);
  return now + std::chrono::duration_cast<Clock::duration>(std::min(timeout, longest));
}

// The argument vector of the child: the program's path, then the arguments.
class ArgumentVector {
 public:
  ArgumentVector(const std::filesystem::path& program, const std::vector<std::string>& arguments)
      : storage_{program.string()} {
    storage_.insert(storage_.end(), arguments.begin(), arguments.end());
    for (std::string& argument : storage_) {
      // The child would see such an argument cut short at the zero byte: a different argument.
      if (argument.find('\0') != std::string::npos) {
        fail(Code::launchFailed);
      }
      pointers_.push_back(argument.data());
    }
    pointers_.push_back(nullptr);
  }

  char* const* get() noexcept { return pointers_.data(); }

 private:
  std::vector<std::string> storage_;
  std::vector<char*> pointers_;
};

// An export's staging report, read from its pipe (which never makes a read wait) whenever it
// holds something: the staging object is handed the report's first line as soon as it is whole,
// while the child still holds the directory it names, with the child's process file descriptor,
// and everything the child wrote once it has gone. No more is read than one byte beyond what a
// report holds, so that a longer one is seen as such.
class StagingReport {
 public:
  StagingReport(const FileDescriptor& pipe, VorlakenRecoveryExportStaging* staging) noexcept
      : pipe_(pipe), staging_(staging) {}

  // What to poll for more of the report while the child runs; -1 once the first line has been
  // handed over, or nothing more can come.
  int descriptor() const noexcept {
    return staging_ != nullptr && !handed_ && !ended_ && !full() ? pipe_.get() : -1;
  }

  // Reads what the pipe holds now, and hands the first line over once it is whole, with
  // `childPidfd`.
  void take(int childPidfd) {
    if (staging_ == nullptr) {
      return;
    }
    readAvailable();
    const std::size_t lineEnd = text_.find('\n');
    if (!handed_ && lineEnd != std::string::npos) {
      handed_ = true;
      staging_->childReported(std::string_view(text_).substr(0, lineEnd + 1), childPidfd);
    }
  }

  // Everything the child wrote; once it has gone, that is the whole report.
  const std::string& whole() {
    readAvailable();
    return text_;
  }

 private:
  bool full() const noexcept {
    return text_.size() > VorlakenRecoveryExportStaging::maximumReportBytes;
  }

  void readAvailable() {
    std::array<char, VorlakenRecoveryExportStaging::maximumReportBytes + 1> block{};
    while (!full()) {
      const std::size_t room = block.size() - text_.size();
      const ssize_t count = ::read(pipe_.get(), block.data(), room);
      if (count < 0 && errno == EINTR) {
        continue;
      }
      if (count <= 0) {
        ended_ = ended_ || count == 0;
        return;
      }
      text_.append(block.data(), static_cast<std::size_t>(count));
    }
  }

  const FileDescriptor& pipe_;
  VorlakenRecoveryExportStaging* staging_;
  std::string text_;
  // Whether the first line has been handed over.
  bool handed_ = false;
  // Whether the pipe has reached its end: every writer has gone.
  bool ended_ = false;
};

// The environment of the child: the desktop program's own, but for the staging report's variable,
// which names the run's own descriptor when there is one and is left out otherwise, so that no
// value the desktop program inherited reaches the child.
class ChildEnvironment {
 public:
  explicit ChildEnvironment(int stagingReport) {
    const std::string prefix = std::string(stagingReportVariable) + "=";
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      if (!std::string_view(*entry).starts_with(prefix)) {
        pointers_.push_back(*entry);
      }
    }
    if (stagingReport >= 0) {
      own_ = prefix + std::to_string(stagingReport);
      pointers_.push_back(own_.data());
    }
    pointers_.push_back(nullptr);
  }

  char* const* get() noexcept { return pointers_.data(); }

 private:
  std::string own_;
  std::vector<char*> pointers_;
};

// The exit status of a child that could not become the program; the parent learns why through
// the failure report and throws launchFailed.
constexpr int childSetupFailedStatus = 127;

// What the child needs between fork and exec, all of it made before the fork: until it has become
// the program, the child of a threaded program may make only async-signal-safe calls.
struct ChildLaunch {
  // The checked program, opened with O_PATH; above 2 and close-on-exec.
  int program = -1;
  char* const* argumentVector = nullptr;
  char* const* environment = nullptr;
  // Above 2 and close-on-exec; the child duplicates them onto 0, 1 and 2.
  int standardInput = -1;
  int standardOutput = -1;
  int standardError = -1;
  // Write end of a close-on-exec pipe: a child that can not become the program writes its errno
  // there; one that does closes it by the exec, and the parent reads end of file.
  int failureReport = -1;
  pid_t parent = 0;
  // For an export: the write end of the pipe the program reports its staging directory into,
  // above 2; the one descriptor besides 0, 1 and 2 that the program keeps. -1 otherwise.
  int stagingReport = -1;
};

[[noreturn]] void reportFailure(int failureReport, int error) noexcept {
  // Fewer bytes than a pipe takes at once: written whole or not at all. A child that can not even
  // report has nothing left to try; its parent then sees it end with this status.
  [[maybe_unused]] const ssize_t written = ::write(failureReport, &error, sizeof error);
  ::_exit(childSetupFailedStatus);
}

// Runs in the new child, between fork and exec.
[[noreturn]] void becomeTheProgram(const ChildLaunch& launch) noexcept {
  // Default dispositions, whatever the desktop program handles or ignores: the child can be
  // terminated, and a broken pipe ends it as usual. Every signal is still blocked (the parent
  // blocked them around the fork), so none of the parent's handlers can run in the child.
  // SIGKILL, SIGSTOP and the C library's two internal signals are refused, which is harmless.
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  ::sigemptyset(&defaultAction.sa_mask);
  for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
    ::sigaction(signalNumber, &defaultAction, nullptr);
  }
  // The kernel sends SIGTERM when the thread that forked this child ends. That thread waits in
  // run() until the child is gone, so this fires only when the desktop program dies without
  // ending its child: no restore runs on without a window. A parent that already died before the
  // request leaves the child with another parent, and no signal would ever come: stop now.
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
    reportFailure(launch.failureReport, errno);
  }
  if (::getppid() != launch.parent) {
    ::_exit(childSetupFailedStatus);
  }
  if (::dup2(launch.standardInput, STDIN_FILENO) < 0 ||
      ::dup2(launch.standardOutput, STDOUT_FILENO) < 0 ||
      ::dup2(launch.standardError, STDERR_FILENO) < 0) {
    reportFailure(launch.failureReport, errno);
  }
  // Whatever else the desktop program has open (descriptors it inherited, those its libraries
  // opened without close-on-exec) closes at the exec: the program keeps 0, 1 and 2 alone, and an
  // export its staging report. The program's own descriptor and the failure report stay open
  // until then.
  if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    reportFailure(launch.failureReport, errno);
  }
  if (launch.stagingReport >= 0 && ::fcntl(launch.stagingReport, F_SETFD, 0) != 0) {
    reportFailure(launch.failureReport, errno);
  }
  // An empty mask for the program. A termination requested since the fork is pending and ends
  // the child here, before it becomes the program.
  sigset_t noSignals;
  ::sigemptyset(&noSignals);
  ::sigprocmask(SIG_SETMASK, &noSignals, nullptr);
  // Started from the descriptor that was checked: no name is looked up again.
  ::execveat(launch.program, "", launch.argumentVector, launch.environment, AT_EMPTY_PATH);
  // An interpreted program is read by its interpreter through /dev/fd/<descriptor>, which a
  // close-on-exec descriptor would no longer name: the kernel refuses it with ENOENT. Such a
  // program keeps that one descriptor open.
  if (errno == ENOENT && ::fcntl(launch.program, F_SETFD, 0) == 0) {
    ::execveat(launch.program, "", launch.argumentVector, launch.environment, AT_EMPTY_PATH);
  }
  reportFailure(launch.failureReport, errno);
}

// Forks a child that becomes the program of `launch`. Every signal is blocked on this thread
// across the fork, so the child starts with all of them blocked.
pid_t startChild(const ChildLaunch& launch) {
  sigset_t allSignals;
  sigset_t previousMask;
  ::sigfillset(&allSignals);
  if (::pthread_sigmask(SIG_SETMASK, &allSignals, &previousMask) != 0) {
    fail(Code::launchFailed);
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    becomeTheProgram(launch);
  }
  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  if (pid < 0) {
    fail(Code::launchFailed);
  }
  return pid;
}

// False when the child reported that it could not become the program (or the report can not be
// read); waits until the child has either become the program or given up.
bool becameTheProgram(const FileDescriptor& failureReport) {
  int error = 0;
  for (;;) {
    const ssize_t count = ::read(failureReport.get(), &error, sizeof error);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    return count == 0;
  }
}

}  // namespace

// The child of the run in progress, shared between the run and its cancellers. Its pidfd stays
// open as long as anyone holds the object, so a termination request always reaches this child
// (or finds it already gone) and never a process that inherited its id.
struct VorlakenRecoveryProcessRunner::ActiveChild {
  ActiveChild() = default;
  ActiveChild(const ActiveChild&) = delete;
  ActiveChild& operator=(const ActiveChild&) = delete;
  ~ActiveChild() {
    if (pidfd >= 0) {
      ::close(pidfd);
    }
  }

  // All three guarded by the runner's lock_. When termination was first requested: the child's
  // grace period runs from then.
  std::optional<Clock::time_point> terminationRequestedAt;
  // Whether the run may stop waiting for the child once it has been killed.
  bool abandoned = false;
  // -1 until the child has been started; owned from then on.
  int pidfd = -1;
};

namespace {

// Makes sure a started child is waited for before the run returns, on every path: a run that
// leaves early ends it first. Ending a child is asking it to terminate (SIGTERM) and killing it
// (SIGKILL) if it is still there when the grace period has passed.
class StartedChild {
 public:
  StartedChild(pid_t pid, std::chrono::milliseconds gracePeriod) noexcept
      : pid_(pid), gracePeriod_(gracePeriod) {}
  StartedChild(const StartedChild&) = delete;
  StartedChild& operator=(const StartedChild&) = delete;
  ~StartedChild() {
    if (!reaped_) {
      terminate(Clock::now());
      while (!hasEnded(untilKill(Clock::now()).value_or(std::chrono::milliseconds(0)))) {
        if (killed_) {
          break;
        }
        killIfDue(Clock::now());
      }
      wait();
    }
  }

  pid_t pid() const noexcept { return pid_; }
  void attach(int pidfd) noexcept { pidfd_ = pidfd; }

  // Asks the child to terminate; it is killed once the grace period has passed from `now`.
  void terminate(Clock::time_point now) noexcept {
    signal(SIGTERM);
    noteTermination(now);
  }

  // Starts the grace period of a termination requested (and sent) elsewhere at `requestedAt`.
  // The earliest request counts.
  void noteTermination(Clock::time_point requestedAt) noexcept {
    const Clock::time_point killAt =
        requestedAt + std::chrono::duration_cast<Clock::duration>(gracePeriod_);
    if (!killAt_ || killAt < *killAt_) {
      killAt_ = killAt;
    }
  }

  void kill() noexcept {
    if (!killed_) {
      signal(SIGKILL);
      killed_ = true;
    }
  }

  void killIfDue(Clock::time_point now) noexcept {
    if (killAt_ && now >= *killAt_) {
      kill();
    }
  }

  bool killed() const noexcept { return killed_; }

  // Leaves the killed child to whoever inherits it: it is neither waited for here nor told
  // anything more.
  void release() noexcept { reaped_ = true; }

  // How long until killIfDue() kills the child; nothing when no termination waits for it.
  std::optional<std::chrono::milliseconds> untilKill(Clock::time_point now) const noexcept {
    if (!killAt_ || killed_) {
      return std::nullopt;
    }
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(*killAt_ - now),
                    std::chrono::milliseconds(0));
  }

  // Waits up to `timeout` for the child to end, or for `wake` or `alsoWake` to become readable;
  // true once the child has ended.
  bool hasEnded(std::chrono::milliseconds timeout, int wake = -1,
                int alsoWake = -1) const noexcept {
    constexpr std::chrono::milliseconds longest{std::numeric_limits<int>::max()};
    std::array<pollfd, 3> descriptors{
        {{pidfd_, POLLIN, 0}, {wake, POLLIN, 0}, {alsoWake, POLLIN, 0}}};
    const auto milliseconds = std::clamp(timeout, std::chrono::milliseconds(0), longest);
    if (::poll(descriptors.data(), descriptors.size(), static_cast<int>(milliseconds.count())) <=
        0) {
      return false;
    }
    return (descriptors[0].revents & POLLIN) != 0;
  }

  // Called with the child's wait status once it has been waited for, on every path.
  void whenEnded(std::function<void(std::optional<int>)> onEnded) { onEnded_ = std::move(onEnded); }

  // Waits for the child to end and returns its wait status, or nothing when the system reaped it
  // itself (SIGCHLD ignored by the desktop program).
  std::optional<int> wait() noexcept {
    std::optional<int> ended;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, 0) >= 0) {
        ended = status;
        break;
      }
      if (errno != EINTR) {
        break;
      }
    }
    reaped_ = true;
    if (onEnded_) {
      try {
        onEnded_(ended);
      } catch (...) {
        // Only an allocation can fail there; the run goes on without what it would have noted.
      }
    }
    return ended;
  }

 private:
  void signal(int signalNumber) const noexcept {
    if (pidfd_ >= 0) {
      pidfdSignal(pidfd_, signalNumber);
    } else {
      // Not yet waited for, so the id still belongs to our child.
      ::kill(pid_, signalNumber);
    }
  }

  pid_t pid_;
  std::chrono::milliseconds gracePeriod_;
  int pidfd_ = -1;
  std::optional<Clock::time_point> killAt_;
  bool killed_ = false;
  bool reaped_ = false;
  std::function<void(std::optional<int>)> onEnded_;
};

}  // namespace

std::filesystem::path VorlakenRecoveryProcessRunner::userTemporaryDirectory() {
  return privateRuntimeDirectory().value_or(sharedUserDirectory());
}

VorlakenRecoveryProcessRunner::VorlakenRecoveryProcessRunner(
    const std::filesystem::path& executableURL)
    : VorlakenRecoveryProcessRunner(executableURL, Options{}) {}

VorlakenRecoveryProcessRunner::VorlakenRecoveryProcessRunner(
    const std::filesystem::path& executableURL, Options options)
    : executableURL_(executableURL.lexically_normal()), options_(std::move(options)) {
  options_.pollInterval = std::max(options_.pollInterval, std::chrono::milliseconds(1));
}

VorlakenRecoveryProcessRunner::~VorlakenRecoveryProcessRunner() = default;

VorlakenRecoveryProcessResult VorlakenRecoveryProcessRunner::run(
    const std::vector<std::string>& arguments,
    std::optional<std::span<const std::uint8_t>> credential, std::chrono::duration<double> timeout,
    const std::stop_token& cancellation, VorlakenRecoveryExportStaging* exportStaging) {
  const VorlakenRecoveryTrustedFile program = trustedExecutable(executableURL_);

  // Each object below undoes its own step when the run is left, in reverse order: the child is
  // waited for, the run stops being the active one, the credential is zeroed and its pipe
  // closed, the capture files are closed, and the capture directory is removed.
  const CaptureDirectory capture(options_.temporaryDirectory);
  const FileDescriptor standardOutput = capture.createFile("stdout");
  const FileDescriptor standardError = capture.createFile("stderr");

  // The credential and its line feed in one buffer of fixed size: the only copy the run makes.
  std::optional<VorlakenRecoverySecretBuffer> handOver;
  FileDescriptor inputReadEnd;
  FileDescriptor inputWriteEnd;
  if (credential) {
    handOver.emplace(credential->size() + 1);
    handOver->append(*credential);
    handOver->append(std::uint8_t{'\n'});
    int descriptors[2];
    if (::pipe2(descriptors, O_CLOEXEC) != 0) {
      fail(Code::launchFailed);
    }
    inputReadEnd = FileDescriptor(descriptors[0]);
    inputWriteEnd = FileDescriptor(descriptors[1]);
  } else {
    inputReadEnd = FileDescriptor(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!inputReadEnd.isOpen()) {
      fail(Code::launchFailed);
    }
  }
  keepAboveStandardDescriptors(inputReadEnd);

  ArgumentVector argumentVector(executableURL_, arguments);
  int reportDescriptors[2];
  if (::pipe2(reportDescriptors, O_CLOEXEC) != 0) {
    fail(Code::launchFailed);
  }
  const FileDescriptor failureRead(reportDescriptors[0]);
  FileDescriptor failureWrite(reportDescriptors[1]);
  keepAboveStandardDescriptors(failureWrite);
  // For an export, the pipe the child reports its staging directory into. The read end is read
  // while the child runs and once it has ended, and never waits for anything.
  FileDescriptor stagingRead;
  FileDescriptor stagingWrite;
  if (exportStaging != nullptr) {
    int stagingDescriptors[2];
    if (::pipe2(stagingDescriptors, O_CLOEXEC | O_NONBLOCK) != 0) {
      fail(Code::launchFailed);
    }
    stagingRead = FileDescriptor(stagingDescriptors[0]);
    stagingWrite = FileDescriptor(stagingDescriptors[1]);
    keepAboveStandardDescriptors(stagingWrite);
  }
  ChildEnvironment environment(stagingWrite.get());
  const ChildLaunch launch{program.descriptor(), argumentVector.get(), environment.get(),
                           inputReadEnd.get(),   standardOutput.get(), standardError.get(),
                           failureWrite.get(),   ::getpid(),           stagingWrite.get()};

  if (options_.beforeStart) {
    options_.beforeStart();
  }

  const auto child = std::make_shared<ActiveChild>();
  // From here on a stop through `cancellation` is a termination request for this child; one
  // made earlier is carried out at once, and the test before the fork then refuses to start it.
  const std::stop_callback onStop(cancellation, [this, &child] { requestTermination(*child); });
  {
    const std::lock_guard guard(lock_);
    if (activeProcess_) {
      fail(Code::operationAlreadyRunning);
    }
    activeProcess_ = child;
  }
  const OnExit unregister([this, &child] {
    const std::lock_guard guard(lock_);
    if (activeProcess_ == child) {
      activeProcess_.reset();
    }
  });

  // The last moment a cancel can keep the child from existing. One that comes later finds the
  // child registered and is carried out as soon as its pidfd is published below.
  {
    const std::lock_guard guard(lock_);
    if (child->terminationRequestedAt) {
      throw VorlakenRecoveryCancellationError();
    }
  }
  // Declared before the child, which tells it its end when it goes.
  StagingReport stagingReport(stagingRead, exportStaging);
  StartedChild started(startChild(launch), options_.gracePeriod);
  if (exportStaging != nullptr) {
    // However the run is left, once the child is gone: what it reported, and how it ended.
    started.whenEnded([exportStaging, &stagingReport](std::optional<int> waitStatus) {
      exportStaging->childEnded(stagingReport.whole(), waitStatus);
    });
  }
  // Only the child writes into its staging report: once it has gone, the pipe reads empty.
  stagingWrite.close();
  // The child has not been waited for, so its id can not have been reused yet.
  const int pidfd = pidfdOpen(started.pid());
  if (pidfd < 0) {
    fail(Code::launchFailed);
  }
  started.attach(pidfd);
  std::optional<Clock::time_point> terminationRequestedAt;
  {
    const std::lock_guard guard(lock_);
    child->pidfd = pidfd;
    terminationRequestedAt = child->terminationRequestedAt;
  }
  if (terminationRequestedAt) {
    started.terminate(*terminationRequestedAt);
  }
  failureWrite.close();
  if (!becameTheProgram(failureRead)) {
    fail(Code::launchFailed);
  }
  inputReadEnd.close();

  if (handOver) {
    const bool written = writeWithoutSigpipe(inputWriteEnd.get(), handOver->bytes());
    handOver->wipe();
    // Closing the write end is what the child reads as end of input after the line feed.
    const bool closed = inputWriteEnd.close();
    if (!written || !closed) {
      fail(Code::launchFailed);
    }
  }

  const CaptureSizes captures(standardOutput, standardError);
  const CaptureWatch watch(capture);
  const Clock::time_point deadline = deadlineAfter(timeout);
  bool timedOut = false;
  // How much the child had written when its output first passed a maximum.
  std::optional<std::uint64_t> outputAtLimit;
  while (!started.hasEnded(std::chrono::milliseconds(0))) {
    watch.drain();
    stagingReport.take(pidfd);
    const Clock::time_point now = Clock::now();
    const CaptureSizes::Sizes sizes = captures.now();
    if (outputAtLimit) {
      // A child that writes on after it was asked to stop would fill the file system during its
      // grace period.
      if (sizes.total() > *outputAtLimit) {
        started.kill();
      }
    } else if (sizes.exceedMaxima()) {
      outputAtLimit = sizes.total();
      started.terminate(now);
    }
    if (!timedOut && now >= deadline) {
      timedOut = true;
      started.terminate(now);
    }
    bool abandoned = false;
    {
      const std::lock_guard guard(lock_);
      terminationRequestedAt = child->terminationRequestedAt;
      abandoned = child->abandoned;
    }
    if (terminationRequestedAt) {
      started.noteTermination(*terminationRequestedAt);
    }
    // Killed a poll interval ago at least and still there: held in a call that the kill can not
    // cut short. It never runs again, so what it reported is all it will ever have made.
    if (abandoned && started.killed()) {
      if (exportStaging != nullptr) {
        // A first line written since the look above is held too.
        stagingReport.take(pidfd);
        exportStaging->childKilled(stagingReport.whole());
      }
      started.release();
      throw VorlakenRecoveryCancellationError();
    }
    started.killIfDue(now);
    std::chrono::milliseconds wait = options_.pollInterval;
    if (!timedOut) {
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    }
    if (const auto untilKill = started.untilKill(now)) {
      wait = std::min(wait, *untilKill);
    }
    started.hasEnded(wait, watch.descriptor(), stagingReport.descriptor());
  }
  // A child that reported and ended at once: its directory may still be held, unless forgotten
  // in the meantime.
  stagingReport.take(pidfd);
  const std::optional<int> status = started.wait();
  if (!status) {
    fail(Code::launchFailed);
  }
  // Whatever the child wrote before it ended counts, also when it ended before the watch saw it.
  if (outputAtLimit || captures.now().exceedMaxima()) {
    fail(Code::outputLimitExceeded);
  }
  if (timedOut) {
    fail(Code::timedOut);
  }

  ::fsync(standardOutput.get());
  ::fsync(standardError.get());
  VorlakenRecoveryProcessResult result;
  result.standardOutput = capture.readFile("stdout", maximumStandardOutputBytes);
  result.standardError = capture.readFile("stderr", maximumStandardErrorBytes);
  if (WIFSIGNALED(*status)) {
    result.exitCode = WTERMSIG(*status);
    result.terminationReason = VorlakenRecoveryTerminationReason::uncaughtSignal;
  } else {
    result.exitCode = WEXITSTATUS(*status);
  }
  return result;
}

void VorlakenRecoveryProcessRunner::cancelCurrentOperation() noexcept {
  terminateActiveChild(/*abandon=*/false);
}

void VorlakenRecoveryProcessRunner::abandonCurrentOperation() noexcept {
  terminateActiveChild(/*abandon=*/true);
}

void VorlakenRecoveryProcessRunner::terminateActiveChild(bool abandon) noexcept {
  std::shared_ptr<ActiveChild> child;
  {
    const std::lock_guard guard(lock_);
    child = activeProcess_;
  }
  if (child) {
    requestTermination(*child, abandon);
  }
}

void VorlakenRecoveryProcessRunner::requestTermination(ActiveChild& child, bool abandon) noexcept {
  int pidfd = -1;
  {
    const std::lock_guard guard(lock_);
    if (!child.terminationRequestedAt) {
      child.terminationRequestedAt = Clock::now();
    }
    child.abandoned = child.abandoned || abandon;
    pidfd = child.pidfd;
  }
  // Outside the lock. The caller holds the child, which keeps its pidfd open meanwhile.
  if (pidfd >= 0) {
    pidfdSignal(pidfd, SIGTERM);
  }
}

const char* VorlakenRecoveryProcessError::nameOf(Code code) noexcept {
  switch (code) {
    case Code::executableUnavailable:
      return "VorlakenRecoveryProcessError.executableUnavailable";
    case Code::operationAlreadyRunning:
      return "VorlakenRecoveryProcessError.operationAlreadyRunning";
    case Code::temporaryOutputUnavailable:
      return "VorlakenRecoveryProcessError.temporaryOutputUnavailable";
    case Code::launchFailed:
      return "VorlakenRecoveryProcessError.launchFailed";
    case Code::timedOut:
      return "VorlakenRecoveryProcessError.timedOut";
    case Code::outputLimitExceeded:
      return "VorlakenRecoveryProcessError.outputLimitExceeded";
  }
  return "VorlakenRecoveryProcessError";
}

}  // namespace vorlaken
