// A library's "key-envelopes.bin": decoded from bytes and read from a file. Reading the file must
// give what decoding its bytes gives. A record encodes to its input when the input lists its
// slots in the record's order, and in every case to bytes that decode to the same record.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "VorlakenCryptoSupport/posix_file.h"
#include "VorlakenKeyManagement/local_library_access_record_v1.h"

#include "fuzz_support.h"

using namespace vorlaken;

namespace {

using Record = VorlakenLocalLibraryAccessRecordV1;

const std::filesystem::path& recordFile() {
  static const fuzz::ScratchDirectory scratch;
  static const auto path = scratch.path() / std::string(Record::fileName);
  return path;
}

std::optional<Record> decoded(fuzz::ByteView input) {
  try {
    return Record::decode(input);
  } catch (const VorlakenLocalLibraryAccessRecordV1Error&) {
    return std::nullopt;
  }
}

std::optional<Record> read(fuzz::ByteView input) {
  fuzz::writeFile(recordFile(), input);
  try {
    return Record::read(recordFile());
  } catch (const VorlakenLocalLibraryAccessRecordV1Error&) {
    return std::nullopt;
  } catch (const VorlakenFileSystemError&) {
    fuzz::propertyBroken("a regular record file of any content can be read");
  }
}

// Whether the input's slot maps already stand in the record's order: then nothing moved, and the
// encoding must be the input itself.
bool slotsInRecordOrder(fuzz::ByteView input, const Record& record) {
  const auto value = VorlakenDeterministicCBOR::decode(input, Record::limits);
  const auto& slots = *value.mapValue()->at(5).arrayValue();
  for (std::size_t index = 0; index < slots.size(); ++index) {
    const auto& envelopeIdentifier = *slots[index].mapValue()->at(1).byteStringValue();
    const auto expected = record.unlockSlots()[index].envelopeIdentifier.bytes();
    if (!std::equal(envelopeIdentifier.begin(), envelopeIdentifier.end(), expected.begin(),
                    expected.end())) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::ByteView input(data, size);
  const auto record = decoded(input);
  if (read(input) != record) {
    fuzz::propertyBroken("reading a record file gives what decoding its bytes gives");
  }
  if (!record) {
    return 0;
  }
  // An encoder error for a record the decoder accepted escapes: that too is a finding.
  const auto encoded = record->encoded();
  if (slotsInRecordOrder(input, *record) &&
      !std::equal(encoded.begin(), encoded.end(), input.begin(), input.end())) {
    fuzz::propertyBroken("a record whose slots stand in order encodes to its input");
  }
  if (decoded(encoded) != record) {
    fuzz::propertyBroken("a record's encoding decodes to the same record");
  }
  return 0;
}
