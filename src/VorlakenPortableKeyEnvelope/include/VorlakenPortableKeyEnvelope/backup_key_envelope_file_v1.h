#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "VorlakenCore/backup_package_v1.h"
#include "VorlakenCore/system_calls.h"
#include "VorlakenCryptoSupport/vorlaken_error.h"
#include "VorlakenPortableKeyEnvelope/backup_key_envelope_set_v1.h"

namespace vorlaken {

// A key-envelope set as read from, or as published to, a package, with the SHA-256 of the file's
// bytes exactly as read: the identity of that file, which a writer hands back as the digest it
// expects to replace.
class VorlakenBackupKeyEnvelopeFileReadV1 {
 public:
  VorlakenBackupKeyEnvelopeFileReadV1(VorlakenBackupKeyEnvelopeSetV1 envelopeSet,
                                      std::vector<std::uint8_t> encodedSHA256)
      : envelopeSet_(std::move(envelopeSet)), encodedSHA256_(std::move(encodedSHA256)) {}

  const VorlakenBackupKeyEnvelopeSetV1& envelopeSet() const noexcept { return envelopeSet_; }
  const std::vector<std::uint8_t>& encodedSHA256() const noexcept { return encodedSHA256_; }

  friend bool operator==(const VorlakenBackupKeyEnvelopeFileReadV1&,
                         const VorlakenBackupKeyEnvelopeFileReadV1&) = default;

 private:
  VorlakenBackupKeyEnvelopeSetV1 envelopeSet_;
  std::vector<std::uint8_t> encodedSHA256_;
};

enum class VorlakenBackupKeyEnvelopeFileV1ErrorCode : std::uint8_t {
  envelopeFileMissing,
  invalidEnvelopeFile,
  packageBindingMismatch,
  invalidExpectedDigest,
  staleCurrentFile,
  publicationFailed,
  publicationOutcomeUnknown,
};

class VorlakenBackupKeyEnvelopeFileV1Error final
    : public VorlakenCodedError<VorlakenBackupKeyEnvelopeFileV1Error,
                                VorlakenBackupKeyEnvelopeFileV1ErrorCode> {
 public:
  using VorlakenCodedError::VorlakenCodedError;
  static const char* nameOf(Code code) noexcept;
};

// The package root file "key-envelopes.cbor": a regular file (never a link) of 1 to 8,192 bytes
// holding the canonical encoding of a valid set that belongs to the package.
namespace VorlakenBackupKeyEnvelopeFileV1 {

// Re-opens the package strictly at the handle's path, then reads the file. Throws, in order: the
// opener's errors unchanged; packageBindingMismatch when the re-opened package's header differs
// from the handle's; envelopeFileMissing only when the file does not exist (ENOENT or ENOTDIR:
// any other failure to examine it is invalidEnvelopeFile); invalidEnvelopeFile for a link, a
// file that is not regular, empty or larger than 8,192 bytes, or that yields another number of
// bytes than its size; the set's and the envelopes' decoding errors unchanged;
// packageBindingMismatch for a set of another package.
VorlakenBackupKeyEnvelopeFileReadV1 read(const VorlakenBackupPackageV1& package);
VorlakenBackupKeyEnvelopeFileReadV1 read(const VorlakenBackupPackageV1& package,
                                         const VorlakenSystemCalls& calls);

// The same with the read-only recovery open: the only way the recovery side reads the file.
VorlakenBackupKeyEnvelopeFileReadV1 readForRecovery(const VorlakenBackupPackageV1& package);
VorlakenBackupKeyEnvelopeFileReadV1 readForRecovery(const VorlakenBackupPackageV1& package,
                                                    const VorlakenSystemCalls& calls);

// Publishes `envelopeSet` as the package's file, replacing the file whose SHA-256 is
// `expectedCurrentSHA256`, or creating it when that is absent (then no file may exist yet). A
// compare-and-swap: the expectation is checked before staging and again just before the rename,
// and other writers are held off by an exclusive lock on the package directory from the first
// check to the final read-back, so two racing writers never both succeed.
//
// Throws invalidExpectedDigest (a digest that is not 32 bytes) before anything else; the strict
// opener's errors; packageBindingMismatch; staleCurrentFile when the current file is not the
// expected one; publicationFailed when staging, synchronising, reading back or renaming failed
// (the current file is unchanged and no staging file of this call remains);
// publicationOutcomeUnknown when the rename happened but the synchronisation or the final
// read-back failed (read the file again to learn which set is current). Returns the set and
// digest of the file as read back after publication.
VorlakenBackupKeyEnvelopeFileReadV1 writeAtomically(
    const VorlakenBackupKeyEnvelopeSetV1& envelopeSet, const VorlakenBackupPackageV1& package,
    const std::optional<std::vector<std::uint8_t>>& expectedCurrentSHA256);
VorlakenBackupKeyEnvelopeFileReadV1 writeAtomically(
    const VorlakenBackupKeyEnvelopeSetV1& envelopeSet, const VorlakenBackupPackageV1& package,
    const std::optional<std::vector<std::uint8_t>>& expectedCurrentSHA256,
    const VorlakenSystemCalls& calls);

}  // namespace VorlakenBackupKeyEnvelopeFileV1

}  // namespace vorlaken
