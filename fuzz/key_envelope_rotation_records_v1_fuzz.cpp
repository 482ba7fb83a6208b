// The rotation store's record files: candidate, activation (the active pointer holds a byte copy
// of one) and retirement, and the record file names. A record that decodes must encode to
// exactly its input: activations pin their candidate by the digest of its encoding. A file name
// that reads as an identifier must be that identifier's hexadecimal digits.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "VorlakenCore/hex.h"

#include "fuzz_support.h"
#include "key_envelope_rotation_records_v1.h"

using namespace vorlaken;

namespace {

using Store = VorlakenKeyEnvelopeRotationStoreV1;

template <typename Record>
void checkRoundTrip(fuzz::ByteView input) {
  std::optional<Record> record;
  try {
    record.emplace(Record::decode(input));
  } catch (const VorlakenKeyEnvelopeRotationStoreV1Error&) {
    return;
  }
  // An encoder error for a record the decoder accepted escapes: that too is a finding.
  const std::vector<std::uint8_t> encoded = record->encoded();
  if (!std::equal(encoded.begin(), encoded.end(), input.begin(), input.end())) {
    fuzz::propertyBroken("a decoded rotation record encodes to its input");
  }
}

void checkFileName(std::string_view name) {
  std::vector<std::uint8_t> identifier;
  try {
    identifier = Store::RecordCodec::fromHexIdentifier(name);
  } catch (const VorlakenKeyEnvelopeRotationStoreV1Error&) {
    return;
  }
  std::string lowered(name);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  if (identifier.size() != Store::identifierByteCount || lowercaseHex(identifier) != lowered) {
    fuzz::propertyBroken("a record file name is the hexadecimal digits of its identifier");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::ByteView input(data, size);
  checkRoundTrip<Store::CandidateRecord>(input);
  checkRoundTrip<Store::ActivationRecord>(input);
  checkRoundTrip<Store::RetirementRecord>(input);
  checkFileName(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
