#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "VorlakenCore/bounded_directory_listing.h"
#include "VorlakenCore/hex.h"
#include "VorlakenCryptoPrimitives/secure_random.h"

#include "key_envelope_rotation_records_v1.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorlaken {

namespace {

namespace fs = std::filesystem;
using Store = VorlakenKeyEnvelopeRotationStoreV1;
using Error = VorlakenKeyEnvelopeRotationStoreV1Error;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view ownerMarker = "VORLAKEN-KEY-ENVELOPES-V1\n";
constexpr std::string_view ownerMarkerName = "owner-v1";
constexpr std::string_view activePointerName = "active-pointer.cbor";
constexpr std::array<std::string_view, 4> subdirectoryNames{"envelopes", "activations",
                                                            "retirements", "temporary"};
constexpr std::array<std::string_view, 6> rootEntryNames{
    ownerMarkerName, "envelopes", "activations", "retirements", "temporary", activePointerName};
constexpr std::int64_t maximumRootEntryCount = 6;
constexpr auto maximumRecordFileCount = static_cast<std::int64_t>(Store::maximumActivationCount);
// Writers empty "temporary" every time they take the lock, so more than this many names were not
// left there by the store.
constexpr std::int64_t maximumStagingFileCount = 4'096;
constexpr std::string_view recordExtension = ".cbor";
// Envelopes are sealed, but a readable passphrase envelope still invites an offline guessing
// attack, so the store is private to its owner.
constexpr mode_t directoryMode = 0700;
constexpr mode_t fileMode = 0600;

bool isOneOf(std::string_view name, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool isOwnerMarker(std::span<const std::uint8_t> bytes) {
  return std::equal(bytes.begin(), bytes.end(), ownerMarker.begin(), ownerMarker.end());
}

// What a write of the marker that stopped early leaves: fewer bytes, all of them right.
bool isCutShortOwnerMarker(std::span<const std::uint8_t> bytes) {
  return bytes.size() < ownerMarker.size() &&
         std::equal(bytes.begin(), bytes.end(), ownerMarker.begin());
}

// What stands at `path`, without following a link; nothing when the name is free. Other failures
// are the file system's errors.
std::optional<struct stat> entryStatus(const VorlakenSystemCalls& calls, const fs::path& path) {
  struct stat status {};
  if (calls.fstatat(AT_FDCWD, path.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    return status;
  }
  if (errno == ENOENT) {
    return std::nullopt;
  }
  throwFileSystemError(VorlakenFileSystemErrorCode::stat);
}

struct stat requiredStatus(const VorlakenSystemCalls& calls, const fs::path& path) {
  struct stat status {};
  if (calls.fstatat(AT_FDCWD, path.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    throwFileSystemError(VorlakenFileSystemErrorCode::stat);
  }
  return status;
}

// A symbolic link is symbolicLinkNotAllowed; anything but a directory invalidRoot.
void validateDirectory(const VorlakenSystemCalls& calls, const fs::path& path) {
  const auto status = requiredStatus(calls, path);
  if (S_ISLNK(status.st_mode)) {
    throw Error::symbolicLinkNotAllowed();
  }
  if (!S_ISDIR(status.st_mode)) {
    throw Error::invalidRoot();
  }
}

void makeDirectory(const VorlakenSystemCalls& calls, const fs::path& path) {
  if (calls.mkdirat(AT_FDCWD, path.c_str(), directoryMode) != 0) {
    throwFileSystemError(VorlakenFileSystemErrorCode::makeDirectory);
  }
}

// Every failure, whatever its error number, is directorySyncFailed: the store accepts no
// directory whose changes it cannot make durable itself.
void synchronize(const VorlakenSystemCalls& calls, const fs::path& directory) {
  const UniqueFileDescriptor descriptor(
      calls.openat(AT_FDCWD, directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!descriptor.isOpen()) {
    throw Error::directorySyncFailed(errno);
  }
  if (calls.fsync(descriptor.get()) != 0) {
    throw Error::directorySyncFailed(errno);
  }
}

// The first bytes of the marker file, at most one more than the marker's length.
Bytes readOwnerMarker(const fs::path& path) {
  const auto file = openRegularFileForReading(path);
  return readAtMostOneMore(file, ownerMarker.size());
}

fs::path temporaryFileURL(const fs::path& temporaryDirectory, std::string_view suffix) {
  return temporaryDirectory / (VorlakenSecureRandom::uppercaseUUIDText() + std::string(suffix));
}

// The names in `directory`, or nothing when it cannot be listed or holds more than `maximum`.
std::optional<std::vector<std::string>> boundedNames(const fs::path& directory,
                                                     std::int64_t maximum) {
  try {
    return VorlakenBoundedDirectoryListing::names(directory, maximum);
  } catch (const VorlakenBoundedDirectoryListingError&) {
    return std::nullopt;
  }
}

// A root holding nothing but the marker (complete, or cut short by an interrupted write) and some
// of the four directories, each still empty: what a creation leaves when it stops before its
// marker is whole. No record has been written there, so completing it loses nothing.
bool isInterruptedCreation(const VorlakenSystemCalls& calls, const fs::path& root,
                           const std::vector<std::string>& names) {
  for (const auto& name : names) {
    const fs::path path = root / name;
    const auto status = requiredStatus(calls, path);
    if (name == ownerMarkerName) {
      if (!S_ISREG(status.st_mode) || !isCutShortOwnerMarker(readOwnerMarker(path))) {
        return false;
      }
      continue;
    }
    if (!isOneOf(name, subdirectoryNames) || !S_ISDIR(status.st_mode)) {
      return false;
    }
    if (const auto inside = boundedNames(path, 0); !inside || !inside->empty()) {
      return false;
    }
  }
  return true;
}

// A root that names the marker and nothing but the store's entries, with a marker that is whole.
bool isOwnedRoot(const VorlakenSystemCalls& calls, const fs::path& root,
                 const std::vector<std::string>& names) {
  if (std::find(names.begin(), names.end(), ownerMarkerName) == names.end()) {
    return false;
  }
  for (const auto& name : names) {
    if (!isOneOf(name, rootEntryNames)) {
      return false;
    }
  }
  const fs::path marker = root / ownerMarkerName;
  const auto status = requiredStatus(calls, marker);
  return S_ISREG(status.st_mode) && isOwnerMarker(readOwnerMarker(marker));
}

// An owned root that has all four directories: a creation that ran to its end.
bool isFinishedRoot(const VorlakenSystemCalls& calls, const fs::path& root) {
  const auto names = boundedNames(root, maximumRootEntryCount);
  if (!names || !isOwnedRoot(calls, root, *names)) {
    return false;
  }
  for (const auto name : subdirectoryNames) {
    const auto status = entryStatus(calls, root / name);
    if (!status || !S_ISDIR(status->st_mode)) {
      return false;
    }
  }
  return true;
}

Bytes systemRandomIdentifier() {
  Bytes identifier(Store::identifierByteCount);
  try {
    VorlakenSecureRandom::fill(identifier);
  } catch (const VorlakenSecureRandomError&) {
    // The generator reports no status of its own.
    throw Error::randomGenerationFailed(-1);
  }
  return identifier;
}

}  // namespace

Store::VorlakenKeyEnvelopeRotationStoreV1(const fs::path& rootURL,
                                          VorlakenKeyEnvelopeRotationTargetV1 target,
                                          std::span<const std::uint8_t> slotIdentifier)
    : VorlakenKeyEnvelopeRotationStoreV1(rootURL, target, slotIdentifier,
                                         VorlakenSystemCalls::posix(), systemRandomIdentifier) {}

Store::VorlakenKeyEnvelopeRotationStoreV1(const fs::path& rootURL,
                                          VorlakenKeyEnvelopeRotationTargetV1 target,
                                          std::span<const std::uint8_t> slotIdentifier,
                                          const VorlakenSystemCalls& fileManager,
                                          RandomIdentifierFunction randomIdentifier)
    : target_(target), fileManager_(fileManager), randomIdentifier_(std::move(randomIdentifier)) {
  validateIdentifier(slotIdentifier);
  slotIdentifier_.assign(slotIdentifier.begin(), slotIdentifier.end());
  rootURL_ = VorlakenFileSystemSupport::standardizedPath(rootURL);
  envelopeDirectoryURL_ = rootURL_ / "envelopes";
  activationDirectoryURL_ = rootURL_ / "activations";
  retirementDirectoryURL_ = rootURL_ / "retirements";
  temporaryDirectoryURL_ = rootURL_ / "temporary";
  activePointerURL_ = rootURL_ / activePointerName;
  prepareOwnedRoot(rootURL_, envelopeDirectoryURL_, activationDirectoryURL_,
                   retirementDirectoryURL_, temporaryDirectoryURL_, fileManager_);
}

void Store::prepareOwnedRoot(const fs::path& rootURL, const fs::path& envelopeDirectoryURL,
                             const fs::path& activationDirectoryURL,
                             const fs::path& retirementDirectoryURL,
                             const fs::path& temporaryDirectoryURL,
                             const VorlakenSystemCalls& fileManager) {
  bool rootChanged = false;
  if (!entryStatus(fileManager, rootURL)) {
    if (fileManager.mkdirat(AT_FDCWD, rootURL.c_str(), directoryMode) == 0) {
      synchronize(fileManager, rootURL.parent_path());
      rootChanged = true;
    } else if (errno != EEXIST) {
      throwFileSystemError(VorlakenFileSystemErrorCode::makeDirectory);
    }
    // EEXIST: another process made the root just now; it is taken like any existing root, under
    // the lock below, so its creation is either complete or can be completed here.
  }
  validateDirectory(fileManager, rootURL);
  // Opening a finished store changes nothing, so it takes no lock and waits for no reader.
  if (!rootChanged && isFinishedRoot(fileManager, rootURL)) {
    return;
  }
  // Creators hold the root's lock from here to their marker, so what is found under it is a
  // finished root, an empty one, or one whose creator died part-way.
  const UniqueFileDescriptor lock = lockDirectoryExclusively(fileManager, rootURL);
  const auto names = boundedNames(rootURL, maximumRootEntryCount);
  if (!names) {
    throw Error::invalidRoot();
  }
  if (!names->empty() && !isOwnedRoot(fileManager, rootURL, *names)) {
    if (!isInterruptedCreation(fileManager, rootURL, *names)) {
      throw Error::invalidRoot();
    }
    // A marker cut short is written again whole below.
    const fs::path marker = rootURL / ownerMarkerName;
    if (entryStatus(fileManager, marker)) {
      if (fileManager.unlinkat(AT_FDCWD, marker.c_str(), 0) != 0) {
        throwFileSystemError(VorlakenFileSystemErrorCode::remove);
      }
      rootChanged = true;
    }
  }

  for (const fs::path* directory : {&envelopeDirectoryURL, &activationDirectoryURL,
                                    &retirementDirectoryURL, &temporaryDirectoryURL}) {
    if (!entryStatus(fileManager, *directory)) {
      makeDirectory(fileManager, *directory);
      synchronize(fileManager, *directory);
      rootChanged = true;
    }
  }
  // The directories are durable before the marker claims the root.
  if (rootChanged) {
    synchronize(fileManager, rootURL);
  }

  const fs::path marker = rootURL / ownerMarkerName;
  const auto markerStatus = entryStatus(fileManager, marker);
  if (!markerStatus) {
    VorlakenNewDurableFile file(fileManager, marker, fileMode);
    file.write(
        std::span(reinterpret_cast<const std::uint8_t*>(ownerMarker.data()), ownerMarker.size()));
    file.release();
    synchronize(fileManager, rootURL);
    return;
  }
  if (S_ISLNK(markerStatus->st_mode)) {
    throw Error::invalidRoot();
  }
  if (!isOwnerMarker(readOwnerMarker(marker))) {
    throw Error::invalidRoot();
  }
}

Bytes Store::checkedRandomIdentifier() const {
  Bytes identifier = randomIdentifier_();
  validateIdentifier(identifier);
  return identifier;
}

void Store::validateOwnedRoot() const {
  if (S_ISLNK(requiredStatus(fileManager_, rootURL_).st_mode)) {
    throw Error::symbolicLinkNotAllowed();
  }
  if (!isOwnerMarker(readBounded(rootURL_ / ownerMarkerName))) {
    throw Error::invalidRoot();
  }
  const auto names = boundedNames(rootURL_, maximumRootEntryCount);
  if (!names) {
    throw Error::unexpectedEntry();
  }
  for (const auto& name : *names) {
    if (!isOneOf(name, rootEntryNames)) {
      throw Error::unexpectedEntry();
    }
  }
  for (const fs::path* directory : {&envelopeDirectoryURL_, &activationDirectoryURL_,
                                    &retirementDirectoryURL_, &temporaryDirectoryURL_}) {
    validateDirectory(fileManager_, *directory);
  }
}

void Store::validateRecordContext(VorlakenKeyEnvelopeRotationTargetV1 target,
                                  std::span<const std::uint8_t> slotIdentifier) const {
  if (target != target_ || !std::equal(slotIdentifier.begin(), slotIdentifier.end(),
                                       slotIdentifier_.begin(), slotIdentifier_.end())) {
    throw Error::recordContextMismatch();
  }
}

Bytes Store::readBounded(const fs::path& url) const {
  const auto status = requiredStatus(fileManager_, url);
  if (S_ISLNK(status.st_mode)) {
    throw Error::symbolicLinkNotAllowed();
  }
  if (!S_ISREG(status.st_mode)) {
    throw Error::missingRecord();
  }
  const auto file = openRegularFileForReading(url);
  Bytes bytes = readAtMostOneMore(file, maximumRecordByteCount);
  if (bytes.size() > maximumRecordByteCount) {
    throw Error::malformedRecord();
  }
  return bytes;
}

std::vector<fs::path> Store::recordURLs(const fs::path& directory) const {
  auto listed = boundedNames(directory, maximumRecordFileCount);
  if (!listed) {
    throw Error::unexpectedEntry();
  }
  std::vector<std::string>& names = *listed;
  for (const auto& name : names) {
    const auto status = requiredStatus(fileManager_, directory / name);
    if (S_ISLNK(status.st_mode)) {
      throw Error::symbolicLinkNotAllowed();
    }
    const std::string_view stem = std::string_view(name).substr(
        0, name.size() >= recordExtension.size() ? name.size() - recordExtension.size() : 0);
    if (!S_ISREG(status.st_mode) || !name.ends_with(recordExtension) ||
        stem.size() != 2 * identifierByteCount || !decodeHex(stem)) {
      throw Error::unexpectedEntry();
    }
  }
  std::sort(names.begin(), names.end());
  std::vector<fs::path> urls;
  urls.reserve(names.size());
  for (const auto& name : names) {
    urls.push_back(directory / name);
  }
  return urls;
}

void Store::writeImmutable(std::span<const std::uint8_t> bytes, const fs::path& finalURL) const {
  if (bytes.size() > maximumRecordByteCount) {
    throw Error::malformedRecord();
  }
  if (entryExists(finalURL)) {
    throw Error::duplicateRecord();
  }
  // Any failure below removes the temporary file; after the move its name is gone already.
  VorlakenNewDurableFile file(fileManager_, temporaryFileURL(temporaryDirectoryURL_, ".tmp"),
                              fileMode);
  file.write(bytes);
  const Bytes readBack = readBounded(file.path());
  if (!std::equal(readBack.begin(), readBack.end(), bytes.begin(), bytes.end())) {
    throw Error::corruptGraph();
  }
  // Never a plain rename: a record that another writer published at this name stays as it is.
  if (!moveFileWithoutReplacing(fileManager_, file.path(), finalURL)) {
    throw Error::duplicateRecord();
  }
  synchronizeDirectory(finalURL.parent_path());
}

void Store::atomicReplacePointer(std::span<const std::uint8_t> bytes) const {
  VorlakenNewDurableFile file(fileManager_,
                              temporaryFileURL(temporaryDirectoryURL_, ".pointer.tmp"), fileMode);
  file.write(bytes);
  const Bytes readBack = readBounded(file.path());
  if (!std::equal(readBack.begin(), readBack.end(), bytes.begin(), bytes.end())) {
    throw Error::corruptGraph();
  }
  // The pointer is the one file that is replaced, in one step.
  if (fileManager_.renameat2(AT_FDCWD, file.path().c_str(), AT_FDCWD, activePointerURL_.c_str(),
                             0) != 0) {
    throw Error::atomicReplaceFailed(errno);
  }
  synchronizeDirectory(rootURL_);
}

void Store::synchronizeDirectory(const fs::path& directory) const {
  synchronize(fileManager_, directory);
}

bool Store::entryExists(const fs::path& url) const {
  return entryStatus(fileManager_, url).has_value();
}

UniqueFileDescriptor Store::lockForReading() const { return lockRoot(/*exclusive=*/false); }

UniqueFileDescriptor Store::lockForWriting() const {
  UniqueFileDescriptor lock = lockRoot(/*exclusive=*/true);
  removeStagingFiles();
  return lock;
}

UniqueFileDescriptor Store::lockRoot(bool exclusive) const {
  // The root's own refusals come first, as for every operation, before the lock opens it.
  validateOwnedRoot();
  // Everyone passes one at a time through the lock of "temporary" on the way to the root's, and
  // holds it until the root's is theirs: a writer waiting for the readers to finish thus keeps
  // newer readers back, so that a stream of overlapping readers never shuts writers out.
  const UniqueFileDescriptor turn = lockDirectoryExclusively(fileManager_, temporaryDirectoryURL_);
  return exclusive ? lockDirectoryExclusively(fileManager_, rootURL_)
                   : lockDirectoryShared(fileManager_, rootURL_);
}

void Store::removeStagingFiles() const {
  // Every write stages its file under the exclusive lock and moves or removes it before letting
  // go, so whatever is here now was left by a writer that died: nobody else can be using it.
  const auto names = boundedNames(temporaryDirectoryURL_, maximumStagingFileCount);
  if (!names) {
    throw Error::unexpectedEntry();
  }
  for (const auto& name : *names) {
    const fs::path path = temporaryDirectoryURL_ / name;
    // A directory is never one of the store's staged files; what it holds is left alone.
    if (fileManager_.unlinkat(AT_FDCWD, path.c_str(), 0) != 0 && errno != EISDIR) {
      throwFileSystemError(VorlakenFileSystemErrorCode::remove);
    }
  }
}

Store::CandidateRecord Store::readCandidate(const fs::path& url) const {
  CandidateRecord candidate = CandidateRecord::decode(readBounded(url));
  validateRecordContext(candidate.target(), candidate.slotIdentifier());
  return candidate;
}

fs::path Store::recordURL(const fs::path& directory,
                          std::span<const std::uint8_t> identifier) const {
  return directory / (lowercaseHex(identifier) + std::string(recordExtension));
}

}  // namespace vorlaken
