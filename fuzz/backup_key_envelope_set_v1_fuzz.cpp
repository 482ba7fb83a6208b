// The key-envelope set, the content of key-envelopes.cbor. The set is stored in its canonical
// encoding only, so a set that decodes must re-encode to exactly its input.

#include <algorithm>
#include <cstdint>
#include <span>

#include "VorlakenPortableKeyEnvelope/backup_key_envelope_set_v1.h"
#include "VorlakenPortableKeyEnvelope/portable_key_envelope_v1.h"

#include "fuzz_support.h"

using namespace vorlaken;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  try {
    const auto set = VorlakenBackupKeyEnvelopeSetV1::decode(input);
    const auto encoded = set.encoded();
    if (!std::equal(encoded.begin(), encoded.end(), input.begin(), input.end())) {
      fuzz::propertyBroken("a decoded envelope set re-encodes to its input");
    }
    for (const auto factor : allPortableKeyFactorsV1) {
      (void)set.activeEntry(factor);
    }
  } catch (const VorlakenError&) {
  }
  return 0;
}
