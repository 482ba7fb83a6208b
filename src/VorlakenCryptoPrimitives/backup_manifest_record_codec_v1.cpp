/*
 * Turns manifest records into deterministic CBOR and back, and seals payload keys into AES-GCM
 * frames that travel inside records. On the way out, records of one kind become pairs of sort key
 * and bytes, sorted into a section; on the way back, each pair is decoded, and its sort key and
 * bytes are recomputed for comparison. Encoders number fields by position and decoders read them
 * by number, so both must change together. Wrapping builds an envelope, encodes it and seals it;
 * unwrapping opens and checks it against its record. The step that consumes an envelope wipes it.
 */
#include "VorlakenCryptoPrimitives/backup_manifest_record_codec_v1.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "VorlakenCore/backup_authenticated_data_v1.h"
#include "VorlakenCore/backup_format_v1.h"
#include "VorlakenCryptoPrimitives/aes_gcm_frame_v1.h"

#include "backup_manifest_record_codec_v1_internal.h"

namespace vorlaken {

namespace {

namespace Codec = VorlakenBackupManifestRecordCodecV1;
using Code = VorlakenBackupManifestRecordV1ErrorCode;
using Value = VorlakenCBORValue;
using Bytes = std::vector<std::uint8_t>;

// Being noreturn lets functions with a result, such as decodeSigned, end in a call to it without a
// return statement.
[[noreturn]] void fail(Code code) { throw VorlakenBackupManifestRecordV1Error(code); }

constexpr auto identifierByteCount =
    static_cast<std::size_t>(VorlakenBackupFormatV1::artifactIdentifierByteCount);
// Sealing and opening pass this same limit, so the two sides agree on how large an envelope may
// be.
constexpr auto envelopeFrameMaximumPlaintextByteCount =
    static_cast<std::int64_t>(VorlakenBackupFormatV1::maximumPayloadKeyEnvelopePlaintextByteCount);

// Zeroes a CBOR value that holds key material when the scope ends, however it ends.
class WipeOnExit {
 public:
  explicit WipeOnExit(Value& value) noexcept : value_(value) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { value_.wipe(); }

 private:
  // A reference, so the caller's own value is wiped and not a copy. The value must outlive the
  // guard.
  Value& value_;
};

// ---- Encoding

Value text(std::string_view utf8) { return Value::textString(std::string(utf8)); }
Value bytes(const Bytes& value) { return Value::byteString(value); }
// An absent value is written as null and not left out, because the decoder demands that each key
// of the record is present.
Value optionalBytes(const std::optional<Bytes>& value) {
  return value ? Value::byteString(*value) : Value::null();
}
Value optionalSigned(const std::optional<std::int64_t>& value) {
  return value ? Value::signedInteger(*value) : Value::null();
}
Value optionalUnsigned(const std::optional<std::uint64_t>& value) {
  return value ? Value::unsignedInteger(*value) : Value::null();
}
// Keeps the order of the list as given; nothing is sorted or deduplicated here. An empty list
// becomes an empty array, not null.
Value identifierList(const std::vector<Bytes>& list) {
  Value::Array elements;
  elements.reserve(list.size());
  for (const auto& identifier : list) {
    elements.push_back(Value::byteString(identifier));
  }
  return Value::array(std::move(elements));
}

// A record map: the schema identifier at key 0, then the fields at keys 1...n.
Value recordMap(std::string_view schema, std::initializer_list<Value> fields) {
  Value::Map map;
  map.emplace(0, text(schema));
  // A field's key is its place in the list: the third field of encodeFolder, the name, gets key 3,
  // and decodeFolder reads it there. Inserting a field in the middle would shift the keys of those
  // after it.
  std::uint64_t key = 1;
  for (const auto& field : fields) {
    map.emplace(key++, field);
  }
  return Value::map(std::move(map));
}

// The key goes in only in its wrapped form, as the finished frame. Scope and bound identifier
// stand beside it in the clear and are compared with the sealed ones on unwrapping.
Value encodePayloadKey(const VorlakenBackupPayloadKeyRecordV1& r) {
  return recordMap(VorlakenBackupFormatV1::manifestPayloadKeyRecordSchemaIdentifier,
                   {bytes(r.identifier()), Value::unsignedInteger(rawValue(r.scope())),
                    bytes(r.boundIdentifier()), bytes(r.wrappedKeyFrame())});
}

// Thirteen fields take keys 1 to 13, which is the lastKey that decodeItem expects. Keys 4 and 10,
// the time zone and the trash date, are the two that may be null.
Value encodeItem(const VorlakenBackupMediaItemRecordV1& r) {
  return recordMap(
      VorlakenBackupFormatV1::manifestItemRecordSchemaIdentifier,
      {bytes(r.identifier()), Value::unsignedInteger(rawValue(r.kind())),
       Value::signedInteger(r.displayDateUTCMilliseconds()),
       optionalSigned(r.displayTimeZoneSeconds()), Value::unsignedInteger(rawValue(r.dateSource())),
       Value::signedInteger(r.importDateUTCMilliseconds()), text(r.originalFilename()),
       Value::boolean(r.favorite()), Value::unsignedInteger(rawValue(r.lifecycle())),
       optionalSigned(r.trashDateUTCMilliseconds()),
       Value::unsignedInteger(rawValue(r.sourceType())), Value::boolean(r.reservedBoolean()),
       identifierList(r.resourceIdentifiers())});
}

// A part is a plain array without a schema text or keys, so position alone gives each element its
// meaning. The order and the count of nine must match decodePart.
Value encodePart(const VorlakenBackupPayloadPartRecordV1& p) {
  return Value::array(
      {Value::unsignedInteger(p.ordinal()), Value::unsignedInteger(p.plaintextOffset()),
       Value::unsignedInteger(p.plaintextByteCount()), bytes(p.plaintextSHA256()),
       Value::unsignedInteger(rawValue(p.container())), bytes(p.artifactIdentifier()),
       Value::unsignedInteger(p.artifactOrdinal()),
       Value::unsignedInteger(p.artifactFileByteCount()), bytes(p.artifactFileSHA256())});
}

// Parts keep their order and are nested under the last key, 11. The duration is stored as the
// unsigned integer of its IEEE 754 bits, so no floating-point value has to be encoded.
Value encodeResource(const VorlakenBackupMediaResourceRecordV1& r) {
  Value::Array parts;
  parts.reserve(r.parts().size());
  for (const auto& part : r.parts()) {
    parts.push_back(encodePart(part));
  }
  return recordMap(
      VorlakenBackupFormatV1::manifestResourceRecordSchemaIdentifier,
      {bytes(r.identifier()), bytes(r.itemIdentifier()), Value::unsignedInteger(rawValue(r.role())),
       text(r.originalUTI()), Value::unsignedInteger(r.plaintextByteCount()),
       optionalUnsigned(r.pixelWidth()), optionalUnsigned(r.pixelHeight()),
       optionalUnsigned(r.durationIEEE754Bits()), bytes(r.plaintextSHA256()),
       bytes(r.payloadKeyIdentifier()), Value::array(std::move(parts))});
}

Value encodeFolder(const VorlakenBackupAlbumFolderRecordV1& r) {
  return recordMap(VorlakenBackupFormatV1::manifestFolderRecordSchemaIdentifier,
                   {bytes(r.identifier()), optionalBytes(r.parentFolderIdentifier()),
                    text(r.name()), Value::signedInteger(r.manualPosition())});
}

// Two fields may be null: the parent folder at key 2 and the cover item at key 4.
Value encodeAlbum(const VorlakenBackupAlbumRecordV1& r) {
  return recordMap(
      VorlakenBackupFormatV1::manifestAlbumRecordSchemaIdentifier,
      {bytes(r.identifier()), optionalBytes(r.parentFolderIdentifier()), text(r.name()),
       optionalBytes(r.coverItemIdentifier()), Value::unsignedInteger(rawValue(r.sortMode())),
       Value::boolean(r.manualOrderEnabled()), Value::signedInteger(r.manualPosition())});
}

// A membership has no identifier of its own; the album and the item together name it, as its sort
// key also shows.
Value encodeMembership(const VorlakenBackupAlbumMembershipRecordV1& r) {
  return recordMap(
      VorlakenBackupFormatV1::manifestMembershipRecordSchemaIdentifier,
      {bytes(r.albumIdentifier()), bytes(r.itemIdentifier()),
       Value::signedInteger(r.manualPosition()), Value::signedInteger(r.addedAtUTCMilliseconds())});
}

Value encodeTombstone(const VorlakenBackupTombstoneRecordV1& r) {
  return recordMap(VorlakenBackupFormatV1::manifestTombstoneRecordSchemaIdentifier,
                   {bytes(r.itemIdentifier()), Value::signedInteger(r.deletedAtUTCMilliseconds()),
                    identifierList(r.resourceIdentifiers())});
}

// The visitor that picks the encoder by the type held in the record's variant. std::visit must be
// able to call it for each alternative, so a new record type needs an overload here before encode
// compiles.
struct RecordEncoder {
  Value operator()(const VorlakenBackupPayloadKeyRecordV1& r) const { return encodePayloadKey(r); }
  Value operator()(const VorlakenBackupMediaItemRecordV1& r) const { return encodeItem(r); }
  Value operator()(const VorlakenBackupMediaResourceRecordV1& r) const { return encodeResource(r); }
  Value operator()(const VorlakenBackupAlbumFolderRecordV1& r) const { return encodeFolder(r); }
  Value operator()(const VorlakenBackupAlbumRecordV1& r) const { return encodeAlbum(r); }
  Value operator()(const VorlakenBackupAlbumMembershipRecordV1& r) const {
    return encodeMembership(r);
  }
  Value operator()(const VorlakenBackupTombstoneRecordV1& r) const { return encodeTombstone(r); }
};

// Any encoder failure is the record's invalidValue; the encoder's own error is not passed on.
Bytes encode(const VorlakenBackupManifestRecordV1& record) {
  // The CBOR value is built inside the try as well, so a CBOR error raised while building it is
  // mapped in the same way as one from the encoder.
  try {
    return VorlakenDeterministicCBOR::encode(std::visit(RecordEncoder{}, record.value()),
                                             Codec::recordLimits);
  } catch (const VorlakenCBORError&) {
    fail(Code::invalidValue);
  }
}

// Computes the bytes by which a section orders its records. The template serves record types that
// have their own identifier; membership and tombstone need the exact overloads, which win over the
// template.
struct SortKey {
  Bytes operator()(const VorlakenBackupAlbumMembershipRecordV1& r) const {
    // The item follows the album, so with album identifiers of equal length the memberships of one
    // album stand together, ordered by item. Album 02 with item 09 gives 02 09, which sorts before
    // 03 01 from album 03 with item 01.
    Bytes key = r.albumIdentifier();
    key.insert(key.end(), r.itemIdentifier().begin(), r.itemIdentifier().end());
    return key;
  }
  Bytes operator()(const VorlakenBackupTombstoneRecordV1& r) const { return r.itemIdentifier(); }
  template <typename Record>
  Bytes operator()(const Record& r) const {
    return r.identifier();
  }
};

// Used when writing a section and again when reading one, so both sides derive the key from the
// record in the same way.
Bytes sortKey(const VorlakenBackupManifestRecordV1& record) {
  return std::visit(SortKey{}, record.value());
}

// ---- Decoding

// The record's map, once its key set is exactly 0...lastKey and key 0 is `schema`.
class RecordFields {
 public:
  RecordFields(std::span<const std::uint8_t> encoded, std::uint64_t lastKey,
               std::string_view schema) {
    try {
      value_ = VorlakenDeterministicCBOR::decode(encoded, Codec::recordLimits);
    } catch (const VorlakenCBORError&) {
      fail(Code::malformedRecord);
    }
    // The pointer is taken only after value_ has its final content, because it refers to the map
    // inside value_.
    map_ = value_.mapValue();
    // Decoded keys are unique and ascending, so lastKey + 1 keys ending in lastKey are 0...lastKey.
    if (map_ == nullptr || map_->size() != lastKey + 1 || map_->rbegin()->first != lastKey) {
      fail(Code::malformedRecord);
    }
    // Key 0 is known to exist by now. The text check also stops a record of one kind from being
    // read as another when both have the same number of fields, as folder and membership do.
    const auto* schemaText = at(0).textStringValue();
    if (schemaText == nullptr || *schemaText != schema) {
      fail(Code::malformedRecord);
    }
  }

  // Valid for keys 0 to lastKey, which the constructor has proved present. The reference points
  // into this object, so the object must outlive what is read from it.
  const Value& at(std::uint64_t key) const { return map_->at(key); }

 private:
  Value value_ = Value::null();
  // Points into value_, so the object is meant to stay where it was built; a copied pointer would
  // still refer to the first object's map.
  const Value::Map* map_ = nullptr;
};

// Returns a reference into the decoded value and copies nothing, so the value must stay alive
// while the result is in use. Null counts as a wrong type here.
const Bytes& requireBytes(const Value& value) {
  const auto* bytes = value.byteStringValue();
  if (bytes == nullptr) {
    fail(Code::malformedRecord);
  }
  return *bytes;
}

std::uint64_t requireUnsigned(const Value& value) {
  const auto unsignedValue = value.unsignedValue();
  if (!unsignedValue) {
    fail(Code::malformedRecord);
  }
  return *unsignedValue;
}

bool requireBoolean(const Value& value) {
  const auto booleanValue = value.booleanValue();
  if (!booleanValue) {
    fail(Code::malformedRecord);
  }
  return *booleanValue;
}

const std::string& requireText(const Value& value) {
  const auto* textValue = value.textStringValue();
  if (textValue == nullptr) {
    fail(Code::malformedRecord);
  }
  return *textValue;
}

const Value::Array& requireArray(const Value& value) {
  const auto* array = value.arrayValue();
  if (array == nullptr) {
    fail(Code::malformedRecord);
  }
  return *array;
}

// Maps a raw number to an enumerator through the given function. A number without a case is
// treated like a wrong type and gives malformedRecord, not invalidValue.
template <typename Enumeration>
Enumeration requireCase(const Value& value,
                        std::optional<Enumeration> (*fromRawValue)(std::uint64_t) noexcept) {
  const auto decoded = fromRawValue(requireUnsigned(value));
  if (!decoded) {
    fail(Code::malformedRecord);
  }
  return *decoded;
}

// A signed 64-bit field: unsigned(n) is n and negative(n) is -1 - n, each for n up to 2^63 - 1.
std::int64_t decodeSigned(const Value& value) {
  // Two kinds of failure are kept apart below: an integer that does not fit gives invalidValue,
  // while a value that is no integer at all gives malformedRecord.
  constexpr auto maximum = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (const auto n = value.unsignedValue()) {
    if (*n > maximum) {
      fail(Code::invalidValue);
    }
    return static_cast<std::int64_t>(*n);
  }
  if (const auto n = value.negativeArgument()) {
    if (*n > maximum) {
      fail(Code::invalidValue);
    }
    // Negative argument 0 gives -1 and 4 gives -5. The largest accepted argument, 2^63 - 1, gives
    // exactly -2^63, the lowest 64-bit value, so neither the cast nor the subtraction can
    // overflow.
    return -1 - static_cast<std::int64_t>(*n);
  }
  fail(Code::malformedRecord);
}

// Only null means absent. Any other type that is not a byte string still fails, and an empty byte
// string counts as present.
std::optional<Bytes> decodeOptionalBytes(const Value& value) {
  if (value.isNull()) {
    return std::nullopt;
  }
  return requireBytes(value);
}

std::optional<std::int64_t> decodeOptionalSigned(const Value& value) {
  if (value.isNull()) {
    return std::nullopt;
  }
  return decodeSigned(value);
}

// Zero is a present value here and stays distinct from null.
std::optional<std::uint64_t> decodeOptionalUnsigned(const Value& value) {
  if (value.isNull()) {
    return std::nullopt;
  }
  return requireUnsigned(value);
}

// Takes an array whose type requireArray has already checked, and copies each element so that the
// list no longer depends on the decoded value. One element that is not a byte string fails the
// whole record.
std::vector<Bytes> decodeIdentifierList(const Value::Array& elements) {
  std::vector<Bytes> list;
  list.reserve(elements.size());
  for (const auto& element : elements) {
    list.push_back(requireBytes(element));
  }
  return list;
}

// Must equal the number of elements that encodePart writes.
constexpr std::size_t partFieldCount = 9;

VorlakenBackupPayloadPartRecordV1 decodePart(const Value& value) {
  const auto* fields = value.arrayValue();
  // The exact size makes the fixed indexes 0 to 8 below valid, and a longer array is refused
  // instead of having its extra elements ignored.
  if (fields == nullptr || fields->size() != partFieldCount) {
    fail(Code::malformedRecord);
  }
  const auto& f = *fields;
  const auto ordinal = requireUnsigned(f[0]);
  const auto plaintextOffset = requireUnsigned(f[1]);
  const auto plaintextByteCount = requireUnsigned(f[2]);
  const auto& plaintextSHA256 = requireBytes(f[3]);
  const auto container = requireCase(f[4], payloadContainerKindV1FromRawValue);
  const auto& artifactIdentifier = requireBytes(f[5]);
  const auto artifactOrdinal = requireUnsigned(f[6]);
  const auto artifactFileByteCount = requireUnsigned(f[7]);
  const auto& artifactFileSHA256 = requireBytes(f[8]);
  return VorlakenBackupPayloadPartRecordV1(
      ordinal, plaintextOffset, plaintextByteCount, plaintextSHA256, container, artifactIdentifier,
      artifactOrdinal, artifactFileByteCount, artifactFileSHA256);
}

// Each decoder reads the fields that cannot be null in key order, then the nullable ones, then
// the elements of its list, and last builds the record through its validating constructor.

VorlakenBackupPayloadKeyRecordV1 decodePayloadKey(std::span<const std::uint8_t> encoded) {
  // This object owns the decoded bytes that the references below point to. It stays alive until
  // the record in the return statement has been built.
  const RecordFields r(encoded, 4,
                       VorlakenBackupFormatV1::manifestPayloadKeyRecordSchemaIdentifier);
  const auto& identifier = requireBytes(r.at(1));
  const auto scope = requireCase(r.at(2), payloadKeyScopeV1FromRawValue);
  const auto& boundIdentifier = requireBytes(r.at(3));
  const auto& wrappedKeyFrame = requireBytes(r.at(4));
  return VorlakenBackupPayloadKeyRecordV1(identifier, scope, boundIdentifier, wrappedKeyFrame);
}

VorlakenBackupMediaItemRecordV1 decodeItem(std::span<const std::uint8_t> encoded) {
  // The second argument is the highest key, not the number of fields in the map: 13 here means
  // fourteen entries, including the schema at key 0.
  const RecordFields r(encoded, 13, VorlakenBackupFormatV1::manifestItemRecordSchemaIdentifier);
  const auto& identifier = requireBytes(r.at(1));
  const auto kind = requireCase(r.at(2), mediaKindV1FromRawValue);
  const auto displayDate = decodeSigned(r.at(3));
  const auto dateSource = requireCase(r.at(5), mediaDateSourceV1FromRawValue);
  const auto importDate = decodeSigned(r.at(6));
  const auto& originalFilename = requireText(r.at(7));
  const auto favorite = requireBoolean(r.at(8));
  const auto lifecycle = requireCase(r.at(9), mediaLifecycleV1FromRawValue);
  const auto sourceType = requireCase(r.at(11), mediaSourceTypeV1FromRawValue);
  const auto reservedBoolean = requireBoolean(r.at(12));
  const auto& resourceElements = requireArray(r.at(13));
  // The reading order decides which error is reported when several fields are bad. If key 13 is no
  // array and the time zone at key 4 is out of range, key 13 is met first and the result is
  // malformedRecord, not invalidValue.
  const auto displayTimeZone = decodeOptionalSigned(r.at(4));
  const auto trashDate = decodeOptionalSigned(r.at(10));
  auto resourceIdentifiers = decodeIdentifierList(resourceElements);
  return VorlakenBackupMediaItemRecordV1(
      identifier, kind, displayDate, displayTimeZone, dateSource, importDate, originalFilename,
      favorite, lifecycle, trashDate, sourceType, reservedBoolean, std::move(resourceIdentifiers));
}

VorlakenBackupMediaResourceRecordV1 decodeResource(std::span<const std::uint8_t> encoded) {
  const RecordFields r(encoded, 11, VorlakenBackupFormatV1::manifestResourceRecordSchemaIdentifier);
  const auto& identifier = requireBytes(r.at(1));
  const auto& itemIdentifier = requireBytes(r.at(2));
  const auto role = requireCase(r.at(3), mediaResourceRoleV1FromRawValue);
  const auto& originalUTI = requireText(r.at(4));
  const auto plaintextByteCount = requireUnsigned(r.at(5));
  const auto& plaintextSHA256 = requireBytes(r.at(9));
  const auto& payloadKeyIdentifier = requireBytes(r.at(10));
  const auto& partElements = requireArray(r.at(11));
  // The three nullable fields, keys 6 to 8, are read independently, so one may be null while the
  // others are set. Whether a combination makes sense is not decided here.
  const auto pixelWidth = decodeOptionalUnsigned(r.at(6));
  const auto pixelHeight = decodeOptionalUnsigned(r.at(7));
  const auto duration = decodeOptionalUnsigned(r.at(8));
  std::vector<VorlakenBackupPayloadPartRecordV1> parts;
  parts.reserve(partElements.size());
  // Parts are decoded in stored order, and the first bad one ends the whole decode. An empty array
  // yields no parts; accepting or refusing that is left to the record's constructor.
  for (const auto& element : partElements) {
    parts.push_back(decodePart(element));
  }
  return VorlakenBackupMediaResourceRecordV1(
      identifier, itemIdentifier, role, originalUTI, plaintextByteCount, pixelWidth, pixelHeight,
      duration, plaintextSHA256, payloadKeyIdentifier, std::move(parts));
}

VorlakenBackupAlbumFolderRecordV1 decodeFolder(std::span<const std::uint8_t> encoded) {
  const RecordFields r(encoded, 4, VorlakenBackupFormatV1::manifestFolderRecordSchemaIdentifier);
  const auto& identifier = requireBytes(r.at(1));
  const auto& name = requireText(r.at(3));
  const auto manualPosition = decodeSigned(r.at(4));
  // Null stands for a folder without a parent.
  auto parent = decodeOptionalBytes(r.at(2));
  return VorlakenBackupAlbumFolderRecordV1(identifier, std::move(parent), name, manualPosition);
}

VorlakenBackupAlbumRecordV1 decodeAlbum(std::span<const std::uint8_t> encoded) {
  const RecordFields r(encoded, 7, VorlakenBackupFormatV1::manifestAlbumRecordSchemaIdentifier);
  const auto& identifier = requireBytes(r.at(1));
  const auto& name = requireText(r.at(3));
  const auto sortMode = requireCase(r.at(5), albumSortModeV1FromRawValue);
  const auto manualOrderEnabled = requireBoolean(r.at(6));
  const auto manualPosition = decodeSigned(r.at(7));
  // Parent and cover are separate optionals at keys 2 and 4; both are read after the required
  // fields, so a fault in those is reported first.
  auto parent = decodeOptionalBytes(r.at(2));
  auto cover = decodeOptionalBytes(r.at(4));
  return VorlakenBackupAlbumRecordV1(identifier, std::move(parent), name, std::move(cover),
                                     sortMode, manualOrderEnabled, manualPosition);
}

VorlakenBackupAlbumMembershipRecordV1 decodeMembership(std::span<const std::uint8_t> encoded) {
  const RecordFields r(encoded, 4,
                       VorlakenBackupFormatV1::manifestMembershipRecordSchemaIdentifier);
  const auto& albumIdentifier = requireBytes(r.at(1));
  // Album first and item second, the same order that the sort key uses. The two are both byte
  // strings, so a swap would not be caught by the type checks.
  const auto& itemIdentifier = requireBytes(r.at(2));
  const auto manualPosition = decodeSigned(r.at(3));
  const auto addedAt = decodeSigned(r.at(4));
  return VorlakenBackupAlbumMembershipRecordV1(albumIdentifier, itemIdentifier, manualPosition,
                                               addedAt);
}

VorlakenBackupTombstoneRecordV1 decodeTombstone(std::span<const std::uint8_t> encoded) {
  const RecordFields r(encoded, 3, VorlakenBackupFormatV1::manifestTombstoneRecordSchemaIdentifier);
  const auto& itemIdentifier = requireBytes(r.at(1));
  const auto deletedAt = decodeSigned(r.at(2));
  const auto& resourceElements = requireArray(r.at(3));
  // The array type was checked one step earlier; this step checks the elements.
  auto resourceIdentifiers = decodeIdentifierList(resourceElements);
  return VorlakenBackupTombstoneRecordV1(itemIdentifier, deletedAt, std::move(resourceIdentifiers));
}

// The kind comes from the section and not from the record's bytes. Each decoder then compares the
// schema text, so a record filed under the wrong section kind fails with malformedRecord.
VorlakenBackupManifestRecordV1 decode(VorlakenBackupManifestSectionKindV1 kind,
                                      std::span<const std::uint8_t> encoded) {
  switch (kind) {
    case VorlakenBackupManifestSectionKindV1::payloadKey:
      return decodePayloadKey(encoded);
    case VorlakenBackupManifestSectionKindV1::item:
      return decodeItem(encoded);
    case VorlakenBackupManifestSectionKindV1::resource:
      return decodeResource(encoded);
    case VorlakenBackupManifestSectionKindV1::folder:
      return decodeFolder(encoded);
    case VorlakenBackupManifestSectionKindV1::album:
      return decodeAlbum(encoded);
    case VorlakenBackupManifestSectionKindV1::membership:
      return decodeMembership(encoded);
    case VorlakenBackupManifestSectionKindV1::tombstone:
      return decodeTombstone(encoded);
  }
  // Reached only for a kind outside the enumerators above.
  fail(Code::malformedRecord);
}

// ---- Payload keys

enum EnvelopeKey : std::uint64_t {
  // A plain enum, so that the enumerators convert to the map's integer keys without a cast.
  envelopeSchemaKey = 0,
  envelopeKeyIdentifierKey = 1,
  envelopeScopeKey = 2,
  envelopeBoundIdentifierKey = 3,
  // Must keep the highest number. The map is encoded in ascending key order, and
  // encodePayloadKeyEnvelope relies on the key coming last.
  envelopePayloadKeyKey = 4,
};
// Counts the five enumerators above. takePayloadKey uses it to demand an exact key set, so it
// changes together with them.
constexpr std::size_t envelopeFieldCount = 5;

// Checks lengths only, identifiers before keys, so a call with both wrong reports
// invalidIdentifier. The wrapping key and the payload key must have the same length.
void requireKeyArguments(std::span<const std::uint8_t> payloadKey,
                         std::span<const std::uint8_t> keyIdentifier,
                         std::span<const std::uint8_t> boundIdentifier,
                         std::span<const std::uint8_t> bpmk) {
  if (keyIdentifier.size() != identifierByteCount ||
      boundIdentifier.size() != identifierByteCount) {
    fail(Code::invalidIdentifier);
  }
  if (payloadKey.size() != Codec::payloadKeyByteCount ||
      bpmk.size() != Codec::payloadKeyByteCount) {
    fail(Code::invalidKey);
  }
}

// Builds the bytes that AES-GCM authenticates but does not encrypt. Wrapping and unwrapping must
// produce them identically, so a frame opens only with the package, library domain and key
// identifier it was sealed for.
Bytes envelopeAuthenticatedData(std::span<const std::uint8_t> packageIdentifier,
                                std::span<const std::uint8_t> libraryDomainIdentifier,
                                std::span<const std::uint8_t> keyIdentifier) {
  return VorlakenBackupAuthenticatedDataV1(
             VorlakenBackupAADDomainV1::payloadKeyEnvelope,
             Bytes(packageIdentifier.begin(), packageIdentifier.end()),
             Bytes(libraryDomainIdentifier.begin(), libraryDomainIdentifier.end()),
             Bytes(keyIdentifier.begin(), keyIdentifier.end()), /*ordinal=*/0)
      .encoded();
}

// The steps shared by both wrappers; `nonce` is drawn at random when absent.
VorlakenBackupPayloadKeyRecordV1 wrap(std::span<const std::uint8_t> payloadKey,
                                      std::span<const std::uint8_t> keyIdentifier,
                                      VorlakenBackupPayloadKeyScopeV1 scope,
                                      std::span<const std::uint8_t> boundIdentifier,
                                      std::span<const std::uint8_t> packageIdentifier,
                                      std::span<const std::uint8_t> libraryDomainIdentifier,
                                      std::span<const std::uint8_t> bpmk,
                                      std::optional<std::span<const std::uint8_t>> nonce) {
  // Runs before the envelope is built, so a wrong length fails before the payload key is copied.
  requireKeyArguments(payloadKey, keyIdentifier, boundIdentifier, bpmk);
  // Not const, because the next call wipes it. The envelope is spent after that and must not be
  // read again.
  auto envelope = Codec::makePayloadKeyEnvelope(keyIdentifier, scope, boundIdentifier, payloadKey);
  const SecretBytes plaintext = Codec::encodePayloadKeyEnvelope(envelope);
  const auto authenticatedData =
      envelopeAuthenticatedData(packageIdentifier, libraryDomainIdentifier, keyIdentifier);
  Bytes frame;
  try {
    // Both branches take the same key, authenticated data and size limit; they differ only in
    // where the nonce comes from. unwrapPayloadKey therefore opens the result of either one.
    frame = nonce ? VorlakenAESGCMFrameV1::sealDeterministicFixture(
                        plaintext, bpmk, authenticatedData, envelopeFrameMaximumPlaintextByteCount,
                        *nonce)
                  : VorlakenAESGCMFrameV1::seal(plaintext, bpmk, authenticatedData,
                                                envelopeFrameMaximumPlaintextByteCount);
  } catch (const VorlakenError&) {
    // A failure to seal is reported with the same code as a failure to open.
    fail(Code::verificationFailed);
  }
  // The identifier, scope and bound identifier are the same values that went into the envelope,
  // which is what takePayloadKey later checks.
  return VorlakenBackupPayloadKeyRecordV1(Bytes(keyIdentifier.begin(), keyIdentifier.end()), scope,
                                          Bytes(boundIdentifier.begin(), boundIdentifier.end()),
                                          std::move(frame));
}

}  // namespace

// The result holds the payload key in the clear. Whoever receives it must have it wiped, which
// encodePayloadKeyEnvelope and takePayloadKey both do.
VorlakenCBORValue VorlakenBackupManifestRecordCodecV1::makePayloadKeyEnvelope(
    std::span<const std::uint8_t> keyIdentifier, VorlakenBackupPayloadKeyScopeV1 scope,
    std::span<const std::uint8_t> boundIdentifier, std::span<const std::uint8_t> payloadKey) {
  Value::Map map;
  map.emplace(envelopeSchemaKey, text(VorlakenBackupFormatV1::payloadKeyEnvelopeSchemaIdentifier));
  map.emplace(envelopeKeyIdentifierKey, Value::byteString(keyIdentifier));
  map.emplace(envelopeScopeKey, Value::unsignedInteger(rawValue(scope)));
  map.emplace(envelopeBoundIdentifierKey, Value::byteString(boundIdentifier));
  // Built in place so that the map holds the only copy of the key.
  map.emplace(envelopePayloadKeyKey, Value::byteString(payloadKey));
  // Moving hands over the map with the key in it instead of making a second copy.
  return Value::map(std::move(map));
}

// Consumes its argument: the caller's envelope is wiped on return and also when encoding throws,
// because the guard is set up before the first step that can fail.
SecretBytes VorlakenBackupManifestRecordCodecV1::encodePayloadKeyEnvelope(
    VorlakenCBORValue& envelope) {
  const WipeOnExit wipeEnvelope(envelope);
  // The key is the envelope's last field, so the encoder's buffer never grows after taking it:
  // the returned vector is its only copy.
  auto encoded = VorlakenDeterministicCBOR::encode(envelope, payloadKeyEnvelopeLimits);
  // The bytes must be copied before the wipe below, which clears the source. The vector is wiped
  // by hand because it would otherwise free its memory without clearing it.
  SecretBytes plaintext(encoded.begin(), encoded.end());
  VorlakenSecureMemory::wipe(encoded);
  return plaintext;
}

// Only decodes; the fields are not checked here. The result contains the key in the clear and
// should go straight to takePayloadKey, which checks and wipes it.
VorlakenCBORValue VorlakenBackupManifestRecordCodecV1::decodePayloadKeyEnvelope(
    std::span<const std::uint8_t> plaintext) {
  try {
    return VorlakenDeterministicCBOR::decode(plaintext, payloadKeyEnvelopeLimits);
  } catch (const VorlakenCBORError&) {
    fail(Code::malformedRecord);
  }
}

// Compares an opened envelope with its record and extracts the key. A wrong shape or schema gives
// malformedRecord, while a field that disagrees with the record gives verificationFailed. The
// envelope is wiped in each case, so it can be used once.
SecretKey32 VorlakenBackupManifestRecordCodecV1::takePayloadKey(
    VorlakenCBORValue& envelope, const VorlakenBackupPayloadKeyRecordV1& record) {
  const WipeOnExit wipeEnvelope(envelope);
  const auto* map = envelope.mapValue();
  // Five unique ascending keys that end at 4 can only be 0 to 4, so each lookup below finds its
  // entry.
  if (map == nullptr || map->size() != envelopeFieldCount ||
      map->rbegin()->first != envelopePayloadKeyKey) {
    fail(Code::malformedRecord);
  }
  const auto* schema = map->at(envelopeSchemaKey).textStringValue();
  if (schema == nullptr || *schema != VorlakenBackupFormatV1::payloadKeyEnvelopeSchemaIdentifier) {
    fail(Code::malformedRecord);
  }
  const auto* keyIdentifier = map->at(envelopeKeyIdentifierKey).byteStringValue();
  if (keyIdentifier == nullptr || *keyIdentifier != record.identifier()) {
    fail(Code::verificationFailed);
  }
  // Scope and bound identifier are not part of the authenticated data. This comparison and the
  // next one are what tie the record's readable fields to the sealed ones; without them a record
  // with an altered scope would still yield its key.
  const auto scope = map->at(envelopeScopeKey).unsignedValue();
  if (!scope || *scope != rawValue(record.scope())) {
    fail(Code::verificationFailed);
  }
  const auto* boundIdentifier = map->at(envelopeBoundIdentifierKey).byteStringValue();
  if (boundIdentifier == nullptr || *boundIdentifier != record.boundIdentifier()) {
    fail(Code::verificationFailed);
  }
  const auto* key = map->at(envelopePayloadKeyKey).byteStringValue();
  // The fixed-size span below takes exactly byteCount bytes from the pointer, so the length must
  // be proved first.
  if (key == nullptr || key->size() != SecretKey32::byteCount) {
    fail(Code::verificationFailed);
  }
  // The key object is built before the guard's destructor runs, so it takes the bytes while they
  // are still intact.
  return SecretKey32(
      std::span<const std::uint8_t, SecretKey32::byteCount>(key->data(), SecretKey32::byteCount));
}

// Pairs a record's sort key with its encoded bytes. records() later recomputes both from the
// decoded record and compares them.
VorlakenBackupManifestRecordBlobV1 VorlakenBackupManifestRecordCodecV1::recordBlob(
    const VorlakenBackupManifestRecordV1& record) {
  auto key = sortKey(record);
  auto encoded = encode(record);
  return VorlakenBackupManifestRecordBlobV1(std::move(key), std::move(encoded));
}

VorlakenBackupManifestSectionV1 VorlakenBackupManifestRecordCodecV1::makeSection(
    std::vector<std::uint8_t> identifier, std::vector<std::uint8_t> manifestIdentifier,
    std::vector<std::uint8_t> libraryDomainIdentifier, std::uint64_t ordinal,
    VorlakenBackupManifestSectionKindV1 kind,
    std::span<const VorlakenBackupManifestRecordV1> records) {
  // The empty test is needed on its own, since any_of is false for an empty range. An empty list
  // and a record of another kind both give invalidRecordKind.
  if (records.empty() || std::any_of(records.begin(), records.end(), [kind](const auto& record) {
        return record.kind() != kind;
      })) {
    fail(Code::invalidRecordKind);
  }
  std::vector<VorlakenBackupManifestRecordBlobV1> blobs;
  blobs.reserve(records.size());
  for (const auto& record : records) {
    blobs.push_back(recordBlob(record));
  }
  // Sorting makes the section independent of the order in which the caller passes records with
  // distinct keys. Records with equal keys keep their given order and are not removed here.
  std::stable_sort(blobs.begin(), blobs.end(),
                   [](const auto& a, const auto& b) { return a.sortKey() < b.sortKey(); });
  return VorlakenBackupManifestSectionV1(
      std::move(identifier), std::move(manifestIdentifier), std::move(libraryDomainIdentifier),
      ordinal, kind, VorlakenBackupManifestCompressionV1::none, std::move(blobs));
}

// The reverse of makeSection, with checks that each blob is exactly what this codec would write.
// One bad blob fails the whole call, so the caller never gets a partial list.
std::vector<VorlakenBackupManifestRecordV1> VorlakenBackupManifestRecordCodecV1::records(
    const VorlakenBackupManifestSectionV1& section) {
  std::vector<VorlakenBackupManifestRecordV1> result;
  result.reserve(section.records().size());
  for (const auto& blob : section.records()) {
    auto record = decode(section.kind(), blob.canonicalRecord());
    // The stored key is separate data beside the record, so it is recomputed. Otherwise a blob
    // could be sorted under one identifier while its record carries another.
    if (sortKey(record) != blob.sortKey()) {
      fail(Code::malformedRecord);
    }
    // Encoding again proves that the record object kept everything that was in the bytes, so it
    // can be written back byte for byte. A difference is refused even though decoding succeeded.
    if (encode(record) != blob.canonicalRecord()) {
      fail(Code::malformedRecord);
    }
    result.push_back(std::move(record));
  }
  return result;
}

// Without a nonce, wrap draws one at random, so wrapping the same key twice gives different
// frames. Compare such records by what they unwrap to, not by their frame bytes.
VorlakenBackupPayloadKeyRecordV1 VorlakenBackupManifestRecordCodecV1::wrapPayloadKey(
    std::span<const std::uint8_t> payloadKey, std::span<const std::uint8_t> keyIdentifier,
    VorlakenBackupPayloadKeyScopeV1 scope, std::span<const std::uint8_t> boundIdentifier,
    std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> libraryDomainIdentifier, std::span<const std::uint8_t> bpmk) {
  return wrap(payloadKey, keyIdentifier, scope, boundIdentifier, packageIdentifier,
              libraryDomainIdentifier, bpmk, std::nullopt);
}

// With the nonce given, the same inputs give the same frame, which suits fixed expected bytes.
// AES-GCM loses its protection when a nonce repeats under one key for different data, so ordinary
// wrapping goes through wrapPayloadKey.
VorlakenBackupPayloadKeyRecordV1
VorlakenBackupManifestRecordCodecV1::wrapPayloadKeyDeterministicFixture(
    std::span<const std::uint8_t> payloadKey, std::span<const std::uint8_t> keyIdentifier,
    VorlakenBackupPayloadKeyScopeV1 scope, std::span<const std::uint8_t> boundIdentifier,
    std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> libraryDomainIdentifier, std::span<const std::uint8_t> bpmk,
    std::span<const std::uint8_t> nonce) {
  return wrap(payloadKey, keyIdentifier, scope, boundIdentifier, packageIdentifier,
              libraryDomainIdentifier, bpmk, nonce);
}

// Opens the frame, decodes the envelope and compares it with the record, in that order, so no
// envelope field is looked at before the AES-GCM tag has been verified.
SecretKey32 VorlakenBackupManifestRecordCodecV1::unwrapPayloadKey(
    const VorlakenBackupPayloadKeyRecordV1& record, std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> libraryDomainIdentifier, std::span<const std::uint8_t> bpmk) {
  if (bpmk.size() != payloadKeyByteCount) {
    fail(Code::invalidKey);
  }
  // The identifier comes from the record, so a record whose identifier was changed already fails
  // at opening.
  const auto authenticatedData =
      envelopeAuthenticatedData(packageIdentifier, libraryDomainIdentifier, record.identifier());
  SecretBytes plaintext;
  try {
    plaintext = VorlakenAESGCMFrameV1::open(record.wrappedKeyFrame(), bpmk, authenticatedData,
                                            envelopeFrameMaximumPlaintextByteCount);
  } catch (const VorlakenError&) {
    // A wrong key, another package and damaged bytes all end in this one code, so the caller
    // cannot tell them apart.
    fail(Code::verificationFailed);
  }
  // Not const, because takePayloadKey wipes it.
  auto envelope = decodePayloadKeyEnvelope(plaintext);
  return takePayloadKey(envelope, record);
}

// Hands the arguments on unchanged. makeSection and records() do not run this validation, so a
// caller that needs it has to ask for it separately.
VorlakenBackupManifestSemanticSummaryV1 VorlakenBackupManifestRecordCodecV1::validateAndSummarize(
    std::span<const VorlakenBackupManifestRecordV1> records,
    std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> libraryDomainIdentifier, std::span<const std::uint8_t> bpmk) {
  return VorlakenBackupManifestSemanticValidatorV1::validateAndSummarize(
      records, packageIdentifier, libraryDomainIdentifier, bpmk);
}

}  // namespace vorlaken
