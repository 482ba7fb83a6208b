#pragma once

#include <cstdint>
#include <functional>

#include "VorlakenRecoveryAppSupport/recovery_credential_session.h"
#include "VorlakenRecoveryAppSupport/recovery_process_runner.h"

namespace vorlaken {

// What went wrong in a failed run of `vorlaken-recovery`, in the desktop program's terms. A value
// type over a closed set of cases, like VorlakenRecoveryAppFactor.
class VorlakenRecoveryFailureKind {
 public:
  enum Value : std::uint8_t {
    cancelled,
    wrongPassphrase,
    wrongRecoveryKey,
    invalidPackage,
    packageUnavailable,
    integrityFailure,
    destinationExists,
    destinationUnavailable,
    generic,
  };

  constexpr VorlakenRecoveryFailureKind(Value value) noexcept : value_(value) {}  // NOLINT
  constexpr operator Value() const noexcept { return value_; }                    // NOLINT

  // The kind of a run already judged failed: exit code 15 or -15 is `cancelled`; otherwise the
  // first phrase of the command line's messages found in the lower-cased standard error decides
  // (standard error that is not UTF-8 counts as empty), and `generic` when none is there. The
  // factor of the run tells a wrong passphrase from a wrong recovery key. Standard output is
  // never looked at. It never fails.
  static VorlakenRecoveryFailureKind classify(const VorlakenRecoveryProcessResult& result,
                                              VorlakenRecoveryAppFactor factor);

 private:
  Value value_;
};

}  // namespace vorlaken

template <>
struct std::hash<vorlaken::VorlakenRecoveryFailureKind> {
  std::size_t operator()(vorlaken::VorlakenRecoveryFailureKind kind) const noexcept {
    return std::hash<vorlaken::VorlakenRecoveryFailureKind::Value>{}(kind);
  }
};
