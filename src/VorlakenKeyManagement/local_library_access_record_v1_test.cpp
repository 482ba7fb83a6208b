/*
 * Exercises the access record at three levels: building it from slots, decoding altered bytes, and
 * reading it from disk. One hex string, made by an independent encoder, anchors the byte format;
 * the decoding tests change one thing in it at a time, and the file tests write it out or pad it.
 * Tables pair each broken rule with the exact error expected, which also fixes the order of the
 * checks where an input breaks several rules.
 */
#include "VorlakenKeyManagement/local_library_access_record_v1.h"

#include <cerrno>
#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenCryptoSupport/posix_file.h"
#include "VorlakenTestKit/test_bytes.h"

#include <sys/stat.h>
#include <unistd.h>

namespace vorlaken {
namespace {

using Record = VorlakenLocalLibraryAccessRecordV1;
using Slot = VorlakenLocalLibraryUnlockSlotV1;
using Error = VorlakenLocalLibraryAccessRecordV1Error;
using ErrorCode = VorlakenLocalLibraryAccessRecordV1ErrorCode;
using Factor = VorlakenLocalUnlockFactorV1;
using Value = VorlakenCBORValue;
using Bytes = std::vector<std::uint8_t>;
using testing::ElementsAre;
using testing::Eq;
using testing::Field;
using testing::Throws;
using testkit::fromHex;
using testkit::sequentialBytes;

// These two identifiers are part of the expected hex below, so changing either one breaks the
// comparison with it.
const VorlakenLibraryDomainIdentifier library(sequentialBytes(0x10, 16));
const VorlakenLocalKeyIdentifier databaseKeyIdentifier(sequentialBytes(0x20, 16));

// The number is the first byte of the 16-byte envelope identifier, so different numbers give
// different identifiers and a repeated number makes a duplicate on purpose.
Slot slot(Factor factor, std::uint8_t identifier, Bytes envelope = {0xAA}) {
  return Slot{factor, VorlakenLocalKeyIdentifier(sequentialBytes(identifier, 16)),
              std::move(envelope)};
}

// Keeps both identifiers fixed, so that cases differ just in their slots and database key
// envelope. Rule violations throw from here.
Record record(std::vector<Slot> slots, Bytes databaseKeyEnvelope = {1, 2, 3}) {
  return Record(library, databaseKeyIdentifier, std::move(databaseKeyEnvelope), std::move(slots));
}

// Computed once with an independent CBOR encoder: library 10...1f, database key 20...2f with
// the envelope 010203, a passphrase slot (envelope 31...40, bytes aa) and a recovery slot
// (32...41, bytes bbcc).
constexpr const char* twoSlotsHex =
    "a6007824636f6d2e766f726c616b656e2e6c6f63616c2e6c6962726172792d6163636573732e76310101025010"
    "1112131415161718191a1b1c1d1e1f0350202122232425262728292a2b2c2d2e2f04430102030582a300706c6f"
    "63616c2d7061737370687261736501503132333435363738393a3b3c3d3e3f400241aaa3006c7265636f766572"
    "792d6b6579015032333435363738393a3b3c3d3e3f40410242bbcc";

TEST(LocalLibraryAccessRecordV1, SlotsAreKeptInTheOrderOfTheirFactorNames) {
  // The slots are passed in reverse of the expected order, so the test fails if the constructor
  // stops sorting.
  const Record given =
      record({slot(Factor::recoveryKey, 0x32, {0xBB, 0xCC}), slot(Factor::localPassphrase, 0x31)});
  EXPECT_THAT(given.unlockSlots(), ElementsAre(Field(&Slot::factor, Factor::localPassphrase),
                                               Field(&Slot::factor, Factor::recoveryKey)));
  // Comparing with outside bytes catches a change made to the encoder and decoder alike, which a
  // round trip alone would miss.
  EXPECT_EQ(given.encoded(), fromHex(twoSlotsHex));
  EXPECT_EQ(Record::decode(fromHex(twoSlotsHex)), given);

  // Uses every slot a record can hold, again out of order, with a different identifier for each
  // factor.
  const Record all =
      record({slot(Factor::recoveryKey, 1), slot(Factor::localPassphrase, 2),
              slot(Factor::deviceBoundAppCode, 3), slot(Factor::currentBiometryDeviceKey, 4)});
  EXPECT_THAT(all.unlockSlots(), ElementsAre(Field(&Slot::factor, Factor::currentBiometryDeviceKey),
                                             Field(&Slot::factor, Factor::deviceBoundAppCode),
                                             Field(&Slot::factor, Factor::localPassphrase),
                                             Field(&Slot::factor, Factor::recoveryKey)));
  EXPECT_EQ(Record::decode(all.encoded()), all);
  // Identifier 3 was given to the app-code slot, so this shows that the lookup follows the factor
  // and not the position: after sorting that slot is second.
  EXPECT_EQ(all.slot(Factor::deviceBoundAppCode)->envelopeIdentifier,
            VorlakenLocalKeyIdentifier(sequentialBytes(3, 16)));
  // An absent factor gives an empty optional, not an error.
  EXPECT_FALSE(given.slot(Factor::deviceBoundAppCode));

  // A file whose slots were stored in another order reads as the sorted record.
  auto map = *VorlakenDeterministicCBOR::decode(fromHex(twoSlotsHex), Record::limits).mapValue();
  // The array is copied out, swapped and put back, as the change has to land in the map that is
  // encoded next.
  auto slots = *map.at(5).arrayValue();
  std::swap(slots[0], slots[1]);
  map.at(5) = Value::array(slots);
  const Bytes reordered = VorlakenDeterministicCBOR::encode(Value::map(map), Record::limits);
  EXPECT_EQ(Record::decode(reordered), given);
  // Decoding does not preserve the stored bytes in this case: the record writes its slots in
  // sorted order.
  EXPECT_NE(Record::decode(reordered).encoded(), reordered);
}

TEST(LocalLibraryAccessRecordV1, BuildingChecksEveryRule) {
  // Each case breaks one rule or sits just inside it, as with 4096 against 4097 bytes. The last
  // case breaks two rules and fixes which error wins.
  const struct {
    const char* name;
    // Building is deferred to a function because the constructor throws; run while the table is
    // being set up, it would end the test before any check.
    std::function<Record()> build;
    // An empty optional means that the record must build and survive a round trip.
    std::optional<Error> expected;
  } cases[] = {
      {"biometric and recovery slots alone",
       [] {
         return record({slot(Factor::currentBiometryDeviceKey, 1), slot(Factor::recoveryKey, 2)});
       },
       Error(ErrorCode::missingKnowledgeFactor)},
      {"an app-code slot added",
       [] {
         // The slots of the case above plus an app code, which shows that the knowledge factor
         // alone was lacking.
         return record({slot(Factor::currentBiometryDeviceKey, 1), slot(Factor::recoveryKey, 2),
                        slot(Factor::deviceBoundAppCode, 3)});
       },
       std::nullopt},
      {"no slot", [] { return record({}); }, Error(ErrorCode::invalidUnlockSlot)},
      {"five slots",
       [] {
         // The recovery factor has to appear twice, as there are just four factors. The error is
         // still about the slot count, because that is checked before duplicates.
         return record({slot(Factor::localPassphrase, 1), slot(Factor::recoveryKey, 2),
                        slot(Factor::deviceBoundAppCode, 3),
                        slot(Factor::currentBiometryDeviceKey, 4), slot(Factor::recoveryKey, 5)});
       },
       Error(ErrorCode::invalidUnlockSlot)},
      {"two passphrase slots",
       [] {
         return record({slot(Factor::localPassphrase, 1), slot(Factor::localPassphrase, 2)});
       },
       Error(ErrorCode::duplicateUnlockFactor)},
      {"two slots sharing an envelope identifier",
       [] {
         // The factors differ and both slots use identifier 1, so the duplicate-factor check
         // passes and the identifier check is reached.
         return record({slot(Factor::localPassphrase, 1), slot(Factor::recoveryKey, 1)});
       },
       Error(ErrorCode::duplicateEnvelopeIdentifier)},
      {"an empty database key envelope",
       [] { return record({slot(Factor::localPassphrase, 1)}, {}); },
       Error(ErrorCode::invalidDatabaseKeyEnvelope)},
      {"a database key envelope of 4097 bytes",
       [] { return record({slot(Factor::localPassphrase, 1)}, Bytes(4097, 1)); },
       Error(ErrorCode::invalidDatabaseKeyEnvelope)},
      {"a database key envelope of 4096 bytes",
       [] { return record({slot(Factor::localPassphrase, 1)}, Bytes(4096, 1)); }, std::nullopt},
      {"an empty slot envelope", [] { return record({slot(Factor::localPassphrase, 1, {})}); },
       Error(ErrorCode::invalidUnlockSlot)},
      {"a slot envelope of 4097 bytes",
       [] { return record({slot(Factor::localPassphrase, 1, Bytes(4097, 1))}); },
       Error(ErrorCode::invalidUnlockSlot)},
      {"the empty database key envelope is found first", [] { return record({}, {}); },
       Error(ErrorCode::invalidDatabaseKeyEnvelope)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.expected) {
      EXPECT_THAT([&] { c.build(); }, Throws<Error>(Eq(*c.expected)));
    } else {
      // The record is built twice, so the decoded one is compared with a separately made equal.
      EXPECT_EQ(Record::decode(c.build().encoded()), c.build());
    }
  }
  // Valid on its own, but more than a record file may hold in all.
  EXPECT_THROW(record({slot(Factor::localPassphrase, 1, Bytes(4096, 1)),
                       slot(Factor::recoveryKey, 2, Bytes(4096, 1)),
                       slot(Factor::deviceBoundAppCode, 3, Bytes(4096, 1)),
                       slot(Factor::currentBiometryDeviceKey, 4, Bytes(4096, 1))})
                   .encoded(),
               VorlakenCBORError);
}

// The two-slot record with one change, encoded under generous limits.
Bytes storedWith(const std::function<void(Value::Map&)>& change) {
  // The map is copied within this one statement, since the pointer leads into a temporary that is
  // gone when the statement ends.
  auto map = *VorlakenDeterministicCBOR::decode(fromHex(twoSlotsHex), Record::limits).mapValue();
  change(map);
  // The record's own limits would stop the encoder at a 4097-byte envelope, and the refusal by
  // decode() could not be tested.
  return VorlakenDeterministicCBOR::encode(Value::map(std::move(map)),
                                           {1 << 20, 1 << 16, 256, 64, 1024, 8});
}

// Turns a change to one slot into a change to the whole record, in the form the case table takes.
// The first slot is the passphrase slot, because the hex holds the slots in sorted order. The
// change is captured by value, as the returned function outlives this call.
std::function<void(Value::Map&)> inFirstSlot(std::function<void(Value::Map&)> change) {
  return [change](Value::Map& map) {
    auto slots = *map.at(5).arrayValue();
    auto slotMap = *slots[0].mapValue();
    change(slotMap);
    // Slot map and array are copies, so both have to be written back, inner one first.
    slots[0] = Value::map(slotMap);
    map.at(5) = Value::array(slots);
  };
}

// Problems are caught at different depths: size limits and the field set while the map is decoded,
// types and identifiers field by field, and rules across slots in the constructor. A changed
// expectation here usually means that a check has moved.
TEST(LocalLibraryAccessRecordV1, DecodingRefusesEachFaultWithItsOwnError) {
  // The cases capture these two helpers by reference, so they must be declared before the table
  // and live as long as it does.
  const auto text = [](const char* t) { return Value::textString(t); };
  const auto bytes = [](std::size_t n) { return Value::byteString(Bytes(n, 7)); };
  const struct {
    const char* name;
    std::function<void(Value::Map&)> change;
    // For invalidFieldType the error also carries the key of the offending field: 0 for the
    // schema, 1 for the version, 4 for the database key envelope.
    Error expected;
  } cases[] = {
      {"a seventh key", [&](Value::Map& m) { m.emplace(6, text("x")); },
       Error(ErrorCode::invalidFieldSet)},
      {"key 4 missing", [](Value::Map& m) { m.erase(4); }, Error(ErrorCode::invalidFieldSet)},
      {"key 2 missing", [](Value::Map& m) { m.erase(2); }, Error(ErrorCode::invalidFieldSet)},
      {"schema as bytes", [&](Value::Map& m) { m.at(0) = bytes(1); },
       Error(ErrorCode::invalidFieldType, 0)},
      {"schema .v2", [&](Value::Map& m) { m.at(0) = text("com.vorlaken.local.library-access.v2"); },
       Error(ErrorCode::unsupportedSchema)},
      {"version 2", [](Value::Map& m) { m.at(1) = Value::unsignedInteger(2); },
       Error(ErrorCode::unsupportedVersion)},
      {"version as text", [&](Value::Map& m) { m.at(1) = text("1"); },
       Error(ErrorCode::invalidFieldType, 1)},
      {"a library identifier of 15 bytes", [&](Value::Map& m) { m.at(2) = bytes(15); },
       Error(ErrorCode::malformedRecord)},
      {"a library identifier as text", [&](Value::Map& m) { m.at(2) = text("library"); },
       Error(ErrorCode::malformedRecord)},
      {"a database key identifier of 17 bytes", [&](Value::Map& m) { m.at(3) = bytes(17); },
       Error(ErrorCode::malformedRecord)},
      {"slots as a map", [](Value::Map& m) { m.at(5) = Value::map({}); },
       Error(ErrorCode::invalidUnlockSlot)},
      {"no slots", [](Value::Map& m) { m.at(5) = Value::array({}); },
       Error(ErrorCode::invalidUnlockSlot)},
      {"five slots",
       [](Value::Map& m) {
         // Copied before key 5 is overwritten, because the array it comes from is replaced in the
         // next statement. The five equal slots are also duplicates, but the count is checked
         // first.
         const auto one = m.at(5).arrayValue()->front();
         m.at(5) = Value::array({one, one, one, one, one});
       },
       Error(ErrorCode::invalidUnlockSlot)},
      {"a slot that is not a map", [&](Value::Map& m) { m.at(5) = Value::array({text("slot")}); },
       Error(ErrorCode::invalidUnlockSlot)},
      {"a fourth slot key", inFirstSlot([](Value::Map& s) { s.emplace(3, Value::null()); }),
       Error(ErrorCode::invalidUnlockSlot)},
      {"a slot without its envelope", inFirstSlot([](Value::Map& s) { s.erase(2); }),
       Error(ErrorCode::invalidUnlockSlot)},
      {"an unknown factor", inFirstSlot([&](Value::Map& s) { s.at(0) = text("face-key"); }),
       Error(ErrorCode::invalidUnlockSlot)},
      {"a factor as bytes", inFirstSlot([&](Value::Map& s) { s.at(0) = bytes(3); }),
       Error(ErrorCode::invalidUnlockSlot)},
      {"an envelope identifier of 15 bytes",
       inFirstSlot([&](Value::Map& s) { s.at(1) = bytes(15); }),
       Error(ErrorCode::invalidUnlockSlot)},
      {"an empty slot envelope", inFirstSlot([&](Value::Map& s) { s.at(2) = bytes(0); }),
       Error(ErrorCode::invalidUnlockSlot)},
      {"a slot envelope of 4097 bytes: beyond the byte-string limit",
       inFirstSlot([&](Value::Map& s) { s.at(2) = bytes(4097); }),
       Error(ErrorCode::malformedRecord)},
      {"the database key envelope as text", [&](Value::Map& m) { m.at(4) = text("e"); },
       Error(ErrorCode::invalidFieldType, 4)},
      {"an empty database key envelope", [&](Value::Map& m) { m.at(4) = bytes(0); },
       Error(ErrorCode::invalidDatabaseKeyEnvelope)},
      {"only knowledge-free factors",
       inFirstSlot([&](Value::Map& s) { s.at(0) = text("current-biometry-device-key"); }),
       Error(ErrorCode::missingKnowledgeFactor)},
      {"two recovery slots", inFirstSlot([&](Value::Map& s) { s.at(0) = text("recovery-key"); }),
       Error(ErrorCode::duplicateUnlockFactor)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Encoded outside the expectation, so a failure to prepare the input is not mistaken for a
    // refusal by decode().
    const Bytes stored = storedWith(c.change);
    EXPECT_THAT([&] { Record::decode(stored); }, Throws<Error>(Eq(c.expected)));
  }
  const Error malformed(ErrorCode::malformedRecord);
  // A complete, valid record followed by one extra byte, so leftover input must be refused, not
  // ignored.
  Bytes trailing = fromHex(twoSlotsHex);
  trailing.push_back(0);
  // No input at all, and a lone 0xFF, which in CBOR is a break code and cannot stand as an item.
  for (const Bytes& input : {trailing, Bytes{}, Bytes{0xFF}}) {
    EXPECT_THAT([&] { Record::decode(input); }, Throws<Error>(Eq(malformed)));
  }
  // 0x80 is an empty CBOR array: well-formed, but not a map, so the error concerns the field set
  // and not the encoding.
  EXPECT_THAT([] { Record::decode(fromHex("80")); },
              Throws<Error>(Eq(Error(ErrorCode::invalidFieldSet))));
}

// GoogleTest makes a new fixture object for each test, so each starts with its own temporary
// directory and no record file in it.
class LocalLibraryAccessRecordFile : public testing::Test {
 protected:
  // Builds just the path; each test creates what it wants to find there.
  std::filesystem::path file() const { return directory.path() / std::string(Record::fileName); }
  testkit::TemporaryDirectory directory;
};

TEST_F(LocalLibraryAccessRecordFile, IsReadOnceFromARegularFile) {
  testkit::writeFile(file(), fromHex(twoSlotsHex));
  EXPECT_EQ(Record::read(file()), Record::decode(fromHex(twoSlotsHex)));
  // Pins the name as a literal, because a changed constant would make records already on disk
  // impossible to find.
  EXPECT_EQ(file().filename(), "key-envelopes.bin");
}

TEST_F(LocalLibraryAccessRecordFile, RefusesWhatIsNotAPlainRecordFile) {
  // The number in the error depends on the code: the errno value when opening fails, the file type
  // bits when the file is of the wrong kind.
  const auto fileSystemError = [](VorlakenFileSystemErrorCode code, int value) {
    return Throws<VorlakenFileSystemError>(
        Eq(VorlakenFileSystemError(code, static_cast<std::uint64_t>(value))));
  };
  // Nothing has been created at the path yet, so this is the missing-file case.
  EXPECT_THAT([&] { Record::read(file()); },
              fileSystemError(VorlakenFileSystemErrorCode::open, ENOENT));

  // The link's target is a valid record, so the link itself is the one reason left to refuse.
  const auto target = directory.path() / "target.bin";
  testkit::writeFile(target, fromHex(twoSlotsHex));
  std::filesystem::create_symlink(target, file());
  EXPECT_THAT([&] { Record::read(file()); },
              fileSystemError(VorlakenFileSystemErrorCode::open, ELOOP));
  // Removes the link and not its target, which frees the path for the next kind of file. The later
  // steps reuse the same path and depend on such a removal.
  std::filesystem::remove(file());

  // A FIFO would block a reading open until a writer came; it is refused at once.
  ASSERT_EQ(mkfifo(file().c_str(), 0600), 0);
  EXPECT_THAT([&] { Record::read(file()); },
              fileSystemError(VorlakenFileSystemErrorCode::notRegularFile, S_IFIFO));
  std::filesystem::remove(file());

  std::filesystem::create_directory(file());
  // Just the exception type is checked for a directory, not its code or number.
  EXPECT_THROW(Record::read(file()), VorlakenFileSystemError);
  std::filesystem::remove(file());

  // Larger than any record: refused from its size, before it is read.
  Bytes large = fromHex(twoSlotsHex);
  // The start is still the valid record, padded with zeros to one byte more than four envelopes of
  // 4096 bytes.
  large.resize(16385, 0);
  testkit::writeFile(file(), large);
  EXPECT_THAT([&] { Record::read(file()); }, Throws<Error>(Eq(Error(ErrorCode::malformedRecord))));
  std::filesystem::remove(file());
  // An empty file passes both size checks, since 0 bytes are announced and 0 are read; decode() is
  // what refuses it.
  testkit::writeFile(file(), {});
  EXPECT_THAT([&] { Record::read(file()); }, Throws<Error>(Eq(Error(ErrorCode::malformedRecord))));
}

}  // namespace
}  // namespace vorlaken
