#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "VorlakenCryptoSupport/secure_memory.h"
#include "VorlakenCryptoSupport/vorlaken_error.h"

namespace vorlaken {

// The named steps of a staged payload write, in the order they are passed. A fault injector
// (internal writer variants only) receives each once its step is done.
enum class VorlakenBackupPayloadFaultPointV1 : std::uint8_t {
  afterStagingCreation,
  afterPayloadWrite,
  afterIndexWrite,  // packs only: a chunk file has no index
  afterStagingSync,
  afterStagingVerification,
  afterFinalRename,
};

inline constexpr std::array<VorlakenBackupPayloadFaultPointV1, 6> allPayloadFaultPointsV1{
    VorlakenBackupPayloadFaultPointV1::afterStagingCreation,
    VorlakenBackupPayloadFaultPointV1::afterPayloadWrite,
    VorlakenBackupPayloadFaultPointV1::afterIndexWrite,
    VorlakenBackupPayloadFaultPointV1::afterStagingSync,
    VorlakenBackupPayloadFaultPointV1::afterStagingVerification,
    VorlakenBackupPayloadFaultPointV1::afterFinalRename,
};

// The case name, which is also the raw value ("afterIndexWrite").
std::string_view rawValue(VorlakenBackupPayloadFaultPointV1 point) noexcept;

// The point whose raw value equals `text` exactly (case-sensitive), or nothing.
std::optional<VorlakenBackupPayloadFaultPointV1> payloadFaultPointV1FromRawValue(
    std::string_view text) noexcept;

enum class VorlakenBackupPayloadV1ErrorCode : std::uint8_t {
  // Never raised by an operation itself: what a fault injector throws at a named step. The value
  // is the VorlakenBackupPayloadFaultPointV1 (its position in allPayloadFaultPointsV1).
  injectedFault,
  // A package or library-domain identifier, a chunk identifier, or an identifier asked for a file
  // name is not 16 bytes.
  invalidIdentifier,
  // The segment or resource key is not 32 bytes.
  invalidKey,
  // Writing a pack: segment identifier not 16 bytes, not 1 to 32 entries, a repeated entry
  // identifier, an entry identifier not 16 bytes, or an entry plaintext over 16 MiB.
  invalidEntrySet,
  // Writing a chunk: the plaintext exceeds 16 MiB.
  plaintextLimitExceeded,
  // Writing a pack: the entries' plaintexts together exceed 64 MiB.
  segmentLimitExceeded,
  // A destination or a file read is not named after its identifier (or its staging name, where
  // that is allowed).
  invalidArtifactName,
  // The destination's parent is missing, not a directory or a symbolic link, or a directory
  // synchronisation after a write failed.
  invalidParentDirectory,
  // Something (a file, a directory, a link, dangling or not) exists at a write's destination.
  destinationAlreadyExists,
  // A file is not a bounded regular file (a link, FIFO, directory, too large), ends early, or its
  // size contradicts its header or descriptor; or a chunk descriptor is out of range. The value is
  // the errno when the file could not be opened or examined at all (ELOOP for a link), else 0.
  invalidArtifact,
  // The pack header's magic, version or reserved bytes are wrong.
  unsupportedContainer,
  // The decrypted pack index or the entry prefixes do not describe the file.
  malformedIndex,
  // A sealed frame does not open, a digest or length differs, or a written file does not read
  // back as written.
  verificationFailed,
  // The pack holds no entry with the requested identifier.
  entryNotFound,
};

// The errors of pack segment and resource chunk files.
class VorlakenBackupPayloadV1Error final
    : public VorlakenCodedError<VorlakenBackupPayloadV1Error, VorlakenBackupPayloadV1ErrorCode> {
 public:
  using VorlakenCodedError::VorlakenCodedError;
  static const char* nameOf(Code code) noexcept;

  static VorlakenBackupPayloadV1Error injectedFault(VorlakenBackupPayloadFaultPointV1 point) {
    return VorlakenBackupPayloadV1Error(Code::injectedFault, static_cast<std::uint64_t>(point));
  }
};

// One entry to be written into a pack: a 16-byte identifier and at most 16 MiB of plaintext.
// Plain values: nothing is validated until a writer receives them.
struct VorlakenBackupPackEntryInputV1 {
  std::vector<std::uint8_t> identifier;
  std::vector<std::uint8_t> plaintext;

  friend bool operator==(const VorlakenBackupPackEntryInputV1&,
                         const VorlakenBackupPackEntryInputV1&) = default;
};

// One entry as stored. `frameOffset` is the absolute offset of its sealed frame, just after its
// 32-byte prefix; the digests are of the plaintext and of the frame bytes as stored.
struct VorlakenBackupPackEntryDescriptorV1 {
  std::vector<std::uint8_t> identifier;
  std::uint64_t ordinal = 0;
  std::uint64_t frameOffset = 0;
  std::uint64_t frameByteCount = 0;
  std::uint64_t plaintextByteCount = 0;
  std::vector<std::uint8_t> plaintextSHA256;
  std::vector<std::uint8_t> frameSHA256;

  friend bool operator==(const VorlakenBackupPackEntryDescriptorV1&,
                         const VorlakenBackupPackEntryDescriptorV1&) = default;
};

// A whole pack: its identifier, the sizes of its entry area and index frame, the digest of the
// index frame as stored, the plaintext total and the entries in ordinal order.
struct VorlakenBackupPackSegmentDescriptorV1 {
  std::vector<std::uint8_t> identifier;
  std::uint64_t entryAreaByteCount = 0;
  std::uint64_t indexFrameByteCount = 0;
  std::vector<std::uint8_t> indexFrameSHA256;
  std::uint64_t totalPlaintextByteCount = 0;
  std::vector<VorlakenBackupPackEntryDescriptorV1> entries;

  friend bool operator==(const VorlakenBackupPackSegmentDescriptorV1&,
                         const VorlakenBackupPackSegmentDescriptorV1&) = default;
};

// A standalone chunk file, which describes nothing about itself: the reader checks the file
// against this. The frame is the whole file, so `frameSHA256` is the file's digest.
struct VorlakenBackupResourceChunkDescriptorV1 {
  std::vector<std::uint8_t> identifier;
  std::uint64_t ordinal = 0;
  std::uint64_t frameByteCount = 0;
  std::uint64_t plaintextByteCount = 0;
  std::vector<std::uint8_t> plaintextSHA256;
  std::vector<std::uint8_t> frameSHA256;

  friend bool operator==(const VorlakenBackupResourceChunkDescriptorV1&,
                         const VorlakenBackupResourceChunkDescriptorV1&) = default;
};

// The payload files of a package: pack segments ("packs/<id>.pack", up to 32 small resources
// under one segment key) and resource chunks ("objects/<id>.chunk", one sealed frame under the
// resource key). Writers publish through a staged write: a hidden ".partial" file beside the
// destination is written, synchronised, read back, moved onto the final name without replacing
// anything, and read back again; on failure before the move the staging file is removed.
//
// Every reader opens the file without following a symbolic link and without blocking, takes
// type and size from the same descriptor, refuses anything but a regular file within its bound,
// and reads exactly the sizes the header or descriptor declares. Decrypted plaintexts are
// returned in zeroing buffers.
namespace VorlakenBackupPayloadV1 {

// The largest pack file any reader accepts: header, 64 MiB of plaintext, per-entry prefix and
// frame overhead for 32 entries, and the largest index frame.
inline constexpr std::uint64_t maximumPackContainerByteCount = 67'209'264;

// A fresh random 32-byte key. Throws VorlakenSecureRandomError when the generator fails.
SecretBytes generateRandomKey();

// "<32 lowercase hex digits>.pack" / ".chunk". Throws invalidIdentifier unless 16 bytes.
std::string packSegmentFileName(std::span<const std::uint8_t> identifier);
std::string resourceChunkFileName(std::span<const std::uint8_t> identifier);

// Seals every entry (ordinal = position) and the index under fresh random nonces and publishes
// the pack at `destination`, which must be named packSegmentFileName(segmentIdentifier). Checks
// before anything is created, in order: invalidKey, invalidIdentifier (package, then library
// domain), invalidEntrySet, segmentLimitExceeded, invalidArtifactName. Then the staged write:
// invalidParentDirectory, destinationAlreadyExists, the file system's VorlakenFileSystemError,
// the readers' errors while verifying, verificationFailed. Returns the written pack's descriptor.
VorlakenBackupPackSegmentDescriptorV1 writePackSegment(
    const std::filesystem::path& destination, std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> libraryDomainIdentifier,
    std::span<const std::uint8_t> segmentIdentifier, std::span<const std::uint8_t> segmentKey,
    std::span<const VorlakenBackupPackEntryInputV1> entries);

// Reads and checks the header, the sealed index and every entry prefix, without opening an entry
// frame. Throws invalidKey, invalidIdentifier, invalidArtifact (not a bounded regular file, short,
// sizes contradicting the header), unsupportedContainer, invalidArtifactName, verificationFailed
// (the index does not open), malformedIndex; a read error of the file system passes through
// (VorlakenFileSystemError).
VorlakenBackupPackSegmentDescriptorV1 inspectPackSegment(
    const std::filesystem::path& file, std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> libraryDomainIdentifier,
    std::span<const std::uint8_t> segmentKey);

// The plaintext of the entry `identifier` after checking its frame digest, authentication,
// length and plaintext digest (verificationFailed). Inspection errors as above; entryNotFound
// when the pack holds no such entry.
SecretBytes openPackEntry(std::span<const std::uint8_t> identifier,
                          const std::filesystem::path& file,
                          std::span<const std::uint8_t> packageIdentifier,
                          std::span<const std::uint8_t> libraryDomainIdentifier,
                          std::span<const std::uint8_t> segmentKey);

// Inspects the pack and opens every entry in ordinal order, discarding the plaintexts; the first
// error passes through. Returns the inspected descriptor.
VorlakenBackupPackSegmentDescriptorV1 verifyPackSegment(
    const std::filesystem::path& file, std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> libraryDomainIdentifier,
    std::span<const std::uint8_t> segmentKey);

// Seals `plaintext` under a fresh random nonce, bound to the chunk identifier and `ordinal`, and
// publishes the chunk at `destination`, named resourceChunkFileName(chunkIdentifier). Checks
// before anything is created, in order: invalidKey, invalidIdentifier (package, library domain,
// chunk), plaintextLimitExceeded (over 16 MiB; empty is allowed), invalidArtifactName; then the
// staged write as for packs.
VorlakenBackupResourceChunkDescriptorV1 writeResourceChunk(
    const std::filesystem::path& destination, std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> libraryDomainIdentifier,
    std::span<const std::uint8_t> chunkIdentifier, std::uint64_t ordinal,
    std::span<const std::uint8_t> resourceKey, std::span<const std::uint8_t> plaintext);

// The chunk's plaintext after every check, in order: invalidKey, invalidIdentifier,
// invalidArtifact (descriptor out of range), invalidArtifactName, invalidArtifact (not a bounded
// regular file, or its size differs from the descriptor), verificationFailed (frame digest before
// any decryption, then authentication, plaintext length and digest); a read error of the file
// system passes through (VorlakenFileSystemError).
SecretBytes openResourceChunk(const std::filesystem::path& file,
                              const VorlakenBackupResourceChunkDescriptorV1& descriptor,
                              std::span<const std::uint8_t> packageIdentifier,
                              std::span<const std::uint8_t> libraryDomainIdentifier,
                              std::span<const std::uint8_t> resourceKey);

}  // namespace VorlakenBackupPayloadV1

}  // namespace vorlaken
