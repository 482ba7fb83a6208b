/*
 * Pins the stored form of the candidate, activation and retirement records of the key envelope
 * rotation store. The encoding tests compare each record with bytes assembled by hand, and the
 * round-trip test feeds encoded records back to decode. The refusal tests share one path: a valid
 * record is encoded, read back as a plain CBOR map, changed by one case, encoded again without the
 * record's checks, and given to decode, which must throw the error that case names. The remaining
 * tests cover bytes that are not a canonical record map, identifiers written as hex, and the text
 * values of the enumerations.
 */
#include "key_envelope_rotation_records_v1.h"

#include <functional>
#include <string>

#include "key_envelope_rotation_test_support.h"

namespace vorlaken {
namespace {

using namespace rotationtest;  // NOLINT(google-build-using-namespace)
using Value = VorlakenCBORValue;
using Map = VorlakenCBORValue::Map;
using testkit::fromHex;

// The head and bytes of a CBOR text or byte string shorter than 256 bytes, written out by hand
// so the expected encodings below do not come from the encoder under test.
Bytes head(std::uint8_t majorType, std::size_t length) {
  // The major type fills the top three bits of the first byte, so type 3 gives 0x60 and type 2
  // gives 0x40.
  const auto base = static_cast<std::uint8_t>(majorType << 5);
  // A length below 24 sits in the low five bits itself: a 16-byte identifier starts with the
  // single byte 0x50.
  if (length < 24) {
    return {static_cast<std::uint8_t>(base | length)};
  }
  // The value 24 in the low bits announces one length byte after the head. A 32-byte digest gives
  // 0x58 0x20, and the 24-character name "local-library-master-key", the shortest length to need
  // this form, gives 0x78 0x18. A length of 256 or more would be cut to its low byte here.
  return {static_cast<std::uint8_t>(base | 24), static_cast<std::uint8_t>(length)};
}
// Text carries major type 3 and bytes major type 2. Decoding tells them apart, so the right
// content under the wrong type is still refused.
Bytes textItem(std::string_view text) {
  Bytes bytes = head(3, text.size());
  bytes.insert(bytes.end(), text.begin(), text.end());
  return bytes;
}
Bytes bytesItem(const Bytes& content) {
  Bytes bytes = head(2, content.size());
  bytes.insert(bytes.end(), content.begin(), content.end());
  return bytes;
}
// Joins the parts in the order given with nothing between them, because CBOR items simply follow
// one another.
Bytes concatenated(std::initializer_list<Bytes> parts) {
  Bytes bytes;
  for (const auto& part : parts) {
    bytes.insert(bytes.end(), part.begin(), part.end());
  }
  return bytes;
}

// Written out rather than computed with VorlakenSHA256, so that the expected candidate encoding
// does not lean on the digest code either.
const Bytes abcDigest = fromHex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

TEST(RotationRecords, EncodeToTheExactDeterministicForm) {
  // Every identifier and digest has its own fill byte, so two fields written under each other's
  // keys would show up as a difference.
  const Bytes slot(16, 0x11);
  const Bytes candidateId(16, 0x22);
  const Bytes activationId(16, 0x33);
  const Bytes parentId(16, 0x44);
  const Bytes recordDigest(32, 0x55);
  const Store::CandidateRecord candidate(Target::localLibraryMasterKey, slot, candidateId, 1,
                                         testkit::bytesOf("abc"), abcDigest);
  // 0xA8 opens a map of eight entries, whose keys 0 to 7 follow in ascending order. Where three
  // bytes stand together, the middle one is a value: 0x01 0x01 0x02 is key 1 with version 1 and
  // then key 2, and 0x05 0x01 0x06 is key 5 with generation 1 and then key 6.
  EXPECT_EQ(candidate.encoded(), concatenated({{0xA8, 0x00},
                                               textItem("com.vorlaken.key-envelope-candidate.v1"),
                                               {0x01, 0x01, 0x02},
                                               textItem("local-library-master-key"),
                                               {0x03},
                                               bytesItem(slot),
                                               {0x04},
                                               bytesItem(candidateId),
                                               {0x05, 0x01, 0x06},
                                               bytesItem(testkit::bytesOf("abc")),
                                               {0x07},
                                               bytesItem(abcDigest)}));

  // The second pass has generation 2 and no parent, which the store's graph() would refuse. The
  // record itself does not enforce that rule, so its encoding can be checked alone.
  for (const auto& parent : {std::optional<Bytes>(parentId), std::optional<Bytes>()}) {
    SCOPED_TRACE(parent ? "with parent" : "first activation");
    const Store::ActivationRecord activation(Target::portableBackupPackageMasterKey, slot,
                                             activationId, candidateId, 2, parent, recordDigest);
    // 0xA9 opens a map of nine entries, with or without a parent. A missing parent is written as
    // null, 0xF6, under key 7 instead of leaving the key out, so the key set stays the same for
    // every activation.
    EXPECT_EQ(activation.encoded(),
              concatenated({{0xA9, 0x00},
                            textItem("com.vorlaken.key-envelope-activation.v1"),
                            {0x01, 0x01, 0x02},
                            textItem("portable-backup-package-master-key"),
                            {0x03},
                            bytesItem(slot),
                            {0x04},
                            bytesItem(activationId),
                            {0x05},
                            bytesItem(candidateId),
                            {0x06, 0x02, 0x07},
                            parent ? bytesItem(*parent) : Bytes{0xF6},
                            {0x08},
                            bytesItem(recordDigest)}));
  }

  const Store::RetirementRecord retirement(Target::portableBackupPackageMasterKey, slot,
                                           candidateId, recordDigest, activationId,
                                           Evidence::portableRestoreTestedAtDestination);
  // A retirement holds no generation. It names the candidate, the digest of the candidate's record
  // and the activation that authorised it, and reconstruction looks up the generation through that
  // activation.
  EXPECT_EQ(retirement.encoded(), concatenated({{0xA8, 0x00},
                                                textItem("com.vorlaken.key-envelope-retirement.v1"),
                                                {0x01, 0x01, 0x02},
                                                textItem("portable-backup-package-master-key"),
                                                {0x03},
                                                bytesItem(slot),
                                                {0x04},
                                                bytesItem(candidateId),
                                                {0x05},
                                                bytesItem(recordDigest),
                                                {0x06},
                                                bytesItem(activationId),
                                                {0x07},
                                                textItem("portableRestoreTestedAtDestination")}));
}

TEST(RotationRecords, DecodeWhatTheyEncode) {
  // 4,096 bytes is the longest envelope a record may hold; the candidate refusal test below shows
  // 4,097 being turned away.
  const auto largest = candidateRecord(identifier(0x01), 7, envelope(0xEE, 4096));
  const auto encodedLargest = largest.encoded();
  // The other fields must fit beside the longest envelope within the record limit of 8,192 bytes,
  // or the store could write a candidate it could not read back.
  EXPECT_LT(encodedLargest.size(), Store::maximumRecordByteCount);
  EXPECT_EQ(Store::CandidateRecord::decode(encodedLargest), largest);

  const auto first = activationRecord(identifier(0x02), largest, std::nullopt);
  EXPECT_EQ(Store::ActivationRecord::decode(first.encoded()), first);
  // The null under key 7 must come back as an absent parent, because graph() decides by it whether
  // an activation starts the chain or continues it.
  EXPECT_FALSE(Store::ActivationRecord::decode(first.encoded()).parentIdentifier().has_value());
  const auto child = activationRecord(identifier(0x03), largest, identifier(0x02));
  EXPECT_EQ(Store::ActivationRecord::decode(child.encoded()), child);

  // The digest belongs to no candidate here. A retirement decodes on its own, and only the store
  // compares it with the activation it concerns.
  const Store::RetirementRecord retirement(Target::localLibraryMasterKey, slotIdentifier,
                                           identifier(0x01), Bytes(32, 0x77), identifier(0x03),
                                           Evidence::localCredentialReopenedAndCheckpointed);
  EXPECT_EQ(Store::RetirementRecord::decode(retirement.encoded()), retirement);
}

// The fields of a valid record, to be changed one at a time and encoded without the record's
// own checks.
Map fieldsOf(const Bytes& encoded) {
  // The input must be an encoded map, since the result of mapValue is dereferenced unchecked. The
  // map is returned by value, so a case can change it without touching the valid bytes.
  return *VorlakenDeterministicCBOR::decode(encoded, Store::RecordCodec::limits).mapValue();
}

Bytes encodedFields(Map fields) {
  // These limits are separate from RecordCodec::limits, so that a field too large for a record,
  // such as the 4,097-byte envelope, can still be written and it is decode that refuses it.
  return VorlakenDeterministicCBOR::encode(Value::map(std::move(fields)),
                                           {100'000, 100'000, 1'000, 100, 1'000, 4});
}

// One way to spoil a valid record: the change is applied to its field map, and expected is the
// error that decoding the result must throw.
struct DecodeCase {
  const char* name;
  std::function<void(Map&)> change;
  Error expected;
};

// Rebuilds the field map from the valid bytes for every case, so no change carries over into the
// next one.
void expectDecodeErrors(const Bytes& valid, const std::vector<DecodeCase>& cases,
                        const std::function<void(std::span<const std::uint8_t>)>& decode) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Map fields = fieldsOf(valid);
    c.change(fields);
    const Bytes bytes = encodedFields(std::move(fields));
    // The call is wrapped in a lambda so that the matcher runs it and catches what it throws. An
    // Error unequal to the expected one fails the case just as no error does.
    EXPECT_THAT([&] { decode(bytes); }, Throws<Error>(Eq(c.expected)));
  }
}

// Cases every record kind shares: key set, schema, version, target, slot.
std::vector<DecodeCase> commonCases(std::uint64_t lastKey, std::string_view otherSchema) {
  // The highest key of the record kind, 7 for candidates and retirements and 8 for activations,
  // gives both the key to remove and the first unknown one to add. The changes run after this
  // function has returned, so they capture by value; otherSchema is captured as a view, and its
  // text must outlive the cases.
  return {
      {"an additional key", [=](Map& m) { m.emplace(lastKey + 1, Value::null()); },
       Error::invalidRecordFieldSet()},
      {"the last key missing", [=](Map& m) { m.erase(lastKey); }, Error::invalidRecordFieldSet()},
      {"version 2", [](Map& m) { m.insert_or_assign(1, Value::unsignedInteger(2)); },
       Error::unsupportedRecord()},
      {"version as text", [](Map& m) { m.insert_or_assign(1, Value::textString("1")); },
       Error::invalidRecordFieldType(1)},
      {"schema as bytes", [](Map& m) { m.insert_or_assign(0, Value::byteString(Bytes{0x61})); },
       Error::invalidRecordFieldType(0)},
      {"another record's schema",
       [=](Map& m) { m.insert_or_assign(0, Value::textString(std::string(otherSchema))); },
       Error::unsupportedRecord()},
      {"unknown target", [](Map& m) { m.insert_or_assign(2, Value::textString("device-key")); },
       Error::unsupportedRecord()},
      {"target as a number", [](Map& m) { m.insert_or_assign(2, Value::unsignedInteger(0)); },
       Error::invalidRecordFieldType(2)},
      {"slot of 15 bytes", [](Map& m) { m.insert_or_assign(3, Value::byteString(Bytes(15, 1))); },
       Error::invalidIdentifierByteCount(16, 15)},
      {"slot as text", [](Map& m) { m.insert_or_assign(3, Value::textString("slot")); },
       Error::invalidRecordFieldType(3)},
  };
}

// Takes the first list by value and extends that copy, so the shared cases run before those of the
// record kind.
std::vector<DecodeCase> joined(std::vector<DecodeCase> a, const std::vector<DecodeCase>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(RotationRecords, CandidateDecodingRefusesEveryBrokenRule) {
  // The unchanged record must be valid, or a case could be refused for a reason other than its
  // own.
  const Bytes valid = candidateRecord(identifier(0x01), 3, envelope(0x10)).encoded();
  const auto cases = joined(
      commonCases(7, Store::ActivationRecord::schema),
      {
          {"digest not of the envelope",
           [](Map& m) { m.insert_or_assign(7, Value::byteString(Bytes(32, 0))); },
           Error::malformedRecord()},
          {"empty envelope with its digest",
           [](Map& m) {
             // The digest is replaced along with the envelope. If only the envelope changed, the
             // mismatch alone would cause the refusal and the rule against empty envelopes would
             // go untested.
             m.insert_or_assign(6, Value::byteString(Bytes{}));
             m.insert_or_assign(7, Value::byteString(VorlakenSHA256::digest(Bytes{})));
           },
           Error::malformedRecord()},
          {"digest of 31 bytes",
           [](Map& m) { m.insert_or_assign(7, Value::byteString(Bytes(31, 0))); },
           Error::malformedRecord()},
          {"envelope as text", [](Map& m) { m.insert_or_assign(6, Value::textString("e")); },
           Error::invalidRecordFieldType(6)},
          {"digest as a number", [](Map& m) { m.insert_or_assign(7, Value::unsignedInteger(7)); },
           Error::invalidRecordFieldType(7)},
          {"envelope of 4,097 bytes (the byte-string limit)",
           [](Map& m) {
             // Envelope and digest again change together, leaving the length as the only broken
             // rule.
             m.insert_or_assign(6, Value::byteString(Bytes(4097, 1)));
             m.insert_or_assign(7, Value::byteString(VorlakenSHA256::digest(Bytes(4097, 1))));
           },
           Error::malformedRecord()},
          {"the digest is checked before the target",
           [](Map& m) {
             // Two rules are broken at once to fix their order. An unknown target alone gives
             // unsupportedRecord, as the shared cases show, so malformedRecord here means the
             // digest was compared first.
             m.insert_or_assign(2, Value::textString("device-key"));
             m.insert_or_assign(7, Value::byteString(Bytes(32, 0)));
           },
           Error::malformedRecord()},
          {"candidate identifier as text",
           [](Map& m) { m.insert_or_assign(4, Value::textString("id")); },
           Error::invalidRecordFieldType(4)},
          {"negative generation", [](Map& m) { m.insert_or_assign(5, Value::negative(0)); },
           Error::invalidRecordFieldType(5)},
      });
  expectDecodeErrors(valid, cases, [](auto bytes) { Store::CandidateRecord::decode(bytes); });
}

// A wrong length is reported by the kind of field: identifiers, the parent included, give
// invalidIdentifierByteCount with the expected and actual sizes, while a digest gives
// malformedRecord.
TEST(RotationRecords, ActivationDecodingRefusesEveryBrokenRule) {
  const auto candidate = candidateRecord(identifier(0x01), 2, envelope(0x10));
  // This record has a parent, so key 7 starts as a 16-byte string. Null is the other form allowed
  // there, and the cases try a number and a string of 15 bytes.
  const Bytes valid = activationRecord(identifier(0x02), candidate, identifier(0x03)).encoded();
  const auto cases = joined(
      commonCases(8, Store::RetirementRecord::schema),
      {
          {"parent as a number", [](Map& m) { m.insert_or_assign(7, Value::unsignedInteger(0)); },
           Error::invalidRecordFieldType(7)},
          {"parent of 15 bytes",
           [](Map& m) { m.insert_or_assign(7, Value::byteString(Bytes(15, 3))); },
           Error::invalidIdentifierByteCount(16, 15)},
          {"candidate digest of 31 bytes",
           [](Map& m) { m.insert_or_assign(8, Value::byteString(Bytes(31, 0))); },
           Error::malformedRecord()},
          {"candidate digest as text",
           [](Map& m) { m.insert_or_assign(8, Value::textString("d")); },
           Error::invalidRecordFieldType(8)},
          {"candidate identifier of 17 bytes",
           [](Map& m) { m.insert_or_assign(5, Value::byteString(Bytes(17, 1))); },
           Error::invalidIdentifierByteCount(16, 17)},
          {"generation as bytes",
           [](Map& m) { m.insert_or_assign(6, Value::byteString(Bytes{1})); },
           Error::invalidRecordFieldType(6)},
      });
  expectDecodeErrors(valid, cases, [](auto bytes) { Store::ActivationRecord::decode(bytes); });
}

TEST(RotationRecords, RetirementDecodingRefusesEveryBrokenRule) {
  const Bytes valid =
      Store::RetirementRecord(defaultTarget, slotIdentifier, identifier(0x01), Bytes(32, 9),
                              identifier(0x02), Evidence::portableRestoreTestedAtDestination)
          .encoded();
  // Unknown evidence text is malformedRecord, whereas an unknown target in the shared cases is
  // unsupportedRecord. Code that tells the two errors apart depends on this difference.
  const auto cases = joined(
      commonCases(7, Store::CandidateRecord::schema),
      {
          {"unknown evidence",
           [](Map& m) { m.insert_or_assign(7, Value::textString("restoreTested")); },
           Error::malformedRecord()},
          {"evidence as a number", [](Map& m) { m.insert_or_assign(7, Value::unsignedInteger(1)); },
           Error::invalidRecordFieldType(7)},
          {"candidate digest of 33 bytes",
           [](Map& m) { m.insert_or_assign(5, Value::byteString(Bytes(33, 0))); },
           Error::malformedRecord()},
          {"authorising activation of 15 bytes",
           [](Map& m) { m.insert_or_assign(6, Value::byteString(Bytes(15, 0))); },
           Error::invalidIdentifierByteCount(16, 15)},
      });
  expectDecodeErrors(valid, cases, [](auto bytes) { Store::RetirementRecord::decode(bytes); });
}

TEST(RotationRecords, BytesThatAreNotACanonicalRecordMapAreMalformed) {
  const Bytes valid = candidateRecord(identifier(0x01), 1, envelope(0x10)).encoded();
  Bytes trailing = valid;
  // The map before this byte is complete and valid, so decoding must also check that the input
  // ends with it.
  trailing.push_back(0x00);
  Bytes oversized(Store::maximumRecordByteCount + 1, 0x00);
  // Two of these would mean a proper map to a lenient reader. 0xB8 0x01 spends an extra byte on a
  // count of one that 0xA1 holds by itself, and the 0xA2 map lists key 1 before key 0. Accepting
  // either would give one record several encodings, and the store compares digests of encoded
  // records.
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"an array", fromHex("8100")},
      {"a trailing byte", trailing},
      {"a non-shortest head", fromHex("b8 01 00 00")},
      {"keys out of order", fromHex("a2 01 00 00 00")},
      {"8,193 bytes", oversized},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whatever is wrong with the bytes, the caller sees the store's own malformedRecord.
    EXPECT_THAT([&] { Store::CandidateRecord::decode(c.bytes); },
                Throws<Error>(Eq(Error::malformedRecord())));
  }
}

TEST(RotationRecords, HexIdentifiersOfFileNames) {
  const Bytes sequence = testkit::sequentialBytes(0x00, 16);
  EXPECT_EQ(lowercaseHex(sequence), "000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(Store::RecordCodec::fromHexIdentifier("000102030405060708090a0b0c0d0e0f"), sequence);
  // Capital digits are read too, although lowercaseHex writes small ones. Two file names that
  // differ only in case therefore give the same identifier, which graph() reports as a duplicate
  // record.
  EXPECT_EQ(Store::RecordCodec::fromHexIdentifier("000102030405060708090A0B0C0D0E0F"), sequence);
  // In turn: 31 digits, 33 digits, 32 characters ending in one that is not a hex digit, and no
  // characters. graph() passes the stem of each activation file name through this function, so a
  // stray name there ends in this error.
  for (const char* text : {"000102030405060708090a0b0c0d0e0", "000102030405060708090a0b0c0d0e0f0",
                           "000102030405060708090a0b0c0d0e0g", ""}) {
    SCOPED_TRACE(text);
    EXPECT_THAT([&] { Store::RecordCodec::fromHexIdentifier(text); },
                Throws<Error>(Eq(Error::malformedRecord())));
  }
}

// The target and evidence texts are stored inside the records. Changing one would alter the
// encodings and leave records already written undecodable.
TEST(RotationRecords, RawValuesOfThePublicEnumerations) {
  EXPECT_EQ(rawValue(Target::localLibraryMasterKey), "local-library-master-key");
  EXPECT_EQ(rawValue(Target::portableBackupPackageMasterKey), "portable-backup-package-master-key");
  EXPECT_EQ(rawValue(Evidence::localCredentialReopenedAndCheckpointed),
            "localCredentialReopenedAndCheckpointed");
  EXPECT_EQ(rawValue(Evidence::portableRestoreTestedAtDestination),
            "portableRestoreTestedAtDestination");
  EXPECT_EQ(rawValue(FaultPoint::afterActivationPublished), "afterActivationPublished");
  // Each fault point must survive the trip to text and back, which also shows that no two of them
  // share a text.
  for (const auto point : {FaultPoint::afterCandidatePublished, FaultPoint::afterCandidateReadBack,
                           FaultPoint::afterEnvelopeVerified, FaultPoint::afterActivationPublished,
                           FaultPoint::afterPointerSwitched}) {
    EXPECT_EQ(keyEnvelopeRotationFaultPointV1FromRawValue(rawValue(point)), point);
  }
  EXPECT_EQ(keyEnvelopeRotationTargetV1FromRawValue("local-library-master-key"),
            Target::localLibraryMasterKey);
  // The match is exact, including case, and a text that fits no target gives nullopt instead of an
  // exception.
  EXPECT_EQ(keyEnvelopeRotationTargetV1FromRawValue("Local-Library-Master-Key"), std::nullopt);
  EXPECT_EQ(keyEnvelopeRetirementEvidenceV1FromRawValue("portableRestoreTestedAtDestination"),
            Evidence::portableRestoreTestedAtDestination);
  EXPECT_EQ(keyEnvelopeRetirementEvidenceV1FromRawValue(""), std::nullopt);
}

}  // namespace
}  // namespace vorlaken
