#pragma once

#include <array>
#include <csignal>

#include "VorlakenRecoveryCore/recovery_exporter_v1.h"

namespace vorlaken {

// SIGTERM (how the windowed program cancels), SIGINT (Ctrl-C) and SIGHUP during an export. An
// export keeps decrypted photos in a hidden staging directory beside its destination; dying at
// once would leave them there. While an object of this class lives, those signals are noted in
// its interruption: an export holding a staging directory stops at its next check and removes
// it, and the caller then ends the process with terminateBySignal. When no staging directory is
// held, the handler lets the signal end the process at once, as it would have without it. Once
// the export has been renamed onto its destination a signal cancels nothing: it is noted and
// dropped, and the run reports the finished export. A signal that was ignored stays ignored. One
// object at a time; the previous actions come back when it is destroyed, except after a published
// export: then the three signals stay ignored for the rest of the process, which has only the
// finished export left to report.
class ExportSignalHandling {
 public:
  ExportSignalHandling();
  ExportSignalHandling(const ExportSignalHandling&) = delete;
  ExportSignalHandling& operator=(const ExportSignalHandling&) = delete;
  ~ExportSignalHandling();

  VorlakenRecoveryExportInterruption& interruption() noexcept { return interruption_; }

  static constexpr std::array<int, 3> handledSignals{SIGTERM, SIGINT, SIGHUP};

 private:
  VorlakenRecoveryExportInterruption interruption_;
  std::array<struct sigaction, handledSignals.size()> previousActions_{};
  std::array<bool, handledSignals.size()> installed_{};
};

// Restores the default action of `signalNumber` and raises it, so the parent sees the process
// killed by that signal (status 128 + n in a shell).
[[noreturn]] void terminateBySignal(int signalNumber);

}  // namespace vorlaken
