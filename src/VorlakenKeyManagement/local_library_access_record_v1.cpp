/*
 * Turns a library access record into deterministic CBOR and back, and enforces the rules a record
 * must satisfy. Both building a record and decoding one end in the constructor, which sorts the
 * unlock slots by factor name and then validates, so the two paths accept the same records.
 * Reading a file adds a size check in front of decoding. Encoding validates again before it writes
 * the map. Broken rules surface as the record's own error type, while the encoder and the file
 * helpers can throw theirs.
 */
#include "VorlakenKeyManagement/local_library_access_record_v1.h"

#include <algorithm>
#include <set>
#include <string>

#include "VorlakenCryptoSupport/posix_file.h"

#include "local_record_fields.h"

namespace vorlaken {

// The switch has no default, so a compiler can warn when a new code is left out; a value outside
// the list gets the bare type name.
const char* VorlakenLocalLibraryAccessRecordV1Error::nameOf(Code code) noexcept {
  switch (code) {
    case Code::invalidFieldType:
      return "VorlakenLocalLibraryAccessRecordV1Error.invalidFieldType";
    case Code::malformedRecord:
      return "VorlakenLocalLibraryAccessRecordV1Error.malformedRecord";
    case Code::unsupportedSchema:
      return "VorlakenLocalLibraryAccessRecordV1Error.unsupportedSchema";
    case Code::unsupportedVersion:
      return "VorlakenLocalLibraryAccessRecordV1Error.unsupportedVersion";
    case Code::invalidFieldSet:
      return "VorlakenLocalLibraryAccessRecordV1Error.invalidFieldSet";
    case Code::invalidDatabaseKeyEnvelope:
      return "VorlakenLocalLibraryAccessRecordV1Error.invalidDatabaseKeyEnvelope";
    case Code::invalidUnlockSlot:
      return "VorlakenLocalLibraryAccessRecordV1Error.invalidUnlockSlot";
    case Code::duplicateUnlockFactor:
      return "VorlakenLocalLibraryAccessRecordV1Error.duplicateUnlockFactor";
    case Code::duplicateEnvelopeIdentifier:
      return "VorlakenLocalLibraryAccessRecordV1Error.duplicateEnvelopeIdentifier";
    case Code::missingKnowledgeFactor:
      return "VorlakenLocalLibraryAccessRecordV1Error.missingKnowledgeFactor";
  }
  return "VorlakenLocalLibraryAccessRecordV1Error";
}

namespace {

using Record = VorlakenLocalLibraryAccessRecordV1;
using Slot = VorlakenLocalLibraryUnlockSlotV1;
using Error = VorlakenLocalLibraryAccessRecordV1Error;
using ErrorCode = VorlakenLocalLibraryAccessRecordV1ErrorCode;
using Factor = VorlakenLocalUnlockFactorV1;
using Value = VorlakenCBORValue;
namespace Fields = VorlakenLocalRecordFields;

// Numbers of the stored map's fields. They are part of the file format, so changing one makes
// existing records unreadable. Keys 0 and 1 are the schema and version fields, which come from the
// shared field helpers.
enum Key : std::uint64_t {
  libraryKey = 2,
  databaseKeyIdentifierKey = 3,
  databaseKeyEnvelopeKey = 4,
  slotsKey = 5,
};
// The four keys above plus schema and version. A new key must raise this count too, or decoding
// refuses the longer map.
constexpr std::size_t fieldCount = 6;

// Slot maps number their fields separately, starting again at 0.
enum SlotKey : std::uint64_t { factorKey = 0, envelopeIdentifierKey = 1, envelopeKey = 2 };
constexpr std::size_t slotFieldCount = 3;

[[noreturn]] void fail(ErrorCode code) { throw Error(code); }

// Shared by the database key envelope and the slot envelopes: an empty one is refused, and the
// maximum itself is still allowed.
bool isEnvelopeSize(std::size_t size) noexcept {
  return size >= 1 && size <= Record::maximumEnvelopeByteCount;
}

// Orders by the factor's stored text, not by its enum value, so "current-biometry-device-key"
// comes before "recovery-key" however the enum is declared. Renaming a factor's text can therefore
// also move its slot.
std::vector<Slot> sorted(std::vector<Slot> slots) {
  std::stable_sort(slots.begin(), slots.end(), [](const Slot& a, const Slot& b) {
    return rawValue(a.factor) < rawValue(b.factor);
  });
  return slots;
}

// A 16-byte identifier at `key`; anything else is malformedRecord.
template <typename Identifier>
Identifier identifierAt(const Value::Map& map, std::uint64_t key) {
  // The field set must have been checked before this call, because the lookup expects the key to
  // be there. A null pointer means the value is not a byte string.
  const auto* bytes = map.at(key).byteStringValue();
  if (bytes == nullptr || bytes->size() != Identifier::byteCount) {
    fail(ErrorCode::malformedRecord);
  }
  return Identifier(*bytes);
}

// Reports each problem it finds as invalidUnlockSlot, whichever field is wrong. Duplicates and the
// need for a knowledge factor concern the slots together and are left to validate().
Slot decodeSlot(const Value& value) {
  // Must come first: the dereference and the lookups below rely on a map holding exactly keys 0, 1
  // and 2.
  if (!Fields::hasExactFields(value, slotFieldCount)) {
    fail(ErrorCode::invalidUnlockSlot);
  }
  const Value::Map& map = *value.mapValue();
  const auto* factorText = map.at(factorKey).textStringValue();
  // A factor that is not text and a text that names no known factor both end as nullopt.
  const auto factor = factorText ? localUnlockFactorFromRawValue(*factorText) : std::nullopt;
  const auto* identifier = map.at(envelopeIdentifierKey).byteStringValue();
  const auto* envelope = map.at(envelopeKey).byteStringValue();
  if (!factor || identifier == nullptr ||
      identifier->size() != VorlakenLocalKeyIdentifier::byteCount || envelope == nullptr ||
      !isEnvelopeSize(envelope->size())) {
    fail(ErrorCode::invalidUnlockSlot);
  }
  return Slot{*factor, VorlakenLocalKeyIdentifier(*identifier), *envelope};
}

}  // namespace

// Sorting happens while the members are initialised, so validate() sees the final order and two
// records with the same slots in different order hold the same sequence. A failed check throws,
// and no record is made.
Record::VorlakenLocalLibraryAccessRecordV1(VorlakenLibraryDomainIdentifier libraryDomainIdentifier,
                                           VorlakenLocalKeyIdentifier databaseKeyIdentifier,
                                           std::vector<std::uint8_t> databaseKeyEnvelope,
                                           std::vector<Slot> unlockSlots)
    : libraryDomainIdentifier_(libraryDomainIdentifier),
      databaseKeyIdentifier_(databaseKeyIdentifier),
      databaseKeyEnvelope_(std::move(databaseKeyEnvelope)),
      unlockSlots_(sorted(std::move(unlockSlots))) {
  validate();
}

// The order of the checks decides which error is reported when several rules are broken: an empty
// database key envelope together with no slots gives invalidDatabaseKeyEnvelope.
void Record::validate() const {
  if (!isEnvelopeSize(databaseKeyEnvelope_.size())) {
    fail(ErrorCode::invalidDatabaseKeyEnvelope);
  }
  if (unlockSlots_.empty() || unlockSlots_.size() > maximumUnlockSlotCount) {
    fail(ErrorCode::invalidUnlockSlot);
  }
  if (!std::all_of(unlockSlots_.begin(), unlockSlots_.end(),
                   [](const Slot& slot) { return isEnvelopeSize(slot.envelope.size()); })) {
    fail(ErrorCode::invalidUnlockSlot);
  }
  // Sets drop repeats, so a set smaller than the slot list reveals a duplicate: two passphrase
  // slots leave one factor, and 1 < 2.
  std::set<Factor> factors;
  std::set<std::vector<std::uint8_t>> identifiers;
  for (const auto& slot : unlockSlots_) {
    factors.insert(slot.factor);
    identifiers.insert(slot.envelopeIdentifier.encoded());
  }
  if (factors.size() < unlockSlots_.size()) {
    fail(ErrorCode::duplicateUnlockFactor);
  }
  if (identifiers.size() < unlockSlots_.size()) {
    fail(ErrorCode::duplicateEnvelopeIdentifier);
  }
  // Biometry and recovery slots do not count here, so a record holding just those two is refused.
  if (!factors.contains(Factor::localPassphrase) && !factors.contains(Factor::deviceBoundAppCode)) {
    fail(ErrorCode::missingKnowledgeFactor);
  }
}

// A record that passes validate() can still exceed the encoding limits: four slot envelopes of
// 4096 bytes already make 16384 bytes before anything else is added. The encoder then throws its
// own error.
std::vector<std::uint8_t> Record::encoded() const {
  validate();
  Value::Array slots;
  for (const auto& slot : unlockSlots_) {
    Value::Map map;
    map.emplace(factorKey, Value::textString(std::string(rawValue(slot.factor))));
    map.emplace(envelopeIdentifierKey, Value::byteString(slot.envelopeIdentifier.bytes()));
    map.emplace(envelopeKey, Value::byteString(slot.envelope));
    slots.push_back(Value::map(std::move(map)));
  }
  Value::Map map;
  map.emplace(Fields::schemaKey, Value::textString(std::string(schemaIdentifier)));
  map.emplace(Fields::versionKey, Value::unsignedInteger(schemaVersion));
  map.emplace(libraryKey, Value::byteString(libraryDomainIdentifier_.bytes()));
  map.emplace(databaseKeyIdentifierKey, Value::byteString(databaseKeyIdentifier_.bytes()));
  map.emplace(databaseKeyEnvelopeKey, Value::byteString(databaseKeyEnvelope_));
  map.emplace(slotsKey, Value::array(std::move(slots)));
  return VorlakenDeterministicCBOR::encode(Value::map(std::move(map)), limits);
}

// Accepts slots stored in another order, since the constructor sorts them; encoding the result
// again then gives different bytes.
Record Record::decode(std::span<const std::uint8_t> bytes) {
  const Value decoded =
      Fields::decodeMap<Error>(bytes, limits, fieldCount, ErrorCode::malformedRecord);
  const Value::Map& fields = *decoded.mapValue();
  Fields::requireSchemaAndVersion<Error>(fields, schemaIdentifier);
  const auto library = identifierAt<VorlakenLibraryDomainIdentifier>(fields, libraryKey);
  const auto databaseKeyIdentifier =
      identifierAt<VorlakenLocalKeyIdentifier>(fields, databaseKeyIdentifierKey);
  const auto* slotValues = fields.at(slotsKey).arrayValue();
  // The null test has to precede the size tests, and the count is bounded before any slot is
  // decoded.
  if (slotValues == nullptr || slotValues->empty() || slotValues->size() > maximumUnlockSlotCount) {
    fail(ErrorCode::invalidUnlockSlot);
  }
  std::vector<Slot> slots;
  for (const auto& value : *slotValues) {
    slots.push_back(decodeSlot(value));
  }
  // Read after the slots, so a bad slot is reported ahead of a database key envelope of the wrong
  // type. An empty envelope passes here and is refused by the constructor.
  const auto& databaseKeyEnvelope = Fields::bytes<Error>(fields, databaseKeyEnvelopeKey);
  return Record(library, databaseKeyIdentifier, databaseKeyEnvelope, std::move(slots));
}

// Opens the path once and takes both size and contents from that handle, so replacing the path in
// between cannot mix two files.
Record Record::read(const std::filesystem::path& path) {
  const auto file = openRegularFileForReading(path);
  if (file.byteCount > static_cast<std::uint64_t>(maximumEncodedByteCount)) {
    fail(ErrorCode::malformedRecord);
  }
  const auto bytes = readAtMostOneMore(file, static_cast<std::uint64_t>(maximumEncodedByteCount));
  // A size other than the one fstat gave means the file changed while it was read.
  if (bytes.size() != file.byteCount) {
    fail(ErrorCode::malformedRecord);
  }
  return decode(bytes);
}

// Returns a copy, or nullopt when the factor has no slot. The first match is the only one, because
// validate() refuses repeated factors.
std::optional<Slot> Record::slot(Factor factor) const {
  const auto found = std::find_if(unlockSlots_.begin(), unlockSlots_.end(),
                                  [&](const Slot& slot) { return slot.factor == factor; });
  if (found == unlockSlots_.end()) {
    return std::nullopt;
  }
  return *found;
}

}  // namespace vorlaken
