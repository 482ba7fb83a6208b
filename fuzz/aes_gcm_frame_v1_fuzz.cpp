// The sealed-frame opener. Input parts: the key, the associated data, the frame, and optionally
// the plaintext limit as 8 big-endian bytes (16 MiB when absent). A frame that opens must be
// exactly what sealing its plaintext under its own nonce writes: one plaintext, one frame.

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "VorlakenCore/deterministic_cbor.h"
#include "VorlakenCryptoPrimitives/aes_gcm_frame_v1.h"

#include "fuzz_support.h"

using namespace vorlaken;

namespace {

constexpr std::uint64_t nonceKey = 2;

std::int64_t plaintextLimit(const std::vector<fuzz::ByteView>& parts) {
  if (parts.size() < 4 || parts[3].size() != 8) {
    return VorlakenAESGCMFrameV1::maximumPlaintextLimitByteCount;
  }
  return static_cast<std::int64_t>(fuzz::bigEndianValue(parts[3]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::splitParts(std::span(data, size));
  if (parts.size() < 3) {
    return 0;
  }
  const auto key = parts[0];
  const auto authenticatedData = parts[1];
  const auto frame = parts[2];
  const auto limit = plaintextLimit(parts);
  SecretBytes plaintext;
  try {
    plaintext = VorlakenAESGCMFrameV1::open(frame, key, authenticatedData, limit);
  } catch (const VorlakenAESGCMFrameV1Error&) {
    return 0;
  }
  const auto fields =
      VorlakenDeterministicCBOR::decode(frame, VorlakenCBORLimits::sealedFrame(limit));
  const auto& nonce = *fields.mapValue()->at(nonceKey).byteStringValue();
  const auto resealed = VorlakenAESGCMFrameV1::sealDeterministicFixture(
      plaintext, key, authenticatedData, limit, nonce);
  if (!std::equal(resealed.begin(), resealed.end(), frame.begin(), frame.end())) {
    fuzz::propertyBroken("an opened frame is the sealing of its plaintext under its nonce");
  }
  return 0;
}
