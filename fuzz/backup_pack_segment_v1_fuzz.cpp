// The pack segment reader on a file in the scratch package's "packs" directory: header, sealed
// index, entry prefixes and every entry frame (verifyPackSegment). Input parts: the package
// identifier, the library domain identifier, the 32-byte segment key, the file's bytes up to the
// index frame, and the index plaintext. The harness seals the index plaintext for the segment the
// header names and appends it: a fuzzer cannot forge an authentic index frame, and without one
// the index decoder, which lays out every read that follows, would never run. The file is named
// after the header's segment identifier.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "VorlakenCore/backup_authenticated_data_v1.h"
#include "VorlakenCore/backup_format_v1.h"
#include "VorlakenCryptoPrimitives/aes_gcm_frame_v1.h"
#include "VorlakenCryptoPrimitives/backup_payload_v1.h"

#include "fuzz_support.h"
#include "scratch_package.h"

using namespace vorlaken;

namespace {

constexpr std::size_t segmentIdentifierOffset = 12;
constexpr std::size_t identifierByteCount = 16;

// The index frame the writer would have made; only bytes that cannot be one (a key or an
// identifier of the wrong size) leave the index part as it is.
std::vector<std::uint8_t> indexFrame(std::span<const std::uint8_t> indexPlaintext,
                                     std::span<const std::uint8_t> segmentIdentifier,
                                     const std::vector<fuzz::ByteView>& parts) {
  // A fixed nonce is harmless here: nothing this harness seals is secret.
  constexpr std::array<std::uint8_t, VorlakenAESGCMFrameV1::nonceByteCount> nonce{};
  try {
    const VorlakenBackupAuthenticatedDataV1 authenticatedData(
        VorlakenBackupAADDomainV1::packIndex, {parts[0].begin(), parts[0].end()},
        {parts[1].begin(), parts[1].end()}, {segmentIdentifier.begin(), segmentIdentifier.end()},
        VorlakenBackupFormatV1::packIndexOrdinal);
    return VorlakenAESGCMFrameV1::sealDeterministicFixture(
        indexPlaintext, parts[2], authenticatedData.encoded(),
        VorlakenBackupFormatV1::maximumPackIndexPlaintextByteCount, nonce);
  } catch (const VorlakenError&) {
    return {indexPlaintext.begin(), indexPlaintext.end()};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::splitParts(std::span(data, size));
  if (parts.size() < 4) {
    return 0;
  }
  const auto head = parts[3];
  std::vector<std::uint8_t> segmentIdentifier(identifierByteCount);
  if (head.size() >= segmentIdentifierOffset + identifierByteCount) {
    const auto named = head.subspan(segmentIdentifierOffset, identifierByteCount);
    segmentIdentifier.assign(named.begin(), named.end());
  }
  std::vector<std::uint8_t> file(head.begin(), head.end());
  if (parts.size() > 4) {
    const auto index = indexFrame(parts[4], segmentIdentifier, parts);
    file.insert(file.end(), index.begin(), index.end());
  }
  const auto path = fuzz::scratchPackage() / "packs" /
                    VorlakenBackupPayloadV1::packSegmentFileName(segmentIdentifier);
  fuzz::writeFile(path, file);
  try {
    (void)VorlakenBackupPayloadV1::verifyPackSegment(path, parts[0], parts[1], parts[2]);
  } catch (const VorlakenError&) {
  }
  std::filesystem::remove(path);
  return 0;
}
