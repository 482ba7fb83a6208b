/*
 * Writes and reads the backup format header, a deterministic CBOR map with the twelve integer keys
 * 0 to 11. Only the package identifier varies between headers; every other field is a format
 * constant that encoded() writes and decode() compares for equality. Decoding runs from the
 * outside in: CBOR rules and limits, then the top-level type, the set of keys, and finally the
 * fields in key order. The first fault decides which error is thrown.
 */
#include "VorlakenCore/backup_format_header_v1.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "VorlakenCore/backup_format_v1.h"
#include "VorlakenCore/deterministic_cbor.h"

namespace vorlaken {

namespace {

using Error = VorlakenBackupFormatHeaderV1Error;
using ErrorCode = VorlakenBackupFormatHeaderV1ErrorCode;
using Value = VorlakenCBORValue;
namespace Format = VorlakenBackupFormatV1;

// These numbers are the map keys in the encoded header, so renumbering changes the format. They
// must stay contiguous from 0, because decode() proves the key set from its size and its largest
// key.
enum class Field : std::uint8_t {
  magic = 0,
  formatIdentifier = 1,
  headerSchema = 2,
  formatVersion = 3,
  minimumReaderVersion = 4,
  packageIdentifier = 5,
  algorithmSuite = 6,
  layout = 7,
  maximumPackedResourcePlaintextByteCount = 8,
  maximumSegmentPlaintextByteCount = 9,
  maximumSegmentResourceCount = 10,
  maximumStandaloneChunkPlaintextByteCount = 11,
};
// Must match the number of enumerators in Field: decode() uses it for the entry count and, less
// one, for the highest key.
constexpr std::uint64_t fieldCount = 12;

std::uint64_t keyOf(Field field) noexcept { return static_cast<std::uint64_t>(field); }

Value text(std::string_view s) { return Value::textString(std::string(s)); }

// Map::at throws its own exception for a missing key. decode() has confirmed that all twelve keys
// exist before it gets here, so a missing key is reported as invalidFieldSet instead.
const Value& fieldValue(const Value::Map& map, Field field) { return map.at(keyOf(field)); }

// The result refers to bytes inside the map and is valid only while the decoded value lives. A
// null pointer means that the field holds another CBOR type, and the error then carries the key.
const Value::Bytes& requireBytes(const Value::Map& map, Field field) {
  const auto* bytes = fieldValue(map, field).byteStringValue();
  if (bytes == nullptr) {
    throw Error(ErrorCode::invalidFieldType, keyOf(field));
  }
  return *bytes;
}

const std::string& requireText(const Value::Map& map, Field field) {
  const auto* s = fieldValue(map, field).textStringValue();
  if (s == nullptr) {
    throw Error(ErrorCode::invalidFieldType, keyOf(field));
  }
  return *s;
}

std::uint64_t requireUnsigned(const Value::Map& map, Field field) {
  const auto n = fieldValue(map, field).unsignedValue();
  // Tests for presence and not for zero: a stored 0 is returned and left to the caller's
  // comparison. A negative integer is not an unsigned value, so it ends here as a type error.
  if (!n) {
    throw Error(ErrorCode::invalidFieldType, keyOf(field));
  }
  return *n;
}

// A wrong type is reported by the overload above with its key. A wrong text throws the code given
// by the caller, which already identifies the field.
void requireText(const Value::Map& map, Field field, std::string_view expected, ErrorCode code) {
  if (requireText(map, field) != expected) {
    throw Error(code);
  }
}

// The limit must be equal, so a smaller value is refused too. Four fields share this error code,
// and the key tells them apart.
void requireLimit(const Value::Map& map, Field field, std::uint64_t expected) {
  if (requireUnsigned(map, field) != expected) {
    throw Error(ErrorCode::incompatibleLayoutLimit, keyOf(field));
  }
}

}  // namespace

const char* VorlakenBackupFormatHeaderV1Error::nameOf(Code code) noexcept {
  switch (code) {
    case Code::invalidFieldType:
      return "VorlakenBackupFormatHeaderV1Error.invalidFieldType";
    case Code::unsupportedFormatVersion:
      return "VorlakenBackupFormatHeaderV1Error.unsupportedFormatVersion";
    case Code::unsupportedMinimumReaderVersion:
      return "VorlakenBackupFormatHeaderV1Error.unsupportedMinimumReaderVersion";
    case Code::incompatibleLayoutLimit:
      return "VorlakenBackupFormatHeaderV1Error.incompatibleLayoutLimit";
    case Code::invalidTopLevel:
      return "VorlakenBackupFormatHeaderV1Error.invalidTopLevel";
    case Code::invalidFieldSet:
      return "VorlakenBackupFormatHeaderV1Error.invalidFieldSet";
    case Code::invalidMagic:
      return "VorlakenBackupFormatHeaderV1Error.invalidMagic";
    case Code::unsupportedFormatIdentifier:
      return "VorlakenBackupFormatHeaderV1Error.unsupportedFormatIdentifier";
    case Code::unsupportedHeaderSchema:
      return "VorlakenBackupFormatHeaderV1Error.unsupportedHeaderSchema";
    case Code::invalidPackageIdentifier:
      return "VorlakenBackupFormatHeaderV1Error.invalidPackageIdentifier";
    case Code::unsupportedAlgorithmSuite:
      return "VorlakenBackupFormatHeaderV1Error.unsupportedAlgorithmSuite";
    case Code::unsupportedLayout:
      return "VorlakenBackupFormatHeaderV1Error.unsupportedLayout";
  }
  return "VorlakenBackupFormatHeaderV1Error";
}

VorlakenBackupFormatHeaderV1::VorlakenBackupFormatHeaderV1(
    std::vector<std::uint8_t> packageIdentifier)
    : packageIdentifier_(std::move(packageIdentifier)) {
  // decode() also ends in this constructor, so no header object is created with an identifier of
  // another length.
  if (packageIdentifier_.size() != static_cast<std::size_t>(Format::packageIdentifierByteCount)) {
    throw Error(ErrorCode::invalidPackageIdentifier);
  }
}

std::vector<std::uint8_t> VorlakenBackupFormatHeaderV1::encoded() const {
  // The map is ordered by key, so the order of these insertions does not affect the bytes.
  Value::Map map;
  map.emplace(keyOf(Field::magic), Value::byteString(Format::magic));
  map.emplace(keyOf(Field::formatIdentifier), text(Format::canonicalFormatIdentifier));
  map.emplace(keyOf(Field::headerSchema), text(Format::headerSchemaIdentifier));
  map.emplace(keyOf(Field::formatVersion), Value::unsignedInteger(Format::formatVersion));
  map.emplace(keyOf(Field::minimumReaderVersion),
              Value::unsignedInteger(Format::minimumReaderVersion));
  map.emplace(keyOf(Field::packageIdentifier), Value::byteString(packageIdentifier_));
  map.emplace(keyOf(Field::algorithmSuite), text(Format::algorithmSuiteIdentifier));
  map.emplace(keyOf(Field::layout), text(Format::layoutIdentifier));
  map.emplace(keyOf(Field::maximumPackedResourcePlaintextByteCount),
              Value::unsignedInteger(Format::maximumPackedResourcePlaintextByteCount));
  map.emplace(keyOf(Field::maximumSegmentPlaintextByteCount),
              Value::unsignedInteger(Format::maximumSegmentPlaintextByteCount));
  map.emplace(keyOf(Field::maximumSegmentResourceCount),
              Value::unsignedInteger(Format::maximumSegmentResourceCount));
  map.emplace(keyOf(Field::maximumStandaloneChunkPlaintextByteCount),
              Value::unsignedInteger(Format::maximumStandaloneChunkPlaintextByteCount));
  return VorlakenDeterministicCBOR::encode(Value::map(std::move(map)),
                                           VorlakenCBORLimits::formatHeader);
}

VorlakenBackupFormatHeaderV1 VorlakenBackupFormatHeaderV1::decode(
    std::span<const std::uint8_t> bytes) {
  // Kept in a local for the whole function, because the map pointer and the field references below
  // point into it.
  const Value value = VorlakenDeterministicCBOR::decode(bytes, VorlakenCBORLimits::formatHeader);
  const auto* map = value.mapValue();
  if (map == nullptr) {
    throw Error(ErrorCode::invalidTopLevel);
  }
  // Keys are unique and sorted, so the set is exactly 0...11 when there are twelve and the
  // largest is 11.
  if (map->size() != fieldCount || map->rbegin()->first != fieldCount - 1) {
    // The size is tested first, so an empty map is refused before its last entry would be read.
    // The second test catches twelve entries with a wrong key, such as 1 to 12.
    throw Error(ErrorCode::invalidFieldSet);
  }
  const auto& magic = requireBytes(*map, Field::magic);
  // The comparison includes the length, so the right eight bytes followed by a ninth are refused.
  if (!std::ranges::equal(magic, Format::magic)) {
    throw Error(ErrorCode::invalidMagic);
  }
  requireText(*map, Field::formatIdentifier, Format::canonicalFormatIdentifier,
              ErrorCode::unsupportedFormatIdentifier);
  requireText(*map, Field::headerSchema, Format::headerSchemaIdentifier,
              ErrorCode::unsupportedHeaderSchema);
  // Only the exact version passes, so 0 is refused as well as 2. The error carries the value that
  // was read.
  if (const auto version = requireUnsigned(*map, Field::formatVersion);
      version != Format::formatVersion) {
    throw Error(ErrorCode::unsupportedFormatVersion, version);
  }
  if (const auto version = requireUnsigned(*map, Field::minimumReaderVersion);
      version != Format::minimumReaderVersion) {
    throw Error(ErrorCode::unsupportedMinimumReaderVersion, version);
  }
  const auto& packageIdentifier = requireBytes(*map, Field::packageIdentifier);
  // The constructor would refuse this too, but only after the remaining checks. Testing here keeps
  // the key order, so a 17-byte identifier with a wrong suite reports the identifier.
  if (packageIdentifier.size() != static_cast<std::size_t>(Format::packageIdentifierByteCount)) {
    throw Error(ErrorCode::invalidPackageIdentifier);
  }
  requireText(*map, Field::algorithmSuite, Format::algorithmSuiteIdentifier,
              ErrorCode::unsupportedAlgorithmSuite);
  requireText(*map, Field::layout, Format::layoutIdentifier, ErrorCode::unsupportedLayout);
  requireLimit(*map, Field::maximumPackedResourcePlaintextByteCount,
               Format::maximumPackedResourcePlaintextByteCount);
  requireLimit(*map, Field::maximumSegmentPlaintextByteCount,
               Format::maximumSegmentPlaintextByteCount);
  requireLimit(*map, Field::maximumSegmentResourceCount, Format::maximumSegmentResourceCount);
  requireLimit(*map, Field::maximumStandaloneChunkPlaintextByteCount,
               Format::maximumStandaloneChunkPlaintextByteCount);
  // The identifier is copied out of the decoded value. The other fields have matched their
  // constants, so encoding the result gives the same content again.
  return VorlakenBackupFormatHeaderV1(packageIdentifier);
}

}  // namespace vorlaken
