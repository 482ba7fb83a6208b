// The resource chunk reader on a file in the scratch package's "objects" directory. Input parts:
// the package identifier, the library domain identifier, the 32-byte resource key, the chunk's
// descriptor as the manifest gives it (16-byte identifier, 8-byte ordinal, 8-byte plaintext size,
// 32-byte plaintext digest, integers big-endian) and the chunk file. The descriptor's frame size
// and digest are taken from the file: the manifest pins them, and a fuzzer could never match a
// pinned digest, so without this the frame would never be opened.

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "VorlakenCryptoPrimitives/backup_payload_v1.h"
#include "VorlakenCryptoPrimitives/sha256.h"

#include "fuzz_support.h"
#include "scratch_package.h"

using namespace vorlaken;

namespace {

constexpr std::size_t identifierByteCount = 16;
constexpr std::size_t descriptorByteCount = identifierByteCount + 8 + 8 + 32;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::splitParts(std::span(data, size));
  if (parts.size() < 5 || parts[3].size() != descriptorByteCount) {
    return 0;
  }
  const auto described = parts[3];
  const auto frame = parts[4];
  VorlakenBackupResourceChunkDescriptorV1 descriptor;
  descriptor.identifier.assign(described.begin(), described.begin() + identifierByteCount);
  descriptor.ordinal = fuzz::bigEndianValue(described.subspan(identifierByteCount, 8));
  descriptor.plaintextByteCount =
      fuzz::bigEndianValue(described.subspan(identifierByteCount + 8, 8));
  const auto plaintextSHA256 = described.subspan(identifierByteCount + 16);
  descriptor.plaintextSHA256.assign(plaintextSHA256.begin(), plaintextSHA256.end());
  descriptor.frameByteCount = frame.size();
  descriptor.frameSHA256 = VorlakenSHA256::digest(frame);
  const auto path = fuzz::scratchPackage() / "objects" /
                    VorlakenBackupPayloadV1::resourceChunkFileName(descriptor.identifier);
  fuzz::writeFile(path, frame);
  try {
    (void)VorlakenBackupPayloadV1::openResourceChunk(path, descriptor, parts[0], parts[1],
                                                     parts[2]);
  } catch (const VorlakenError&) {
  }
  std::filesystem::remove(path);
  return 0;
}
