#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "VorlakenRecoveryAppSupport/recovery_secret_buffer.h"

namespace vorlaken {

// The two portable credentials the desktop program can hand to `vorlaken-recovery`. A value type
// over a closed set of cases: `VorlakenRecoveryAppFactor::recoveryKey` names a case, a switch over
// a factor checks every case.
class VorlakenRecoveryAppFactor {
 public:
  enum Value : std::uint8_t { backupPassphrase, recoveryKey };

  static const std::array<VorlakenRecoveryAppFactor, 2> allCases;

  constexpr VorlakenRecoveryAppFactor(Value value) noexcept : value_(value) {}  // NOLINT
  constexpr operator Value() const noexcept { return value_; }                  // NOLINT

  // The case whose raw value is exactly `text` (letter case and blanks count), or nothing.
  static std::optional<VorlakenRecoveryAppFactor> fromRawValue(std::string_view text) noexcept;

  // "backup-passphrase", "recovery-key": the system's names of the two factors.
  std::string_view rawValue() const noexcept;
  // "--backup-passphrase", "--recovery-key": the option that announces the factor to the command
  // line.
  std::string_view commandFlag() const noexcept;

 private:
  Value value_;
};

inline constexpr std::array<VorlakenRecoveryAppFactor, 2> VorlakenRecoveryAppFactor::allCases{
    VorlakenRecoveryAppFactor::backupPassphrase, VorlakenRecoveryAppFactor::recoveryKey};

// Holds the credential a person typed between the inspection and the export of one package, for
// the one factor it was typed for. Copies go out only for that factor; invalidate() and
// destruction overwrite the held bytes with zeros, and nothing can put bytes back afterwards: a
// new credential needs a new session. Any thread may call any member.
class VorlakenRecoveryCredentialSession {
 public:
  // Keeps its own copy of `credential` (which may be empty); zeroing the caller's bytes remains
  // the caller's job.
  VorlakenRecoveryCredentialSession(VorlakenRecoveryAppFactor factor,
                                    std::span<const std::uint8_t> credential);
  VorlakenRecoveryCredentialSession(const VorlakenRecoveryCredentialSession&) = delete;
  VorlakenRecoveryCredentialSession& operator=(const VorlakenRecoveryCredentialSession&) = delete;
  ~VorlakenRecoveryCredentialSession();

  VorlakenRecoveryAppFactor factor() const noexcept { return factor_; }

  // A separate copy of the held bytes when `factor` is the session's factor and at least one byte
  // is held; otherwise nothing. The caller owns the copy (it zeroes itself when destroyed).
  std::optional<VorlakenRecoverySecretBuffer> credential(VorlakenRecoveryAppFactor factor) const;
  // True exactly when credential(factor) would give bytes.
  bool containsCredential(VorlakenRecoveryAppFactor factor) const;
  // Overwrites every held byte with zero and forgets them. Harmless when nothing is held.
  void invalidate() noexcept;

 private:
  friend struct VorlakenRecoveryCredentialSessionTestPeer;

  const VorlakenRecoveryAppFactor factor_;
  // Lock over credential_. Copies are made and bytes zeroed under it, so a copy is never taken
  // from half-zeroed bytes; nothing outside the session is called while it is held.
  mutable std::mutex lock_;
  // Its capacity never changes; invalidate() zeroes it and leaves it empty for good.
  VorlakenRecoverySecretBuffer credential_;
};

}  // namespace vorlaken

// Factors are keys of unordered containers; equal factors hash alike.
template <>
struct std::hash<vorlaken::VorlakenRecoveryAppFactor> {
  std::size_t operator()(vorlaken::VorlakenRecoveryAppFactor factor) const noexcept {
    return std::hash<vorlaken::VorlakenRecoveryAppFactor::Value>{}(factor);
  }
};
