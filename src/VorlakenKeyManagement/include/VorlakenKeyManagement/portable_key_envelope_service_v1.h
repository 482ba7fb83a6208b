#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "VorlakenCore/backup_format_header_v1.h"
#include "VorlakenCore/backup_package_v1.h"
#include "VorlakenCryptoSupport/vorlaken_error.h"
#include "VorlakenKeyManagement/secret_key_storage.h"
#include "VorlakenPortableKeyEnvelope/backup_key_envelope_set_v1.h"
#include "VorlakenPortableKeyEnvelope/portable_key_envelope_v1.h"

namespace vorlaken {

// The two portable credentials, case for case the envelope factors.
enum class VorlakenPortableBackupCredentialKind : std::uint8_t { backupPassphrase, recoveryKey };

enum class VorlakenPortableBackupUnlockErrorCode : std::uint8_t {
  invalidCredential,       // the passphrase or recovery key is wrong or unacceptable
  packageBindingMismatch,  // another package or library, or no active envelope of the factor
  integrityFailure,        // anything else: a damaged or inconsistent set or envelope
};

class VorlakenPortableBackupUnlockError final
    : public VorlakenCodedError<VorlakenPortableBackupUnlockError,
                                VorlakenPortableBackupUnlockErrorCode> {
 public:
  using VorlakenCodedError::VorlakenCodedError;
  static const char* nameOf(Code code) noexcept;
};

// The set-level face of the portable key envelopes for the writing side: creating, publishing,
// inspecting and opening a package's key-envelope set. Keys travel in typed handles and are
// copied out, one at a time, only for the moment of a seal or an open; every copy is zeroed on
// every path and a returned handle owns the only remaining copy of its key. Credentials given as
// bytes are used in place; the service keeps no copy of them. Errors of other components pass
// through unchanged except where an operation says it maps them.
namespace VorlakenPortableKeyEnvelopeServiceV1 {

inline constexpr std::int64_t minimumBackupPassphraseCharacterCount = 8;
inline constexpr std::int64_t recommendedBackupPassphraseWordCount = 6;
// Every passphrase envelope the service creates uses the smallest cost Argon2id accepts.
inline constexpr std::uint64_t backupPassphraseOperationsLimit = 3;
inline constexpr std::int64_t backupPassphraseMemoryLimitBytes = 67'108'864;

// The encoded one-entry set of an active recovery-key envelope. Throws the header's and the
// context's errors, VorlakenKeyMaterialError.invalidated for an invalidated handle (the master
// key is copied first), and the envelope's and the set's errors.
std::vector<std::uint8_t> makeRecoveryKeyEnvelopeSet(
    const VorlakenBackupPackageMasterKeyHandle& backupPackageMasterKey,
    const VorlakenRecoveryKeyHandle& recoveryKey, std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> libraryDomainIdentifier,
    std::span<const std::uint8_t> artifactIdentifier,
    std::span<const std::uint8_t> keySlotIdentifier, std::uint64_t generation);

// The same for a backup passphrase. A passphrase that the creation policy refuses throws
// VorlakenPortableBackupUnlockError.invalidCredential; every other error passes through.
std::vector<std::uint8_t> makeBackupPassphraseEnvelopeSet(
    const VorlakenBackupPackageMasterKeyHandle& backupPackageMasterKey,
    std::span<const std::uint8_t> backupPassphrase, std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> libraryDomainIdentifier,
    std::span<const std::uint8_t> artifactIdentifier,
    std::span<const std::uint8_t> keySlotIdentifier, std::uint64_t generation);

// Decodes the set (its errors pass through) and publishes it as a compare-and-swap: with no
// expected digest the package must have no key-envelope file yet, with one the current file must
// have that digest. Returns the digest of the published file.
std::vector<std::uint8_t> publishEnvelopeSet(
    std::span<const std::uint8_t> encodedSet, const VorlakenBackupPackageV1& package,
    const std::optional<std::vector<std::uint8_t>>& expectedCurrentSHA256);

// Makes sure the package's file holds exactly this set: returns the current digest without
// writing when it already does, writes it when the package has no file at all, and throws
// packageBindingMismatch when the package holds a different set. Other read errors pass through.
std::vector<std::uint8_t> ensureEnvelopeSetPublished(std::span<const std::uint8_t> encodedSet,
                                                     const VorlakenBackupPackageV1& package);

// The kind of the set's only active envelope; integrityFailure when it has none or both.
VorlakenPortableBackupCredentialKind singleActiveCredentialKind(
    std::span<const std::uint8_t> encodedSet);

// packageBindingMismatch unless the set names both expected identifiers.
void validateEnvelopeSetBindings(std::span<const std::uint8_t> encodedSet,
                                 std::span<const std::uint8_t> expectedPackageIdentifier,
                                 std::span<const std::uint8_t> expectedLibraryDomainIdentifier);

// Opens a set held in memory. The set's decoding errors pass through; a set of another package
// or library, or without an active recovery-key envelope, throws packageBindingMismatch; every
// later error (a wrong recovery key is the envelope's authenticationFailed) passes through.
VorlakenBackupPackageMasterKeyHandle openRecoveryKeyEnvelopeSet(
    std::span<const std::uint8_t> encodedSet, const VorlakenRecoveryKeyHandle& recoveryKey,
    std::span<const std::uint8_t> expectedPackageIdentifier,
    std::span<const std::uint8_t> expectedLibraryDomainIdentifier);

// The same for the passphrase, with every error after the binding test mapped: a refused or
// wrong passphrase is invalidCredential, the envelope's contextMismatch packageBindingMismatch,
// anything else integrityFailure.
VorlakenBackupPackageMasterKeyHandle openBackupPassphraseEnvelopeSet(
    std::span<const std::uint8_t> encodedSet, std::span<const std::uint8_t> backupPassphrase,
    std::span<const std::uint8_t> expectedPackageIdentifier,
    std::span<const std::uint8_t> expectedLibraryDomainIdentifier);

// Reads the package's file and opens its active passphrase envelope. Throws the file's errors;
// the envelope's contextMismatch when an expected library domain is given and differs; the set's
// missingActiveEnvelope(backupPassphrase); the envelope's errors. Nothing is mapped.
VorlakenBackupPackageMasterKeyHandle openActiveBackupPackageMasterKeyWithBackupPassphrase(
    const VorlakenBackupPackageV1& package, std::span<const std::uint8_t> passphrase,
    const std::optional<std::vector<std::uint8_t>>& expectedLibraryDomainIdentifier);

// The previous operation with the library domain required and every error mapped into
// VorlakenPortableBackupUnlockError: invalidCredential for a refused or wrong passphrase,
// packageBindingMismatch for another library, integrityFailure for everything else (a missing or
// damaged file, no active passphrase envelope, a failed derivation).
VorlakenBackupPackageMasterKeyHandle openValidatedActiveBackupPackageMasterKey(
    const VorlakenBackupPackageV1& package, std::span<const std::uint8_t> backupPassphrase,
    std::span<const std::uint8_t> expectedLibraryDomainIdentifier);

// Reads the package's file and opens its active recovery-key envelope with the 32 recovery-key
// bytes. Throws the file's errors, the set's missingActiveEnvelope(recoveryKey),
// VorlakenKeyMaterialError.invalidKeyByteCount for a key that is not 32 bytes, then the
// envelope's errors. Nothing is mapped.
VorlakenBackupPackageMasterKeyHandle openActiveBackupPackageMasterKeyWithRecoveryKey(
    const VorlakenBackupPackageV1& package, std::span<const std::uint8_t> recoveryKey);

// Whether two handles hold the same key, compared without an early exit. Throws invalidated.
bool backupPackageMasterKeysMatch(const VorlakenBackupPackageMasterKeyHandle& first,
                                  const VorlakenBackupPackageMasterKeyHandle& second);

// Single envelopes: the steps the set-level operations share.
std::vector<std::uint8_t> sealWithRecoveryKey(
    const VorlakenBackupPackageMasterKeyHandle& backupPackageMasterKey,
    const VorlakenRecoveryKeyHandle& recoveryKey,
    const VorlakenPortableKeyEnvelopeContextV1& context);
std::vector<std::uint8_t> sealWithBackupPassphrase(
    const VorlakenBackupPackageMasterKeyHandle& backupPackageMasterKey,
    std::span<const std::uint8_t> passphrase, const VorlakenBackupPassphraseKDFProfileV1& profile,
    const VorlakenPortableKeyEnvelopeContextV1& context);
VorlakenBackupPackageMasterKeyHandle openWithRecoveryKey(
    std::span<const std::uint8_t> envelope, const VorlakenRecoveryKeyHandle& recoveryKey,
    const VorlakenPortableKeyEnvelopeContextV1& context);
VorlakenBackupPackageMasterKeyHandle openWithBackupPassphrase(
    std::span<const std::uint8_t> envelope, std::span<const std::uint8_t> passphrase,
    const VorlakenPortableKeyEnvelopeContextV1& context);
VorlakenBackupPackageMasterKeyHandle openWithRecoveryKey(
    std::span<const std::uint8_t> envelope, const VorlakenRecoveryKeyHandle& recoveryKey,
    const VorlakenBackupFormatHeaderV1& header,
    std::span<const std::uint8_t> libraryDomainIdentifier,
    std::span<const std::uint8_t> artifactIdentifier,
    std::span<const std::uint8_t> keySlotIdentifier, std::uint64_t generation);
VorlakenBackupPackageMasterKeyHandle openWithBackupPassphrase(
    std::span<const std::uint8_t> envelope, std::span<const std::uint8_t> passphrase,
    const VorlakenBackupFormatHeaderV1& header,
    std::span<const std::uint8_t> libraryDomainIdentifier,
    std::span<const std::uint8_t> artifactIdentifier,
    std::span<const std::uint8_t> keySlotIdentifier, std::uint64_t generation);

}  // namespace VorlakenPortableKeyEnvelopeServiceV1

}  // namespace vorlaken
