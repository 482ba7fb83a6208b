#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "VorlakenCore/backup_package_v1.h"
#include "VorlakenCryptoSupport/secure_memory.h"
#include "VorlakenCryptoSupport/vorlaken_error.h"
#include "VorlakenPortableKeyEnvelope/backup_key_envelope_set_v1.h"
#include "VorlakenPortableKeyEnvelope/portable_key_envelope_v1.h"

namespace vorlaken {

enum class VorlakenBackupKeyEnvelopeSetReaderV1ErrorCode : std::uint8_t {
  factorUnavailable,  // value: the VorlakenPortableKeyFactorV1 without an active envelope
  packageBindingMismatch,
};

class VorlakenBackupKeyEnvelopeSetReaderV1Error final
    : public VorlakenCodedError<VorlakenBackupKeyEnvelopeSetReaderV1Error,
                                VorlakenBackupKeyEnvelopeSetReaderV1ErrorCode> {
 public:
  using VorlakenCodedError::VorlakenCodedError;
  static const char* nameOf(Code code) noexcept;

  static VorlakenBackupKeyEnvelopeSetReaderV1Error factorUnavailable(
      VorlakenPortableKeyFactorV1 factor) noexcept {
    return VorlakenBackupKeyEnvelopeSetReaderV1Error(Code::factorUnavailable,
                                                     static_cast<std::uint64_t>(factor));
  }
  VorlakenPortableKeyFactorV1 factor() const noexcept {
    return static_cast<VorlakenPortableKeyFactorV1>(value());
  }
};

// The recovery side's way into a package: the package opened read-only, its key-envelope set
// and the digest of the set's file, held for one inspection or export. It holds no key material;
// the credentials and the returned master key belong to the caller.
class VorlakenBackupKeyEnvelopeSetReaderV1 {
 public:
  // For a caller that read the set itself (VorlakenBackupKeyEnvelopeFileV1::readForRecovery).
  // Throws packageBindingMismatch unless the set names the package's identifier.
  VorlakenBackupKeyEnvelopeSetReaderV1(VorlakenBackupPackageV1 package,
                                       VorlakenBackupKeyEnvelopeSetV1 envelopeSet,
                                       std::vector<std::uint8_t> envelopeSetSHA256);

  // Opens the package with the read-only recovery open and reads its key-envelope file. The
  // package's, the file's, the set's and the envelopes' errors pass through unchanged; a set of
  // another package is packageBindingMismatch (normally the file reader's own error first).
  static VorlakenBackupKeyEnvelopeSetReaderV1 open(const std::filesystem::path& packageURL);

  // The 32-byte backup package master key from the active passphrase envelope. Throws
  // factorUnavailable(backupPassphrase) before any derivation when there is none, then the
  // header's, the context's and the envelope's errors (a wrong passphrase, or an envelope moved
  // from another package or library, is VorlakenPortableKeyEnvelopeV1Error.authenticationFailed)
  // and Argon2id's. The caller owns the key; it zeroes itself when destroyed.
  SecretKey32 openWithBackupPassphrase(std::span<const std::uint8_t> passphrase) const;

  // The same with the 32 bytes of a recovery key (the entropy of the 24 words) and the active
  // recovery-key envelope; factorUnavailable(recoveryKey) when there is none.
  SecretKey32 openWithRecoveryKey(std::span<const std::uint8_t> recoveryKey) const;

  const VorlakenBackupPackageV1& package() const noexcept { return package_; }
  const VorlakenBackupKeyEnvelopeSetV1& envelopeSet() const noexcept { return envelopeSet_; }
  const std::vector<std::uint8_t>& envelopeSetSHA256() const noexcept { return envelopeSetSHA256_; }

  friend bool operator==(const VorlakenBackupKeyEnvelopeSetReaderV1&,
                         const VorlakenBackupKeyEnvelopeSetReaderV1&) = default;

 private:
  VorlakenPortableKeyEnvelopeContextV1 contextFor(
      const VorlakenBackupKeyEnvelopeEntryV1& entry) const;

  VorlakenBackupPackageV1 package_;
  VorlakenBackupKeyEnvelopeSetV1 envelopeSet_;
  std::vector<std::uint8_t> envelopeSetSHA256_;
};

}  // namespace vorlaken
