#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <bsd/readpassphrase.h>

#include "VorlakenCryptoSupport/posix_file.h"
#include "VorlakenCryptoSupport/secure_memory.h"
#include "VorlakenCryptoSupport/vorlaken_error.h"
#include "VorlakenRecoveryTool/recovery_tool_v1.h"

#include <malloc.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace vorlaken {

namespace {

enum class TerminalCredentialErrorCode : std::uint8_t { unavailable, tooLarge };

class TerminalCredentialError final
    : public VorlakenCodedError<TerminalCredentialError, TerminalCredentialErrorCode> {
 public:
  using VorlakenCodedError::VorlakenCodedError;
  static const char* nameOf(Code code) noexcept {
    switch (code) {
      case Code::unavailable:
        return "TerminalCredentialError.unavailable";
      case Code::tooLarge:
        return "TerminalCredentialError.tooLarge";
    }
    return "TerminalCredentialError";
  }
};

// Reads the credential from the controlling terminal without echo, or from redirected standard
// input. Every buffer it fills is a SecretBytes, zeroed on every path.
class TerminalCredentialReader final : public VorlakenRecoveryToolCredentialReading {
 public:
  SecretBytes readCredential(VorlakenRecoveryToolCredentialFactorV1 factor,
                             VorlakenRecoveryToolCredentialInputV1 input,
                             std::int64_t maximumByteCount) override {
    switch (input) {
      case VorlakenRecoveryToolCredentialInputV1::hiddenTerminal:
        return readHiddenCredential(factor, maximumByteCount);
      case VorlakenRecoveryToolCredentialInputV1::standardInput:
        return readRedirectedStandardInput(maximumByteCount);
    }
    throw TerminalCredentialError(TerminalCredentialError::Code::unavailable);
  }

 private:
  static constexpr std::size_t standardInputBlockByteCount = 4096;

  static SecretBytes readHiddenCredential(VorlakenRecoveryToolCredentialFactorV1 factor,
                                          std::int64_t maximumByteCount) {
    const char* prompt = factor == VorlakenRecoveryToolCredentialFactorV1::backupPassphrase
                             ? "Backup Passphrase: "
                             : "24-word Recovery Key: ";
    // One byte more than the bound for the terminating zero: a longer line is cut to the bound.
    SecretBytes buffer(static_cast<std::size_t>(maximumByteCount) + 1, 0);
    // RPP_REQUIRE_TTY: prompt on and read from the controlling terminal only, never from
    // standard input or to standard output, and fail when there is no terminal.
    const char* result = readpassphrase(prompt, reinterpret_cast<char*>(buffer.data()),
                                        buffer.size(), RPP_REQUIRE_TTY);
    const auto terminator = std::find(buffer.begin(), buffer.end(), 0);
    if (result == nullptr || buffer.front() == 0 || terminator == buffer.end()) {
      VorlakenSecureMemory::wipe(buffer);
      throw TerminalCredentialError(TerminalCredentialError::Code::unavailable);
    }
    SecretBytes credential;
    credential.reserve(static_cast<std::size_t>(terminator - buffer.begin()));
    credential.assign(buffer.begin(), terminator);
    VorlakenSecureMemory::wipe(buffer);
    return credential;
  }

  static SecretBytes readRedirectedStandardInput(std::int64_t maximumByteCount) {
    // This source is for redirected input; a person at a terminal gets the hidden prompt.
    if (::isatty(STDIN_FILENO) == 1) {
      throw TerminalCredentialError(TerminalCredentialError::Code::unavailable);
    }
    const auto maximum = static_cast<std::size_t>(maximumByteCount);
    SecretBytes buffer;
    // The loop stops as soon as the bound is passed, so the bound plus one block is all the
    // buffer ever holds: reserving it first means it is never reallocated while it holds the
    // credential.
    buffer.reserve(maximum + standardInputBlockByteCount);
    for (;;) {
      const std::size_t filled = buffer.size();
      buffer.resize(filled + standardInputBlockByteCount);
      const ssize_t count =
          ::read(STDIN_FILENO, buffer.data() + filled, standardInputBlockByteCount);
      if (count < 0) {
        const int savedErrno = errno;
        buffer.resize(filled);
        if (savedErrno == EINTR) {
          continue;
        }
        VorlakenSecureMemory::wipe(buffer);
        throw VorlakenFileSystemError(VorlakenFileSystemErrorCode::read,
                                      static_cast<std::uint64_t>(savedErrno));
      }
      buffer.resize(filled + static_cast<std::size_t>(count));
      if (count == 0) {
        break;
      }
      if (buffer.size() > maximum) {
        VorlakenSecureMemory::wipe(buffer);
        throw TerminalCredentialError(TerminalCredentialError::Code::tooLarge);
      }
    }
    // Exactly one line ending goes: a line feed, then a carriage return only if it preceded it.
    std::size_t length = buffer.size();
    if (length > 0 && buffer[length - 1] == '\n') {
      --length;
      if (length > 0 && buffer[length - 1] == '\r') {
        --length;
      }
    }
    SecretBytes credential;
    credential.reserve(length);
    credential.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
    VorlakenSecureMemory::wipe(buffer);
    return credential;
  }
};

// Writes everything, retrying after a signal and after a short write. False on any failure.
bool writeAll(int descriptor, std::span<const std::uint8_t> bytes) {
  try {
    writeFully(descriptor, bytes);
    return true;
  } catch (const VorlakenFileSystemError&) {
    return false;
  }
}

}  // namespace

}  // namespace vorlaken

namespace {

int run(int argc, char** argv) {
  using namespace vorlaken;
  // The credential, the keys derived from it and the decrypted photos pass through this process's
  // memory: a crash must not write them into a core file, and other processes of the same user
  // may not read that memory either (ptrace, /proc/<pid>/mem).
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // A closed pipe must surface as a failed write, not end the process before it can report it.
  std::signal(SIGPIPE, SIG_IGN);
  // An export decrypts payload parts of up to 16 MiB one after another. Above its default
  // threshold the allocator maps every such buffer afresh and the kernel faults in and clears
  // each page again; keeping them on the heap lets each part reuse the last one's memory (freed
  // secret buffers are zeroed first), which saves a fifth of an export's time.
  mallopt(M_MMAP_THRESHOLD, 64 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024 * 1024);
  // One heap for every thread. The workers that hash and restore payload files would otherwise
  // each get an arena of their own, which reserves 64 MiB of address space and keeps the memory of
  // its thread's largest parts: the workers share one budget of memory, and so must their heap.
  mallopt(M_ARENA_MAX, 1);
  std::vector<std::string> arguments;
  for (int index = 1; index < argc; ++index) {
    arguments.emplace_back(argv[index]);
  }
  TerminalCredentialReader credentialReader;
  VorlakenRecoveryToolExecutionV1 execution =
      VorlakenRecoveryToolV1::execute(arguments, credentialReader);
  // A document that did not reach its reader whole is no success.
  if (!execution.standardOutput().empty() && !writeAll(STDOUT_FILENO, execution.standardOutput())) {
    execution = VorlakenRecoveryToolV1::failure(RecoveryToolErrorCode::outputWriteFailed);
  }
  if (!execution.standardError().empty()) {
    writeAll(STDERR_FILENO, execution.standardError());
  }
  return execution.exitCode();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (...) {
    // Only an allocation can fail this far out (the tool reports everything else itself), and
    // memory may be too short even to build the failure it would report: the fixed message goes
    // out from static storage.
    const std::string_view message = vorlaken::VorlakenRecoveryToolV1::operationFailedMessage;
    vorlaken::writeAll(
        STDERR_FILENO,
        std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
    return 4;
  }
}
