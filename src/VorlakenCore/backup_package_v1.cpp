#include "VorlakenCore/backup_package_v1.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "VorlakenCore/backup_format_v1.h"
#include "VorlakenCore/bounded_directory_listing.h"
#include "VorlakenCore/directory_synchronization.h"
#include "VorlakenCryptoSupport/posix_file.h"

#include "file_system_support.h"
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorlaken {

namespace {

using Error = VorlakenBackupPackageV1Error;
using Package = VorlakenBackupPackageV1;
namespace Support = VorlakenFileSystemSupport;

// The root holds at most these 12 names: the three files, then the nine directories.
constexpr std::array<std::string_view, 12> allowedRootNames{
    Package::formatHeaderName,          Package::keyEnvelopesName,
    Package::convenienceHeadName,       Package::requiredDirectoryNames[0],
    Package::requiredDirectoryNames[1], Package::requiredDirectoryNames[2],
    Package::requiredDirectoryNames[3], Package::requiredDirectoryNames[4],
    Package::requiredDirectoryNames[5], Package::requiredDirectoryNames[6],
    Package::requiredDirectoryNames[7], Package::requiredDirectoryNames[8],
};

// Regular files and directories a create makes get the default permissions, narrowed by umask.
constexpr mode_t defaultDirectoryMode = 0777;
constexpr mode_t defaultFileMode = 0666;

template <typename Range>
bool contains(const Range& range, std::string_view name) {
  return std::find(range.begin(), range.end(), name) != range.end();
}

void validatePackageExtension(const std::filesystem::path& url) {
  const std::string name = url.filename().native();
  if (name.size() <= VorlakenBackupFormatV1::dottedPackageExtension.size() ||
      !name.ends_with(VorlakenBackupFormatV1::dottedPackageExtension)) {
    throw Error::invalidPackageExtension();
  }
}

// The file system's own error is not passed on: the caller's error says what was expected.
void requireDirectory(const VorlakenSystemCalls& calls, const std::filesystem::path& url,
                      const Error& error) {
  struct stat status {};
  if (Support::statNoFollow(calls, AT_FDCWD, url.native(), status) != 0 ||
      !S_ISDIR(status.st_mode)) {
    throw error;
  }
}

// lstat never reports a symbolic link as a regular file, so a link is refused whatever it points
// to. Returns the entry's size.
std::uint64_t requireRegularFile(const VorlakenSystemCalls& calls, const std::filesystem::path& url,
                                 std::string_view entryName) {
  struct stat status {};
  if (Support::statNoFollow(calls, AT_FDCWD, url.native(), status) != 0) {
    throwFileSystemError(VorlakenFileSystemErrorCode::stat);
  }
  if (!S_ISREG(status.st_mode)) {
    throw Error::invalidRootEntry(std::string(entryName));
  }
  return static_cast<std::uint64_t>(status.st_size);
}

std::vector<std::uint8_t> readHeader(const VorlakenSystemCalls& calls,
                                     const std::filesystem::path& url) {
  const std::string entryName(Package::formatHeaderName);
  if (requireRegularFile(calls, url, entryName) > Package::maximumFormatHeaderByteCount) {
    throw Error::headerTooLarge();
  }
  // The entry may have been swapped since lstat: open without following a link and without
  // blocking (a FIFO or device never stalls the open), and take the kind and size from the
  // descriptor that is then read.
  VorlakenOpenedRegularFile file;
  try {
    file = openRegularFileForReading(url);
  } catch (const VorlakenFileSystemError& error) {
    if (error.code() == VorlakenFileSystemErrorCode::notRegularFile) {
      throw Error::invalidRootEntry(entryName);
    }
    throw;
  }
  if (file.byteCount > Package::maximumFormatHeaderByteCount) {
    throw Error::headerTooLarge();
  }
  auto bytes = readAtMostOneMore(file, Package::maximumFormatHeaderByteCount);
  if (bytes.size() > Package::maximumFormatHeaderByteCount) {
    throw Error::headerTooLarge();
  }
  return bytes;
}

void synchronizeDuringCreate(const VorlakenSystemCalls& calls, int directory) {
  try {
    // A directory whose provider owns its durability counts as synchronised.
    VorlakenDirectorySynchronization::synchronizeAfterMutation(directory, calls);
  } catch (const VorlakenDirectorySynchronizationError&) {
    throw Error::invalidPackageRoot();
  }
}

// The directory `name` beneath the opened `parent`, opened to be synchronised.
void synchronizeDuringCreate(const VorlakenSystemCalls& calls, int parent,
                             const std::string& name) {
  const UniqueFileDescriptor directory(
      Support::openAt(calls, parent, name, Support::directoryOpenFlags()));
  if (!directory.isOpen()) {
    throw Error::invalidPackageRoot();
  }
  synchronizeDuringCreate(calls, directory.get());
}

// Written exclusively (never over an existing file), flushed, then closed.
void writeNewFile(const VorlakenSystemCalls& calls, int directory, const std::string& name,
                  std::span<const std::uint8_t> bytes) {
  UniqueFileDescriptor file = createFileExclusively(calls, directory, name, defaultFileMode);
  writeFully(calls, file.get(), bytes);
  if (calls.fsync(file.get()) != 0) {
    // The errno is taken here; the descriptor is closed, best effort, while unwinding.
    throwFileSystemError(VorlakenFileSystemErrorCode::sync);
  }
  file.close();
}

}  // namespace

Error Error::invalidRootEntry(std::string entryName) {
  return {Code::invalidRootEntry, std::move(entryName)};
}
Error Error::invalidPackageExtension() { return {Code::invalidPackageExtension, {}}; }
Error Error::destinationAlreadyExists() { return {Code::destinationAlreadyExists, {}}; }
Error Error::invalidParentDirectory() { return {Code::invalidParentDirectory, {}}; }
Error Error::invalidPackageRoot() { return {Code::invalidPackageRoot, {}}; }
Error Error::invalidRootEntrySet() { return {Code::invalidRootEntrySet, {}}; }
Error Error::headerTooLarge() { return {Code::headerTooLarge, {}}; }
Error Error::nonCanonicalHeader() { return {Code::nonCanonicalHeader, {}}; }

const char* Error::what() const noexcept {
  switch (code_) {
    case Code::invalidRootEntry:
      return "VorlakenBackupPackageV1Error.invalidRootEntry";
    case Code::invalidPackageExtension:
      return "VorlakenBackupPackageV1Error.invalidPackageExtension";
    case Code::destinationAlreadyExists:
      return "VorlakenBackupPackageV1Error.destinationAlreadyExists";
    case Code::invalidParentDirectory:
      return "VorlakenBackupPackageV1Error.invalidParentDirectory";
    case Code::invalidPackageRoot:
      return "VorlakenBackupPackageV1Error.invalidPackageRoot";
    case Code::invalidRootEntrySet:
      return "VorlakenBackupPackageV1Error.invalidRootEntrySet";
    case Code::headerTooLarge:
      return "VorlakenBackupPackageV1Error.headerTooLarge";
    case Code::nonCanonicalHeader:
      return "VorlakenBackupPackageV1Error.nonCanonicalHeader";
  }
  return "VorlakenBackupPackageV1Error";
}

std::ostream& operator<<(std::ostream& out, const VorlakenBackupPackageV1Error& error) {
  out << error.what();
  if (error.code() == VorlakenBackupPackageV1ErrorCode::invalidRootEntry) {
    out << "(\"" << error.entryName() << "\")";
  }
  return out;
}

Package Package::open(const std::filesystem::path& packageURL,
                      std::span<const std::string_view> toleratedMissingNames,
                      const VorlakenSystemCalls& calls) {
  auto root = Support::standardizedPath(packageURL);
  validatePackageExtension(root);
  requireDirectory(calls, root, Error::invalidPackageRoot());

  std::vector<std::string> listed;
  try {
    listed = VorlakenBoundedDirectoryListing::names(
        root, static_cast<std::int64_t>(allowedRootNames.size()), {std::string()}, calls);
  } catch (const VorlakenBoundedDirectoryListingError&) {
    throw Error::invalidRootEntrySet();
  }
  const auto isListed = [&](std::string_view name) { return contains(listed, name); };
  if (!isListed(formatHeaderName)) {
    throw Error::invalidRootEntrySet();
  }
  for (const auto name : requiredDirectoryNames) {
    if (!contains(toleratedMissingNames, name) && !isListed(name)) {
      throw Error::invalidRootEntrySet();
    }
  }
  for (const auto& name : listed) {
    if (!contains(allowedRootNames, name)) {
      throw Error::invalidRootEntrySet();
    }
  }

  for (const auto name : requiredDirectoryNames) {
    if (isListed(name)) {
      requireDirectory(calls, root / name, Error::invalidRootEntry(std::string(name)));
    }
  }
  for (const auto name : {keyEnvelopesName, convenienceHeadName}) {
    if (isListed(name)) {
      requireRegularFile(calls, root / name, name);
    }
  }

  auto headerData = readHeader(calls, root / formatHeaderName);
  auto header = VorlakenBackupFormatHeaderV1::decode(headerData);
  if (header.encoded() != headerData) {
    throw Error::nonCanonicalHeader();
  }
  return Package(std::move(root), std::move(header), std::move(headerData));
}

Package Package::open(const std::filesystem::path& packageURL, const VorlakenSystemCalls& calls) {
  return open(packageURL, std::span<const std::string_view>(), calls);
}

Package Package::open(const std::filesystem::path& packageURL) {
  return open(packageURL, VorlakenSystemCalls::posix());
}

Package Package::openForReadOnlyRecovery(const std::filesystem::path& packageURL,
                                         const VorlakenSystemCalls& calls) {
  return open(packageURL, nonAuthoritativeDirectoryNames, calls);
}

Package Package::openForReadOnlyRecovery(const std::filesystem::path& packageURL) {
  return openForReadOnlyRecovery(packageURL, VorlakenSystemCalls::posix());
}

Package Package::create(const std::filesystem::path& destination,
                        std::span<const std::uint8_t> packageIdentifier,
                        const VorlakenSystemCalls& calls) {
  const auto target = Support::standardizedPath(destination);
  validatePackageExtension(target);
  if (Support::entryExists(calls, target)) {
    throw Error::destinationAlreadyExists();
  }
  const auto parent = target.parent_path();
  requireDirectory(calls, parent, Error::invalidParentDirectory());

  const VorlakenBackupFormatHeaderV1 header(
      std::vector<std::uint8_t>(packageIdentifier.begin(), packageIdentifier.end()));
  const auto headerBytes = header.encoded();

  const UniqueFileDescriptor parentDirectory(
      Support::openAt(calls, AT_FDCWD, parent.native(), Support::directoryOpenFlags()));
  if (!parentDirectory.isOpen()) {
    throw Error::invalidParentDirectory();
  }

  const std::string stagingName =
      "." + target.filename().native() + ".create-" + randomUUIDString(calls);
  struct stat status {};
  if (Support::statNoFollow(calls, parentDirectory.get(), stagingName, status) == 0) {
    // Someone else's entry: left alone.
    throw Error::destinationAlreadyExists();
  }
  // Everything of the package is made through the staging directory's descriptor, so that it
  // lands in this directory even if someone exchanges another entry into its name. Unless kept
  // after the move, what it holds is removed on the way out, and its name too while the name
  // still holds it: an entry another writer put there is never touched.
  auto staging =
      VorlakenMadeDirectory::make(calls, parentDirectory.get(), stagingName, defaultDirectoryMode);
  if (!staging) {
    // What stands at the staging name is not the directory just made: someone else's, left alone.
    throw Error::destinationAlreadyExists();
  }

  for (const auto name : requiredDirectoryNames) {
    const std::string directory(name);
    if (Support::makeDirectoryAt(calls, staging->descriptor(), directory, defaultDirectoryMode) !=
        0) {
      throwFileSystemError(VorlakenFileSystemErrorCode::makeDirectory);
    }
    synchronizeDuringCreate(calls, staging->descriptor(), directory);
  }
  writeNewFile(calls, staging->descriptor(), std::string(formatHeaderName), headerBytes);
  synchronizeDuringCreate(calls, staging->descriptor());

  if (Support::entryExists(calls, target)) {
    throw Error::destinationAlreadyExists();
  }
  // A rename goes by name, so the name must still hold the directory made here, before the move
  // and at the destination after it: another writer's entry exchanged into its place is never
  // published as this package (it is left where the move put it, and nothing is removed).
  const std::string targetName = target.filename().native();
  if (!staging->isAt(stagingName)) {
    throw Error::destinationAlreadyExists();
  }
  if (!moveWithoutReplacing(calls, parentDirectory.get(), stagingName, parentDirectory.get(),
                            targetName)) {
    throw Error::destinationAlreadyExists();
  }
  if (!staging->isAt(targetName)) {
    throw Error::destinationAlreadyExists();
  }
  staging->keep();

  // From here the finished package stays in place whatever happens.
  synchronizeDuringCreate(calls, parentDirectory.get());
  return open(target, calls);
}

Package Package::create(const std::filesystem::path& destination,
                        std::span<const std::uint8_t> packageIdentifier) {
  return create(destination, packageIdentifier, VorlakenSystemCalls::posix());
}

std::filesystem::path Package::directoryURL(std::string_view name) const {
  if (!contains(requiredDirectoryNames, name)) {
    throw Error::invalidRootEntry(std::string(name));
  }
  return packageURL_ / name;
}

}  // namespace vorlaken
