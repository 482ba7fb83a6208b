#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace vorlaken::testkit {

// What one run of the built `vorlaken-recovery` showed.
struct ProgramRun {
  int exitStatus = -1;  // -1 when the program did not exit normally
  std::string standardOutput;
  std::string standardError;
  // What the program left unread of the standard input it was given.
  std::string unreadStandardInput;
};

// How standard input and standard output are connected for one run.
struct ProgramSetup {
  // Bytes on a pipe that is then closed; nothing means /dev/null.
  std::optional<std::string> standardInput;
  // A descriptor to use as standard input instead (for example a terminal).
  int standardInputDescriptor = -1;
  // A descriptor to use as standard output instead of the capture (for example /dev/full).
  int standardOutputDescriptor = -1;
  // Variables set in the program's environment, on top of the test's own.
  std::vector<std::pair<std::string, std::string>> environment{};
  // Another copy of the program to run instead of the built one (an installation of its own).
  std::optional<std::string> executable{};
  // The most address space the program may use (RLIMIT_AS, set in the child before it starts).
  std::optional<std::uint64_t> addressSpaceLimitBytes{};
  // Runs the program on the first this many of the processors the test may use (its CPU
  // affinity, set in the child before it starts); the program has one worker per processor.
  std::optional<std::size_t> processorCount{};
  // A run that shows nothing for this long is a hung test and is killed.
  int quietMilliseconds = 20'000;
  // Called with the program's process id once it has started, before its output is read: a test
  // acts on the running program here (stops it, changes the files it works on). The quiet limit
  // above starts only after this returns.
  std::function<void(pid_t)> whileRunning{};
};

// Runs the program in a new session, so it has no controlling terminal and a hidden prompt fails
// at once instead of waiting for a person.
ProgramRun runProgram(const std::vector<std::string>& arguments, const ProgramSetup& setup = {});

// Runs the program on a new pseudo-terminal (its controlling terminal and all three standard
// descriptors). When the terminal shows `awaitText`, `typed` is written to it; the result's
// standardOutput holds everything the terminal showed.
ProgramRun runProgramOnTerminal(const std::vector<std::string>& arguments,
                                const std::string& awaitText, const std::string& typed);

// The path of the built program.
const char* programPath();

}  // namespace vorlaken::testkit
