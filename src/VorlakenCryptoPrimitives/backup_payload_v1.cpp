/*
 * Holds the common ground of the backup payload readers and writers: error names, file names,
 * input checks, bounded reads, sealing and opening of frames, and the staged write. A write goes
 * to a uniquely named file beside the destination, which is flushed and verified before it is
 * moved into place without replacing anything, then verified again under its final name. A read
 * opens a regular file of limited size, takes exact byte ranges from it and opens the frames they
 * hold, comparing hashes where the caller has them.
 */
#include "VorlakenCryptoPrimitives/backup_payload_v1.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>

#include "VorlakenCore/backup_format_v1.h"
#include "VorlakenCore/directory_synchronization.h"
#include "VorlakenCore/hex.h"
#include "VorlakenCryptoPrimitives/aes_gcm_frame_v1.h"
#include "VorlakenCryptoPrimitives/secure_random.h"
#include "VorlakenCryptoPrimitives/sha256.h"

#include "payload_file_support.h"
#include <sys/stat.h>
#include <unistd.h>

namespace vorlaken {

using ErrorCode = VorlakenBackupPayloadV1ErrorCode;
using FaultPoint = VorlakenBackupPayloadFaultPointV1;

const char* VorlakenBackupPayloadV1Error::nameOf(Code code) noexcept {
  // There is no default case, so a compiler can warn when a new code has no name here. A value
  // outside the enumeration falls through to the general name below.
  switch (code) {
    case Code::injectedFault:
      return "VorlakenBackupPayloadV1Error.injectedFault";
    case Code::invalidIdentifier:
      return "VorlakenBackupPayloadV1Error.invalidIdentifier";
    case Code::invalidKey:
      return "VorlakenBackupPayloadV1Error.invalidKey";
    case Code::invalidEntrySet:
      return "VorlakenBackupPayloadV1Error.invalidEntrySet";
    case Code::plaintextLimitExceeded:
      return "VorlakenBackupPayloadV1Error.plaintextLimitExceeded";
    case Code::segmentLimitExceeded:
      return "VorlakenBackupPayloadV1Error.segmentLimitExceeded";
    case Code::invalidArtifactName:
      return "VorlakenBackupPayloadV1Error.invalidArtifactName";
    case Code::invalidParentDirectory:
      return "VorlakenBackupPayloadV1Error.invalidParentDirectory";
    case Code::destinationAlreadyExists:
      return "VorlakenBackupPayloadV1Error.destinationAlreadyExists";
    case Code::invalidArtifact:
      return "VorlakenBackupPayloadV1Error.invalidArtifact";
    case Code::unsupportedContainer:
      return "VorlakenBackupPayloadV1Error.unsupportedContainer";
    case Code::malformedIndex:
      return "VorlakenBackupPayloadV1Error.malformedIndex";
    case Code::verificationFailed:
      return "VorlakenBackupPayloadV1Error.verificationFailed";
    case Code::entryNotFound:
      return "VorlakenBackupPayloadV1Error.entryNotFound";
  }
  return "VorlakenBackupPayloadV1Error";
}

// payloadFaultPointV1FromRawValue compares against these texts, so changing one also changes what
// it accepts.
std::string_view rawValue(VorlakenBackupPayloadFaultPointV1 point) noexcept {
  switch (point) {
    case FaultPoint::afterStagingCreation:
      return "afterStagingCreation";
    case FaultPoint::afterPayloadWrite:
      return "afterPayloadWrite";
    case FaultPoint::afterIndexWrite:
      return "afterIndexWrite";
    case FaultPoint::afterStagingSync:
      return "afterStagingSync";
    case FaultPoint::afterStagingVerification:
      return "afterStagingVerification";
    case FaultPoint::afterFinalRename:
      return "afterFinalRename";
  }
  return "";
}

std::optional<VorlakenBackupPayloadFaultPointV1> payloadFaultPointV1FromRawValue(
    std::string_view text) noexcept {
  // Searching through rawValue keeps the two directions from drifting apart. The match is exact:
  // "afterIndexWrite" is found, "AfterIndexWrite" gives nullopt.
  for (const auto point : allPayloadFaultPointsV1) {
    if (rawValue(point) == text) {
      return point;
    }
  }
  return std::nullopt;
}

namespace VorlakenBackupPayloadV1 {

void fail(ErrorCode code) { throw VorlakenBackupPayloadV1Error(code); }

namespace {

std::string artifactFileName(std::span<const std::uint8_t> identifier, std::string_view extension) {
  // Checked first, so a name always carries a full identifier. Hex digits also keep path
  // separators out of it, whatever the bytes are.
  if (identifier.size() != identifierByteCount) {
    fail(ErrorCode::invalidIdentifier);
  }
  std::string name = lowercaseHex(identifier);
  name += '.';
  name += extension;
  return name;
}

// A random (version 4) UUID in its canonical text form, lowercase.
std::string randomLowercaseUUID() {
  std::array<std::uint8_t, 16> bytes{};
  VorlakenSecureRandom::fill(bytes);
  return version4UUIDText(bytes);
}

std::filesystem::path parentDirectory(const std::filesystem::path& destination) {
  auto parent = destination.parent_path();
  // A bare file name such as "a.bin" has an empty parent path, which lstat would refuse; "." names
  // the same directory.
  return parent.empty() ? std::filesystem::path(".") : parent;
}

bool pathEntryExists(const std::filesystem::path& path) {
  struct stat status {};
  // A failure of lstat for whatever reason counts as absent. runStagedWrite can live with that
  // because its final move does not replace an existing entry.
  return ::lstat(path.c_str(), &status) == 0;
}

// The staging path beside `destination`, after checking that the parent is a real directory
// and nothing (not even a dangling link) is at the destination. An existing destination wins
// over a bad parent: a destination reached through a linked parent still exists.
std::filesystem::path stagingPath(const std::filesystem::path& destination) {
  if (!destination.has_filename()) {
    fail(ErrorCode::invalidArtifactName);
  }
  const auto parent = parentDirectory(destination);
  struct stat parentStatus {};
  if (::lstat(parent.c_str(), &parentStatus) != 0) {
    fail(ErrorCode::invalidParentDirectory);
  }
  // lstat: a linked parent is not a directory here.
  const bool parentIsDirectory = S_ISDIR(parentStatus.st_mode);
  if (!parentIsDirectory || pathEntryExists(destination)) {
    // The destination is looked up again only to choose the code. With a linked parent, a file
    // behind the link gives destinationAlreadyExists and an empty place gives
    // invalidParentDirectory.
    fail(pathEntryExists(destination) ? ErrorCode::destinationAlreadyExists
                                      : ErrorCode::invalidParentDirectory);
  }
  // Staying in the destination's directory lets the later move be a plain rename within it, and
  // the UUID keeps parallel writers apart. The form must stay in step with hasExpectedName: "ab.x"
  // becomes ".ab.x.<uuid>.partial".
  return parent /
         ("." + destination.filename().string() + "." + randomLowercaseUUID() + ".partial");
}

// Both outcomes (flushed, or left to the file provider) are success; any error is the parent's.
void synchronizeDirectory(const std::filesystem::path& directory) {
  try {
    VorlakenDirectorySynchronization::synchronizeAfterMutation(directory);
  } catch (const VorlakenError&) {
    fail(ErrorCode::invalidParentDirectory);
  }
}

}  // namespace

SecretBytes generateRandomKey() {
  // Uses the length that validateKeyAndDomains demands, so a generated key passes that check.
  SecretBytes key(segmentKeyByteCount);
  VorlakenSecureRandom::fill(key);
  return key;
}

std::string packSegmentFileName(std::span<const std::uint8_t> identifier) {
  return artifactFileName(identifier, VorlakenBackupFormatV1::packSegmentFileExtension);
}

std::string resourceChunkFileName(std::span<const std::uint8_t> identifier) {
  return artifactFileName(identifier, VorlakenBackupFormatV1::resourceChunkFileExtension);
}

void validateKeyAndDomains(std::span<const std::uint8_t> key,
                           std::span<const std::uint8_t> packageIdentifier,
                           std::span<const std::uint8_t> libraryDomainIdentifier) {
  // The key comes first, so a call with both a wrong key length and a wrong identifier length
  // reports invalidKey. Only lengths are checked here.
  if (key.size() != segmentKeyByteCount) {
    fail(ErrorCode::invalidKey);
  }
  if (packageIdentifier.size() != identifierByteCount ||
      libraryDomainIdentifier.size() != identifierByteCount) {
    fail(ErrorCode::invalidIdentifier);
  }
}

bool hasExpectedName(const std::filesystem::path& file, std::string_view expectedName,
                     bool allowsStagingName) {
  const std::string name = file.filename().string();
  if (name == expectedName) {
    return true;
  }
  if (!allowsStagingName) {
    return false;
  }
  // For "ab.x" the prefix is ".ab.x.", so ".ab.x.123.partial" is accepted: the part between prefix
  // and suffix is not checked to be a UUID.
  const std::string prefix = "." + std::string(expectedName) + ".";
  constexpr std::string_view suffix = ".partial";
  return name.starts_with(prefix) && name.ends_with(suffix);
}

VorlakenOpenedRegularFile openBoundedRegularFile(const std::filesystem::path& file,
                                                 std::uint64_t maximumByteCount) {
  VorlakenOpenedRegularFile opened;
  try {
    opened = openRegularFileForReading(file);
  } catch (const VorlakenFileSystemError& error) {
    // The system's error number goes with the refusal, so that a reader can tell a file it could
    // not reach (a drive that failed or went away) from a file that is not what it should be.
    throw VorlakenBackupPayloadV1Error(
        ErrorCode::invalidArtifact,
        error.code() == VorlakenFileSystemErrorCode::notRegularFile ? 0 : error.value());
  }
  // Refused before a byte is read, so the caller's limit also bounds what readExact may allocate
  // for this file.
  if (opened.byteCount > maximumByteCount) {
    fail(ErrorCode::invalidArtifact);
  }
  return opened;
}

std::vector<std::uint8_t> readExact(const VorlakenOpenedRegularFile& file, std::uint64_t offset,
                                    std::uint64_t byteCount) {
  // Callers bound `byteCount` by the file's size before asking, so this never reserves more
  // than the file holds.
  if (byteCount > file.byteCount) {
    fail(ErrorCode::invalidArtifact);
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(byteCount));
  // The check above bounds the length but not where the range ends. With a 100-byte file, offset
  // 90 and count 20 pass it, but only 10 bytes remain there, so the short read is refused here.
  if (readFullyAt(file.descriptor.get(), bytes, offset) != bytes.size()) {
    fail(ErrorCode::invalidArtifact);
  }
  return bytes;
}

std::vector<std::uint8_t> sealPayloadFrame(std::span<const std::uint8_t> plaintext,
                                           std::span<const std::uint8_t> key,
                                           std::span<const std::uint8_t> authenticatedData,
                                           std::uint64_t maximumPlaintextByteCount,
                                           std::optional<std::span<const std::uint8_t>> nonce) {
  // The frame layer takes a signed limit; the conversion keeps the value up to 2^63 - 1.
  const auto maximum = static_cast<std::int64_t>(maximumPlaintextByteCount);
  // A given nonce makes the output repeatable, which fixtures need. Reusing a nonce with the same
  // key breaks AES-GCM, so other callers must leave it out.
  if (nonce) {
    return VorlakenAESGCMFrameV1::sealDeterministicFixture(plaintext, key, authenticatedData,
                                                           maximum, *nonce);
  }
  return VorlakenAESGCMFrameV1::seal(plaintext, key, authenticatedData, maximum);
}

SecretBytes openPayloadFrame(std::span<const std::uint8_t> frame, std::span<const std::uint8_t> key,
                             std::span<const std::uint8_t> authenticatedData,
                             std::uint64_t maximumPlaintextByteCount) {
  try {
    return VorlakenAESGCMFrameV1::open(frame, key, authenticatedData,
                                       static_cast<std::int64_t>(maximumPlaintextByteCount));
  } catch (const VorlakenAESGCMFrameV1Error&) {
    // Frame errors become this one code, so the caller does not learn whether key, authenticated
    // data or bytes were at fault. Other exceptions pass through.
    fail(ErrorCode::verificationFailed);
  }
}

SecretBytes openPinnedPayloadFrame(std::span<const std::uint8_t> frame,
                                   std::span<const std::uint8_t> frameSHA256,
                                   std::span<const std::uint8_t> key,
                                   std::span<const std::uint8_t> authenticatedData,
                                   std::uint64_t maximumPlaintextByteCount,
                                   std::uint64_t plaintextByteCount,
                                   std::span<const std::uint8_t> plaintextSHA256) {
  // Hashing first refuses a changed frame before anything is decrypted. It also refuses a
  // different frame that was validly sealed with the same key and data, which authentication alone
  // would accept.
  if (!std::ranges::equal(VorlakenSHA256::digest(frame), frameSHA256)) {
    fail(ErrorCode::verificationFailed);
  }
  auto plaintext = openPayloadFrame(frame, key, authenticatedData, maximumPlaintextByteCount);
  if (plaintext.size() != plaintextByteCount ||
      !std::ranges::equal(VorlakenSHA256::digest(plaintext), plaintextSHA256)) {
    fail(ErrorCode::verificationFailed);
  }
  return plaintext;
}

void injectFault(const FaultInjector& faultInjector, VorlakenBackupPayloadFaultPointV1 point) {
  // An empty function means no injection. An injector that throws stops the staged write at that
  // point.
  if (faultInjector) {
    faultInjector(point);
  }
}

void StagingFileWriter::append(std::span<const std::uint8_t> bytes) {
  writeFully(descriptor_, bytes);
  // Advanced only after writeFully returns, so a write that throws leaves the count as it was.
  offset_ += bytes.size();
}

void StagingFileWriter::writeAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  // offset_ stays unchanged, so it still tells how much was appended after earlier bytes are
  // filled in.
  writeFullyAt(descriptor_, bytes, offset);
}

// The verify callback runs twice: on the staging file, where the staging name is allowed, and on
// the destination, where it is not. A failure before the move removes the staging file, but one
// after it leaves the published file in place and still throws, so an exception does not prove
// that the destination is absent.
void runStagedWrite(
    const std::filesystem::path& destination,
    const std::function<void(StagingFileWriter&)>& writeContent,
    const std::function<void(const std::filesystem::path& file, bool allowsStagingName)>& verify,
    const FaultInjector& faultInjector) {
  // Done outside the try block: a refusal here comes before anything is created, so there is
  // nothing to clean up.
  const auto staging = stagingPath(destination);
  const auto directory = staging.parent_path();
  // Set only once the exclusive create succeeded: a name this call did not create is never
  // removed, whatever else is there.
  bool created = false;
  bool published = false;
  UniqueFileDescriptor descriptor;
  try {
    // No mode of its own: the process umask decides, as for the package's other files.
    descriptor = createFileExclusively(staging, /*mode=*/0666);
    created = true;
    injectFault(faultInjector, FaultPoint::afterStagingCreation);

    StagingFileWriter writer(descriptor.get());
    writeContent(writer);
    // The content is flushed before the final name exists, so that a crash after the move should
    // not leave that name on unwritten data.
    if (::fsync(descriptor.get()) != 0) {
      throwFileSystemError(VorlakenFileSystemErrorCode::sync);
    }
    descriptor.close();
    synchronizeDirectory(directory);
    injectFault(faultInjector, FaultPoint::afterStagingSync);

    // Works from the path, like a later reader, so content that does not read back never gets the
    // final name.
    verify(staging, /*allowsStagingName=*/true);
    injectFault(faultInjector, FaultPoint::afterStagingVerification);

    // The early check keeps the usual case from moving at all; the no-replace move closes the
    // window between the check and the move.
    if (pathEntryExists(destination) || !moveWithoutReplacing(staging, destination)) {
      fail(ErrorCode::destinationAlreadyExists);
    }
    // The staging name is gone from here on, and the handler below must leave the destination
    // alone.
    published = true;
    injectFault(faultInjector, FaultPoint::afterFinalRename);

    // The earlier directory flush covered the staging entry; this one covers the rename.
    synchronizeDirectory(directory);
    verify(destination, /*allowsStagingName=*/false);
  } catch (...) {
    // Closing first: an error of close is of no use once the write has failed.
    descriptor = UniqueFileDescriptor();
    // The result of unlink is not looked at, so the caller gets the error that stopped the write.
    if (created && !published) {
      ::unlink(staging.c_str());
    }
    throw;
  }
}

}  // namespace VorlakenBackupPayloadV1

}  // namespace vorlaken
