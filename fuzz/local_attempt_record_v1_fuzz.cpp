// The unlock-attempt state of one library as its keychain item holds it. A record that decodes
// must encode to exactly its input: the gate writes back what it read, and a record that changed
// form on the way would change the delay it imposes.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "VorlakenKeyManagement/local_attempt_record_v1.h"

#include "fuzz_support.h"

using namespace vorlaken;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::ByteView input(data, size);
  std::optional<VorlakenLocalAttemptRecordV1> record;
  try {
    record = VorlakenLocalAttemptRecordV1Codec::decode(input);
  } catch (const VorlakenLocalAuthenticationAttemptError&) {
    return 0;
  } catch (const VorlakenCBORError&) {
    return 0;
  }
  // An encoder error for a record the decoder accepted escapes: that too is a finding.
  const std::vector<std::uint8_t> encoded = VorlakenLocalAttemptRecordV1Codec::encode(*record);
  if (!std::equal(encoded.begin(), encoded.end(), input.begin(), input.end())) {
    fuzz::propertyBroken("a decoded attempt record encodes to its input");
  }
  return 0;
}
