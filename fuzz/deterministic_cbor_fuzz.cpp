// The CBOR decoder under every set of limits the format decodes with. A value that decodes must
// re-encode, under the same limits, to exactly its input: the decoder refuses every form the
// encoder would not write, and readers rely on that when they compare re-encodings.

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "VorlakenCore/deterministic_cbor.h"
#include "VorlakenCryptoPrimitives/aes_gcm_frame_v1.h"
#include "VorlakenCryptoPrimitives/backup_manifest_record_codec_v1.h"
#include "VorlakenPortableKeyEnvelope/backup_key_envelope_set_v1.h"
#include "VorlakenPortableKeyEnvelope/portable_key_envelope_v1.h"

#include "backup_graph_codec_v1.h"
#include "fuzz_support.h"

using namespace vorlaken;

namespace {

const VorlakenCBORLimits limitPresets[] = {
    VorlakenCBORLimits::formatHeader,
    VorlakenCBORLimits::authenticatedData,
    VorlakenCBORLimits::sealedFrame(0),
    VorlakenCBORLimits::sealedFrame(VorlakenAESGCMFrameV1::maximumPlaintextLimitByteCount),
    VorlakenPortableKeyEnvelopeV1::envelopeLimits,
    VorlakenBackupKeyEnvelopeSetV1::limits,
    VorlakenBackupGraphV1::manifestSectionCBORLimits,
    VorlakenBackupGraphV1::manifestRootCBORLimits,
    VorlakenBackupGraphV1::graphDescriptorCBORLimits,
    VorlakenBackupManifestRecordCodecV1::recordLimits,
    VorlakenBackupManifestRecordCodecV1::payloadKeyEnvelopeLimits,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  for (const auto& limits : limitPresets) {
    VorlakenCBORValue value = VorlakenCBORValue::null();
    try {
      value = VorlakenDeterministicCBOR::decode(input, limits);
    } catch (const VorlakenCBORError&) {
      continue;
    }
    std::vector<std::uint8_t> encoded;
    try {
      encoded = VorlakenDeterministicCBOR::encode(value, limits);
    } catch (const VorlakenCBORError&) {
      fuzz::propertyBroken("a decoded value encodes under the limits it was decoded with");
    }
    if (!std::equal(encoded.begin(), encoded.end(), input.begin(), input.end())) {
      fuzz::propertyBroken("a decoded value re-encodes to its input");
    }
  }
  return 0;
}
