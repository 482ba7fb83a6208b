/*
 * Tests how a backup key-envelope set is built, encoded and decoded, and which error each invalid
 * input raises. Real envelopes are sealed once from fixed keys, wrapped into hand-built CBOR maps
 * and encoded without going through the set class, so the tests can compare the class's bytes with
 * an independent form and can also feed it contents that its constructors would refuse. One group
 * of cases drives the constructors directly, the other goes through decoding. Where an input holds
 * more than one fault, the expected error also pins the order of the checks.
 */
#include "VorlakenPortableKeyEnvelope/backup_key_envelope_set_v1.h"

#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenTestKit/test_bytes.h"

namespace vorlaken {
namespace {

using Code = VorlakenBackupKeyEnvelopeSetV1ErrorCode;
using Error = VorlakenBackupKeyEnvelopeSetV1Error;
using Entry = VorlakenBackupKeyEnvelopeEntryV1;
using Set = VorlakenBackupKeyEnvelopeSetV1;
using Factor = VorlakenPortableKeyFactorV1;
using Value = VorlakenCBORValue;
using testing::Eq;
using testing::Throws;
using testkit::bytesOf;
using testkit::sequentialBytes;

using Bytes = std::vector<std::uint8_t>;

// Both identifiers have 16 bytes, the length that the set and the envelope context require. The
// cases that test a wrong length pass their own vectors of 15 or 17 bytes instead.
const Bytes packageIdentifier = sequentialBytes(0x00, 16);
const Bytes libraryDomainIdentifier = sequentialBytes(0x10, 16);

// Compares the whole error, not just its code: a case that names no value expects the error to
// carry 0. The matcher also fails when nothing is thrown or when the exception has another type,
// so an envelope error cannot pass for a set error.
auto throwsError(Code code, std::uint64_t value = 0) {
  return Throws<Error>(Eq(Error(code, value)));
}

// A sealed envelope of the given factor and identity. Only the metadata of an entry is ever
// read, so the passphrase form is the recovery-key envelope with its derivation fields changed,
// which spares Argon2id.
Bytes envelopeFor(Factor factor, std::uint8_t artifactFirst, std::uint8_t keySlotFirst,
                  std::uint64_t generation = 0) {
  // The first bytes stand for whole identifiers: two calls with the same first byte produce the
  // same 16-byte identifier. The collision cases rely on this, for example (recoveryKey, 0x40,
  // 0x30) has the key slot of the passphrase envelope, which is built with 0x20 and 0x30.
  const VorlakenPortableKeyEnvelopeContextV1 context(
      VorlakenBackupFormatHeaderV1(packageIdentifier), libraryDomainIdentifier,
      sequentialBytes(artifactFirst, 16), sequentialBytes(keySlotFirst, 16), generation);
  // Master key, recovery key, salt and nonce are fixed at the 32, 32, 16 and 12 bytes the sealer
  // demands, so equal arguments give equal envelopes and byte comparisons are repeatable.
  auto envelope = VorlakenPortableKeyEnvelopeV1::sealWithRecoveryKeyDeterministicFixture(
      Bytes(32, 0xA0), Bytes(32, 0x42), context, Bytes(16, artifactFirst), Bytes(12, 0x02));
  if (factor == Factor::recoveryKey) {
    return envelope;
  }
  auto map =
      *VorlakenDeterministicCBOR::decode(envelope, VorlakenPortableKeyEnvelopeV1::envelopeLimits)
           .mapValue();
  // These four keys must change together. A passphrase factor that kept the HKDF derivation or its
  // zero limits would fail metadata validation with invalidDerivationProfile. The limits are the
  // lowest Argon2id accepts here: 3 passes and 64 MiB (64 * 1024 * 1024 = 67,108,864). The sealed
  // frame in key 11 stays that of the recovery-key form, so the result serves for reading
  // metadata, not for opening.
  map.insert_or_assign(3, Value::textString("backup-passphrase"));
  map.insert_or_assign(4, Value::textString("argon2id-v1.3"));
  map.insert_or_assign(6, Value::unsignedInteger(3));
  map.insert_or_assign(7, Value::unsignedInteger(67'108'864));
  return VorlakenDeterministicCBOR::encode(Value::map(std::move(map)),
                                           VorlakenPortableKeyEnvelopeV1::envelopeLimits);
}

// Built on the first call and kept for the whole run, so the returned reference stays valid and
// the sealing is done once. Its identifiers start at other bytes than those of the recovery
// envelope, which lets the two share a set without a key-slot or artifact collision.
const Bytes& passphraseEnvelope() {
  static const Bytes envelope = envelopeFor(Factor::backupPassphrase, 0x20, 0x30);
  return envelope;
}
const Bytes& recoveryEnvelope() {
  static const Bytes envelope = envelopeFor(Factor::recoveryKey, 0x40, 0x50);
  return envelope;
}

// Builds the entry as plain CBOR without the entry class, so no size or metadata check runs and
// garbage or empty envelopes can reach the decoder.
Value entryValue(const Bytes& envelope, bool isActive) {
  Value::Map map;
  map.emplace(0, Value::byteString(envelope));
  map.emplace(1, Value::boolean(isActive));
  return Value::map(std::move(map));
}

// The set's map as the encoder writes it, for the caller to change before encoding.
Value::Map setMap(Value::Array entries) {
  Value::Map map;
  // The strings and the version are written out rather than taken from the set's constants, so a
  // change in what the encoder writes shows up as a byte difference.
  map.emplace(0, Value::textString("com.vorlaken.backup.key-envelope-set.v1"));
  map.emplace(1, Value::unsignedInteger(1));
  map.emplace(2, Value::textString("com.vorlaken.backup.v1"));
  map.emplace(3, Value::byteString(packageIdentifier));
  map.emplace(4, Value::byteString(libraryDomainIdentifier));
  map.emplace(5, Value::array(std::move(entries)));
  return map;
}

// Applies the CBOR limits of the set but none of its rules, which is why invalid sets can be
// encoded here.
Bytes encodedMap(Value::Map map) {
  return VorlakenDeterministicCBOR::encode(Value::map(std::move(map)), Set::limits);
}

// Starts from a valid set with one active passphrase entry, so whatever the callback changes is
// the only reason for decoding to fail.
Bytes encodedSet(const std::function<void(Value::Map&)>& change) {
  auto map = setMap({entryValue(passphraseEnvelope(), true)});
  change(map);
  return encodedMap(std::move(map));
}

TEST(BackupKeyEnvelopeSet, StoresEntriesInCanonicalOrderAndDecodesItsOwnEncoding) {
  // The recovery entry is passed first on purpose: the constructor has to sort by factor name, and
  // "backup-passphrase" comes before "recovery-key".
  const Set set(packageIdentifier, libraryDomainIdentifier,
                {Entry(recoveryEnvelope(), true), Entry(passphraseEnvelope(), true)});
  // An assertion rather than an expectation, because the next lines index both entries and must
  // not run on a shorter vector.
  ASSERT_EQ(set.entries().size(), 2U);
  EXPECT_EQ(set.entries()[0].metadata().factor(), Factor::backupPassphrase);
  EXPECT_EQ(set.entries()[1].metadata().factor(), Factor::recoveryKey);
  EXPECT_EQ(set.activeEntries(), set.entries());
  EXPECT_EQ(set.activeEntry(Factor::recoveryKey)->envelope(), recoveryEnvelope());

  const auto bytes = set.encoded();
  EXPECT_EQ(bytes, encodedMap(setMap({entryValue(passphraseEnvelope(), true),
                                      entryValue(recoveryEnvelope(), true)})));
  const auto decoded = Set::decode(bytes);
  EXPECT_EQ(decoded, set);
  EXPECT_EQ(decoded.encoded(), bytes);

  // Both entries are valid, but in the wrong order. The constructor sorts them, so encoding the
  // decoded set again gives other bytes than the input, and that difference is what decoding
  // refuses.
  const auto reversed = encodedMap(
      setMap({entryValue(recoveryEnvelope(), true), entryValue(passphraseEnvelope(), true)}));
  EXPECT_THAT([&] { Set::decode(reversed); }, throwsError(Code::nonCanonicalEncoding));

  const Set passphraseOnly(packageIdentifier, libraryDomainIdentifier,
                           {Entry(passphraseEnvelope(), true)});
  EXPECT_EQ(passphraseOnly.activeEntry(Factor::recoveryKey), std::nullopt);
  EXPECT_TRUE(passphraseOnly.activeEntry(Factor::backupPassphrase).has_value());
}

TEST(BackupKeyEnvelopeSet, InitialiserRefusesInvalidShapes) {
  const Entry passphrase(passphraseEnvelope(), true);
  const Entry recovery(recoveryEnvelope(), true);
  struct Case {
    const char* name;
    Bytes package;
    Bytes library;
    std::vector<Entry> entries;
    Code expected;
    std::uint64_t value = 0;
  };
  // Several rows hold two faults to fix the order of checks. The first has both identifiers at 15
  // bytes and expects the package error; the two inactive passphrase entries expect the count
  // error, not the missing active one. In the last two rows the recovery envelope repeats just one
  // identifier of the passphrase envelope: slot 0x30, then artifact 0x20.
  const Case cases[] = {
      {"15-byte package identifier",
       Bytes(15, 0),
       Bytes(15, 0),
       {passphrase},
       Code::invalidPackageIdentifier},
      {"17-byte library domain",
       packageIdentifier,
       Bytes(17, 0),
       {passphrase},
       Code::invalidLibraryDomainIdentifier},
      {"no entry", packageIdentifier, libraryDomainIdentifier, {}, Code::invalidEntryCount},
      {"three entries",
       packageIdentifier,
       libraryDomainIdentifier,
       {passphrase, recovery, Entry(envelopeFor(Factor::recoveryKey, 0x60, 0x70), true)},
       Code::invalidEntryCount},
      {"two passphrase entries, before any flag is looked at",
       packageIdentifier,
       libraryDomainIdentifier,
       {Entry(passphraseEnvelope(), false),
        Entry(envelopeFor(Factor::backupPassphrase, 0x60, 0x70), false)},
       Code::invalidEntryCount},
      {"inactive passphrase entry",
       packageIdentifier,
       libraryDomainIdentifier,
       {Entry(passphraseEnvelope(), false)},
       Code::missingActiveEnvelope,
       static_cast<std::uint64_t>(Factor::backupPassphrase)},
      {"inactive recovery-key entry beside an active passphrase",
       packageIdentifier,
       libraryDomainIdentifier,
       {passphrase, Entry(recoveryEnvelope(), false)},
       Code::missingActiveEnvelope,
       static_cast<std::uint64_t>(Factor::recoveryKey)},
      {"one key slot for both factors",
       packageIdentifier,
       libraryDomainIdentifier,
       {passphrase, Entry(envelopeFor(Factor::recoveryKey, 0x40, 0x30), true)},
       Code::sharedKeySlot},
      {"one artifact identifier for both factors",
       packageIdentifier,
       libraryDomainIdentifier,
       {passphrase, Entry(envelopeFor(Factor::recoveryKey, 0x20, 0x50), true)},
       Code::duplicateArtifactIdentifier},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { Set(c.package, c.library, c.entries); }, throwsError(c.expected, c.value));
  }
  // The factor travels in the error's numeric value, 0 for the passphrase and 1 for the recovery
  // key, and is cast back on reading.
  EXPECT_EQ(Error::missingActiveEnvelope(Factor::recoveryKey).factor(), Factor::recoveryKey);
}

TEST(BackupKeyEnvelopeSet, EntriesBoundTheEnvelopeAndParseItsMetadata) {
  // 0 and 2,049 lie just outside the accepted range of 1 to 2,048 bytes; an empty envelope shares
  // the error code of one that is too large.
  EXPECT_THAT([] { Entry(Bytes{}, true); }, throwsError(Code::envelopeTooLarge));
  EXPECT_THAT([] { Entry(Bytes(2049, 0xA0), true); }, throwsError(Code::envelopeTooLarge));
  // 2,048 bytes pass the size rule; what fails then is the envelope's own parse.
  const auto malformed =
      Throws<VorlakenPortableKeyEnvelopeV1Error>(Eq(VorlakenPortableKeyEnvelopeV1Error(
          VorlakenPortableKeyEnvelopeV1ErrorCode::malformedEnvelope)));
  EXPECT_THAT([] { Entry(Bytes(2048, 0xA0), true); }, malformed);
  EXPECT_THAT([] { Entry(bytesOf("not an envelope"), true); }, malformed);
}

TEST(BackupKeyEnvelopeSet, DecodingReportsTheFirstFaultInKeyOrder) {
  // Replaces the value of a key from 0 to 5, or adds the key when the map lacks it, as with key 6.
  const auto setKey = [](std::uint64_t key, Value value) {
    return encodedSet([key, value](Value::Map& map) { map.insert_or_assign(key, value); });
  };
  const auto withEntry = [](Value entry) {
    return encodedSet([entry](Value::Map& map) { map.insert_or_assign(5, Value::array({entry})); });
  };
  // Each of these entry maps breaks one rule: a third key, a number where the flag must be a CBOR
  // boolean, and text where the envelope must be a byte string.
  Value::Map extraEntryKey;
  extraEntryKey.emplace(0, Value::byteString(passphraseEnvelope()));
  extraEntryKey.emplace(1, Value::boolean(true));
  extraEntryKey.emplace(2, Value::null());
  Value::Map numericFlag;
  numericFlag.emplace(0, Value::byteString(passphraseEnvelope()));
  numericFlag.emplace(1, Value::unsignedInteger(1));
  Value::Map textEnvelope;
  textEnvelope.emplace(0, Value::textString("envelope"));
  textEnvelope.emplace(1, Value::boolean(true));

  struct Case {
    const char* name;
    Bytes bytes;
    Code expected;
    std::uint64_t value = 0;
  };
  // For invalidFieldType the value is the key within the map that holds the field, so a text
  // envelope inside an entry reports 0, just as a wrongly typed schema in the set does. An entry
  // that is no map at all is malformedSet, not a type error for key 5. The 15-byte identifier and
  // the empty array have the right types, so the set's constructor is what refuses them.
  const Case cases[] = {
      {"not CBOR", bytesOf("\x1c"), Code::malformedSet},
      {"larger than 8,192 bytes", Bytes(8193, 0x00), Code::malformedSet},
      {"an array", VorlakenDeterministicCBOR::encode(Value::array({}), Set::limits),
       Code::malformedSet},
      {"key 5 missing", encodedSet([](Value::Map& map) { map.erase(5); }), Code::invalidFieldSet},
      {"key 6 added", setKey(6, Value::null()), Code::invalidFieldSet},
      {"schema as bytes", setKey(0, Value::byteString(Bytes{1})), Code::invalidFieldType, 0},
      {"other schema", setKey(0, Value::textString("com.vorlaken.backup.key-envelope-set.v2")),
       Code::unsupportedSchema},
      {"version as text", setKey(1, Value::textString("1")), Code::invalidFieldType, 1},
      {"version 2", setKey(1, Value::unsignedInteger(2)), Code::unsupportedVersion},
      {"format as number", setKey(2, Value::unsignedInteger(1)), Code::invalidFieldType, 2},
      {"other format", setKey(2, Value::textString("com.vorlaken.backup.v2")),
       Code::unsupportedFormat},
      {"entries as a map", setKey(5, Value::map({})), Code::invalidFieldType, 5},
      {"entry that is not a map", withEntry(Value::byteString(passphraseEnvelope())),
       Code::malformedSet},
      {"entry with a key 2", withEntry(Value::map(extraEntryKey)), Code::invalidFieldSet},
      {"entry envelope as text", withEntry(Value::map(textEnvelope)), Code::invalidFieldType, 0},
      {"entry flag as the unsigned 1", withEntry(Value::map(numericFlag)), Code::invalidFieldType,
       1},
      {"package identifier as text", setKey(3, Value::textString("package")),
       Code::invalidFieldType, 3},
      {"library domain as text", setKey(4, Value::textString("library")), Code::invalidFieldType,
       4},
      {"15-byte package identifier", setKey(3, Value::byteString(Bytes(15, 0))),
       Code::invalidPackageIdentifier},
      {"no entry", setKey(5, Value::array({})), Code::invalidEntryCount},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { Set::decode(c.bytes); }, throwsError(c.expected, c.value));
  }
}

TEST(BackupKeyEnvelopeSet, EntryErrorsPassThroughBeforeKeysThreeAndFour) {
  // Key 3 is wrong as well, yet the entry's error is expected: entries are parsed before keys 3
  // and 4 are looked at. Checking key 3 first would give invalidFieldType with value 3. The
  // envelope's error type must also arrive unwrapped.
  const auto bytes = encodedSet([](Value::Map& map) {
    map.insert_or_assign(3, Value::textString("package"));
    map.insert_or_assign(5, Value::array({entryValue(bytesOf("garbage"), true)}));
  });
  EXPECT_THAT([&] { Set::decode(bytes); },
              Throws<VorlakenPortableKeyEnvelopeV1Error>(Eq(VorlakenPortableKeyEnvelopeV1Error(
                  VorlakenPortableKeyEnvelopeV1ErrorCode::malformedEnvelope))));
  // The same two faults with an empty envelope, which the entry's size rule stops before any
  // parsing, so the error is now one of the set's own type.
  const auto empty = encodedSet([](Value::Map& map) {
    map.insert_or_assign(3, Value::textString("package"));
    map.insert_or_assign(5, Value::array({entryValue(Bytes{}, true)}));
  });
  EXPECT_THAT([&] { Set::decode(empty); }, throwsError(Code::envelopeTooLarge));
}

}  // namespace
}  // namespace vorlaken
