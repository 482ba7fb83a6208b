#include "VorlakenRecoveryAppSupport/recovery_process_runner.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenTestKit/failing_drive.h"
#include "VorlakenTestKit/test_bytes.h"

#include "bridge_test_support.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vorlaken {
namespace {

using bridge_test::bytesOf;
using bridge_test::entriesOf;
using bridge_test::PrivateDirectory;
using bridge_test::shellQuoted;
using bridge_test::textOf;
using bridge_test::writeScript;
using testing::ElementsAre;
using testing::Eq;
using testing::IsEmpty;
using testing::MatchesRegex;
using testing::Throws;
using testkit::ScopedVariable;
using Code = VorlakenRecoveryProcessErrorCode;
using namespace std::chrono_literals;

constexpr std::chrono::seconds generousTimeout{60};

auto throwsProcessError(Code code) {
  return Throws<VorlakenRecoveryProcessError>(Eq(VorlakenRecoveryProcessError(code)));
}

// Waits until `path` exists; fake children create such files to say where they are.
// Fails the test, rather than hanging it, when a fake child never gets as far as `path`.
void awaitFile(const std::filesystem::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!std::filesystem::exists(path)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no " << path;
    std::this_thread::sleep_for(5ms);
  }
}

// Polls `condition` until it holds; false when a generous deadline passes first.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + generousTimeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

pid_t pidFrom(const std::filesystem::path& path) {
  std::ifstream file(path);
  pid_t pid = 0;
  file >> pid;
  return pid;
}

bool processIsGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Gone, or ended and waiting to be reaped by a parent that may never do so.
bool processHasEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) {
    return true;
  }
  // "pid (name) state ...": the name may hold spaces and parentheses, the state follows the last.
  const std::size_t close = line.rfind(')');
  return close == std::string::npos || line.substr(close + 2, 1) == "Z";
}

// Fake programs are scripts in a private directory; capture directories go to a private
// temporary directory, which must be empty again after every test.
class ProcessRunnerTest : public testing::Test {
 protected:
  void TearDown() override { EXPECT_THAT(entriesOf(temporary_.path()), IsEmpty()); }

  std::filesystem::path program(std::string_view body) {
    const auto path = programs_.path() / ("fake-" + std::to_string(++programCount_));
    writeScript(path, body);
    return path;
  }

  VorlakenRecoveryProcessRunner::Options options() const {
    return {.temporaryDirectory = temporary_.path(), .pollInterval = 20ms};
  }

  // A file name for fake children to signal through.
  std::filesystem::path marker(const std::string& name) const { return programs_.path() / name; }

  // A fake child's first lines: it writes its process id into `pidFile`, which appears whole.
  static std::string writingItsPidTo(const std::filesystem::path& pidFile) {
    const std::string partial = shellQuoted(pidFile.string() + ".tmp");
    return "echo $$ > " + partial + "\nmv " + partial + " " + shellQuoted(pidFile) + "\n";
  }

  const std::filesystem::path& temporary() const { return temporary_.path(); }

 private:
  PrivateDirectory programs_;
  PrivateDirectory temporary_;
  int programCount_ = 0;
};

TEST_F(ProcessRunnerTest, CredentialArrivesWithOneLineFeedThenEndOfInput) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> credential;
  };
  std::vector<std::uint8_t> binary;
  for (int index = 0; index < 5000; ++index) {
    binary.push_back(static_cast<std::uint8_t>(index % 256));
  }
  const std::vector<Case> cases = {
      {"empty but present", {}},
      {"one byte", bytesOf("x")},
      {"a passphrase", bytesOf("harbour lantern orbit velvet")},
      {"every byte value, line feeds and zeros included", binary},
      {"more than a pipe holds", std::vector<std::uint8_t>(300'000, 'p')},
  };
  // cat ends only at end of input: a write end left open anywhere would keep it waiting.
  VorlakenRecoveryProcessRunner runner(program("exec cat"), options());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = runner.run({"inspect"}, c.credential, generousTimeout);
    std::vector<std::uint8_t> expected = c.credential;
    expected.push_back('\n');
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.standardOutput, expected);
    EXPECT_THAT(result.standardError, IsEmpty());
  }
}

TEST_F(ProcessRunnerTest, NoCredentialGivesTheNullDevice) {
  VorlakenRecoveryProcessRunner runner(program("readlink /proc/$$/fd/0\ncat"), options());
  const auto result = runner.run({"self-test"}, std::nullopt, generousTimeout);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(textOf(result.standardOutput), "/dev/null\n");
}

TEST_F(ProcessRunnerTest, ArgumentsReachTheChildUnchangedAndWithoutAShell) {
  const auto touched = marker("touched");
  VorlakenRecoveryProcessRunner runner(
      program("for argument in \"$@\"; do printf '[%s]\\n' \"$argument\"; done"), options());
  const std::vector<std::string> arguments = {"inspect", "/photos/My Backup.vorlaken",
                                              "",        "$(touch " + touched.string() + ")",
                                              "'\"; *",  "--credential-stdin"};
  const auto result = runner.run(arguments, std::nullopt, generousTimeout);
  EXPECT_EQ(textOf(result.standardOutput),
            "[inspect]\n[/photos/My Backup.vorlaken]\n[]\n[$(touch " + touched.string() +
                ")]\n['\"; *]\n[--credential-stdin]\n");
  EXPECT_FALSE(std::filesystem::exists(touched));
  // An argument the child could only see cut short is not passed at all.
  EXPECT_THAT(
      [&] {
        runner.run({"inspect", std::string("a\0b", 3)}, std::nullopt, generousTimeout);
      },
      throwsProcessError(Code::launchFailed));
}

// Another user who can rename things between the check of the program and its start would run
// a program of their own with the credential. Here the replacement happens at the last moment
// before the start, by a rename as such a user would make it: the file that was checked runs.
TEST_F(ProcessRunnerTest, TheProgramThatRunsIsTheOneThatWasChecked) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path& program)> replace;
  };
  const auto replacementOf = [](const std::filesystem::path& path) {
    writeScript(path, "echo replacement");
  };
  const std::vector<Case> cases = {
      {"the program renamed over",
       [&](const std::filesystem::path& program) {
         const auto other = program.parent_path().parent_path() / "other";
         replacementOf(other);
         std::filesystem::rename(other, program);
       }},
      {"its directory exchanged for another",
       [&](const std::filesystem::path& program) {
         const auto bin = program.parent_path();
         const auto other = bin.parent_path() / "other-bin";
         std::filesystem::create_directory(other);
         replacementOf(other / program.filename());
         std::filesystem::rename(bin, bin.parent_path() / "checked-bin");
         std::filesystem::rename(other, bin);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PrivateDirectory bundle;
    const auto path = bundle.path() / "bin" / "vorlaken-recovery";
    std::filesystem::create_directory(path.parent_path());
    ASSERT_EQ(::chmod(path.parent_path().c_str(), 0755), 0);
    writeScript(path, "echo checked");
    auto runnerOptions = options();
    runnerOptions.beforeStart = [&] { c.replace(path); };
    VorlakenRecoveryProcessRunner runner(path, runnerOptions);
    EXPECT_EQ(textOf(runner.run({"inspect"}, std::nullopt, generousTimeout).standardOutput),
              "checked\n");
  }
}

// The child gets standard input, output and error and nothing else of the desktop program's,
// however the program came by its other descriptors (inherited from whatever started it, opened
// by a library without close-on-exec). The child is an ELF program, started from its descriptor
// as the real command line is; a shell lists the descriptors it was given.
TEST_F(ProcessRunnerTest, TheChildHoldsOnlyItsStandardDescriptors) {
  const int inherited[] = {::fcntl(STDERR_FILENO, F_DUPFD, 7), ::open("/dev/null", O_RDONLY)};
  ASSERT_GE(inherited[0], 0);
  ASSERT_GE(inherited[1], 0);
  // "exit" keeps the shell from becoming ls, which would list its own directory descriptor.
  VorlakenRecoveryProcessRunner runner("/bin/sh", options());
  const auto result = runner.run({"-c", "ls /proc/$$/fd; exit 0"}, std::nullopt, generousTimeout);
  for (const int descriptor : inherited) {
    ::close(descriptor);
  }
  EXPECT_EQ(textOf(result.standardOutput), "0\n1\n2\n") << textOf(result.standardError);
}

// An export's child reports the staging directory it made through a pipe of the run's own,
// named by an environment variable; the report, with how the child ended, reaches the staging
// object on every way out of the run, a timed-out run's too. Any other run's child gets neither
// the descriptor nor the variable, even when the desktop program was itself started with one.
TEST_F(ProcessRunnerTest, AnExportsChildReportsItsStagingDirectory) {
  const std::string name = ".vorlaken-recovery-0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9.tmp";
  const std::string reporting =
      "read -r credential\n"
      "ls -v /proc/$$/fd\n"
      "printf '7 9 " +
      name + "\\n' > \"/dev/fd/$VORLAKEN_RECOVERY_STAGING_REPORT_FD\"\n";
  struct Case {
    std::string name;
    std::string body;
    double timeout;
    bool throwsTimedOut;
    bool needsRemoval;
  };
  const std::vector<Case> cases = {
      {"exits", reporting + "exit 0", 60, false, false},
      {"exits with a failure", reporting + "exit 5", 60, false, true},
      {"ends on SIGTERM", reporting + "kill -TERM $$", 60, false, true},
      {"is killed", reporting + "kill -KILL $$", 60, false, true},
      {"times out and ends on SIGTERM", reporting + "exec sleep 30", 0.5, true, true},
      {"times out and is killed after the grace period",
       reporting + "trap '' TERM\nwhile :; do sleep 1; done", 0.5, true, true},
  };
  ASSERT_EQ(::setenv("VORLAKEN_RECOVERY_STAGING_REPORT_FD", "1", /*overwrite=*/1), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto runnerOptions = options();
    runnerOptions.gracePeriod = 200ms;
    // A shell of its own lists the descriptors it was given, and no script of its own. (dash takes
    // only descriptors below 10 in a redirection, so it reaches the report through /dev/fd.) The
    // listing is one plain command: while a pipeline starts, the shell itself holds the pipes'
    // descriptors, and a listing that runs before the shell has closed them shows them too.
    VorlakenRecoveryProcessRunner runner("/bin/sh", runnerOptions);
    VorlakenRecoveryExportStaging staging(temporary() / "Recovered");
    std::optional<VorlakenRecoveryProcessResult> result;
    const auto run = [&] {
      result = runner.run({"-c", c.body}, bytesOf("pw"), std::chrono::duration<double>(c.timeout),
                          {}, &staging);
    };
    if (c.throwsTimedOut) {
      EXPECT_THAT(run, throwsProcessError(Code::timedOut));
    } else {
      run();
      ASSERT_TRUE(result);
      EXPECT_THAT(textOf(result->standardOutput), MatchesRegex("0\n1\n2\n[0-9]+\n"))
          << textOf(result->standardError);
    }
    EXPECT_EQ(staging.reported(), (VorlakenRecoveryExportStaging::Directory{7, 9, name}));
    EXPECT_EQ(staging.needsRemoval(), c.needsRemoval);
  }

  VorlakenRecoveryProcessRunner inspection("/bin/sh", options());
  const auto result = inspection.run(
      {"-c", "echo \"${VORLAKEN_RECOVERY_STAGING_REPORT_FD-unset}\"; ls -v /proc/$$/fd; exit 0"},
      std::nullopt, generousTimeout);
  ::unsetenv("VORLAKEN_RECOVERY_STAGING_REPORT_FD");
  EXPECT_EQ(textOf(result.standardOutput), "unset\n0\n1\n2\n");
}

// A drive may give a directory another number once the kernel has forgotten it, which it may do
// as soon as a killed child no longer holds it: the staging directory is held from the moment the
// child reports it, while the child still holds it too. This child waits, a minute at most, until
// its parent holds the directory, and then is killed, as the out-of-memory killer ends one.
TEST_F(ProcessRunnerTest, AnExportsStagingDirectoryIsHeldFromItsReportOn) {
  const std::string name = ".vorlaken-recovery-0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9.tmp";
  const std::filesystem::path made = marker(name);
  const std::string body = "dir=" + shellQuoted(made) + "\nname=" + name + "\n" + R"sh(
read -r credential
mkdir "$dir" && exec 3< "$dir"
echo decrypted > "$dir/IMG_0001.heic"
echo "$(stat -c '%d %i' "$dir") $name" > "/dev/fd/$VORLAKEN_RECOVERY_STAGING_REPORT_FD"
tries=0
while [ $tries -lt 1200 ]; do
  for held in /proc/$PPID/fd/*; do
    [ "$(readlink "$held")" = "$dir" ] && kill -KILL $$
  done
  sleep 0.05
  tries=$((tries + 1))
done
exit 3
)sh";
  VorlakenRecoveryProcessRunner runner(program(body), options());
  VorlakenRecoveryExportStaging staging(marker("Recovered"));
  const auto result = runner.run({"export"}, bytesOf("pw"), generousTimeout, {}, &staging);

  EXPECT_EQ(result.exitCode, SIGKILL)
      << "the directory was not held while the child ran; " << textOf(result.standardError);
  EXPECT_THAT(staging.removeLeftover(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(made));
}

TEST_F(ProcessRunnerTest, AFailedChildIsAResultNotAnError) {
  struct Case {
    std::string name;
    std::string body;
    VorlakenRecoveryProcessResult expected;
  };
  const std::vector<Case> cases = {
      {"message and status 4",
       "printf 'The backup package is unavailable.\\n' >&2; exit 4",
       {4, {}, bytesOf("The backup package is unavailable.\n")}},
      {"both outputs", "printf out; printf err >&2; exit 5", {5, bytesOf("out"), bytesOf("err")}},
      {"silent success", "exit 0", {0, {}, {}}},
      {"exit status 9", "exit 9", {9, {}, {}}},
      {"ended by its own signal",
       "kill -KILL $$",
       {9, {}, {}, VorlakenRecoveryTerminationReason::uncaughtSignal}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each child reads the credential first, as the real program does: one that leaves before
    // the hand-over is a launch failure (tested below), whichever way it leaves.
    VorlakenRecoveryProcessRunner runner(program("read -r credential; " + c.body), options());
    EXPECT_EQ(runner.run({"inspect"}, bytesOf("secret"), generousTimeout), c.expected);
  }
}

TEST_F(ProcessRunnerTest, OutputIsCapturedWholeInAPrivateDirectory) {
  // The child finds its capture files through its own standard descriptors.
  VorlakenRecoveryProcessRunner runner(
      program("capture=$(dirname \"$(readlink /proc/$$/fd/1)\")\n"
              "stat -c '%a %n' \"$capture\" \"$capture/stdout\" \"$capture/stderr\" >&2\n"
              "head -c 3000000 /dev/zero | tr '\\0' v"),
      options());
  const auto result = runner.run({"inspect"}, std::nullopt, generousTimeout);
  EXPECT_EQ(result.standardOutput, std::vector<std::uint8_t>(3'000'000, 'v'));
  const std::string uuid = "[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}";
  const std::string directory =
      temporary().string() + "/com\\.vorlaken\\.recovery-output\\." + uuid;
  EXPECT_TRUE(std::regex_match(textOf(result.standardError),
                               std::regex("700 " + directory + "\n600 " + directory +
                                          "/stdout\n600 " + directory + "/stderr\n")))
      << textOf(result.standardError);
}

TEST_F(ProcessRunnerTest, TimeoutTerminatesTheChild) {
  const auto pidFile = marker("pid");
  VorlakenRecoveryProcessRunner runner(program(writingItsPidTo(pidFile) + "exec sleep 30"),
                                       options());
  for (const double timeout : {0.3, 0.0, -1.0}) {
    SCOPED_TRACE(timeout);
    std::filesystem::remove(pidFile);
    EXPECT_THAT(
        [&] { runner.run({"inspect"}, bytesOf("pw"), std::chrono::duration<double>(timeout)); },
        throwsProcessError(Code::timedOut));
    // A zero timeout may end the child before its shell wrote anything.
    if (std::filesystem::exists(pidFile)) {
      EXPECT_TRUE(processIsGone(pidFrom(pidFile)));
    }
  }
}

// What the child prints is kept up to a maximum per stream, and a child that prints more is ended
// as soon as it has: one that prints without end must not fill the capture directory's file
// system, nor the desktop program's memory. A child that ignores SIGTERM and writes on is killed.
TEST_F(ProcessRunnerTest, OutputBeyondItsMaximumEndsTheChild) {
  constexpr std::size_t outputMaximum = VorlakenRecoveryProcessRunner::maximumStandardOutputBytes;
  constexpr std::size_t errorMaximum = VorlakenRecoveryProcessRunner::maximumStandardErrorBytes;
  struct Case {
    std::string name;
    std::string body;
    // Nothing: the run fails with outputLimitExceeded.
    std::optional<std::pair<std::size_t, std::size_t>> keptSizes;
  };
  const auto bytes = [](std::size_t count) { return std::to_string(count); };
  const std::vector<Case> cases = {
      {"standard output at its maximum", "head -c " + bytes(outputMaximum) + " /dev/zero",
       std::pair{outputMaximum, std::size_t{0}}},
      {"standard error at its maximum", "head -c " + bytes(errorMaximum) + " /dev/zero >&2",
       std::pair{std::size_t{0}, errorMaximum}},
      {"standard output one byte over", "head -c " + bytes(outputMaximum + 1) + " /dev/zero",
       std::nullopt},
      {"standard error one byte over", "head -c " + bytes(errorMaximum + 1) + " /dev/zero >&2",
       std::nullopt},
      {"standard output without end", "exec cat /dev/zero", std::nullopt},
      {"standard error without end", "exec cat /dev/zero >&2", std::nullopt},
      {"standard output without end, SIGTERM ignored", "trap '' TERM\nexec cat /dev/zero",
       std::nullopt},
      {"standard error without end, SIGTERM ignored", "trap '' TERM\nexec cat /dev/zero >&2",
       std::nullopt},
  };
  const auto pidFile = marker("pid");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(pidFile);
    VorlakenRecoveryProcessRunner runner(program(writingItsPidTo(pidFile) + c.body), options());
    if (c.keptSizes) {
      const auto result = runner.run({"inspect"}, std::nullopt, generousTimeout);
      EXPECT_EQ(result.exitCode, 0);
      EXPECT_EQ(result.standardOutput.size(), c.keptSizes->first);
      EXPECT_EQ(result.standardError.size(), c.keptSizes->second);
    } else {
      EXPECT_THAT([&] { runner.run({"inspect"}, std::nullopt, generousTimeout); },
                  throwsProcessError(Code::outputLimitExceeded));
    }
    ASSERT_TRUE(std::filesystem::exists(pidFile));
    EXPECT_TRUE(processIsGone(pidFrom(pidFile)));
  }
}

TEST_F(ProcessRunnerTest, ChildWithDefaultSignalStateWhateverTheCallerBlocksOrIgnores) {
  sigset_t terminate;
  sigemptyset(&terminate);
  sigaddset(&terminate, SIGTERM);
  sigaddset(&terminate, SIGINT);
  sigset_t previousMask;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &terminate, &previousMask), 0);
  const auto previousTerm = std::signal(SIGTERM, SIG_IGN);
  const auto previousPipe = std::signal(SIGPIPE, SIG_IGN);

  VorlakenRecoveryProcessRunner runner(program("exec grep -E '^Sig(Blk|Ign):' /proc/self/status"),
                                       options());
  const auto result = runner.run({"inspect"}, std::nullopt, generousTimeout);

  std::signal(SIGPIPE, previousPipe);
  std::signal(SIGTERM, previousTerm);
  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  // The masks in hexadecimal, bit n-1 for signal n. The C library's own two internal signals
  // (32 and 33) are out of a program's reach; every standard signal must be neither blocked nor
  // ignored.
  unsigned long long blocked = ~0ULL;
  unsigned long long ignored = ~0ULL;
  ASSERT_EQ(std::sscanf(textOf(result.standardOutput).c_str(), "SigBlk: %llx SigIgn: %llx",
                        &blocked, &ignored),
            2);
  EXPECT_EQ(blocked, 0U);
  EXPECT_EQ(ignored & 0x7FFF'FFFFULL, 0U);
}

TEST_F(ProcessRunnerTest, AProgramTheSystemCanNotExecuteIsALaunchFailure) {
  // Executable by its mode, but neither a binary nor a script with an interpreter line.
  const auto path = marker("not-a-program");
  std::ofstream(path) << "\x7f"
                      << "ELF garbage";
  ASSERT_EQ(::chmod(path.c_str(), 0700), 0);
  VorlakenRecoveryProcessRunner runner(path, options());
  EXPECT_THAT([&] { runner.run({"inspect"}, bytesOf("pw"), generousTimeout); },
              throwsProcessError(Code::launchFailed));
}

// A desktop program that dies without ending its child (SIGKILL, a crash) must not leave it
// running: the child is asked to terminate, as a cancel would, so it can clean up. The program
// here is a process of its own, forked from this test, that blocks in run().
TEST_F(ProcessRunnerTest, TheChildIsTerminatedWhenItsProgramDies) {
  const auto pidFile = marker("pid");
  const auto terminated = marker("terminated");
  const auto path = program("on_term() { touch " + shellQuoted(terminated) +
                            "; exit 143; }\ntrap on_term TERM\n" + writingItsPidTo(pidFile) +
                            "while :; do sleep 0.05; done");
  // The killed program can not remove its capture directory; it gets one of its own.
  const PrivateDirectory captures;
  const pid_t desktopProgram = ::fork();
  ASSERT_GE(desktopProgram, 0);
  if (desktopProgram == 0) {
    VorlakenRecoveryProcessRunner runner(
        path, {.temporaryDirectory = captures.path(), .pollInterval = 20ms});
    try {
      runner.run({"export"}, std::nullopt, generousTimeout);
    } catch (...) {
    }
    ::_exit(0);
  }
  const bool started = eventually([&] { return std::filesystem::exists(pidFile); });
  ::kill(desktopProgram, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(desktopProgram, &status, 0), desktopProgram);
  ASSERT_TRUE(started);
  const pid_t child = pidFrom(pidFile);
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(terminated); }));
  EXPECT_TRUE(eventually([&] { return processHasEnded(child); }));
}

TEST_F(ProcessRunnerTest, HandOverToAChildThatLeftIsALaunchFailure) {
  // More than a pipe holds, so the write meets the closed pipe: EPIPE, and no SIGPIPE that
  // would end this process.
  VorlakenRecoveryProcessRunner runner(program("exit 0"), options());
  const std::vector<std::uint8_t> credential(4 << 20, 'c');
  EXPECT_THAT([&] { runner.run({"inspect"}, credential, generousTimeout); },
              throwsProcessError(Code::launchFailed));
  // The runner is free again.
  EXPECT_EQ(runner.run({"inspect"}, std::nullopt, generousTimeout).exitCode, 0);
}

TEST_F(ProcessRunnerTest, WorksWhenTheCallerHasNoStandardInput) {
  const int savedInput = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(savedInput, 0);
  ::close(STDIN_FILENO);
  VorlakenRecoveryProcessRunner runner(program("exec cat"), options());
  const auto result = runner.run({"inspect"}, bytesOf("pw"), generousTimeout);
  ::dup2(savedInput, STDIN_FILENO);
  ::close(savedInput);
  EXPECT_EQ(textOf(result.standardOutput), "pw\n");
}

TEST_F(ProcessRunnerTest, MissingTemporaryDirectoryCreatesNothing) {
  VorlakenRecoveryProcessRunner runner(
      program("exit 0"), {.temporaryDirectory = temporary() / "missing", .pollInterval = 20ms});
  EXPECT_THAT([&] { runner.run({"inspect"}, bytesOf("pw"), generousTimeout); },
              throwsProcessError(Code::temporaryOutputUnavailable));
}

// Other users may list a shared temporary directory and watch a run's capture directory appear
// there, which tells them when a child is about to start: captures go where only the user can
// look.
TEST_F(ProcessRunnerTest, CapturesGoWhereOtherUsersCanNotWatch) {
  const PrivateDirectory places;
  const std::filesystem::path runtime = places.path() / "runtime";
  const std::filesystem::path shared = places.path() / "shared";
  std::filesystem::create_directory(runtime);
  std::filesystem::create_directory(shared);
  ASSERT_EQ(::chmod(runtime.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
  const std::string own = "com.vorlaken.recovery-" + std::to_string(::geteuid());
  ScopedVariable runtimeVariable("XDG_RUNTIME_DIR", std::nullopt);
  ScopedVariable temporaryVariable("TMPDIR", std::nullopt);

  struct Case {
    std::string name;
    std::optional<std::string> runtimeDirectory;  // nothing: unset
    mode_t runtimeMode;
    std::optional<std::string> temporaryDirectory;  // nothing: unset
    std::filesystem::path expected;
  };
  const std::vector<Case> cases = {
      {"the user's runtime directory", runtime, 0700, shared, runtime},
      {"a runtime directory others may enter", runtime, 0711, shared, shared / own},
      {"a runtime directory group members may read", runtime, 0740, shared, shared / own},
      {"a relative runtime directory", "runtime", 0700, shared, shared / own},
      {"no runtime directory", std::nullopt, 0700, shared, shared / own},
      {"no runtime directory and no TMPDIR", std::nullopt, 0700, std::nullopt,
       std::filesystem::path("/tmp") / own},
      {"an empty TMPDIR", std::nullopt, 0700, "", std::filesystem::path("/tmp") / own},
      {"a relative TMPDIR", std::nullopt, 0700, "relative", std::filesystem::path("/tmp") / own},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtimeVariable.set(c.runtimeDirectory);
    temporaryVariable.set(c.temporaryDirectory);
    ASSERT_EQ(::chmod(runtime.c_str(), c.runtimeMode), 0);
    EXPECT_EQ(VorlakenRecoveryProcessRunner::userTemporaryDirectory(), c.expected);
  }

  // Runs without a directory of their own capture there; the user's directory in a shared
  // temporary directory is made private on the first run and kept.
  VorlakenRecoveryProcessRunner runner(
      program("dirname \"$(dirname \"$(readlink /proc/$$/fd/1)\")\""));
  temporaryVariable.set(shared);
  for (const auto& [runtimeDirectory, expected] :
       std::vector<std::pair<std::optional<std::string>, std::filesystem::path>>{
           {runtime, runtime}, {std::nullopt, shared / own}, {std::nullopt, shared / own}}) {
    SCOPED_TRACE(expected);
    runtimeVariable.set(runtimeDirectory);
    ASSERT_EQ(::chmod(runtime.c_str(), 0700), 0);
    const auto result = runner.run({"inspect"}, std::nullopt, generousTimeout);
    EXPECT_EQ(textOf(result.standardOutput), expected.string() + "\n");
    EXPECT_THAT(entriesOf(expected), IsEmpty());
  }
  struct stat status {};
  ASSERT_EQ(::lstat((shared / own).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700U);
}

// An entry's identity, owner, mode and last change, read without following a link: a chmod, a
// chown, a removal or a new name inside a directory shows.
std::string stateOf(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    return "missing";
  }
  return "inode " + std::to_string(status.st_ino) + ", mode " + std::to_string(status.st_mode) +
         ", owner " + std::to_string(status.st_uid) + ", links " + std::to_string(status.st_nlink) +
         ", changed " + std::to_string(status.st_ctim.tv_sec) + "." +
         std::to_string(status.st_ctim.tv_nsec);
}

// Something already where the user's directory goes in a shared temporary directory, whose name
// anyone can know in advance.
struct TakenUserDirectory {
  std::string name;
  // Only root can give a directory to another user.
  bool needsRoot;
  // Puts it at `path`; `elsewhere` is a private directory a link may lead into.
  std::function<void(const std::filesystem::path& path, const std::filesystem::path& elsewhere)>
      take;

  friend void PrintTo(const TakenUserDirectory& c, std::ostream* out) { *out << c.name; }
};

class TakenUserDirectoryTest : public ProcessRunnerTest,
                               public testing::WithParamInterface<TakenUserDirectory> {};

// Another user who makes the user's directory first must not be able to stop every run, nor to
// watch it; neither may a link or a file there send captures elsewhere. Runs leave it as it is,
// capture in a fresh private directory beside it, and take that away again, whichever way they
// end.
TEST_P(TakenUserDirectoryTest, RunsCaptureInAFreshDirectoryAndLeaveNothing) {
  const TakenUserDirectory& c = GetParam();
  if (c.needsRoot && ::geteuid() != 0) {
    GTEST_SKIP() << "needs root";
  }
  const PrivateDirectory places;
  // Like /tmp: everyone may add names, only their owners may remove or rename them.
  const std::filesystem::path shared = places.path() / "shared";
  const std::filesystem::path elsewhere = places.path() / "elsewhere";
  std::filesystem::create_directory(shared);
  std::filesystem::create_directory(elsewhere);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0700), 0);
  const std::string uid = std::to_string(::geteuid());
  const std::string own = "com.vorlaken.recovery-" + uid;
  c.take(shared / own, elsewhere);
  const std::string taken = stateOf(shared / own);
  ScopedVariable runtimeVariable("XDG_RUNTIME_DIR", std::nullopt);
  ScopedVariable temporaryVariable("TMPDIR", shared.string());

  // No temporary directory of its own: the runner looks it up.
  const VorlakenRecoveryProcessRunner::Options lookedUp{.temporaryDirectory = std::nullopt,
                                                        .pollInterval = 20ms};
  // The child names the directory that holds its capture directory, with its mode and owner.
  VorlakenRecoveryProcessRunner runner(
      program("parent=$(dirname \"$(dirname \"$(readlink /proc/$$/fd/1)\")\")\n"
              "stat -c '%a %u %n' \"$parent\""),
      lookedUp);
  const auto result = runner.run({"inspect"}, std::nullopt, generousTimeout);
  EXPECT_EQ(result.exitCode, 0) << textOf(result.standardError);
  EXPECT_TRUE(
      std::regex_match(textOf(result.standardOutput),
                       std::regex("700 " + uid + " " + shared.string() +
                                  "/com\\.vorlaken\\.recovery-" + uid + "\\.[A-Za-z0-9]{6}\n")))
      << textOf(result.standardOutput);
  // A run that fails once its capture directory exists takes the fresh directory away too.
  VorlakenRecoveryProcessRunner sleeping(program("exec sleep 30"), lookedUp);
  EXPECT_THAT([&] { sleeping.run({"inspect"}, std::nullopt, std::chrono::duration<double>(0)); },
              throwsProcessError(Code::timedOut));

  EXPECT_THAT(entriesOf(shared), ElementsAre(own));
  EXPECT_EQ(stateOf(shared / own), taken);
  EXPECT_THAT(entriesOf(elsewhere), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    ProcessRunnerTest, TakenUserDirectoryTest,
    testing::Values(
        TakenUserDirectory{"AnotherUsersPrivateDirectory", /*needsRoot=*/true,
                           [](const std::filesystem::path& path, const std::filesystem::path&) {
                             std::filesystem::create_directory(path);
                             ASSERT_EQ(::chmod(path.c_str(), 0700), 0);
                             // The conventional id of nobody; any id but ours will do.
                             ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
                           }},
        TakenUserDirectory{"AnOwnDirectoryOthersMayEnter", /*needsRoot=*/false,
                           [](const std::filesystem::path& path, const std::filesystem::path&) {
                             std::filesystem::create_directory(path);
                             ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
                           }},
        TakenUserDirectory{
            "ASymbolicLinkToAPrivateDirectory", /*needsRoot=*/false,
            [](const std::filesystem::path& path, const std::filesystem::path& elsewhere) {
              std::filesystem::create_directory_symlink(elsewhere, path);
            }},
        TakenUserDirectory{
            "ASymbolicLinkToNothing", /*needsRoot=*/false,
            [](const std::filesystem::path& path, const std::filesystem::path& elsewhere) {
              std::filesystem::create_directory_symlink(elsewhere / "captures", path);
            }},
        TakenUserDirectory{"APlainFile", /*needsRoot=*/false,
                           [](const std::filesystem::path& path, const std::filesystem::path&) {
                             std::ofstream(path) << "not a directory\n";
                           }}),
    [](const auto& parameter) { return parameter.param.name; });

TEST_F(ProcessRunnerTest, CancelWithoutAChildDoesNothing) {
  VorlakenRecoveryProcessRunner runner(program("exec cat"), options());
  runner.cancelCurrentOperation();
  const auto result = runner.run({"inspect"}, bytesOf("pw"), generousTimeout);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(textOf(result.standardOutput), "pw\n");
}

// Runs on other threads while a run blocks: TSan checks these.
class ProcessRunnerThreads : public ProcessRunnerTest {};

TEST_F(ProcessRunnerThreads, CancelEndsTheChildWithSignal15) {
  // A desktop program that blocks or ignores SIGTERM itself must still be able to end its child.
  sigset_t terminate;
  sigemptyset(&terminate);
  sigaddset(&terminate, SIGTERM);
  sigset_t previousMask;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &terminate, &previousMask), 0);
  const auto previousTerm = std::signal(SIGTERM, SIG_IGN);

  struct Case {
    std::string name;
    std::function<void(VorlakenRecoveryProcessRunner&, std::stop_source&)> cancel;
  };
  const std::vector<Case> cases = {
      {"cancelCurrentOperation", [](VorlakenRecoveryProcessRunner& runner,
                                    std::stop_source&) { runner.cancelCurrentOperation(); }},
      {"the run's stop token",
       [](VorlakenRecoveryProcessRunner&, std::stop_source& stop) { stop.request_stop(); }},
  };
  const auto pidFile = marker("pid");
  VorlakenRecoveryProcessRunner runner(program(writingItsPidTo(pidFile) + "exec sleep 30"),
                                       options());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(pidFile);
    std::stop_source stop;
    VorlakenRecoveryProcessResult result;
    std::thread run([&] {
      result = runner.run({"inspect"}, bytesOf("pw"), generousTimeout, stop.get_token());
    });
    awaitFile(pidFile);
    c.cancel(runner, stop);
    run.join();
    EXPECT_EQ(result.exitCode, 15);
    EXPECT_EQ(result.terminationReason, VorlakenRecoveryTerminationReason::uncaughtSignal);
    EXPECT_TRUE(processIsGone(pidFrom(pidFile)));
  }

  std::signal(SIGTERM, previousTerm);
  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
}

// A child that does not end on SIGTERM (an export blocked on a dead network or USB mount never
// reaches its next check) is killed once the grace period has passed, whichever way the run ends
// it, so the run returns and the runner is free again. It is asked first: the trap notes it.
TEST_F(ProcessRunnerThreads, AChildThatIgnoresSIGTERMIsKilledAfterTheGracePeriod) {
  struct Case {
    std::string name;
    std::function<void(VorlakenRecoveryProcessRunner&, std::stop_source&)> end;
    double timeout;
  };
  const auto never = [](VorlakenRecoveryProcessRunner&, std::stop_source&) {};
  const std::vector<Case> cases = {
      {"cancelCurrentOperation",
       [](VorlakenRecoveryProcessRunner& runner, std::stop_source&) {
         runner.cancelCurrentOperation();
       },
       60},
      {"the run's stop token",
       [](VorlakenRecoveryProcessRunner&, std::stop_source& stop) { stop.request_stop(); }, 60},
      {"the timeout", never, 2},
  };
  const auto pidFile = marker("pid");
  const auto asked = marker("asked");
  auto runnerOptions = options();
  runnerOptions.gracePeriod = 500ms;
  VorlakenRecoveryProcessRunner runner(
      program("trap 'touch " + shellQuoted(asked) + "' TERM\n" + writingItsPidTo(pidFile) +
              "while :; do sleep 0.05; done"),
      runnerOptions);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(pidFile);
    std::filesystem::remove(asked);
    std::stop_source stop;
    std::optional<VorlakenRecoveryProcessResult> result;
    std::exception_ptr failure;
    std::thread run([&] {
      try {
        result = runner.run({"export"}, std::nullopt, std::chrono::duration<double>(c.timeout),
                            stop.get_token());
      } catch (...) {
        failure = std::current_exception();
      }
    });
    awaitFile(pidFile);
    c.end(runner, stop);
    run.join();
    if (c.timeout < 60) {
      ASSERT_TRUE(failure);
      EXPECT_THAT([&] { std::rethrow_exception(failure); }, throwsProcessError(Code::timedOut));
    } else {
      ASSERT_TRUE(result);
      EXPECT_EQ(result->exitCode, SIGKILL);
      EXPECT_EQ(result->terminationReason, VorlakenRecoveryTerminationReason::uncaughtSignal);
    }
    EXPECT_TRUE(std::filesystem::exists(asked));
    EXPECT_TRUE(processIsGone(pidFrom(pidFile)));
  }
}

// A program that is ending abandons its run: the child is asked to terminate as by a cancel, and
// one that ends in its grace period is waited for as always. One that a read holds in the kernel
// even after its kill (a failing backup drive) is not waited for: it never runs again, so the run
// hands its staging report over as the child's last, throws a cancellation, and leaves the child,
// which ends once the drive answers again.
TEST_F(ProcessRunnerThreads, AnAbandonedRunWaitsNoLongerForAKilledChildHeldInARead) {
  const PrivateDirectory backing;
  std::ofstream(backing.path() / "chunk") << "photo\n";
  const PrivateDirectory work;
  const testkit::FailingDrive drive(FAILING_DRIVE_PATH, backing.path(), work.path());
  if (!drive.mounted()) {
    GTEST_SKIP() << "no failing drive: it takes root and /dev/fuse";
  }
  const std::string name = ".vorlaken-recovery-0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9.tmp";
  const auto pidFile = marker("pid");
  const std::string reporting = "printf '7 9 " + name +
                                "\\n' > \"/dev/fd/$VORLAKEN_RECOVERY_STAGING_REPORT_FD\"\n" +
                                writingItsPidTo(pidFile);
  struct Case {
    std::string name;
    std::string body;
    bool held;
  };
  const std::vector<Case> cases = {
      {"ends when asked", reporting + "exec sleep 30", false},
      {"held in a read", reporting + "exec cat " + shellQuoted(drive.mountPoint() / "chunk"), true},
  };
  auto runnerOptions = options();
  runnerOptions.gracePeriod = 200ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(pidFile);
    if (c.held) {
      drive.holdReads();
    }
    VorlakenRecoveryProcessRunner runner(program(c.body), runnerOptions);
    VorlakenRecoveryExportStaging staging(temporary() / "Recovered");
    std::optional<VorlakenRecoveryProcessResult> result;
    std::exception_ptr failure;
    std::thread run([&] {
      try {
        result = runner.run({"export"}, bytesOf("pw"), generousTimeout, {}, &staging);
      } catch (...) {
        failure = std::current_exception();
      }
    });
    awaitFile(pidFile);
    if (c.held) {
      ASSERT_TRUE(eventually([&] { return drive.aReadIsHeld(); }));
    }
    runner.abandonCurrentOperation();
    run.join();
    const pid_t child = pidFrom(pidFile);
    EXPECT_EQ(staging.reported(), (VorlakenRecoveryExportStaging::Directory{7, 9, name}));
    EXPECT_TRUE(staging.needsRemoval());
    if (c.held) {
      ASSERT_TRUE(failure);
      EXPECT_THAT([&] { std::rethrow_exception(failure); },
                  Throws<VorlakenRecoveryCancellationError>());
      EXPECT_FALSE(processHasEnded(child)) << "the child was not held in its read";
      drive.releaseReads();
      EXPECT_TRUE(eventually([&] { return processHasEnded(child); }));
      // Left to whoever inherits it: here, this process.
      EXPECT_EQ(::waitpid(child, nullptr, 0), child);
    } else {
      ASSERT_TRUE(result);
      EXPECT_EQ(result->exitCode, SIGTERM);
      EXPECT_TRUE(processIsGone(child));
    }
  }
}

// A run's caller checks its cancellation and then calls run(); a stop requested in between, or
// while the run prepares its child, must keep the child from ever starting. The hook holds the
// run just before its start while the test requests the stop.
TEST_F(ProcessRunnerThreads, AStopBeforeTheChildExistsKeepsItFromStarting) {
  struct Case {
    std::string name;
    bool stopBeforeTheRun;
  };
  const std::vector<Case> cases = {{"stop requested before the run", true},
                                   {"stop requested while the run prepares its child", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = marker("started");
    std::stop_source stop;
    std::mutex mutex;
    std::condition_variable wake;
    bool held = false;
    auto runnerOptions = options();
    runnerOptions.beforeStart = [&] {
      std::unique_lock lock(mutex);
      held = true;
      wake.notify_all();
      wake.wait(lock, [&] { return stop.stop_requested(); });
    };
    VorlakenRecoveryProcessRunner runner(program("touch " + shellQuoted(started)), runnerOptions);
    if (c.stopBeforeTheRun) {
      stop.request_stop();
    }
    std::exception_ptr failure;
    std::thread run([&] {
      try {
        runner.run({"export"}, std::nullopt, generousTimeout, stop.get_token());
      } catch (...) {
        failure = std::current_exception();
      }
    });
    {
      std::unique_lock lock(mutex);
      wake.wait(lock, [&] { return held; });
      stop.request_stop();
      wake.notify_all();
    }
    run.join();
    EXPECT_FALSE(std::filesystem::exists(started));
    ASSERT_TRUE(failure) << "the run started its child";
    EXPECT_THAT([&] { std::rethrow_exception(failure); },
                Throws<VorlakenRecoveryCancellationError>());
    // The refused run left nothing registered: the runner starts the next one.
    EXPECT_EQ(runner.run({"export"}, std::nullopt, generousTimeout).exitCode, 0);
    EXPECT_TRUE(std::filesystem::exists(started));
    std::filesystem::remove(started);
  }
}

TEST_F(ProcessRunnerThreads, SecondRunIsRefusedAndTheFirstGoesOn) {
  const auto started = marker("started");
  const auto go = marker("go");
  VorlakenRecoveryProcessRunner runner(
      program("cat > /dev/null\ntouch " + shellQuoted(started) + "\nwhile [ ! -e " +
              shellQuoted(go) + " ]; do sleep 0.01; done\necho first"),
      options());
  VorlakenRecoveryProcessResult first;
  std::thread run([&] { first = runner.run({"inspect"}, bytesOf("pw"), generousTimeout); });
  awaitFile(started);
  EXPECT_THAT([&] { runner.run({"inspect"}, bytesOf("other"), generousTimeout); },
              throwsProcessError(Code::operationAlreadyRunning));
  // The refused run removed its own capture directory; only the first one's is left.
  EXPECT_EQ(entriesOf(temporary()).size(), 1U);
  std::ofstream(go).put('\n');
  run.join();
  EXPECT_EQ(first, (VorlakenRecoveryProcessResult{0, bytesOf("first\n"), {}}));
}

}  // namespace
}  // namespace vorlaken
