// Discovery of commit and head files, and the one bounded reader of every graph file.

#include <algorithm>
#include <cerrno>
#include <string>

#include "VorlakenCore/backup_format_v1.h"
#include "VorlakenCore/bounded_directory_listing.h"
#include "VorlakenCore/hex.h"
#include "VorlakenCryptoPrimitives/backup_graph_v1.h"
#include "VorlakenCryptoSupport/posix_file.h"

#include "recovery_package_inspector_v1_internal.h"

namespace vorlaken::VorlakenRecoveryPackageInspectorV1 {

namespace {

using FileSystemCode = VorlakenFileSystemErrorCode;

// Maps an extension to the graph's own name builder, so that artifactIdentifiers can compare an
// entry with the one spelling allowed for its identifier. An extension other than the commit or
// head one fails here, even if the entry does end in it.
std::string canonicalFileName(const Bytes& identifier, std::string_view fileExtension) {
  if (fileExtension == VorlakenBackupFormatV1::commitFileExtension) {
    return VorlakenBackupGraphV1::commitFileName(identifier);
  }
  if (fileExtension == VorlakenBackupFormatV1::headFileExtension) {
    return VorlakenBackupGraphV1::headFileName(identifier);
  }
  fail(ErrorCode::integrityFailure);
}

}  // namespace

// Returns the whole content of a file of 1 to maximumByteCount bytes, or throws. The codes split
// the blame: integrityFailure for what the package holds, packageUnavailable for what the file
// system would not do.
Bytes readRegularFile(const std::filesystem::path& file, std::int64_t maximumByteCount) {
  // Checked before the file is touched. It also keeps the unsigned conversion below honest: -1
  // would become the largest 64-bit value and lift the bound altogether.
  if (maximumByteCount < 1) {
    fail(ErrorCode::integrityFailure);
  }
  VorlakenOpenedRegularFile opened;
  try {
    opened = openRegularFileForReading(file);
  } catch (const VorlakenFileSystemError& error) {
    switch (error.code()) {
      // No case needs a break, because fail throws and never returns.
      case FileSystemCode::open:
        // Absence and a symbolic link in a graph file's place are the package's fault; anything
        // else (permissions, a socket, exhausted descriptors) is the machine's.
        if (error.errnoValue() == ENOENT || error.errnoValue() == ELOOP) {
          fail(ErrorCode::integrityFailure);
        }
        fail(ErrorCode::packageUnavailable);
      case FileSystemCode::notRegularFile:
        fail(ErrorCode::integrityFailure);
      default:
        fail(ErrorCode::packageUnavailable);
    }
  }
  const auto maximum = static_cast<std::uint64_t>(maximumByteCount);
  // The size found at opening is judged before any content is read. With a maximum of 66,560, a
  // file of 66,560 bytes passes, while 66,561 and 0 are refused.
  if (opened.byteCount < 1 || opened.byteCount > maximum) {
    fail(ErrorCode::integrityFailure);
  }
  Bytes bytes;
  try {
    // One byte past the size: a file that grew since fstat shows itself without being read on.
    bytes = readAtMostOneMore(opened, maximum);
  } catch (const VorlakenFileSystemError&) {
    fail(ErrorCode::packageUnavailable);
  }
  // A shorter result means the file shrank after it was opened, a longer one that it grew. In both
  // cases the bytes are not those whose size was checked.
  if (bytes.size() != opened.byteCount) {
    fail(ErrorCode::integrityFailure);
  }
  return bytes;
}

// Two digits make one byte, so the 32 digits give a 16-byte identifier. Length is judged first,
// and the decoder then has to accept every character.
Bytes identifierFromLowercaseHex(std::string_view text) {
  constexpr std::size_t digitCount = 32;
  if (text.size() != digitCount) {
    fail(ErrorCode::integrityFailure);
  }
  auto identifier = decodeLowercaseHex(text);
  if (!identifier) {
    fail(ErrorCode::integrityFailure);
  }
  return std::move(*identifier);
}

// Turns a directory into a sorted list of identifiers. One foreign entry fails the whole listing
// instead of being skipped, and the sorting makes the result independent of the order in which the
// file system lists names.
std::vector<Bytes> artifactIdentifiers(const std::filesystem::path& directory,
                                       std::string_view fileExtension, std::int64_t maximumCount) {
  std::vector<std::string> names;
  try {
    names = VorlakenBoundedDirectoryListing::names(directory, maximumCount);
  } catch (const VorlakenBoundedDirectoryListingError& error) {
    if (error.code() == VorlakenBoundedDirectoryListingErrorCode::limitExceeded) {
      fail(ErrorCode::resourceLimitExceeded);
    }
    fail(ErrorCode::packageUnavailable);
  }
  // The dot belongs to the suffix, so a name that merely ends in the letters of the extension does
  // not match. A bare ".commit" does match, but leaves an empty stem that the length check
  // refuses.
  const std::string suffix = "." + std::string(fileExtension);
  std::vector<Bytes> identifiers;
  identifiers.reserve(names.size());
  for (const auto& name : names) {
    // Only canonical graph file names may stand here: a hidden, temporary or differently cased
    // entry means something other than a writer of this format has been in the directory.
    if (name.size() < suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
      fail(ErrorCode::integrityFailure);
    }
    auto identifier =
        identifierFromLowercaseHex(std::string_view(name).substr(0, name.size() - suffix.size()));
    // Rebuilding the name from the decoded bytes proves that the entry and its identifier stand
    // for each other exactly.
    if (name != canonicalFileName(identifier, fileExtension)) {
      fail(ErrorCode::integrityFailure);
    }
    identifiers.push_back(std::move(identifier));
  }
  std::sort(identifiers.begin(), identifiers.end());
  return identifiers;
}

// Opens every listed commit, handing the opener the identifier taken from the file name and the
// package identifier from the header along with the frame. The first failure ends the discovery,
// so callers never get a partial list.
std::vector<VorlakenAuthenticatedBackupCommitV1> discoveredCommits(
    const VorlakenBackupPackageV1& package, std::span<const std::uint8_t> libraryDomainIdentifier,
    std::span<const std::uint8_t> bpmk) {
  const auto directory = package.directoryURL("commits");
  const auto identifiers = artifactIdentifiers(
      directory, VorlakenBackupFormatV1::commitFileExtension, maximumListedArtifactCount);
  std::vector<VorlakenAuthenticatedBackupCommitV1> commits;
  commits.reserve(identifiers.size());
  for (const auto& identifier : identifiers) {
    const auto frame =
        readRegularFile(directory / VorlakenBackupGraphV1::commitFileName(identifier),
                        maximumGraphDescriptorFileByteCount);
    commits.push_back(VorlakenBackupGraphV1::openDiscoveredCommit(
        frame, identifier, package.header().packageIdentifier(), libraryDomainIdentifier, bpmk));
  }
  return commits;
}

// Works as discoveredCommits does, on the heads directory. The listing limit applies to each
// directory separately, so commits do not use up the allowance for heads.
std::vector<VorlakenAuthenticatedBackupHeadV1> discoveredHeads(
    const VorlakenBackupPackageV1& package, std::span<const std::uint8_t> libraryDomainIdentifier,
    std::span<const std::uint8_t> bpmk) {
  const auto directory = package.directoryURL("heads");
  const auto identifiers = artifactIdentifiers(directory, VorlakenBackupFormatV1::headFileExtension,
                                               maximumListedArtifactCount);
  std::vector<VorlakenAuthenticatedBackupHeadV1> heads;
  heads.reserve(identifiers.size());
  for (const auto& identifier : identifiers) {
    const auto frame = readRegularFile(directory / VorlakenBackupGraphV1::headFileName(identifier),
                                       maximumGraphDescriptorFileByteCount);
    heads.push_back(VorlakenBackupGraphV1::openDiscoveredHead(
        frame, identifier, package.header().packageIdentifier(), libraryDomainIdentifier, bpmk));
  }
  return heads;
}

}  // namespace vorlaken::VorlakenRecoveryPackageInspectorV1
