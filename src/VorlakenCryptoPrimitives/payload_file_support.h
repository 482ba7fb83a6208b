#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "VorlakenCore/backup_format_v1.h"
#include "VorlakenCryptoPrimitives/backup_payload_v1.h"
#include "VorlakenCryptoPrimitives/backup_payload_v1_internal.h"
#include "VorlakenCryptoSupport/posix_file.h"

// What the pack and chunk files share: input checks, names, bounded reading, sealing and the
// staged write.
namespace vorlaken::VorlakenBackupPayloadV1 {

inline constexpr std::size_t segmentKeyByteCount = 32;
inline constexpr std::size_t identifierByteCount = 16;
inline constexpr std::size_t digestByteCount = 32;
inline constexpr std::uint64_t maximumEntryPlaintextByteCount =
    VorlakenBackupFormatV1::maximumPackedResourcePlaintextByteCount;
inline constexpr std::uint64_t maximumChunkPlaintextByteCount =
    VorlakenBackupFormatV1::maximumStandaloneChunkPlaintextByteCount;
// The encoding limit of a sealed frame of 16 MiB of plaintext: entry frames and chunk files.
inline constexpr std::uint64_t maximumPayloadFrameByteCount = 16'778'240;

[[noreturn]] void fail(VorlakenBackupPayloadV1ErrorCode code);

// Key 32 bytes (invalidKey), then package and library-domain identifiers 16 bytes each
// (invalidIdentifier).
void validateKeyAndDomains(std::span<const std::uint8_t> key,
                           std::span<const std::uint8_t> packageIdentifier,
                           std::span<const std::uint8_t> libraryDomainIdentifier);

// Whether the last path component is `expectedName`, or, with staging names allowed, starts
// with "." + expectedName + "." and ends with ".partial".
bool hasExpectedName(const std::filesystem::path& file, std::string_view expectedName,
                     bool allowsStagingName);

// The file opened without following a link or blocking, a regular file of at most
// `maximumByteCount` bytes by fstat of the same descriptor; anything else is invalidArtifact.
VorlakenOpenedRegularFile openBoundedRegularFile(const std::filesystem::path& file,
                                                 std::uint64_t maximumByteCount);

// Exactly `byteCount` bytes from `offset`; ending early is invalidArtifact, a read error of the
// file system passes through.
std::vector<std::uint8_t> readExact(const VorlakenOpenedRegularFile& file, std::uint64_t offset,
                                    std::uint64_t byteCount);

// The sealed frame of `plaintext`: under the given nonce (test fixtures), or a fresh random one.
std::vector<std::uint8_t> sealPayloadFrame(std::span<const std::uint8_t> plaintext,
                                           std::span<const std::uint8_t> key,
                                           std::span<const std::uint8_t> authenticatedData,
                                           std::uint64_t maximumPlaintextByteCount,
                                           std::optional<std::span<const std::uint8_t>> nonce);

// Opens a payload frame; every refusal of the sealed frame is verificationFailed.
SecretBytes openPayloadFrame(std::span<const std::uint8_t> frame, std::span<const std::uint8_t> key,
                             std::span<const std::uint8_t> authenticatedData,
                             std::uint64_t maximumPlaintextByteCount);

// Opens the frame a pack entry or chunk descriptor pins: its SHA-256 is checked before anything
// is decrypted, then the plaintext's length and SHA-256. Every mismatch, like every refusal of
// the sealed frame, is verificationFailed.
SecretBytes openPinnedPayloadFrame(std::span<const std::uint8_t> frame,
                                   std::span<const std::uint8_t> frameSHA256,
                                   std::span<const std::uint8_t> key,
                                   std::span<const std::uint8_t> authenticatedData,
                                   std::uint64_t maximumPlaintextByteCount,
                                   std::uint64_t plaintextByteCount,
                                   std::span<const std::uint8_t> plaintextSHA256);

void injectFault(const FaultInjector& faultInjector, VorlakenBackupPayloadFaultPointV1 point);

// The staging file while its content is written: appends track the offset so that no seek is
// needed, and the pack header is written over its placeholder at the end.
class StagingFileWriter {
 public:
  explicit StagingFileWriter(int descriptor) noexcept : descriptor_(descriptor) {}

  void append(std::span<const std::uint8_t> bytes);
  void writeAt(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  std::uint64_t offset() const noexcept { return offset_; }

 private:
  int descriptor_;
  std::uint64_t offset_ = 0;
};

// The staged write of a payload file whose name the caller has already checked: staging file
// beside `destination`, content, fsync and close, directory synchronisation, `verify` with
// staging names allowed, no-replace move onto `destination`, directory synchronisation, `verify`
// with staging names refused. Before the move, a failure removes the staging file this call
// created (and only that); after it, the destination stays in place whatever happens.
void runStagedWrite(
    const std::filesystem::path& destination,
    const std::function<void(StagingFileWriter&)>& writeContent,
    const std::function<void(const std::filesystem::path& file, bool allowsStagingName)>& verify,
    const FaultInjector& faultInjector);

}  // namespace vorlaken::VorlakenBackupPayloadV1
