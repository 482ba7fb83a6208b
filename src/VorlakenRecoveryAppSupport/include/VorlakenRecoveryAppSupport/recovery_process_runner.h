#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "VorlakenRecoveryAppSupport/recovery_bridge_error.h"
#include "VorlakenRecoveryAppSupport/recovery_export_staging.h"

namespace vorlaken {

// How a child ended: by exiting, or by a signal it did not handle.
enum class VorlakenRecoveryTerminationReason : std::uint8_t { exit, uncaughtSignal };

// One finished run of `vorlaken-recovery`.
struct VorlakenRecoveryProcessResult {
  // The child's exit status, or for a child ended by a signal the signal's number (15 after
  // cancelCurrentOperation).
  std::int32_t exitCode = 0;
  // Everything the child wrote to standard output and standard error, whole.
  std::vector<std::uint8_t> standardOutput;
  std::vector<std::uint8_t> standardError;
  // Tells an exit status from a signal number in `exitCode`.
  VorlakenRecoveryTerminationReason terminationReason = VorlakenRecoveryTerminationReason::exit;

  friend bool operator==(const VorlakenRecoveryProcessResult&,
                         const VorlakenRecoveryProcessResult&) = default;
};

enum class VorlakenRecoveryProcessErrorCode : std::uint8_t {
  // The program file is missing, not an executable regular file, not at an absolute path, or
  // not safe to hand a credential to: it or a directory on its path is writable by others or by a
  // group that holds anyone but its owner, or owned by anyone but root or the running user (see
  // VorlakenRecoveryTrustedFile).
  executableUnavailable,
  // This runner already has an active child; that run goes on undisturbed.
  operationAlreadyRunning,
  // The capture directory or a capture file can not be created, opened or read back.
  temporaryOutputUnavailable,
  // The child can not be started (an argument holding a zero byte included), or the credential
  // can not be handed to it.
  launchFailed,
  // The child was still running when the timeout expired; it has been ended.
  timedOut,
  // The child printed more than VorlakenRecoveryProcessRunner keeps of a stream; it has been
  // ended, and nothing it printed is returned.
  outputLimitExceeded,
};

class VorlakenRecoveryProcessError final
    : public VorlakenRecoveryBridgeError<VorlakenRecoveryProcessError,
                                         VorlakenRecoveryProcessErrorCode> {
 public:
  using VorlakenRecoveryBridgeError::VorlakenRecoveryBridgeError;
  static const char* nameOf(Code code) noexcept;
};

// Runs `vorlaken-recovery` as a child process, one child at a time. Each run opens the program
// once, checks it through that descriptor and starts the child from it, so the program that runs
// is the file that was checked, whatever is renamed meanwhile. Standard output and standard error
// go to two files in a private capture directory "com.vorlaken.recovery-output.<UUID>" (0700,
// files 0600) in the user's temporary directory, which the run removes before it returns; the
// credential goes to the child's standard input through a pipe, followed by one line feed and end
// of input. The child keeps no descriptor of the desktop program's but its standard input, output
// and error, and for an export the pipe it reports its staging directory into.
//
// run() blocks its thread until the child has ended; the desktop program calls it off the
// interface thread and may call cancelCurrentOperation() from any other thread meanwhile.
//
// Whenever the run ends its child (a cancel, the timeout, too much output, a failure after the
// start) it asks it to terminate (SIGTERM, which lets `vorlaken-recovery` remove its staging
// directory) and kills it (SIGKILL) once the grace period has passed, so a child that does not
// end on request never keeps run() waiting for good.
//
// No child outlives the program that started it: a child is asked to terminate when the thread
// that started it ends, and that thread is the one blocked in run() until the child has ended, so
// this happens only when the whole program dies without ending the child itself (SIGKILL, a
// crash).
class VorlakenRecoveryProcessRunner {
 public:
  // How long a child asked to terminate has to end before it is killed. `vorlaken-recovery`
  // removes its staging directory and ends within a fraction of a second; one blocked in the
  // kernel (an export writing to a dead network or USB mount never reaches its next check) is
  // killed when this has passed.
  static constexpr std::chrono::seconds terminationGracePeriod{5};
  // The most a run keeps of the child's standard output, three times the largest document
  // `vorlaken-recovery` prints under its own limits: the inspection of a package with its 20,000
  // commits on one branch, every number at its widest, takes about 21 MB.
  static constexpr std::size_t maximumStandardOutputBytes = std::size_t{64} << 20;
  // The most a run keeps of the child's standard error, where `vorlaken-recovery` prints one
  // message of at most a few hundred bytes.
  static constexpr std::size_t maximumStandardErrorBytes = std::size_t{64} << 10;

  // The user's temporary directory, where other users can not watch a run's capture directory
  // come and go: $XDG_RUNTIME_DIR when it names a directory of the running user's that only they
  // may enter, else "com.vorlaken.recovery-<user id>" in $TMPDIR when that names an absolute path,
  // else in /tmp. Only names it. A run makes the second kind of directory (0700) when it is
  // missing and keeps it for later runs. Anyone can make that name first: when it is anything but
  // a directory of the running user's that only they may enter (another user's directory, one
  // others may enter, a symbolic link, a file), the run leaves it as it is and captures in a fresh
  // private directory beside it, "com.vorlaken.recovery-<user id>." and six random characters,
  // which it removes when it ends.
  static std::filesystem::path userTemporaryDirectory();

  struct Options {
    // Where capture directories are made; nothing means userTemporaryDirectory() (or a fresh
    // directory beside it, see there), looked up at each run.
    std::optional<std::filesystem::path> temporaryDirectory;
    // How often a waiting run looks at the child and the deadline.
    std::chrono::milliseconds pollInterval{100};
    // How long a child asked to terminate has before it is killed.
    std::chrono::milliseconds gracePeriod = terminationGracePeriod;
    // Tests only: called on the run's thread once everything for the child is prepared, just
    // before the run looks at its cancellation and starts the child. A test holds a run there.
    std::function<void()> beforeStart = {};
  };

  // Keeps the lexically normal form of `executableURL`; nothing is tested until a run.
  explicit VorlakenRecoveryProcessRunner(const std::filesystem::path& executableURL);
  VorlakenRecoveryProcessRunner(const std::filesystem::path& executableURL, Options options);
  VorlakenRecoveryProcessRunner(const VorlakenRecoveryProcessRunner&) = delete;
  VorlakenRecoveryProcessRunner& operator=(const VorlakenRecoveryProcessRunner&) = delete;
  // Releasing a runner neither terminates nor waits for anything; a run must not outlive it.
  ~VorlakenRecoveryProcessRunner();

  const std::filesystem::path& executableURL() const noexcept { return executableURL_; }

  // Runs the program with `arguments` (without the program name), never through a shell. With a
  // credential (even an empty one) the child reads its bytes, one line feed and end of input;
  // without one its standard input is the null device. The runner zeroes every copy of the
  // credential it makes; the caller's bytes stay the caller's. A non-zero exit status is a
  // result, not an error. `timeout` counts on the monotonic clock from after the hand-over.
  // The child is ended as soon as either capture holds more than its maximum (above), and the run
  // then throws outputLimitExceeded; it never reads more than that maximum of either.
  // A stop requested through `cancellation` ends the run's child as cancelCurrentOperation()
  // does; one requested before the child exists keeps it from being started, and the run throws
  // VorlakenRecoveryCancellationError. Otherwise throws VorlakenRecoveryProcessError:
  // executableUnavailable, operationAlreadyRunning, temporaryOutputUnavailable, launchFailed,
  // timedOut, outputLimitExceeded.
  // For an export, `exportStaging` learns which staging directory the child made: the child gets
  // the write end of a pipe of the run's own, named by the environment variable
  // "VORLAKEN_RECOVERY_STAGING_REPORT_FD" (a value the desktop program inherited never reaches a
  // child). As soon as the child has written the report's first line, while it still runs, the
  // object is handed that line with a process file descriptor of the child
  // (VorlakenRecoveryExportStaging::childReported), and once the child has ended, on every way out
  // of the run that started it, it is told what the child wrote there and how it ended.
  VorlakenRecoveryProcessResult run(const std::vector<std::string>& arguments,
                                    std::optional<std::span<const std::uint8_t>> credential,
                                    std::chrono::duration<double> timeout,
                                    const std::stop_token& cancellation = {},
                                    VorlakenRecoveryExportStaging* exportStaging = nullptr);

  // Asks the active child, if any, to terminate (SIGTERM) and returns at once; the waiting run
  // then returns the child's result: exit code 15, or 9 when the child had to be killed after the
  // grace period. A request made while the run is still starting its child keeps the child from
  // starting or ends it as soon as it exists. A run that has not yet registered its child is not
  // reached: callers that cancel a task before its run pass the task's stop token to run().
  // Never throws.
  void cancelCurrentOperation() noexcept;

  // For a caller that is going away (the desktop program ending): asks the active child to
  // terminate as cancelCurrentOperation() does, and once the grace period has passed and the child
  // has been killed, its run waits for it no longer. A child killed in the middle of a call into a
  // file system that holds it (a failing backup drive) can not end before that call returns, which
  // may take minutes; but it never runs again, so what it made can be removed meanwhile. The run
  // then tells its `exportStaging` that the child was killed, with what it reported, leaves the
  // child to whoever inherits it, and throws VorlakenRecoveryCancellationError. A child that ends
  // in time is waited for as always. Never throws.
  void abandonCurrentOperation() noexcept;

 private:
  struct ActiveChild;

  // requestTermination() of the active child, if there is one.
  void terminateActiveChild(bool abandon) noexcept;
  // Asks `child` to terminate: at once when it runs, or as soon as it has been started; with
  // `abandon`, its run stops waiting for it once it has been killed.
  void requestTermination(ActiveChild& child, bool abandon = false) noexcept;

  std::filesystem::path executableURL_;
  Options options_;
  // Lock over activeProcess_ and over the state of the ActiveChild it names (when termination
  // was requested, whether it is abandoned, its process file descriptor). A run tests its
  // cancellation and registers its child under it, so a cancel is seen either by the run before it
  // starts the child or by the canceller through the registered child. It is held only for those
  // tests and updates; never while launching, writing, waiting or signalling.
  std::mutex lock_;
  std::shared_ptr<ActiveChild> activeProcess_;
};

}  // namespace vorlaken

template <>
struct std::hash<vorlaken::VorlakenRecoveryProcessError>
    : vorlaken::VorlakenRecoveryBridgeErrorHash<vorlaken::VorlakenRecoveryProcessError> {};
