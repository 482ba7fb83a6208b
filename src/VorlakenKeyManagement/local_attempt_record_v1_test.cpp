/*
 * Tests the attempt record's codec with known bytes, with records that keep or break its rules,
 * and with faults planted in stored data. Most cases start from the valid record of sixFailures
 * and alter it, so a refusal points to that alteration. Since encode refuses invalid records,
 * storedWith changes the CBOR map itself and encodes it without those checks. Broken record rules
 * must give invalidPersistedState, whereas input refused by the CBOR layer must surface as
 * VorlakenCBORError.
 */
#include "VorlakenKeyManagement/local_attempt_record_v1.h"

#include <functional>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenTestKit/test_bytes.h"

namespace vorlaken {
namespace {

using Error = VorlakenLocalAuthenticationAttemptError;
using ErrorCode = VorlakenLocalAuthenticationAttemptErrorCode;
using Record = VorlakenLocalAttemptRecordV1;
using Value = VorlakenCBORValue;
using testing::Eq;
using testing::Throws;
using testkit::fromHex;
using testkit::sequentialBytes;
namespace Codec = VorlakenLocalAttemptRecordV1Codec;

const Error invalidState(ErrorCode::invalidPersistedState);

// The delay has to be the scheduled one for six failures. Otherwise this record would be refused
// by itself, and the cases built on it would no longer show that their own change is the cause.
Record sixFailures() {
  Record record;
  record.failedAttemptCount = 6;
  record.delayMilliseconds = 5000;
  record.wallAnchorMilliseconds = 1'700'000'000'000;
  record.continuousAnchorMilliseconds = 123'456;
  record.bootSessionIdentifier = "linux-boottime-v1:00000000-0000-4000-8000-000000000000";
  return record;
}

// Computed once with an independent CBOR encoder.
constexpr const char* sixFailuresHex =
    "a8007823636f6d2e766f726c616b656e2e6c6f63616c2e617474656d70742d73746174652e76310101020603f604"
    "191388051b0000018bcfe56800061a0001e2400778366c696e75782d626f6f7474696d652d76313a303030303030"
    "30302d303030302d343030302d383030302d303030303030303030303030";
// Covers a record with a pending identifier, where sixFailuresHex covers one without.
constexpr const char* pendingHex =
    "a8007823636f6d2e766f726c616b656e2e6c6f63616c2e617474656d70742d73746174652e763101010200035"
    "0e0e1e2e3e4e5e6e7e8e9eaebecedeeef040005010602076162";

TEST(LocalAttemptRecordV1, EncodesToTheKnownBytes) {
  // Each direction is compared with fixed bytes, because a round trip alone would not notice
  // encode and decode making the same mistake.
  EXPECT_EQ(Codec::encode(sixFailures()), fromHex(sixFailuresHex));
  EXPECT_EQ(Codec::decode(fromHex(sixFailuresHex)), sixFailures());

  Record pending;
  // Count and delay keep their default values; the pending identifier is what makes a record
  // without counted failures acceptable.
  pending.pendingAttemptIdentifier = sequentialBytes(0xE0, 16);
  pending.wallAnchorMilliseconds = 1;
  pending.continuousAnchorMilliseconds = 2;
  pending.bootSessionIdentifier = "b";
  EXPECT_EQ(Codec::encode(pending), fromHex(pendingHex));
  EXPECT_EQ(Codec::decode(fromHex(pendingHex)), pending);
  // Encoding the same record twice must give identical bytes.
  EXPECT_EQ(Codec::encode(pending), Codec::encode(pending));
}

TEST(LocalAttemptRecordV1, InvariantsHoldBothWays) {
  // Each case alters a fresh sixFailures record, and the flag says whether the result may be
  // stored. The limits are tried from both sides: 128 and 129 bytes for the boot session, 15 and
  // 17 for the identifier.
  const struct {
    const char* name;
    std::function<void(Record&)> change;
    bool accepted;
  } cases[] = {
      {"no failure and nothing pending",
       [](Record& r) {
         // The delay is cleared along with the count, so the missing pending attempt is the only
         // rule broken.
         r.failedAttemptCount = 0;
         r.delayMilliseconds = 0;
       },
       false},
      {"six failures without their delay", [](Record& r) { r.delayMilliseconds = 0; }, false},
      {"six failures with 5000 ms", [](Record&) {}, true},
      {"five failures with a delay", [](Record& r) { r.failedAttemptCount = 5; }, false},
      {"thirteen failures with 900000 ms",
       [](Record& r) {
         r.failedAttemptCount = 13;
         r.delayMilliseconds = 900'000;
       },
       true},
      {"the largest count",
       [](Record& r) {
         // The schedule must still answer 900000 ms for the largest 64-bit count, so its
         // calculation must not overflow or wrap round to a shorter delay.
         r.failedAttemptCount = std::numeric_limits<std::uint64_t>::max();
         r.delayMilliseconds = 900'000;
       },
       true},
      {"pending identifier of 15 bytes",
       [](Record& r) { r.pendingAttemptIdentifier = sequentialBytes(0, 15); }, false},
      {"pending identifier of 17 bytes",
       [](Record& r) { r.pendingAttemptIdentifier = sequentialBytes(0, 17); }, false},
      {"empty pending identifier", [](Record& r) { r.pendingAttemptIdentifier.emplace(); }, false},
      {"empty boot session", [](Record& r) { r.bootSessionIdentifier.clear(); }, false},
      {"boot session of 128 bytes",
       [](Record& r) { r.bootSessionIdentifier = std::string(128, 'b'); }, true},
      {"boot session of 129 bytes",
       [](Record& r) { r.bootSessionIdentifier = std::string(129, 'b'); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record record = sixFailures();
    c.change(record);
    if (c.accepted) {
      EXPECT_EQ(Codec::decode(Codec::encode(record)), record);
    } else {
      // The refusal is expected from encode, before there are bytes that could be stored.
      EXPECT_THAT([&] { Codec::encode(record); }, Throws<Error>(Eq(invalidState)));
    }
  }
}

// The stored map of sixFailures() with one change, encoded without the codec's checks.
std::vector<std::uint8_t> storedWith(const std::function<void(Value::Map&)>& change) {
  // The dereference copies the map while the decoded temporary is still alive; keeping the pointer
  // would leave it dangling after this statement.
  auto map =
      *VorlakenDeterministicCBOR::decode(Codec::encode(sixFailures()), Codec::limits).mapValue();
  change(map);
  return VorlakenDeterministicCBOR::encode(Value::map(std::move(map)), Codec::limits);
}

TEST(LocalAttemptRecordV1, DecodingRefusesEveryStoredFault) {
  // The faults reach different steps of decode: a missing key fails the key check, a wrong type
  // fails its field, and a delay of 30000 with six failures has the right type but fails the
  // schedule comparison in validate.
  const struct {
    const char* name;
    std::function<void(Value::Map&)> change;
  } cases[] = {
      {"key 3 missing", [](Value::Map& m) { m.erase(3); }},
      {"key 3 an empty byte string",
       [](Value::Map& m) { m.at(3) = Value::byteString(Value::Bytes{}); }},
      {"key 3 a number", [](Value::Map& m) { m.at(3) = Value::unsignedInteger(0); }},
      {"version 2", [](Value::Map& m) { m.at(1) = Value::unsignedInteger(2); }},
      {"version as text", [](Value::Map& m) { m.at(1) = Value::textString("1"); }},
      {"another schema",
       [](Value::Map& m) { m.at(0) = Value::textString("com.vorlaken.local.attempt-state.v2"); }},
      {"count as text", [](Value::Map& m) { m.at(2) = Value::textString("6"); }},
      {"delay negative", [](Value::Map& m) { m.at(4) = Value::negative(0); }},
      {"anchor as bytes", [](Value::Map& m) { m.at(5) = Value::byteString(Value::Bytes{}); }},
      {"continuous anchor as null", [](Value::Map& m) { m.at(6) = Value::null(); }},
      {"boot session as bytes",
       [](Value::Map& m) { m.at(7) = Value::byteString(Value::Bytes{1}); }},
      {"delay against the schedule",
       [](Value::Map& m) { m.at(4) = Value::unsignedInteger(30000); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = storedWith(c.change);
    EXPECT_THAT([&] { Codec::decode(bytes); }, Throws<Error>(Eq(invalidState)));
  }
  // Null is already what sixFailures stores under key 3, so this is the control: it shows that the
  // refusals above come from the changes and not from storedWith.
  EXPECT_NO_THROW(Codec::decode(storedWith([](Value::Map& m) { m.at(3) = Value::null(); })));
  // This single byte is an empty CBOR map: well formed, so the CBOR layer accepts it and the
  // record's key check has to refuse it.
  EXPECT_THAT([&] { Codec::decode(std::vector<std::uint8_t>{0xA0}); },
              Throws<Error>(Eq(invalidState)));
  // The codec's own errors pass out unchanged; the gate turns them into invalidPersistedState.
  EXPECT_THROW(Codec::decode(fromHex("a8")), VorlakenCBORError);
  EXPECT_THROW(Codec::decode(std::vector<std::uint8_t>(513, 0)), VorlakenCBORError);
  auto nineKeys =
      *VorlakenDeterministicCBOR::decode(Codec::encode(sixFailures()), Codec::limits).mapValue();
  nineKeys.emplace(8, Value::unsignedInteger(0));
  // Encoded under the formatHeader limits because the codec's own leave no room for a ninth entry.
  // Decoding applies the codec's limits again, so the CBOR layer refuses the map before the
  // record's key check sees it.
  const auto ninthKey = VorlakenDeterministicCBOR::encode(Value::map(std::move(nineKeys)),
                                                          VorlakenCBORLimits::formatHeader);
  EXPECT_THROW(Codec::decode(ninthKey), VorlakenCBORError) << "more items than a record holds";
}

}  // namespace
}  // namespace vorlaken
