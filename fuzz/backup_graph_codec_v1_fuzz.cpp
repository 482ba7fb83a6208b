// The decoders of the five graph records, on plaintext as it comes out of a sealed frame. Each
// input goes to every decoder; a record that decodes must re-encode to exactly its input, since
// references pin a record by the digest of its bytes.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "backup_graph_codec_v1.h"
#include "fuzz_support.h"

using namespace vorlaken;

namespace {

template <typename Decode, typename Encode>
void checkRoundTrip(std::span<const std::uint8_t> input, Decode decode, Encode encode) {
  std::optional<decltype(decode(input))> record;
  try {
    record.emplace(decode(input));
  } catch (const VorlakenError&) {
    return;
  }
  // An encoder error for a record the decoder accepted escapes: that too is a finding.
  const std::vector<std::uint8_t> encoded = encode(*record);
  if (!std::equal(encoded.begin(), encoded.end(), input.begin(), input.end())) {
    fuzz::propertyBroken("a decoded graph record re-encodes to its input");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace VorlakenBackupGraphV1;
  const std::span<const std::uint8_t> input(data, size);
  checkRoundTrip(input, decodeManifestSection, encodeManifestSection);
  checkRoundTrip(input, decodeManifestRoot, encodeManifestRoot);
  checkRoundTrip(input, decodeSnapshot, encodeSnapshot);
  checkRoundTrip(input, decodeCommit, encodeCommit);
  checkRoundTrip(input, decodeHead, encodeHead);
  return 0;
}
