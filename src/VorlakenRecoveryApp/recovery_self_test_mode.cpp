/*
 * Runs the bundled program's own self-test and passes on what it printed and how it ended. The
 * bundle check comes first, and only a path it accepts is run. The child's output is held in the
 * result and copied out once the run returns, so nothing appears while it works. A refusal or a
 * standard exception from the runner gives the fixed failure line and status 1.
 */
#include "VorlakenRecoveryApp/recovery_self_test_mode.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "VorlakenRecoveryAppSupport/recovery_process_runner.h"

#include <unistd.h>

namespace vorlaken::RecoverySelfTestMode {

namespace {

constexpr std::chrono::seconds selfTestTimeout{1800};
constexpr std::string_view failureMessage = "Vorlaken Recovery app self-test failed.\n";
// A shell's status for a process ended by a signal: 128 plus the signal's number.
constexpr int signalStatusBase = 128;

// A write may take only part of the bytes, so the loop continues from where the last one stopped.
// An error other than an interruption ends it silently and leaves the run's status unchanged.
void writeAll(int descriptor, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t count = ::write(descriptor, bytes.data() + done, bytes.size() - done);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      return;
    }
    done += static_cast<std::size_t>(count);
  }
}

void writeText(int descriptor, std::string_view text) {
  writeAll(descriptor, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace

// The null test comes first because strcmp needs a real string. The whole argument must match, so
// "--self-test=1" does not count.
bool isRequested(std::span<const char* const> arguments) noexcept {
  for (const char* argument : arguments) {
    if (argument != nullptr && std::strcmp(argument, "--self-test") == 0) {
      return true;
    }
  }
  return false;
}

int run(const VorlakenRecoveryBundle& bundle, int standardOutput, int standardError) {
  const std::variant<std::filesystem::path, VorlakenRecoveryTrustRefusal> program =
      VorlakenRecoveryExecutableLocator::checkBundledExecutable(bundle);
  if (const auto* refusal = std::get_if<VorlakenRecoveryTrustRefusal>(&program)) {
    writeText(standardError, failureMessage);
    // Callers match the first line; the second tells a person which folder to fix.
    if (refusal->concernsTrust()) {
      writeText(standardError, refusal->explanation() + "\n");
    }
    return 1;
  }
  VorlakenRecoveryProcessResult result;
  try {
    VorlakenRecoveryProcessRunner runner(std::get<std::filesystem::path>(program));
    result = runner.run({"self-test"}, std::nullopt, selfTestTimeout);
  } catch (const std::exception&) {
    writeText(standardError, failureMessage);
    return 1;
  }
  writeAll(standardOutput, result.standardOutput);
  writeAll(standardError, result.standardError);
  // Here exitCode holds the signal's number: SIGKILL, 9, becomes 137.
  if (result.terminationReason == VorlakenRecoveryTerminationReason::uncaughtSignal) {
    return signalStatusBase + result.exitCode;
  }
  return result.exitCode;
}

}  // namespace vorlaken::RecoverySelfTestMode
