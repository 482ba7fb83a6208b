#include "VorlakenPortableKeyEnvelope/backup_key_envelope_file_v1.h"

#include <cerrno>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "VorlakenCore/directory_synchronization.h"
#include "VorlakenCryptoPrimitives/sha256.h"
#include "VorlakenCryptoSupport/posix_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorlaken {

const char* VorlakenBackupKeyEnvelopeFileV1Error::nameOf(Code code) noexcept {
  switch (code) {
    case Code::envelopeFileMissing:
      return "VorlakenBackupKeyEnvelopeFileV1Error.envelopeFileMissing";
    case Code::invalidEnvelopeFile:
      return "VorlakenBackupKeyEnvelopeFileV1Error.invalidEnvelopeFile";
    case Code::packageBindingMismatch:
      return "VorlakenBackupKeyEnvelopeFileV1Error.packageBindingMismatch";
    case Code::invalidExpectedDigest:
      return "VorlakenBackupKeyEnvelopeFileV1Error.invalidExpectedDigest";
    case Code::staleCurrentFile:
      return "VorlakenBackupKeyEnvelopeFileV1Error.staleCurrentFile";
    case Code::publicationFailed:
      return "VorlakenBackupKeyEnvelopeFileV1Error.publicationFailed";
    case Code::publicationOutcomeUnknown:
      return "VorlakenBackupKeyEnvelopeFileV1Error.publicationOutcomeUnknown";
  }
  return "VorlakenBackupKeyEnvelopeFileV1Error";
}

namespace {

using Error = VorlakenBackupKeyEnvelopeFileV1Error;
using ErrorCode = VorlakenBackupKeyEnvelopeFileV1ErrorCode;
using Package = VorlakenBackupPackageV1;
using Read = VorlakenBackupKeyEnvelopeFileReadV1;
using Set = VorlakenBackupKeyEnvelopeSetV1;
using Path = std::filesystem::path;
using Reopen = Package (*)(const Path&, const VorlakenSystemCalls&);

constexpr std::uint64_t maximumFileByteCount = Set::maximumEncodedByteCount;
constexpr std::size_t digestByteCount = 32;
constexpr std::string_view stagingPrefix = ".key-envelopes-";
constexpr std::string_view stagingSuffix = ".tmp";
// Key envelopes are ciphertext under a passphrase that can be guessed offline; other local users
// have no business reading them.
constexpr mode_t stagingFileMode = 0600;

[[noreturn]] void fail(ErrorCode code) { throw Error(code); }

enum class Presence : std::uint8_t { missing, present };

// Only an entry that is not there is missing. Any other refusal (EIO, EACCES, ELOOP...) says
// nothing about whether the file exists, and treating it as absence would let a writer publish a
// new set over the real one.
Presence presenceOf(const Path& file, const VorlakenSystemCalls& calls) {
  struct stat status {};
  if (calls.fstatat(AT_FDCWD, file.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    return Presence::present;
  }
  if (errno == ENOENT || errno == ENOTDIR) {
    return Presence::missing;
  }
  fail(ErrorCode::invalidEnvelopeFile);
}

std::vector<std::uint8_t> readBoundedRegularFile(const Path& file) {
  try {
    // No link is followed and nothing but a regular file is read; the size comes from the
    // descriptor that is read, and is bounded before reading.
    const auto opened = openRegularFileForReading(file);
    if (opened.byteCount < 1 || opened.byteCount > maximumFileByteCount) {
      fail(ErrorCode::invalidEnvelopeFile);
    }
    auto bytes = readAtMostOneMore(opened, maximumFileByteCount);
    if (bytes.size() != opened.byteCount || bytes.size() > maximumFileByteCount) {
      fail(ErrorCode::invalidEnvelopeFile);
    }
    return bytes;
  } catch (const Error&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    fail(ErrorCode::invalidEnvelopeFile);
  }
}

Read readFile(const Path& file, const Package& package) {
  const auto bytes = readBoundedRegularFile(file);
  auto set = Set::decode(bytes);
  if (set.packageIdentifier() != package.header().packageIdentifier()) {
    fail(ErrorCode::packageBindingMismatch);
  }
  return Read(std::move(set), VorlakenSHA256::digest(bytes));
}

// Catches a package that was replaced between the caller's open and this one.
void requireSamePackage(const Package& reopened, const Package& package) {
  if (reopened.headerData() != package.headerData() || reopened.header() != package.header()) {
    fail(ErrorCode::packageBindingMismatch);
  }
}

Path currentFileOf(const Package& package) {
  return package.packageURL() / Package::keyEnvelopesName;
}

Read readPackage(const Package& package, Reopen reopen, const VorlakenSystemCalls& calls) {
  const Package reopened = reopen(package.packageURL(), calls);
  requireSamePackage(reopened, package);
  const Path file = currentFileOf(reopened);
  if (presenceOf(file, calls) == Presence::missing) {
    fail(ErrorCode::envelopeFileMissing);
  }
  return readFile(file, reopened);
}

void requireExpectedCurrentFile(const Path& file, const Package& package,
                                const std::optional<std::vector<std::uint8_t>>& expected,
                                const VorlakenSystemCalls& calls) {
  if (presenceOf(file, calls) == Presence::missing) {
    if (expected) {
      fail(ErrorCode::staleCurrentFile);
    }
    return;
  }
  if (!expected || readFile(file, package).encodedSHA256() != *expected) {
    fail(ErrorCode::staleCurrentFile);
  }
}

// An exclusive lock on the package directory, held by every writer of the file from its first
// look at the current file to its read-back of the new one; closing the descriptor releases it.
UniqueFileDescriptor lockPackage(const Path& root, const VorlakenSystemCalls& calls) {
  try {
    return lockDirectoryExclusively(calls, root);
  } catch (const VorlakenFileSystemError&) {
    fail(ErrorCode::publicationFailed);
  }
}

// Moves the staging file onto the current file. When no file may exist yet, the move itself
// refuses to replace one; only a file system without that refusal falls back to a check just
// before the rename, which the package lock protects from other writers.
void moveIntoPlace(const Path& staging, const Path& current, bool mayReplace,
                   const VorlakenSystemCalls& calls) {
  if (mayReplace) {
    if (calls.renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, current.c_str(), 0) != 0) {
      fail(ErrorCode::publicationFailed);
    }
    return;
  }
  if (!moveWithoutReplacing(calls, staging, current)) {
    fail(ErrorCode::staleCurrentFile);
  }
}

Read publish(const Set& envelopeSet, const Package& package,
             const std::optional<std::vector<std::uint8_t>>& expected,
             const VorlakenSystemCalls& calls) {
  if (expected && expected->size() != digestByteCount) {
    fail(ErrorCode::invalidExpectedDigest);
  }
  const Package reopened = Package::open(package.packageURL(), calls);
  requireSamePackage(reopened, package);
  if (envelopeSet.packageIdentifier() != reopened.header().packageIdentifier()) {
    fail(ErrorCode::packageBindingMismatch);
  }
  const UniqueFileDescriptor lock = lockPackage(reopened.packageURL(), calls);
  const Path current = currentFileOf(reopened);
  requireExpectedCurrentFile(current, reopened, expected, calls);

  const auto bytes = envelopeSet.encoded();
  const auto digest = VorlakenSHA256::digest(bytes);
  const Path temporary = reopened.directoryURL("tmp");
  // Until the rename has happened, the staging file is removed when the publication ends.
  VorlakenNewDurableFile staging(calls,
                                 temporary / (std::string(stagingPrefix) + randomUUIDString(calls) +
                                              std::string(stagingSuffix)),
                                 stagingFileMode);
  // A name that is taken, or that cannot be seen to be free, is left alone.
  struct stat stagingStatus {};
  if (calls.fstatat(AT_FDCWD, staging.path().c_str(), &stagingStatus, AT_SYMLINK_NOFOLLOW) == 0 ||
      errno != ENOENT) {
    fail(ErrorCode::publicationFailed);
  }

  try {
    staging.write(bytes);
    VorlakenDirectorySynchronization::synchronizeAfterMutation(temporary, calls);
    const auto stagedBytes = readBoundedRegularFile(staging.path());
    if (stagedBytes != bytes || Set::decode(stagedBytes) != envelopeSet) {
      fail(ErrorCode::publicationFailed);
    }
    // A writer that got past the lock's protection (another implementation, or one that does
    // not lock) and replaced the file meanwhile is detected here.
    requireExpectedCurrentFile(current, reopened, expected, calls);
    moveIntoPlace(staging.path(), current, expected.has_value(), calls);
    staging.release();
  } catch (const Error&) {
    throw;
  } catch (...) {
    fail(ErrorCode::publicationFailed);
  }

  try {
    VorlakenDirectorySynchronization::synchronizeAfterMutation(temporary, calls);
    VorlakenDirectorySynchronization::synchronizeAfterMutation(reopened.packageURL(), calls);
    const auto publishedBytes = readBoundedRegularFile(current);
    auto published = Set::decode(publishedBytes);
    auto publishedDigest = VorlakenSHA256::digest(publishedBytes);
    if (published.packageIdentifier() != reopened.header().packageIdentifier() ||
        publishedDigest != digest || published != envelopeSet) {
      fail(ErrorCode::publicationOutcomeUnknown);
    }
    return Read(std::move(published), std::move(publishedDigest));
  } catch (...) {
    fail(ErrorCode::publicationOutcomeUnknown);
  }
}

}  // namespace

Read VorlakenBackupKeyEnvelopeFileV1::read(const Package& package,
                                           const VorlakenSystemCalls& calls) {
  return readPackage(
      package, [](const Path& url, const VorlakenSystemCalls& c) { return Package::open(url, c); },
      calls);
}

Read VorlakenBackupKeyEnvelopeFileV1::read(const Package& package) {
  return read(package, VorlakenSystemCalls::posix());
}

Read VorlakenBackupKeyEnvelopeFileV1::readForRecovery(const Package& package,
                                                      const VorlakenSystemCalls& calls) {
  return readPackage(
      package,
      [](const Path& url, const VorlakenSystemCalls& c) {
        return Package::openForReadOnlyRecovery(url, c);
      },
      calls);
}

Read VorlakenBackupKeyEnvelopeFileV1::readForRecovery(const Package& package) {
  return readForRecovery(package, VorlakenSystemCalls::posix());
}

Read VorlakenBackupKeyEnvelopeFileV1::writeAtomically(
    const Set& envelopeSet, const Package& package,
    const std::optional<std::vector<std::uint8_t>>& expectedCurrentSHA256,
    const VorlakenSystemCalls& calls) {
  return publish(envelopeSet, package, expectedCurrentSHA256, calls);
}

Read VorlakenBackupKeyEnvelopeFileV1::writeAtomically(
    const Set& envelopeSet, const Package& package,
    const std::optional<std::vector<std::uint8_t>>& expectedCurrentSHA256) {
  return writeAtomically(envelopeSet, package, expectedCurrentSHA256, VorlakenSystemCalls::posix());
}

}  // namespace vorlaken
