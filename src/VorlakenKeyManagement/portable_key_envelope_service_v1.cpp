/*
 * Wraps a backup package's master key in envelopes opened by either a recovery key or a backup
 * passphrase, stores sets of those envelopes beside the package, and unwraps the key again.
 * Sealing builds a context from the package header, library domain, artifact, key slot and
 * generation, and encodes the resulting envelope as a one-entry set. Opening works on encoded
 * bytes handed in or on the file read from the package, finds the active entry for the credential
 * and rebuilds the context from that entry's metadata. Publishing is a separate step that takes
 * the encoded set. Some passphrase paths narrow failures to three unlock codes, while the others
 * let the underlying errors through.
 */
#include "VorlakenKeyManagement/portable_key_envelope_service_v1.h"

#include "VorlakenCryptoSupport/argon2id.h"
#include "VorlakenCryptoSupport/secure_memory.h"
#include "VorlakenPortableKeyEnvelope/backup_key_envelope_file_v1.h"

namespace vorlaken {

// Returns string literals, so the pointer stays valid for the whole program and must not be freed.
// A value outside the three cases falls past the switch to the bare type name, so the result is
// never null.
const char* VorlakenPortableBackupUnlockError::nameOf(Code code) noexcept {
  switch (code) {
    case Code::invalidCredential:
      return "VorlakenPortableBackupUnlockError.invalidCredential";
    case Code::packageBindingMismatch:
      return "VorlakenPortableBackupUnlockError.packageBindingMismatch";
    case Code::integrityFailure:
      return "VorlakenPortableBackupUnlockError.integrityFailure";
  }
  return "VorlakenPortableBackupUnlockError";
}

namespace {

namespace Service = VorlakenPortableKeyEnvelopeServiceV1;
namespace Envelope = VorlakenPortableKeyEnvelopeV1;
namespace File = VorlakenBackupKeyEnvelopeFileV1;
using UnlockError = VorlakenPortableBackupUnlockError;
using UnlockCode = VorlakenPortableBackupUnlockErrorCode;
using EnvelopeError = VorlakenPortableKeyEnvelopeV1Error;
using EnvelopeCode = VorlakenPortableKeyEnvelopeV1ErrorCode;
using Set = VorlakenBackupKeyEnvelopeSetV1;
using Entry = VorlakenBackupKeyEnvelopeEntryV1;
using Context = VorlakenPortableKeyEnvelopeContextV1;
using MasterKey = VorlakenBackupPackageMasterKeyHandle;
using Bytes = std::vector<std::uint8_t>;

// Being noreturn lets callers use it as the last statement of a branch and rely on the checked
// condition afterwards, such as dereferencing an entry once the empty case has failed.
[[noreturn]] void fail(UnlockCode code) { throw UnlockError(code); }

Bytes bytesOf(std::span<const std::uint8_t> bytes) { return Bytes(bytes.begin(), bytes.end()); }

// The four-iterator form of std::equal also compares lengths, so a 16-byte value never matches a
// 15-byte prefix of it, and two empty spans are equal. It may stop at the first difference, which
// is why it serves identifiers here while master keys go through VorlakenSecureMemory::equal.
bool equalBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Both sealing and opening come through here, which keeps the argument order identical on the two
// sides. The spans are copied into owned vectors before they are handed to the context.
Context makeContext(const VorlakenBackupFormatHeaderV1& header,
                    std::span<const std::uint8_t> libraryDomainIdentifier,
                    std::span<const std::uint8_t> artifactIdentifier,
                    std::span<const std::uint8_t> keySlotIdentifier, std::uint64_t generation) {
  return Context(header, bytesOf(libraryDomainIdentifier), bytesOf(artifactIdentifier),
                 bytesOf(keySlotIdentifier), generation);
}

// Artifact, key slot and generation come from the entry itself, while the header and library
// domain come from the caller. Callers can therefore open an entry without knowing its slot or
// generation in advance.
Context contextOf(const VorlakenBackupFormatHeaderV1& header,
                  std::span<const std::uint8_t> libraryDomainIdentifier, const Entry& entry) {
  const auto& metadata = entry.metadata();
  return makeContext(header, libraryDomainIdentifier, metadata.artifactIdentifier(),
                     metadata.keySlotIdentifier(), metadata.generation());
}

// Takes the envelope by value so callers can move it in. The single entry is marked active because
// the open functions look entries up through activeEntry.
Bytes encodedOneEntrySet(std::span<const std::uint8_t> packageIdentifier,
                         std::span<const std::uint8_t> libraryDomainIdentifier, Bytes envelope) {
  return Set(bytesOf(packageIdentifier), bytesOf(libraryDomainIdentifier),
             {Entry(std::move(envelope), /*isActive=*/true)})
      .encoded();
}

// The limits pass through VorlakenArgon2idParameters first, and the profile is built from what
// that object reports rather than from the constants directly. The profile is needed only for
// sealing; opening takes no profile argument.
VorlakenBackupPassphraseKDFProfileV1 serviceProfile() {
  const VorlakenArgon2idParameters parameters(Service::backupPassphraseOperationsLimit,
                                              Service::backupPassphraseMemoryLimitBytes);
  return VorlakenBackupPassphraseKDFProfileV1(parameters.operationsLimit(),
                                              parameters.memoryLimitBytes());
}

MasterKey storedMasterKey(const SecretKey32& opened) { return MasterKey(opened.bytes()); }

// The unlock error for a failure to open with a passphrase, where the caller wants nothing
// else to escape.
UnlockError unlockErrorForCurrentException() {
  // The bare throw re-raises the exception being handled so that the typed handlers below can sort
  // it. Call this only from inside a catch block: with no active exception, a bare throw ends in
  // std::terminate.
  try {
    throw;
  } catch (const UnlockError& error) {
    // An error that already carries an unlock code keeps it, instead of falling to the catch-all
    // and becoming integrityFailure.
    return error;
  } catch (const EnvelopeError& error) {
    switch (error.code()) {
      case EnvelopeCode::invalidCredential:
      // A rejected credential and a failed authentication give the caller the same code, so the
      // two can't be told apart from the result.
      case EnvelopeCode::authenticationFailed:
        return UnlockError(UnlockCode::invalidCredential);
      case EnvelopeCode::contextMismatch:
        return UnlockError(UnlockCode::packageBindingMismatch);
      default:
        return UnlockError(UnlockCode::integrityFailure);
    }
  } catch (...) {
    // Anything else lands here, including standard exceptions such as std::bad_alloc, so
    // integrityFailure doesn't always mean damaged data.
    return UnlockError(UnlockCode::integrityFailure);
  }
}

}  // namespace

// The package and library identifiers are used twice, once in the sealing context and once in the
// set. Opening compares the set's copies with the expected values and then rebuilds the context
// from those, so both uses must receive the same bytes.
Bytes Service::makeRecoveryKeyEnvelopeSet(const MasterKey& backupPackageMasterKey,
                                          const VorlakenRecoveryKeyHandle& recoveryKey,
                                          std::span<const std::uint8_t> packageIdentifier,
                                          std::span<const std::uint8_t> libraryDomainIdentifier,
                                          std::span<const std::uint8_t> artifactIdentifier,
                                          std::span<const std::uint8_t> keySlotIdentifier,
                                          std::uint64_t generation) {
  const VorlakenBackupFormatHeaderV1 header(bytesOf(packageIdentifier));
  const auto context = makeContext(header, libraryDomainIdentifier, artifactIdentifier,
                                   keySlotIdentifier, generation);
  auto envelope = sealWithRecoveryKey(backupPackageMasterKey, recoveryKey, context);
  return encodedOneEntrySet(packageIdentifier, libraryDomainIdentifier, std::move(envelope));
}

Bytes Service::makeBackupPassphraseEnvelopeSet(
    const MasterKey& backupPackageMasterKey, std::span<const std::uint8_t> backupPassphrase,
    std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> libraryDomainIdentifier,
    std::span<const std::uint8_t> artifactIdentifier,
    std::span<const std::uint8_t> keySlotIdentifier, std::uint64_t generation) {
  const VorlakenBackupFormatHeaderV1 header(bytesOf(packageIdentifier));
  const auto context = makeContext(header, libraryDomainIdentifier, artifactIdentifier,
                                   keySlotIdentifier, generation);
  const auto profile = serviceProfile();
  // Declared outside the try so that only the sealing call is covered by the translation; errors
  // from encoding the set pass through untouched.
  Bytes envelope;
  try {
    envelope = sealWithBackupPassphrase(backupPackageMasterKey, backupPassphrase, profile, context);
  } catch (const EnvelopeError& error) {
    // Only a rejected passphrase is turned into an unlock error. Other envelope errors are
    // rethrown as they are, unlike on the opening side, where unlockErrorForCurrentException maps
    // them all.
    if (error.code() == EnvelopeCode::invalidCredential) {
      fail(UnlockCode::invalidCredential);
    }
    throw;
  }
  return encodedOneEntrySet(packageIdentifier, libraryDomainIdentifier, std::move(envelope));
}

// Decoding comes first, so bytes that don't form a set never reach the file. The caller's expected
// digest is handed on unchanged, and the returned digest is the one reported for the write.
Bytes Service::publishEnvelopeSet(std::span<const std::uint8_t> encodedSet,
                                  const VorlakenBackupPackageV1& package,
                                  const std::optional<Bytes>& expectedCurrentSHA256) {
  const auto set = Set::decode(encodedSet);
  return File::writeAtomically(set, package, expectedCurrentSHA256).encodedSHA256();
}

// Can be repeated with the same set: the first call finds no file and writes it, and a second call
// reads an equal set and returns its digest without writing. A different set already in place is
// left alone and reported as packageBindingMismatch.
Bytes Service::ensureEnvelopeSetPublished(std::span<const std::uint8_t> encodedSet,
                                          const VorlakenBackupPackageV1& package) {
  const auto set = Set::decode(encodedSet);
  try {
    const auto current = File::read(package);
    // Compares decoded sets rather than raw file bytes.
    if (current.envelopeSet() != set) {
      fail(UnlockCode::packageBindingMismatch);
    }
    return current.encodedSHA256();
  } catch (const VorlakenBackupKeyEnvelopeFileV1Error& error) {
    // Only a file that is not there is written; a file that cannot be read is not replaced.
    if (error.code() != VorlakenBackupKeyEnvelopeFileV1ErrorCode::envelopeFileMissing) {
      throw;
    }
  }
  // Reached only when the read reported a missing file, so there is no current digest to expect.
  return File::writeAtomically(set, package, std::nullopt).encodedSHA256();
}

VorlakenPortableBackupCredentialKind Service::singleActiveCredentialKind(
    std::span<const std::uint8_t> encodedSet) {
  const auto set = Set::decode(encodedSet);
  const bool passphrase =
      set.activeEntry(VorlakenPortableKeyFactorV1::backupPassphrase).has_value();
  const bool recoveryKey = set.activeEntry(VorlakenPortableKeyFactorV1::recoveryKey).has_value();
  // Equal flags mean either both kinds are active or neither is, and both cases fail. With
  // passphrase true and recoveryKey false the flags differ, and the passphrase kind is returned.
  if (passphrase == recoveryKey) {
    fail(UnlockCode::integrityFailure);
  }
  return passphrase ? VorlakenPortableBackupCredentialKind::backupPassphrase
                    : VorlakenPortableBackupCredentialKind::recoveryKey;
}

// Needs no credential and opens no envelope: returning normally means only that the set decodes
// and names the expected package and library domain.
void Service::validateEnvelopeSetBindings(
    std::span<const std::uint8_t> encodedSet,
    std::span<const std::uint8_t> expectedPackageIdentifier,
    std::span<const std::uint8_t> expectedLibraryDomainIdentifier) {
  const auto set = Set::decode(encodedSet);
  if (!equalBytes(set.packageIdentifier(), expectedPackageIdentifier) ||
      !equalBytes(set.libraryDomainIdentifier(), expectedLibraryDomainIdentifier)) {
    fail(UnlockCode::packageBindingMismatch);
  }
}

MasterKey Service::openRecoveryKeyEnvelopeSet(
    std::span<const std::uint8_t> encodedSet, const VorlakenRecoveryKeyHandle& recoveryKey,
    std::span<const std::uint8_t> expectedPackageIdentifier,
    std::span<const std::uint8_t> expectedLibraryDomainIdentifier) {
  const auto set = Set::decode(encodedSet);
  const auto entry = set.activeEntry(VorlakenPortableKeyFactorV1::recoveryKey);
  // A set without an active recovery key entry gives the same code as a wrong identifier. Testing
  // the entry here is also what makes the dereferences below valid.
  if (!equalBytes(set.packageIdentifier(), expectedPackageIdentifier) ||
      !equalBytes(set.libraryDomainIdentifier(), expectedLibraryDomainIdentifier) || !entry) {
    fail(UnlockCode::packageBindingMismatch);
  }
  // The header is rebuilt from the package identifier alone, just as makeRecoveryKeyEnvelopeSet
  // does when sealing. Errors from the open that follows are not translated.
  const VorlakenBackupFormatHeaderV1 header(bytesOf(expectedPackageIdentifier));
  return openWithRecoveryKey(entry->envelope(), recoveryKey,
                             contextOf(header, expectedLibraryDomainIdentifier, *entry));
}

MasterKey Service::openBackupPassphraseEnvelopeSet(
    std::span<const std::uint8_t> encodedSet, std::span<const std::uint8_t> backupPassphrase,
    std::span<const std::uint8_t> expectedPackageIdentifier,
    std::span<const std::uint8_t> expectedLibraryDomainIdentifier) {
  // Decoding sits outside the try, so a malformed set surfaces as the decoder's own error; only
  // failures from the opening step are mapped to unlock codes.
  const auto set = Set::decode(encodedSet);
  const auto entry = set.activeEntry(VorlakenPortableKeyFactorV1::backupPassphrase);
  if (!equalBytes(set.packageIdentifier(), expectedPackageIdentifier) ||
      !equalBytes(set.libraryDomainIdentifier(), expectedLibraryDomainIdentifier) || !entry) {
    fail(UnlockCode::packageBindingMismatch);
  }
  try {
    const VorlakenBackupFormatHeaderV1 header(bytesOf(expectedPackageIdentifier));
    return openWithBackupPassphrase(entry->envelope(), backupPassphrase,
                                    contextOf(header, expectedLibraryDomainIdentifier, *entry));
  } catch (...) {
    throw unlockErrorForCurrentException();
  }
}

MasterKey Service::openActiveBackupPackageMasterKeyWithBackupPassphrase(
    const VorlakenBackupPackageV1& package, std::span<const std::uint8_t> passphrase,
    const std::optional<Bytes>& expectedLibraryDomainIdentifier) {
  const auto read = File::read(package);
  // This is a reference into read, which must stay alive until the open call has finished.
  const auto& set = read.envelopeSet();
  // Without an expected domain the check is skipped and the set's own domain goes into the
  // context. An expected domain that is present but empty is still compared.
  if (expectedLibraryDomainIdentifier &&
      *expectedLibraryDomainIdentifier != set.libraryDomainIdentifier()) {
    // Thrown as an envelope error, which openValidatedActiveBackupPackageMasterKey then turns into
    // packageBindingMismatch.
    throw EnvelopeError(EnvelopeCode::contextMismatch);
  }
  const auto entry = set.activeEntry(VorlakenPortableKeyFactorV1::backupPassphrase);
  // A missing entry is reported as a set error here, whereas openBackupPassphraseEnvelopeSet
  // reports it as packageBindingMismatch.
  if (!entry) {
    throw VorlakenBackupKeyEnvelopeSetV1Error::missingActiveEnvelope(
        VorlakenPortableKeyFactorV1::backupPassphrase);
  }
  return openWithBackupPassphrase(
      entry->envelope(), passphrase,
      contextOf(package.header(), set.libraryDomainIdentifier(), *entry));
}

// Always supplies a library domain, so the optional check in the called method always runs. The
// try covers reading the file as well, so read failures also come out as unlock errors.
MasterKey Service::openValidatedActiveBackupPackageMasterKey(
    const VorlakenBackupPackageV1& package, std::span<const std::uint8_t> backupPassphrase,
    std::span<const std::uint8_t> expectedLibraryDomainIdentifier) {
  try {
    return openActiveBackupPackageMasterKeyWithBackupPassphrase(
        package, backupPassphrase, bytesOf(expectedLibraryDomainIdentifier));
  } catch (...) {
    throw unlockErrorForCurrentException();
  }
}

// Takes no expected library domain: the context uses the one stored in the set, so a caller that
// cares which library the package belongs to must check that separately.
MasterKey Service::openActiveBackupPackageMasterKeyWithRecoveryKey(
    const VorlakenBackupPackageV1& package, std::span<const std::uint8_t> recoveryKey) {
  const auto read = File::read(package);
  const auto& set = read.envelopeSet();
  const auto entry = set.activeEntry(VorlakenPortableKeyFactorV1::recoveryKey);
  if (!entry) {
    throw VorlakenBackupKeyEnvelopeSetV1Error::missingActiveEnvelope(
        VorlakenPortableKeyFactorV1::recoveryKey);
  }
  // Created only after the file has been read and the entry found, so the earlier failures leave
  // no handle to invalidate.
  const VorlakenRecoveryKeyHandle temporary(recoveryKey);
  try {
    auto opened =
        openWithRecoveryKey(entry->envelope(), temporary,
                            contextOf(package.header(), set.libraryDomainIdentifier(), *entry));
    // Must follow the open, which copies the key out of this handle. The catch block repeats the
    // call so that the handle is invalidated on failure too, and then rethrows the original error.
    temporary.invalidate();
    return opened;
  } catch (...) {
    temporary.invalidate();
    throw;
  }
}

// Works on copies taken from both handles, which remain usable afterwards.
bool Service::backupPackageMasterKeysMatch(const MasterKey& first, const MasterKey& second) {
  const SecretKey32 firstKey = first.copyKey();
  const SecretKey32 secondKey = second.copyKey();
  return VorlakenSecureMemory::equal(firstKey.bytes(), secondKey.bytes());
}

Bytes Service::sealWithRecoveryKey(const MasterKey& backupPackageMasterKey,
                                   const VorlakenRecoveryKeyHandle& recoveryKey,
                                   const Context& context) {
  // The copies are named locals because the spans passed to the envelope code point into them and
  // must stay valid for the whole call.
  const SecretKey32 masterKey = backupPackageMasterKey.copyKey();
  const SecretKey32 recoveryKeyBytes = recoveryKey.copyKey();
  return Envelope::sealWithRecoveryKey(masterKey.bytes(), recoveryKeyBytes.bytes(), context);
}

Bytes Service::sealWithBackupPassphrase(const MasterKey& backupPackageMasterKey,
                                        std::span<const std::uint8_t> passphrase,
                                        const VorlakenBackupPassphraseKDFProfileV1& profile,
                                        const Context& context) {
  const SecretKey32 masterKey = backupPackageMasterKey.copyKey();
  return Envelope::sealWithBackupPassphrase(masterKey.bytes(), passphrase, profile, context);
}

MasterKey Service::openWithRecoveryKey(std::span<const std::uint8_t> envelope,
                                       const VorlakenRecoveryKeyHandle& recoveryKey,
                                       const Context& context) {
  const SecretKey32 recoveryKeyBytes = recoveryKey.copyKey();
  // The opened key lives only in this scope; the returned handle is built from its bytes before it
  // goes away.
  const SecretKey32 opened =
      Envelope::openWithRecoveryKey(envelope, recoveryKeyBytes.bytes(), context);
  return storedMasterKey(opened);
}

MasterKey Service::openWithBackupPassphrase(std::span<const std::uint8_t> envelope,
                                            std::span<const std::uint8_t> passphrase,
                                            const Context& context) {
  const SecretKey32 opened = Envelope::openWithBackupPassphrase(envelope, passphrase, context);
  return storedMasterKey(opened);
}

// For callers that hold the context values separately; it assembles them and forwards to the
// overload above. The values must match those used for sealing.
MasterKey Service::openWithRecoveryKey(std::span<const std::uint8_t> envelope,
                                       const VorlakenRecoveryKeyHandle& recoveryKey,
                                       const VorlakenBackupFormatHeaderV1& header,
                                       std::span<const std::uint8_t> libraryDomainIdentifier,
                                       std::span<const std::uint8_t> artifactIdentifier,
                                       std::span<const std::uint8_t> keySlotIdentifier,
                                       std::uint64_t generation) {
  return openWithRecoveryKey(envelope, recoveryKey,
                             makeContext(header, libraryDomainIdentifier, artifactIdentifier,
                                         keySlotIdentifier, generation));
}

// Passphrase counterpart of the overload that takes separate context values. Errors from the
// envelope code pass through without being mapped to unlock codes.
MasterKey Service::openWithBackupPassphrase(std::span<const std::uint8_t> envelope,
                                            std::span<const std::uint8_t> passphrase,
                                            const VorlakenBackupFormatHeaderV1& header,
                                            std::span<const std::uint8_t> libraryDomainIdentifier,
                                            std::span<const std::uint8_t> artifactIdentifier,
                                            std::span<const std::uint8_t> keySlotIdentifier,
                                            std::uint64_t generation) {
  return openWithBackupPassphrase(envelope, passphrase,
                                  makeContext(header, libraryDomainIdentifier, artifactIdentifier,
                                              keySlotIdentifier, generation));
}

}  // namespace vorlaken
