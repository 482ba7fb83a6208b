/*
 * Starts a program in a forked child, collects what it prints until its streams close or fall
 * silent, then reaps it and returns the result. One path connects pipes, given descriptors or
 * /dev/null and applies limits in the child; the other uses a pseudo-terminal and types a reply
 * once a text appears. Both prepare the argument vector before forking and share the same read and
 * wait helpers. A failure to set up in the test process aborts it, while one in the child becomes
 * exit status 126 or 127.
 */
#include "program_runner.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "VorlakenCryptoSupport/posix_file.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vorlaken::testkit {

namespace {

struct Pipe {
  UniqueFileDescriptor readEnd;
  UniqueFileDescriptor writeEnd;
};

// Both ends are close-on-exec, so the started program keeps only the copies that dup2 places on
// descriptors 0 to 2.
Pipe makePipe() {
  int descriptors[2];
  if (::pipe2(descriptors, O_CLOEXEC) != 0) {
    std::abort();
  }
  return Pipe{UniqueFileDescriptor(descriptors[0]), UniqueFileDescriptor(descriptors[1])};
}

void writeAll(int descriptor, const std::string& bytes) {
  try {
    writeFully(descriptor,
               std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  } catch (const VorlakenFileSystemError&) {
    std::abort();
  }
}

// Appends what is readable now; false at end of file (or EIO, a closed terminal).
bool readAvailable(int descriptor, std::string& into) {
  char block[4096];
  const ssize_t count = ::read(descriptor, block, sizeof block);
  // An interrupted read appends nothing and counts as still open, so the caller simply polls
  // again.
  if (count < 0 && errno == EINTR) {
    return true;
  }
  if (count <= 0) {
    return false;
  }
  into.append(block, static_cast<std::size_t>(count));
  return true;
}

// The pointers refer into `storage`, which must stay alive and unchanged until execv; the closing
// null is the end mark execv needs.
std::vector<char*> argumentVector(std::vector<std::string>& storage) {
  std::vector<char*> argv;
  for (auto& argument : storage) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  return argv;
}

int waitForExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  // A program ended by a signal, including the runner's own SIGKILL, gives -1; one that exits with
  // 5 gives 5.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

const char* programPath() { return VORLAKEN_RECOVERY_EXECUTABLE; }

ProgramRun runProgram(const std::vector<std::string>& arguments, const ProgramSetup& setup) {
  std::vector<std::string> storage{setup.executable.value_or(programPath())};
  storage.insert(storage.end(), arguments.begin(), arguments.end());
  const std::vector<char*> argv = argumentVector(storage);

  Pipe input = makePipe();
  if (setup.standardInput) {
    // Small inputs only: the whole input must fit the pipe before the program starts.
    writeAll(input.writeEnd.get(), *setup.standardInput);
  }
  // With the last write end closed, the program reads end of file after the given bytes instead of
  // waiting for more.
  input.writeEnd.close();
  const UniqueFileDescriptor nullDevice(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // A given descriptor wins over given bytes, and /dev/null serves when there are neither.
  const int standardInput = setup.standardInputDescriptor >= 0 ? setup.standardInputDescriptor
                            : setup.standardInput              ? input.readEnd.get()
                                                               : nullDevice.get();
  Pipe output = makePipe();
  Pipe error = makePipe();
  const int standardOutput =
      setup.standardOutputDescriptor >= 0 ? setup.standardOutputDescriptor : output.writeEnd.get();

  // Chosen before the fork: the child only makes the call.
  cpu_set_t processors;
  CPU_ZERO(&processors);
  if (setup.processorCount) {
    cpu_set_t allowed;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
      std::abort();
    }
    // With processors 2, 3 and 5 allowed and a count of 2, the set becomes 2 and 3; a count above
    // what is allowed takes them all.
    std::size_t chosen = 0;
    for (std::size_t processor = 0;
         processor < std::size_t{CPU_SETSIZE} && chosen < *setup.processorCount; ++processor) {
      if (CPU_ISSET(processor, &allowed)) {
        CPU_SET(processor, &processors);
        ++chosen;
      }
    }
  }

  const pid_t pid = ::fork();
  if (pid < 0) {
    std::abort();
  }
  if (pid == 0) {
    ::setsid();
    if (setup.processorCount && ::sched_setaffinity(0, sizeof processors, &processors) != 0) {
      ::_exit(126);
    }
    // Set after the fork, so the test's own environment stays as it was.
    for (const auto& [name, value] : setup.environment) {
      ::setenv(name.c_str(), value.c_str(), /*overwrite=*/1);
    }
    if (setup.addressSpaceLimitBytes) {
      const rlimit limit{*setup.addressSpaceLimitBytes, *setup.addressSpaceLimitBytes};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) {
        ::_exit(126);
      }
    }
    if (::dup2(standardInput, STDIN_FILENO) < 0 || ::dup2(standardOutput, STDOUT_FILENO) < 0 ||
        ::dup2(error.writeEnd.get(), STDERR_FILENO) < 0) {
      ::_exit(126);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // The parent's copies must go, or the reads below would never reach end of file.
  output.writeEnd.close();
  error.writeEnd.close();
  if (setup.whileRunning) {
    setup.whileRunning(pid);
  }

  ProgramRun run;
  bool outputOpen = true;
  bool errorOpen = true;
  while (outputOpen || errorOpen) {
    // poll skips a negative descriptor and leaves its revents at 0, so a stream that has ended no
    // longer wakes the loop.
    pollfd descriptors[2] = {{outputOpen ? output.readEnd.get() : -1, POLLIN, 0},
                             {errorOpen ? error.readEnd.get() : -1, POLLIN, 0}};
    // The limit starts afresh with each poll, so it bounds silence and not the length of the run.
    const int ready = ::poll(descriptors, 2, setup.quietMilliseconds);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    // Any event leads to a read, because a closed pipe may report only POLLHUP; the read then
    // returns 0 and ends the stream.
    if (outputOpen && descriptors[0].revents != 0) {
      outputOpen = readAvailable(output.readEnd.get(), run.standardOutput);
    }
    if (errorOpen && descriptors[1].revents != 0) {
      errorOpen = readAvailable(error.readEnd.get(), run.standardError);
    }
  }
  run.exitStatus = waitForExit(pid);
  // The parent kept its read end open, so bytes the program never took are still in the pipe.
  if (setup.standardInput) {
    while (readAvailable(input.readEnd.get(), run.unreadStandardInput)) {
    }
  }
  return run;
}

ProgramRun runProgramOnTerminal(const std::vector<std::string>& arguments,
                                const std::string& awaitText, const std::string& typed) {
  std::vector<std::string> storage{programPath()};
  storage.insert(storage.end(), arguments.begin(), arguments.end());
  const std::vector<char*> argv = argumentVector(storage);

  int terminal = -1;
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid < 0) {
    std::abort();
  }
  if (pid == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  const UniqueFileDescriptor master(terminal);
  ProgramRun run;
  bool typedYet = false;
  for (;;) {
    pollfd descriptor{master.get(), POLLIN, 0};
    const int ready = ::poll(&descriptor, 1, ProgramSetup{}.quietMilliseconds);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (!readAvailable(master.get(), run.standardOutput)) {
      break;
    }
    // The whole text so far is searched, so a prompt split over two reads is found; the flag keeps
    // later output from triggering the typing again.
    if (!typedYet && run.standardOutput.find(awaitText) != std::string::npos) {
      writeAll(master.get(), typed);
      typedYet = true;
    }
  }
  run.exitStatus = waitForExit(pid);
  return run;
}

}  // namespace vorlaken::testkit
