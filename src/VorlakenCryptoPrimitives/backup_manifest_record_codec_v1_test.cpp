/*
 * Holds the manifest record codec to exact bytes, orders and error codes. Valid records come from
 * the manifesttest builders; helpers turn one into its CBOR map, change an entry and encode it
 * again under loose limits, so that a refusal has to come from the reading side. readBack puts
 * such bytes into a one-blob section and reads them with Codec::records. The second half wraps a
 * payload key under fixed keys, identifiers and nonce, and also seals envelopes of its own to
 * reach the checks behind authenticated decryption. The last test calls the internal steps in turn
 * and looks for zeroed key copies after them.
 */
#include "VorlakenCryptoPrimitives/backup_manifest_record_codec_v1.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenCore/backup_authenticated_data_v1.h"
#include "VorlakenCore/hex.h"
#include "VorlakenCryptoPrimitives/aes_gcm_frame_v1.h"
#include "VorlakenCryptoPrimitives/backup_graph_v1_error.h"
#include "VorlakenTestKit/test_bytes.h"

#include "backup_manifest_record_codec_v1_internal.h"
#include "manifest_test_records.h"

namespace vorlaken {
namespace {

namespace Codec = VorlakenBackupManifestRecordCodecV1;
using manifesttest::Bytes;
using manifesttest::identifier;
using testing::ElementsAreArray;
using testing::Eq;
using testing::Throws;
using testkit::fromHex;
using testkit::sequentialBytes;
using Error = VorlakenBackupManifestRecordV1Error;
using Code = VorlakenBackupManifestRecordV1ErrorCode;
using GraphError = VorlakenBackupGraphV1Error;
using Kind = VorlakenBackupManifestSectionKindV1;
using Value = VorlakenCBORValue;

// Generous limits, so that tests can write what the codec's own limits refuse.
constexpr VorlakenCBORLimits looseLimits{16'777'216, 1'048'576, 1'048'576, 100'000, 1'000'000, 8};

// The encoding is still deterministic; only the sizes are relaxed. Input that must break canonical
// form is therefore assembled by hand, as in rawMap.
Bytes encodeLoose(const Value& value) {
  return VorlakenDeterministicCBOR::encode(value, looseLimits);
}

// The map is copied out by value before the temporary decoded value dies, so callers may change it
// freely.
Value::Map fieldsOf(const VorlakenBackupManifestRecordV1& record) {
  return *VorlakenDeterministicCBOR::decode(Codec::recordBlob(record).canonicalRecord(),
                                            looseLimits)
              .mapValue();
}

// Replaces the entry or adds it when the key is new: key 14 on an item, whose keys run from 0 to
// 13, gives a map of 15 entries.
Bytes withField(const VorlakenBackupManifestRecordV1& record, std::uint64_t key, Value value) {
  auto fields = fieldsOf(record);
  fields.insert_or_assign(key, std::move(value));
  return encodeLoose(Value::map(std::move(fields)));
}

// The map head shrinks with the entry, so an item without key 12 is a well-formed map of 13
// entries and only the codec's own field check can object to it.
Bytes withoutField(const VorlakenBackupManifestRecordV1& record, std::uint64_t key) {
  auto fields = fieldsOf(record);
  fields.erase(key);
  return encodeLoose(Value::map(std::move(fields)));
}

// The records of a section holding one blob of `kind`.
std::vector<VorlakenBackupManifestRecordV1> readBack(Kind kind, Bytes sortKey, Bytes encoded) {
  // The section is built directly, not through makeSection, so the sort key and the bytes are
  // stored as given and may disagree with each other. `kind` decides which record shape the bytes
  // are read as.
  const VorlakenBackupManifestSectionV1 section(
      identifier(0xE0), identifier(0xE1), identifier(0xE2), 0, kind,
      VorlakenBackupManifestCompressionV1::none,
      {VorlakenBackupManifestRecordBlobV1(std::move(sortKey), std::move(encoded))});
  return Codec::records(section);
}

VorlakenBackupMediaItemRecordV1 item() { return manifesttest::ItemFields{}.build(); }
VorlakenBackupMediaResourceRecordV1 resource() { return manifesttest::ResourceFields{}.build(); }
VorlakenBackupAlbumRecordV1 album() { return manifesttest::AlbumFields{}.build(); }

TEST(ManifestRecordCodec, SortKeys) {
  // A membership has no identifier of its own in the key: its two identifiers are joined, the
  // first argument's before the second's, so memberships sort by the first and then by the second.
  const auto membership = manifesttest::membership(0x60, 0x10);
  EXPECT_EQ(Codec::recordBlob(membership).sortKey(),
            fromHex("60606060606060606060606060606060 10101010101010101010101010101010"));
  EXPECT_EQ(Codec::recordBlob(manifesttest::tombstone(0x11)).sortKey(), identifier(0x11));
  EXPECT_EQ(Codec::recordBlob(item()).sortKey(), identifier(0x10));
  EXPECT_EQ(Codec::recordBlob(resource()).sortKey(), identifier(0x20));
  EXPECT_EQ(Codec::recordBlob(album()).sortKey(), identifier(0x60));
}

TEST(ManifestRecordCodec, EncodingsAreTheTabledMaps) {
  // The expected bytes are written by hand so that a change made to encoder and decoder alike
  // still shows. In them -1 is 20 (negative, argument 0), the reset time zone is f6 (null) and "a"
  // is 6161. The schema text has 36 bytes, more than a one-byte head can hold, hence 78 24.
  manifesttest::ItemFields fields;
  fields.displayTimeZoneSeconds.reset();
  fields.displayDateUTCMilliseconds = -1;
  fields.originalFilename = "a";
  fields.reservedBoolean = true;
  // One map entry per line: key, then value.
  const std::vector<std::string> entries{
      "00 7824" + lowercaseHex(testkit::bytesOf("com.vorlaken.backup.manifest.item.v1")),
      "01 50 10101010101010101010101010101010",
      "02 00",
      "03 20",
      "04 f6",
      "05 01",
      "06 1b0000018bcfe6eea0",
      "07 6161",
      "08 f4",
      "09 00",
      "0a f6",
      "0b 00",
      "0c f5",
      "0d 81 50 20202020202020202020202020202020",
  };
  // A map head is 0xA0 plus the entry count: 14 entries give 0xAE. Adding a field changes this
  // byte too.
  std::string expected = "ae";
  for (const auto& entry : entries) {
    expected += entry;
  }
  EXPECT_EQ(Codec::recordBlob(fields.build()).canonicalRecord(), fromHex(expected));

  // A part is a positional array of nine items, not a map, so its indices are part of the format.
  // Later tests rely on index 4 for the container and index 5 for the identifier.
  const auto part = Value::array(
      {Value::unsignedInteger(0), Value::unsignedInteger(0), Value::unsignedInteger(1000),
       Value::byteString(manifesttest::digest(0xA0)), Value::unsignedInteger(0),
       Value::byteString(identifier(0x70)), Value::unsignedInteger(0), Value::unsignedInteger(5000),
       Value::byteString(manifesttest::digest(0xB0))});
  const auto resourceFields = fieldsOf(resource());
  // The null under key 8 counts as an entry: a resource keeps its twelve keys even where a value
  // is absent.
  EXPECT_EQ(resourceFields.size(), 12U);
  EXPECT_EQ(resourceFields.at(11), Value::array({part}));
  EXPECT_EQ(resourceFields.at(8), Value::null());
}

TEST(ManifestRecordCodec, MakeSectionSortsAndRecordsReadsBack) {
  // The sort keys begin 62, 60 and 60, and the last two differ in their second half, 12 against
  // 11. The order read back is therefore indices 2, 1, 0, which needs both halves to be compared.
  const std::vector<VorlakenBackupManifestRecordV1> memberships{
      manifesttest::membership(0x62, 0x10), manifesttest::membership(0x60, 0x12),
      manifesttest::membership(0x60, 0x11)};
  const auto section = Codec::makeSection(identifier(0xE0), identifier(0xE1), identifier(0xE2), 3,
                                          Kind::membership, memberships);
  EXPECT_EQ(section.kind(), Kind::membership);
  EXPECT_EQ(section.ordinal(), 3U);
  EXPECT_EQ(section.compression(), VorlakenBackupManifestCompressionV1::none);
  const std::vector<VorlakenBackupManifestRecordV1> sorted{memberships[2], memberships[1],
                                                           memberships[0]};
  EXPECT_EQ(Codec::records(section), sorted);

  // Identifier 0F sorts before the default item's 10, so the two items must come back swapped. The
  // remaining values are edges for the round trip: the lowest signed 64-bit date, an absent time
  // zone, and a name with two-byte and four-byte UTF-8 sequences.
  manifesttest::ItemFields trashed;
  trashed.identifier = identifier(0x0F);
  trashed.lifecycle = VorlakenBackupMediaLifecycleV1::trash;
  trashed.trashDateUTCMilliseconds = std::numeric_limits<std::int64_t>::min();
  trashed.displayTimeZoneSeconds.reset();
  trashed.originalFilename = "Caf\xC3\xA9 \xF0\x9F\x93\xB7.mov";
  trashed.kind = VorlakenBackupMediaKindV1::livePhoto;
  const std::vector<VorlakenBackupManifestRecordV1> items{item(), trashed.build()};
  EXPECT_EQ(Codec::records(Codec::makeSection(identifier(0xE0), identifier(0xE1), identifier(0xE2),
                                              0, Kind::item, items)),
            (std::vector<VorlakenBackupManifestRecordV1>{items[1], items[0]}));

  // Three parts of 1000 bytes add up to the 3000 bytes of the resource. The duration is given as
  // the bit pattern of the double 1.5, and the absent width and height must come back absent.
  manifesttest::ResourceFields chunked;
  chunked.plaintextByteCount = 3000;
  chunked.parts = manifesttest::chunkParts(3, 1000, 0x71);
  chunked.durationIEEE754Bits = 0x3FF8000000000000;
  chunked.pixelWidth.reset();
  chunked.pixelHeight.reset();
  const std::vector<VorlakenBackupManifestRecordV1> others[] = {
      {chunked.build()},
      {manifesttest::FolderFields{}.build()},
      {album()},
      {manifesttest::tombstone(0x11, {identifier(0x21), identifier(0x22)})},
      {manifesttest::payloadKey(0x30, VorlakenBackupPayloadKeyScopeV1::pack, identifier(0x70))},
  };
  // Each list holds a single record, so its kind can name the section's kind and sorting plays no
  // part.
  for (const auto& records : others) {
    EXPECT_EQ(Codec::records(Codec::makeSection(identifier(0xE0), identifier(0xE1),
                                                identifier(0xE2), 0, records[0].kind(), records)),
              records);
  }
}

TEST(ManifestRecordCodec, MakeSectionRefusals) {
  const std::vector<VorlakenBackupManifestRecordV1> none;
  const std::vector<VorlakenBackupManifestRecordV1> folderAmongItems{
      item(), manifesttest::FolderFields{}.build()};
  const std::vector<VorlakenBackupManifestRecordV1> twoWithOneIdentifier{item(), item()};
  const std::vector<VorlakenBackupManifestRecordV1> one{item()};
  // The call is deferred in a lambda because Throws has to invoke it itself; a throw while the
  // argument is being built would end the test. Everything is captured by copy, since the
  // parameters of `make` are gone by the time the lambda runs.
  const auto make = [](Bytes sectionIdentifier, std::uint64_t ordinal, const auto& records) {
    return [=] {
      return Codec::makeSection(sectionIdentifier, identifier(0xE1), identifier(0xE2), ordinal,
                                Kind::item, records);
    };
  };
  // An empty list is an error, not an empty section, and shares its code with a list of mixed
  // kinds.
  EXPECT_THAT(make(identifier(0xE0), 0, none), Throws<Error>(Eq(Error(Code::invalidRecordKind))));
  EXPECT_THAT(make(identifier(0xE0), 0, folderAmongItems),
              Throws<Error>(Eq(Error(Code::invalidRecordKind))));
  // Two records with one sort key cannot be put in strictly ascending order. This refusal and the
  // two after it arrive as the graph's error type, so a caller of makeSection has to expect both
  // types.
  EXPECT_THAT(make(identifier(0xE0), 0, twoWithOneIdentifier),
              Throws<GraphError>(Eq(GraphError(VorlakenBackupGraphV1ErrorCode::invalidRecordSet))));
  EXPECT_THAT(make(identifier(0xE0), 4096, one),
              Throws<GraphError>(Eq(GraphError(VorlakenBackupGraphV1ErrorCode::invalidRecordSet))));
  EXPECT_THAT(
      make(Bytes(15, 0xE0), 0, one),
      Throws<GraphError>(Eq(GraphError(VorlakenBackupGraphV1ErrorCode::invalidIdentifier))));
}

// Concatenates map entries in the given order, under a one-byte map head.
Bytes rawMap(const std::vector<std::pair<std::uint64_t, Bytes>>& entries) {
  // One byte can state at most 23 entries (0xB7); from 24 on a separate length byte would be
  // needed. Nothing is sorted or checked here, which lets a test write keys in the wrong order.
  Bytes out{static_cast<std::uint8_t>(0xA0 + entries.size())};
  for (const auto& [key, value] : entries) {
    const auto encodedKey = encodeLoose(Value::unsignedInteger(key));
    out.insert(out.end(), encodedKey.begin(), encodedKey.end());
    out.insert(out.end(), value.begin(), value.end());
  }
  return out;
}

std::vector<std::pair<std::uint64_t, Bytes>> encodedEntries(
    const VorlakenBackupManifestRecordV1& r) {
  std::vector<std::pair<std::uint64_t, Bytes>> entries;
  // Each value is encoded on its own so that a test can replace it with raw bytes. Entries follow
  // the map's order, and since item and album keys run from 0 without gaps, index 7 is also key 7.
  for (const auto& [key, value] : fieldsOf(r)) {
    entries.emplace_back(key, encodeLoose(value));
  }
  return entries;
}

TEST(ManifestRecordCodec, ReadingRefusesWhatIsNotCanonical) {
  struct Case {
    const char* name;
    Kind kind;
    Bytes sortKey;
    Bytes encoded;
    Code expected;
  };
  const auto itemKey = identifier(0x10);
  const auto itemBytes = Codec::recordBlob(item()).canonicalRecord();
  // Only the spelling of the head changes, from AE to B8 0E. The count and all entries stay the
  // same, so the refusal is for not using the shortest form.
  auto longHead = itemBytes;
  longHead[0] = 0xB8;  // the map's 14 entries in a one-byte length argument
  longHead.insert(longHead.begin() + 1, 14);
  // Swapping whole pairs keeps each value with its key: the map says the same thing, but its keys
  // read 0, 1, 2, 4, 3, 5 and so on.
  auto outOfOrder = encodedEntries(item());
  std::swap(outOfOrder[3], outOfOrder[4]);
  auto withFloat = encodedEntries(album());
  withFloat[7].second = {0xF9, 0x3C, 0x00};  // half-precision 1.0 as the manual position
  auto tagged = itemBytes;
  tagged.insert(tagged.begin(), 0xC0);  // tag 0 before the record
  auto partFields = fieldsOf(resource());
  const auto partArray = (*partFields.at(11).arrayValue())[0];
  // Works on a fresh copy of the fields at each call, so the cases don't affect one another, and
  // replaces the whole part list with the one part given.
  auto withPart = [&](Value::Array part) {
    auto fields = partFields;
    fields.insert_or_assign(11, Value::array({Value::array(std::move(part))}));
    return encodeLoose(Value::map(std::move(fields)));
  };
  auto eightItemPart = *partArray.arrayValue();
  eightItemPart.pop_back();
  auto tenItemPart = *partArray.arrayValue();
  tenItemPart.push_back(Value::unsignedInteger(0));
  auto containerTwoPart = *partArray.arrayValue();
  containerTwoPart[4] = Value::unsignedInteger(2);
  const auto scopeKey =
      manifesttest::payloadKey(0x30, VorlakenBackupPayloadKeyScopeV1::pack, identifier(0x70));

  // An enum value outside its range counts as malformedRecord, just as a missing or extra key
  // does, while a date outside the signed 64-bit range is invalidValue. The date cases lie one
  // step past each end: unsigned 2^63 is one above the maximum, and a negative with argument 2^63
  // means -1 - 2^63, one below the minimum. Over-long text splits the same way: 1025 bytes of file
  // name are malformed, 256 bytes of type identifier are an invalid value.
  const std::vector<Case> cases{
      {"stored sort key is not the record's", Kind::item, identifier(0x11), itemBytes,
       Code::malformedRecord},
      {"item with key 14", Kind::item, itemKey, withField(item(), 14, Value::boolean(true)),
       Code::malformedRecord},
      {"item without key 12", Kind::item, itemKey, withoutField(item(), 12), Code::malformedRecord},
      {"item key 12 holding 1", Kind::item, itemKey,
       withField(item(), 12, Value::unsignedInteger(1)), Code::malformedRecord},
      {"item of kind 3", Kind::item, itemKey, withField(item(), 2, Value::unsignedInteger(3)),
       Code::malformedRecord},
      {"item with another schema", Kind::item, itemKey,
       withField(item(), 0, Value::textString("com.vorlaken.backup.manifest.album.v1")),
       Code::malformedRecord},
      {"album in an item section", Kind::item, identifier(0x60),
       Codec::recordBlob(album()).canonicalRecord(), Code::malformedRecord},
      {"resource of role 4", Kind::resource, identifier(0x20),
       withField(resource(), 3, Value::unsignedInteger(4)), Code::malformedRecord},
      {"album of sort mode 5", Kind::album, identifier(0x60),
       withField(album(), 5, Value::unsignedInteger(5)), Code::malformedRecord},
      {"payload key of scope 2", Kind::payloadKey, identifier(0x30),
       withField(scopeKey, 2, Value::unsignedInteger(2)), Code::malformedRecord},
      {"part of container 2", Kind::resource, identifier(0x20), withPart(containerTwoPart),
       Code::malformedRecord},
      {"part of 8 items", Kind::resource, identifier(0x20), withPart(eightItemPart),
       Code::malformedRecord},
      {"part of 10 items", Kind::resource, identifier(0x20), withPart(tenItemPart),
       Code::malformedRecord},
      {"display date unsigned 2^63", Kind::item, itemKey,
       withField(item(), 3, Value::unsignedInteger(std::uint64_t{1} << 63)), Code::invalidValue},
      {"display date negative argument 2^63", Kind::item, itemKey,
       withField(item(), 3, Value::negative(std::uint64_t{1} << 63)), Code::invalidValue},
      {"display date as text", Kind::item, itemKey, withField(item(), 3, Value::textString("1")),
       Code::malformedRecord},
      {"time zone as text", Kind::item, itemKey, withField(item(), 4, Value::textString("+1")),
       Code::malformedRecord},
      {"integer in a longer head than needed", Kind::item, itemKey, longHead,
       Code::malformedRecord},
      {"map keys out of order", Kind::item, itemKey, rawMap(outOfOrder), Code::malformedRecord},
      {"a tag", Kind::item, itemKey, tagged, Code::malformedRecord},
      {"a float", Kind::album, identifier(0x60), rawMap(withFloat), Code::malformedRecord},
      {"resource with no parts", Kind::resource, identifier(0x20),
       withField(resource(), 11, Value::array({})), Code::invalidResourceLayout},
      {"file name of 1025 bytes", Kind::item, itemKey,
       withField(item(), 7, Value::textString(std::string(1025, 'a'))), Code::malformedRecord},
      {"wrapped key frame of 4097 bytes", Kind::payloadKey, identifier(0x30),
       withField(scopeKey, 4, Value::byteString(Bytes(4097, 1))), Code::malformedRecord},
      {"type identifier of 256 bytes", Kind::resource, identifier(0x20),
       withField(resource(), 4, Value::textString(std::string(256, 'u'))), Code::invalidValue},
  };
  for (const auto& c : cases) {
    // All cases fail on the same line, so the trace is what tells them apart.
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { (void)readBack(c.kind, c.sortKey, c.encoded); },
                Throws<Error>(Eq(Error(c.expected))));
  }
}

TEST(ManifestRecordCodec, PartsAreCheckedBeforeTheirResource) {
  auto fields = fieldsOf(resource());
  // This is a copy taken out of nested arrays; changing it has no effect until it is put back
  // under key 11.
  auto part = *(*fields.at(11).arrayValue())[0].arrayValue();
  part[5] = Value::byteString(Bytes(15, 0x70));
  fields.insert_or_assign(11, Value::array({Value::array(part)}));
  // With 15 bytes under key 1 the record no longer matches its 16-byte sort key either. That
  // mismatch alone gives malformedRecord, so the expected code also shows that identifier lengths
  // are judged first.
  fields.insert_or_assign(1, Value::byteString(Bytes(15, 0x20)));
  EXPECT_THAT([&] { readBack(Kind::resource, identifier(0x20), encodeLoose(Value::map(fields))); },
              Throws<Error>(Eq(Error(Code::invalidIdentifier))));
}

TEST(ManifestRecordCodec, ResourceOf4097PartsIsRefusedByTheDecoderLimits) {
  manifesttest::ResourceFields fields;
  // The record is built with 4096 one-byte parts and the 4097th is added to its map afterwards.
  // The expected malformedRecord, not invalidResourceLayout, shows that the list is stopped before
  // the layout rules look at it.
  fields.plaintextByteCount = 4096;
  fields.parts = manifesttest::chunkParts(4096, 1, 0);
  auto map = fieldsOf(fields.build());
  auto parts = *map.at(11).arrayValue();
  parts.push_back(parts.back());
  map.insert_or_assign(11, Value::array(std::move(parts)));
  EXPECT_THAT([&] { readBack(Kind::resource, identifier(0x20), encodeLoose(Value::map(map))); },
              Throws<Error>(Eq(Error(Code::malformedRecord))));
}

TEST(ManifestRecordCodec, SignedFieldsCoverTheWholeRange) {
  // A CBOR negative with argument n means -1 - n, so 2^63 - 1 stands for -2^63, the lowest int64.
  // Computing n + 1 in a signed 64-bit integer on the way would overflow.
  const auto decoded =
      readBack(Kind::item, identifier(0x10),
               withField(item(), 3, Value::negative(std::numeric_limits<std::int64_t>::max())));
  EXPECT_EQ(decoded.at(0).item()->displayDateUTCMilliseconds(),
            std::numeric_limits<std::int64_t>::min());

  // An absent zone is an explicit null and must come back as nullopt; turning it into 0 would make
  // it a real offset.
  manifesttest::ItemFields noZone;
  noZone.displayTimeZoneSeconds.reset();
  const VorlakenBackupManifestRecordV1 record = noZone.build();
  EXPECT_TRUE(fieldsOf(record).at(4).isNull());
  EXPECT_EQ(readBack(Kind::item, identifier(0x10), Codec::recordBlob(record).canonicalRecord())
                .at(0)
                .item()
                ->displayTimeZoneSeconds(),
            std::nullopt);
}

TEST(ManifestRecordCodec, LargestResourceFitsTheLimits) {
  manifesttest::ResourceFields fields;
  fields.originalUTI = std::string(255, 'u');
  // This is 4096 parts times 16,777,216 bytes. The file size of a chunk is 90 bytes more than its
  // plaintext, the same difference as between the 120-byte envelope and its 210-byte frame further
  // down.
  fields.plaintextByteCount = 68'719'476'736;
  fields.parts = manifesttest::chunkParts(4096, manifesttest::mebibytes16, 0,
                                          /*chunkFileByteCount=*/16'777'306);
  const VorlakenBackupManifestRecordV1 record = fields.build();
  const auto encoded = Codec::recordBlob(record).canonicalRecord();
  EXPECT_LT(encoded.size(), 460'000U);
  // Starts from the codec's own limits and changes one of them. Each part counts as 10 items, the
  // array and its nine values, which makes 40,960; the map, its 12 keys and its 12 values add 25,
  // giving 40,985. One less must fail, so the figure is exact and grows with any new field.
  auto exactItems = Codec::recordLimits;
  exactItems.maximumTotalItemCount = 40'985;
  EXPECT_NO_THROW(VorlakenDeterministicCBOR::decode(encoded, exactItems));
  exactItems.maximumTotalItemCount = 40'984;
  EXPECT_THROW(VorlakenDeterministicCBOR::decode(encoded, exactItems), VorlakenCBORError);
  EXPECT_EQ(readBack(Kind::resource, identifier(0x20), encoded).at(0), record);
}

// The shared inputs have distinct values, so mixing up two of them would show in the bytes. `bpmk`
// is the 32-byte key that seals the frame around `key`; the fixed nonce makes frames repeatable.
class PayloadKeyWrapping : public testing::Test {
 protected:
  const Bytes key = sequentialBytes(0x80, 32);
  const Bytes keyIdentifier = identifier(0x30);
  const Bytes bound = identifier(0x70);
  const Bytes package = identifier(0x01);
  const Bytes library = identifier(0x02);
  const Bytes bpmk = sequentialBytes(0x40, 32);
  const Bytes nonce = sequentialBytes(0x00, 12);

  VorlakenBackupPayloadKeyRecordV1 wrapFixture(
      VorlakenBackupPayloadKeyScopeV1 scope = VorlakenBackupPayloadKeyScopeV1::pack) const {
    return Codec::wrapPayloadKeyDeterministicFixture(key, keyIdentifier, scope, bound, package,
                                                     library, bpmk, nonce);
  }

  // Must match what the codec binds to the frame, or nothing sealed or opened here would fit it.
  // Scope and bound identifier are not part of it; they are protected by being repeated inside the
  // envelope.
  Bytes envelopeAuthenticatedData(const Bytes& identifierOfKey) const {
    return VorlakenBackupAuthenticatedDataV1(VorlakenBackupAADDomainV1::payloadKeyEnvelope, package,
                                             library, identifierOfKey, 0)
        .encoded();
  }

  // A record whose frame seals `plaintext` as an envelope of this package would be sealed.
  VorlakenBackupPayloadKeyRecordV1 recordSealing(const Bytes& plaintext) const {
    // The frame authenticates whatever `plaintext` holds, so unwrapping gets past decryption and
    // any refusal comes from the checks on the envelope itself.
    return VorlakenBackupPayloadKeyRecordV1(
        keyIdentifier, VorlakenBackupPayloadKeyScopeV1::pack, bound,
        VorlakenAESGCMFrameV1::sealDeterministicFixture(
            plaintext, bpmk, envelopeAuthenticatedData(keyIdentifier), 256, nonce));
  }

  Bytes unwrap(const VorlakenBackupPayloadKeyRecordV1& record) const {
    const auto opened = Codec::unwrapPayloadKey(record, package, library, bpmk);
    return Bytes(opened.bytes().begin(), opened.bytes().end());
  }
};

TEST_F(PayloadKeyWrapping, SizesAndEnvelopeLayout) {
  const auto record = wrapFixture();
  EXPECT_EQ(record.wrappedKeyFrame().size(), 210U);
  EXPECT_EQ(Codec::recordBlob(record).canonicalRecord().size(), 298U);
  // Opens the frame directly, without the codec, so that the layout is compared with the bytes
  // really sealed.
  const auto plaintext = VorlakenAESGCMFrameV1::open(record.wrappedKeyFrame(), bpmk,
                                                     envelopeAuthenticatedData(keyIdentifier), 256);
  // The 120 bytes are 1 for the map head, 46 for the schema entry (key, two-byte head, 43 bytes of
  // text), 18 for each identifier entry, 2 for the scope and 35 for the key entry.
  const Bytes expected = fromHex(
      "a5 00 782b" + lowercaseHex(testkit::bytesOf("com.vorlaken.backup.payload-key-envelope.v1")) +
      "01 50 30303030303030303030303030303030"
      "02 00"
      "03 50 70707070707070707070707070707070"
      "04 5820 808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  EXPECT_EQ(plaintext.size(), 120U);
  EXPECT_THAT(plaintext, ElementsAreArray(expected));
  EXPECT_EQ(unwrap(record), key);
}

TEST_F(PayloadKeyWrapping, FixtureWrappingIsReproducibleAndRandomWrappingIsNot) {
  // With the nonce given, equal inputs give equal frames. wrapPayloadKey must not behave so:
  // repeating a nonce under one GCM key breaks the protection of both messages.
  EXPECT_EQ(wrapFixture(), wrapFixture());
  const auto first = Codec::wrapPayloadKey(
      key, keyIdentifier, VorlakenBackupPayloadKeyScopeV1::pack, bound, package, library, bpmk);
  const auto second = Codec::wrapPayloadKey(
      key, keyIdentifier, VorlakenBackupPayloadKeyScopeV1::pack, bound, package, library, bpmk);
  EXPECT_NE(first.wrappedKeyFrame(), second.wrappedKeyFrame());
  EXPECT_EQ(first.wrappedKeyFrame().size(), 210U);
  EXPECT_EQ(unwrap(first), key);
  EXPECT_EQ(unwrap(second), key);
}

TEST_F(PayloadKeyWrapping, WrappingRefusals) {
  const auto wrapWith = [&](Bytes payloadKey, Bytes identifierOfKey, Bytes boundIdentifier,
                            Bytes packageIdentifier, Bytes masterKey, Bytes frameNonce) {
    // `library` is a member, so the lambda needs `this` besides its copies. The call runs only
    // when Throws invokes it.
    return [=, this] {
      Codec::wrapPayloadKeyDeterministicFixture(
          payloadKey, identifierOfKey, VorlakenBackupPayloadKeyScopeV1::resource, boundIdentifier,
          packageIdentifier, library, masterKey, frameNonce);
    };
  };
  const Bytes shortKey(31, 1);
  const Bytes shortIdentifier(15, 1);
  EXPECT_THAT(wrapWith(shortKey, keyIdentifier, bound, package, bpmk, nonce),
              Throws<Error>(Eq(Error(Code::invalidKey))));
  EXPECT_THAT(wrapWith(key, keyIdentifier, bound, package, shortKey, nonce),
              Throws<Error>(Eq(Error(Code::invalidKey))));
  // Both the key and its identifier are too short here; the expected code fixes that identifiers
  // are checked before keys.
  EXPECT_THAT(wrapWith(shortKey, shortIdentifier, bound, package, bpmk, nonce),
              Throws<Error>(Eq(Error(Code::invalidIdentifier))));
  EXPECT_THAT(wrapWith(key, keyIdentifier, shortIdentifier, package, bpmk, nonce),
              Throws<Error>(Eq(Error(Code::invalidIdentifier))));
  // The package identifier is checked by the authenticated data, whose own error type comes
  // through unchanged.
  EXPECT_THAT(
      wrapWith(key, keyIdentifier, bound, shortIdentifier, bpmk, nonce),
      Throws<VorlakenBackupAuthenticatedDataV1Error>(Eq(VorlakenBackupAuthenticatedDataV1Error(
          VorlakenBackupAuthenticatedDataV1ErrorCode::invalidPackageIdentifier))));
  // A nonce of the wrong length has no code of its own: the failed sealing is reported as
  // verificationFailed even though this is the wrapping side.
  EXPECT_THAT(wrapWith(key, keyIdentifier, bound, package, bpmk, Bytes(11, 0)),
              Throws<Error>(Eq(Error(Code::verificationFailed))));
}

TEST_F(PayloadKeyWrapping, UnwrappingRefusals) {
  const auto record = wrapFixture();
  const auto unwrapWith = [&](VorlakenBackupPayloadKeyRecordV1 r, Bytes packageIdentifier,
                              Bytes libraryIdentifier, Bytes masterKey) {
    return [=] { Codec::unwrapPayloadKey(r, packageIdentifier, libraryIdentifier, masterKey); };
  };
  const auto verificationFailed = Throws<Error>(Eq(Error(Code::verificationFailed)));
  // Another sealing key, package or library makes the GCM tag fail, since the last two are
  // authenticated along with the frame.
  EXPECT_THAT(unwrapWith(record, package, library, sequentialBytes(0x41, 32)), verificationFailed);
  EXPECT_THAT(unwrapWith(record, identifier(0x03), library, bpmk), verificationFailed);
  EXPECT_THAT(unwrapWith(record, package, identifier(0x03), bpmk), verificationFailed);
  // Puts the same frame into a record with other fields, as if it had been moved. A changed key
  // identifier alters the authenticated data, so the frame doesn't open; a changed scope or bound
  // identifier lets it open and is caught by comparing envelope and record. The caller sees one
  // code for all three.
  const auto moved = [&](Bytes identifierOfKey, VorlakenBackupPayloadKeyScopeV1 scope,
                         Bytes boundIdentifier) {
    return VorlakenBackupPayloadKeyRecordV1(identifierOfKey, scope, boundIdentifier,
                                            record.wrappedKeyFrame());
  };
  EXPECT_THAT(unwrapWith(moved(identifier(0x31), VorlakenBackupPayloadKeyScopeV1::pack, bound),
                         package, library, bpmk),
              verificationFailed);
  EXPECT_THAT(unwrapWith(moved(keyIdentifier, VorlakenBackupPayloadKeyScopeV1::resource, bound),
                         package, library, bpmk),
              verificationFailed);
  EXPECT_THAT(
      unwrapWith(moved(keyIdentifier, VorlakenBackupPayloadKeyScopeV1::pack, identifier(0x71)),
                 package, library, bpmk),
      verificationFailed);
  // A wrong length is told apart from a wrong key: 31 bytes give invalidKey, while 32 wrong bytes
  // give verificationFailed.
  EXPECT_THAT(unwrapWith(record, package, library, Bytes(31, 1)),
              Throws<Error>(Eq(Error(Code::invalidKey))));
  EXPECT_THAT(
      unwrapWith(record, Bytes(15, 1), library, bpmk),
      Throws<VorlakenBackupAuthenticatedDataV1Error>(Eq(VorlakenBackupAuthenticatedDataV1Error(
          VorlakenBackupAuthenticatedDataV1ErrorCode::invalidPackageIdentifier))));
}

TEST_F(PayloadKeyWrapping, AuthenticEnvelopesOfTheWrongShape) {
  // Starts from a valid five-field envelope and changes one field: a value replaces or adds it,
  // nullopt removes it.
  const auto envelopeWith = [&](std::uint64_t field, std::optional<Value> value) {
    Value::Map map;
    map.emplace(0, Value::textString("com.vorlaken.backup.payload-key-envelope.v1"));
    map.emplace(1, Value::byteString(keyIdentifier));
    map.emplace(2, Value::unsignedInteger(0));
    map.emplace(3, Value::byteString(bound));
    map.emplace(4, Value::byteString(key));
    if (value) {
      map.insert_or_assign(field, std::move(*value));
    } else {
      map.erase(field);
    }
    return encodeLoose(Value::map(std::move(map)));
  };
  struct Case {
    const char* name;
    Bytes plaintext;
    Code expected;
  };
  // A wrong set of fields or another schema is malformedRecord. Once the five fields are there, a
  // value that doesn't fit is verificationFailed, even when it has the wrong CBOR type, like the
  // scope as text, or the wrong length, like the 31-byte key.
  const std::vector<Case> cases{
      {"an array", encodeLoose(Value::array({Value::unsignedInteger(0)})), Code::malformedRecord},
      {"trailing bytes",
       [&] {
         // Replacing the schema with itself leaves a valid envelope, so the byte added after it is
         // the only thing wrong.
         auto bytes =
             envelopeWith(0, Value::textString("com.vorlaken.backup.payload-key-envelope.v1"));
         bytes.push_back(0);
         return bytes;
       }(),
       Code::malformedRecord},
      {"another schema", envelopeWith(0, Value::textString("com.vorlaken.backup.other.v1")),
       Code::malformedRecord},
      {"no key field", envelopeWith(4, std::nullopt), Code::malformedRecord},
      {"an extra field", envelopeWith(5, Value::null()), Code::malformedRecord},
      {"another key identifier", envelopeWith(1, Value::byteString(identifier(0x31))),
       Code::verificationFailed},
      {"scope as text", envelopeWith(2, Value::textString("pack")), Code::verificationFailed},
      {"31-byte key", envelopeWith(4, Value::byteString(Bytes(31, 1))), Code::verificationFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { unwrap(recordSealing(c.plaintext)); }, Throws<Error>(Eq(Error(c.expected))));
  }
  // The counterpart to the refusals: an unchanged envelope built and sealed the same way opens, so
  // the cases above fail because of their one change.
  EXPECT_EQ(unwrap(recordSealing(envelopeWith(2, Value::unsignedInteger(0)))), key);
}

// The field must still exist as a byte string, or `at` throws: wiping overwrites bytes and keeps
// the map's shape. An empty string would also count as zeroed.
bool holdsOnlyZeros(const Value& envelope, std::uint64_t field) {
  const auto& bytes = *envelope.mapValue()->at(field).byteStringValue();
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

TEST_F(PayloadKeyWrapping, KeyCopiesAreZeroedOnEveryPath) {
  auto envelope = Codec::makePayloadKeyEnvelope(keyIdentifier,
                                                VorlakenBackupPayloadKeyScopeV1::pack, bound, key);
  // Makes sure that the key was there first; otherwise the zeros found after encoding would prove
  // nothing.
  ASSERT_FALSE(holdsOnlyZeros(envelope, 4));
  const auto plaintext = Codec::encodePayloadKeyEnvelope(envelope);
  EXPECT_TRUE(holdsOnlyZeros(envelope, 4));
  EXPECT_EQ(plaintext.size(), 120U);

  const auto record = wrapFixture();
  // `plaintext` still holds the key after the envelope was wiped, and each decoding makes a new
  // copy of it that has to be wiped in turn.
  auto taken = Codec::decodePayloadKeyEnvelope(plaintext);
  const auto opened = Codec::takePayloadKey(taken, record);
  EXPECT_THAT(opened.bytes(), ElementsAreArray(key));
  EXPECT_TRUE(holdsOnlyZeros(taken, 4));

  // Differs from `record` only in scope, so taking the key fails at the comparison, after the key
  // has already been decoded.
  const VorlakenBackupPayloadKeyRecordV1 otherScope(
      keyIdentifier, VorlakenBackupPayloadKeyScopeV1::resource, bound, record.wrappedKeyFrame());
  // Needs a fresh decoding, because `taken` now holds zeros.
  auto refused = Codec::decodePayloadKeyEnvelope(plaintext);
  EXPECT_THAT([&] { Codec::takePayloadKey(refused, otherScope); },
              Throws<Error>(Eq(Error(Code::verificationFailed))));
  EXPECT_TRUE(holdsOnlyZeros(refused, 4));
  // The key identifier is zeroed as well, so the wipe covers more than the key field. Code that
  // needs anything from an envelope has to read it before takePayloadKey.
  EXPECT_TRUE(holdsOnlyZeros(refused, 1));
}

}  // namespace
}  // namespace vorlaken
