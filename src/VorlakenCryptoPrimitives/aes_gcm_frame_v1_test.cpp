/*
 * Tests the sealed frame from both ends: which fault is reported first, how large a frame gets,
 * and that altered frames, keys or associated data are refused. Most tests seal a small plaintext
 * with a fixed nonce, which makes the frame's bytes repeatable. Field faults are made by decoding
 * a good frame, changing its map and encoding it again, so the result is still proper CBOR.
 * Encoding faults are made on the bytes themselves, as the encoder would not write them. Rows with
 * two faults expect the error of the earlier check.
 */
#include "VorlakenCryptoPrimitives/aes_gcm_frame_v1.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenCore/backup_authenticated_data_v1.h"
#include "VorlakenCore/deterministic_cbor.h"
#include "VorlakenCore/hex.h"
#include "VorlakenTestKit/test_bytes.h"

namespace vorlaken {
namespace {

using testing::Eq;
using testing::Throws;
using testkit::bytesOf;
using testkit::sequentialBytes;
using Code = VorlakenAESGCMFrameV1ErrorCode;
using FrameError = VorlakenAESGCMFrameV1Error;
using V = VorlakenCBORValue;
namespace Frame = VorlakenAESGCMFrameV1;

// Used when tests encode or decode frames themselves. It leaves room for frames that open refuses
// under its own tighter limits.
constexpr VorlakenCBORLimits wide{1 << 20, 1 << 18, 1 << 12, 64, 4096, 64};

const std::vector<std::uint8_t> key = sequentialBytes(0, 32);
const std::vector<std::uint8_t> nonce = sequentialBytes(0, 12);

// Only the ordinal varies, so two results come from inputs that are otherwise identical.
std::vector<std::uint8_t> aadWithOrdinal(std::uint64_t ordinal) {
  return VorlakenBackupAuthenticatedDataV1(VorlakenBackupAADDomainV1::manifest,
                                           sequentialBytes(0, 16), sequentialBytes(0x10, 16),
                                           sequentialBytes(0x20, 16), ordinal)
      .encoded();
}
const std::vector<std::uint8_t> aad = aadWithOrdinal(0);

// Builds an expected error. The value is the key number for a field of the wrong type and stays 0
// for the rest.
FrameError error(Code code, std::uint64_t value = 0) { return FrameError(code, value); }

// Makes an ordinary vector that can be compared with the expected plaintext.
std::vector<std::uint8_t> plain(const SecretBytes& bytes) {
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

TEST(AESGCMFrameV1, CommonInputsAreCheckedFirstInOrder) {
  // This frame opens with the right arguments, so its refusal below is due to the arguments alone.
  const auto frame = Frame::sealDeterministicFixture(bytesOf("abc"), key, aad, 3, nonce);
  const std::vector<std::uint8_t> garbage{0xFF};
  const struct {
    const char* name;
    std::size_t keyByteCount;
    bool emptyAAD;
    // The limit is 16 * 1024 * 1024 = 16'777'216, so 16'777'217 is the first value over it. The
    // most negative value reads as 2^63 when unsigned and fails the same comparison.
    std::int64_t maximum;
    // The first fault in the order key, associated data, maximum.
    Code expected;
  } cases[] = {
      {"31-byte key and empty associated data", 31, true, 3, Code::invalidKeyByteCount},
      {"33-byte key and a bad maximum", 33, false, -1, Code::invalidKeyByteCount},
      {"empty key", 0, false, 3, Code::invalidKeyByteCount},
      {"empty associated data and a bad maximum", 32, true, 16'777'217,
       Code::emptyAuthenticatedData},
      {"maximum 16 MiB + 1", 32, false, 16'777'217, Code::invalidPlaintextLimit},
      {"maximum -1", 32, false, -1, Code::invalidPlaintextLimit},
      {"most negative maximum", 32, false, std::numeric_limits<std::int64_t>::min(),
       Code::invalidPlaintextLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the size matters here, as no row gets as far as using the key.
    const std::vector<std::uint8_t> someKey(c.keyByteCount, 7);
    const std::vector<std::uint8_t> someAAD = c.emptyAAD ? std::vector<std::uint8_t>{} : aad;
    EXPECT_THAT([&] { Frame::seal(bytesOf("abc"), someKey, someAAD, c.maximum); },
                Throws<FrameError>(Eq(error(c.expected))));
    // The plaintext is over every maximum and the nonce is short: neither is looked at yet.
    EXPECT_THAT(
        [&] {
          Frame::sealDeterministicFixture(std::vector<std::uint8_t>(40), someKey, someAAD,
                                          c.maximum, sequentialBytes(0, 11));
        },
        Throws<FrameError>(Eq(error(c.expected))));
    // Neither the valid frame nor garbage is looked at before the arguments pass.
    EXPECT_THAT([&] { Frame::open(frame, someKey, someAAD, c.maximum); },
                Throws<FrameError>(Eq(error(c.expected))));
    // Garbage would give malformedFrame if it were decoded, so the argument error shows that
    // decoding has not begun.
    EXPECT_THAT([&] { Frame::open(garbage, someKey, someAAD, c.maximum); },
                Throws<FrameError>(Eq(error(c.expected))));
  }
}

// The second row has both faults and expects the plaintext error, which fixes the order of the two
// checks. In the last row an empty plaintext passes a maximum of 0, so the nonce check is reached.
TEST(AESGCMFrameV1, SealChecksPlaintextThenNonce) {
  const struct {
    const char* name;
    std::size_t plaintextByteCount;
    std::int64_t maximum;
    std::size_t nonceByteCount;
    Code expected;
  } cases[] = {
      {"33 bytes under 32", 33, 32, 12, Code::plaintextLimitExceeded},
      {"33 bytes under 32 with an 11-byte nonce", 33, 32, 11, Code::plaintextLimitExceeded},
      {"1 byte under 0", 1, 0, 12, Code::plaintextLimitExceeded},
      {"11-byte nonce", 32, 32, 11, Code::invalidNonceByteCount},
      {"13-byte nonce", 32, 32, 13, Code::invalidNonceByteCount},
      {"empty nonce", 0, 0, 0, Code::invalidNonceByteCount},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(
        [&] {
          // The buffers are zero-filled because only their sizes decide the outcome.
          Frame::sealDeterministicFixture(std::vector<std::uint8_t>(c.plaintextByteCount), key, aad,
                                          c.maximum, std::vector<std::uint8_t>(c.nonceByteCount));
        },
        Throws<FrameError>(Eq(error(c.expected))));
  }
}

// The frame is the plaintext plus 88 to 96 bytes, by the head sizes of the ciphertext and of the
// plaintext length.
TEST(AESGCMFrameV1, FrameOverhead) {
  // The fixed part is 86 bytes, and two heads vary: each takes 1 byte up to 23, 2 up to 255, 3 up
  // to 65'535 and 5 from 65'536. For 24 bytes that gives 86 + 2 + 2 + 24 = 114, and for 65'536 it
  // gives 86 + 5 + 5 + 65'536 = 65'632.
  const struct {
    std::size_t plaintextByteCount;
    std::size_t frameByteCount;
  } cases[] = {
      {0, 88}, {24, 114}, {32, 122}, {256, 348}, {65'536, 65'632},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plaintextByteCount);
    const auto plaintext = sequentialBytes(0x33, c.plaintextByteCount);
    // The maximum equals the plaintext size, so every row also shows that a plaintext exactly at
    // its limit seals and opens.
    const auto maximum = static_cast<std::int64_t>(c.plaintextByteCount);
    const auto frame = Frame::seal(plaintext, key, aad, maximum);
    EXPECT_EQ(frame.size(), c.frameByteCount);
    EXPECT_EQ(plain(Frame::open(frame, key, aad, maximum)), plaintext);
  }
}

// An empty plaintext still writes all its fields: key 3 holds an empty byte string and key 5 holds
// 0.
TEST(AESGCMFrameV1, EmptyPlaintextUnderMaximumZero) {
  const auto frame = Frame::sealDeterministicFixture({}, key, aad, 0, nonce);
  const auto fields = VorlakenDeterministicCBOR::decode(frame, wide);
  // Stops the test before the lines below would dereference a null map.
  ASSERT_NE(fields.mapValue(), nullptr);
  EXPECT_EQ(fields.mapValue()->at(3), V::byteString(std::vector<std::uint8_t>{}));
  EXPECT_EQ(fields.mapValue()->at(5), V::unsignedInteger(0));
  EXPECT_TRUE(Frame::open(frame, key, aad, 0).empty());
  // The largest maximum is accepted too.
  EXPECT_TRUE(Frame::open(frame, key, aad, 16'777'216).empty());
}

TEST(AESGCMFrameV1, RandomNoncesDifferAndFixtureNoncesRepeat) {
  const auto plaintext = bytesOf("same plaintext");
  const auto first = Frame::seal(plaintext, key, aad, 64);
  const auto second = Frame::seal(plaintext, key, aad, 64);
  // Plaintext, key and associated data are the same, so only the nonce can make the frames differ.
  EXPECT_NE(first, second);
  EXPECT_EQ(plain(Frame::open(first, key, aad, 64)), plaintext);
  EXPECT_EQ(plain(Frame::open(second, key, aad, 64)), plaintext);
  // The tests that rely on fixed byte positions need this repeatability.
  EXPECT_EQ(Frame::sealDeterministicFixture(plaintext, key, aad, 64, nonce),
            Frame::sealDeterministicFixture(plaintext, key, aad, 64, nonce));
}

// The fields of a frame sealed from "abc" under the maximum 32, ready to be changed.
V::Map validFields() {
  // The map is copied out before the temporary value that owns it is destroyed at the end of the
  // statement.
  const auto frame = Frame::sealDeterministicFixture(bytesOf("abc"), key, aad, 32, nonce);
  return *VorlakenDeterministicCBOR::decode(frame, wide).mapValue();
}

// The order under test is key set, schema, algorithm, nonce, ciphertext, tag, length and at last
// the tag's verdict. For each field the type comes before the size or content.
TEST(AESGCMFrameV1, OpenRefusesEachFieldFaultInOrder) {
  // Copied here because the last ciphertext row captures it by reference and shortens it.
  const auto ciphertext = *validFields().at(3).byteStringValue();
  const struct {
    const char* name;
    // Edits the decoded map of a good frame, so each row differs from a valid frame only by its
    // change.
    std::function<void(V::Map&)> change;
    FrameError expected;
  } cases[] = {
      {"extra key 6", [](V::Map& f) { f.emplace(6, V::null()); },
       error(Code::invalidFrameFieldSet)},
      {"extra key 6 and schema as bytes",
       [](V::Map& f) {
         // The schema is wrong too, but the key set is judged before any field.
         f.emplace(6, V::null());
         f.at(0) = V::byteString(bytesOf("x"));
       },
       error(Code::invalidFrameFieldSet)},
      {"key 5 missing", [](V::Map& f) { f.erase(5); }, error(Code::invalidFrameFieldSet)},
      {"key 5 moved to 6",
       [](V::Map& f) {
         // The value is copied before key 5 goes. Six keys remain, so the count still fits and
         // only the check of the last key refuses the map.
         f.emplace(6, f.at(5));
         f.erase(5);
       },
       error(Code::invalidFrameFieldSet)},
      {"schema as bytes", [](V::Map& f) { f.at(0) = V::byteString(bytesOf("schema")); },
       error(Code::invalidFrameFieldType, 0)},
      {"schema as bytes and algorithm as a number",
       [](V::Map& f) {
         // Both fields have a wrong type; the expected value 0 shows that the schema was reported
         // and not the algorithm.
         f.at(0) = V::byteString(bytesOf("x"));
         f.at(1) = V::unsignedInteger(1);
       },
       error(Code::invalidFrameFieldType, 0)},
      {"other schema and other algorithm",
       [](V::Map& f) {
         // Both strings are of the right type but unknown, and the schema is compared first.
         f.at(0) = V::textString("com.vorlaken.backup.sealed-frame.v2");
         f.at(1) = V::textString("chacha20-poly1305");
       },
       error(Code::unsupportedFrameSchema)},
      {"algorithm as a number", [](V::Map& f) { f.at(1) = V::unsignedInteger(1); },
       error(Code::invalidFrameFieldType, 1)},
      {"algorithm in capitals and a short nonce",
       [](V::Map& f) {
         // The name is compared exactly, so capitals are refused, and that happens before the
         // short nonce is seen.
         f.at(1) = V::textString("AES-256-GCM");
         f.at(2) = V::byteString(sequentialBytes(0, 11));
       },
       error(Code::unsupportedAlgorithm)},
      {"nonce as text and a short tag",
       [](V::Map& f) {
         // A wrong nonce type is reported with key 2, before the tag's size matters.
         f.at(2) = V::textString("nonce");
         f.at(4) = V::byteString(sequentialBytes(0, 15));
       },
       error(Code::invalidFrameFieldType, 2)},
      {"11-byte nonce and ciphertext as text",
       [](V::Map& f) {
         // The nonce's size is checked before the ciphertext's type is.
         f.at(2) = V::byteString(sequentialBytes(0, 11));
         f.at(3) = V::textString("abc");
       },
       error(Code::invalidNonceByteCount)},
      {"13-byte nonce", [](V::Map& f) { f.at(2) = V::byteString(sequentialBytes(0, 13)); },
       error(Code::invalidNonceByteCount)},
      {"ciphertext as text and tag as text",
       [](V::Map& f) {
         f.at(3) = V::textString("abc");
         f.at(4) = V::textString("tag");
       },
       error(Code::invalidFrameFieldType, 3)},
      {"tag as an array", [](V::Map& f) { f.at(4) = V::array({}); },
       error(Code::invalidFrameFieldType, 4)},
      {"15-byte tag and length as text",
       [](V::Map& f) {
         // The tag's size is judged before the length field is read, so the text in key 5 goes
         // unreported.
         f.at(4) = V::byteString(sequentialBytes(0, 15));
         f.at(5) = V::textString("3");
       },
       error(Code::authenticationFailed)},
      {"17-byte tag", [](V::Map& f) { f.at(4) = V::byteString(sequentialBytes(0, 17)); },
       error(Code::authenticationFailed)},
      {"length as text", [](V::Map& f) { f.at(5) = V::textString("3"); },
       error(Code::invalidFrameFieldType, 5)},
      {"length negative", [](V::Map& f) { f.at(5) = V::negative(2); },
       error(Code::invalidFrameFieldType, 5)},
      {"length over the maximum", [](V::Map& f) { f.at(5) = V::unsignedInteger(33); },
       error(Code::plaintextLengthMismatch)},
      {"length 2^64-1", [](V::Map& f) { f.at(5) = V::unsignedInteger(0xFFFFFFFFFFFFFFFF); },
       error(Code::plaintextLengthMismatch)},
      {"length other than the ciphertext's", [](V::Map& f) { f.at(5) = V::unsignedInteger(4); },
       error(Code::plaintextLengthMismatch)},
      {"ciphertext one byte short, length to match",
       [&](V::Map& f) {
         // Ciphertext and length agree at 2 bytes and fit the maximum, so every field check passes
         // and only the tag can refuse the frame.
         f.at(3) =
             V::byteString(std::vector<std::uint8_t>(ciphertext.begin(), ciphertext.end() - 1));
         f.at(5) = V::unsignedInteger(2);
       },
       error(Code::authenticationFailed)},
      {"empty map", [](V::Map& f) { f.clear(); }, error(Code::invalidFrameFieldSet)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new map for each row, so no change carries over to the next.
    auto fields = validFields();
    c.change(fields);
    // Encoding again gives well-formed CBOR, which leaves the refusal to the field checks or the
    // tag.
    const auto frame = VorlakenDeterministicCBOR::encode(V::map(std::move(fields)), wide);
    EXPECT_THAT([&] { Frame::open(frame, key, aad, 32); }, Throws<FrameError>(Eq(c.expected)));
  }
  // Not a map at all.
  EXPECT_THAT([&] { Frame::open(std::vector<std::uint8_t>{0x80}, key, aad, 32); },
              Throws<FrameError>(Eq(error(Code::invalidFrameFieldSet))));
}

TEST(AESGCMFrameV1, OpenRefusesMalformedCBOR) {
  const auto valid = Frame::sealDeterministicFixture(bytesOf("abc"), key, aad, 32, nonce);
  // A frame must be exactly one item, so even a single extra byte is refused.
  auto withTrailingByte = valid;
  withTrailingByte.push_back(0);
  // Key 5's value 0x03 written as 0x18 0x03.
  auto longLengthHead = valid;
  // The frame ends with key 5 and its one-byte value. If that layout changed, the edit below would
  // hit something else.
  ASSERT_EQ(longLengthHead[longLengthHead.size() - 2], 0x05);
  // 0x18 announces a value in the next byte. Since 3 fits in the head itself, this is not the
  // shortest form, which the deterministic encoding requires.
  longLengthHead.back() = 0x18;
  longLengthHead.push_back(0x03);
  // Key 4 and its tag moved before key 3.
  auto fields = validFields();
  // 0xA6 is the head of a map with six pairs. The map is put together by hand because V::Map keeps
  // its keys ascending and could not hold this order.
  std::vector<std::uint8_t> outOfOrder{0xA6};
  for (const std::uint64_t k : {0U, 1U, 2U, 4U, 3U, 5U}) {
    const auto keyBytes = VorlakenDeterministicCBOR::encode(V::unsignedInteger(k), wide);
    const auto valueBytes = VorlakenDeterministicCBOR::encode(fields.at(k), wide);
    outOfOrder.insert(outOfOrder.end(), keyBytes.begin(), keyBytes.end());
    outOfOrder.insert(outOfOrder.end(), valueBytes.begin(), valueBytes.end());
  }
  // A ciphertext longer than the maximum of 20 stops the decoder at its byte-string limit.
  auto longCiphertext = validFields();
  // One byte over the maximum of 20. The length is changed to match, so the two fields do not
  // contradict each other.
  longCiphertext.at(3) = V::byteString(std::vector<std::uint8_t>(21));
  longCiphertext.at(5) = V::unsignedInteger(21);
  const auto longCiphertextFrame =
      VorlakenDeterministicCBOR::encode(V::map(std::move(longCiphertext)), wide);
  // The schema as 35 bytes is over the byte-string limit of a maximum of 32 before its type is
  // looked at.
  auto schemaAsBytes = validFields();
  // The shorter byte string in the field test fits the limit and gets as far as the type error;
  // this one does not.
  schemaAsBytes.at(0) = V::byteString(bytesOf("com.vorlaken.backup.sealed-frame.v1"));
  const auto schemaAsBytesFrame =
      VorlakenDeterministicCBOR::encode(V::map(std::move(schemaAsBytes)), wide);

  // The row called a tag holds a CBOR tag head, major type 6, and has nothing to do with the GCM
  // tag.
  const struct {
    const char* name;
    std::vector<std::uint8_t> frame;
    std::int64_t maximum;
  } cases[] = {
      {"empty", {}, 32},
      {"truncated", std::vector<std::uint8_t>(valid.begin(), valid.end() - 1), 32},
      {"trailing byte", withTrailingByte, 32},
      {"non-shortest length head", longLengthHead, 32},
      {"keys out of order", outOfOrder, 32},
      {"ciphertext over a maximum of 20", longCiphertextFrame, 20},
      {"schema as 35 bytes under a maximum of 32", schemaAsBytesFrame, 32},
      {"over the encoded limit", std::vector<std::uint8_t>(1024 + 32 + 1, 0x00), 32},
      {"a tag", {0xC0}, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { Frame::open(c.frame, key, aad, c.maximum); },
                Throws<FrameError>(Eq(error(Code::malformedFrame))));
  }
}

TEST(AESGCMFrameV1, AnyChangedByteFailsToOpen) {
  const auto frame = Frame::sealDeterministicFixture(bytesOf("abc"), key, aad, 3, nonce);
  // With 3 bytes both varying heads take one byte, so the size is 86 + 1 + 1 + 3 = 91. The offsets
  // below hold only for this layout.
  ASSERT_EQ(frame.size(), 91U);
  // Nonce content at 54..65, ciphertext at 68..70, tag at 73..88 (after their keys and heads):
  // a change there can only be caught by the tag.
  auto isSealedContent = [](std::size_t at) {
    // The nonce starts at 54: 1 byte of map head, 38 for the schema with its key and head, 13 for
    // the algorithm likewise, and 2 for the nonce's own key and head.
    return (at >= 54 && at <= 65) || (at >= 68 && at <= 70) || (at >= 73 && at <= 88);
  };
  for (std::size_t at = 0; at < frame.size(); ++at) {
    // Lowest bit, highest bit and all bits: each mask is non-zero, so the byte always changes.
    for (const unsigned mask : {0x01U, 0x80U, 0xFFU}) {
      SCOPED_TRACE("byte " + std::to_string(at) + " mask " + std::to_string(mask));
      auto changed = frame;
      changed[at] = static_cast<std::uint8_t>(changed[at] ^ mask);
      if (isSealedContent(at)) {
        EXPECT_THAT([&] { Frame::open(changed, key, aad, 3); },
                    Throws<FrameError>(Eq(error(Code::authenticationFailed))));
      } else {
        // Elsewhere the error depends on which key, head, name or length was hit, so only its type
        // is fixed. The last byte, for instance, turns from 3 into 2 under the first mask and no
        // longer matches the ciphertext.
        EXPECT_THROW(Frame::open(changed, key, aad, 3), FrameError);
      }
    }
  }
}

// The associated data is not stored in the frame, so a wrong one shows only when the tag is
// checked. The rows change its content, lengthen it and shorten it.
TEST(AESGCMFrameV1, WrongKeyOrAssociatedDataFailsToOpen) {
  const auto frame = Frame::sealDeterministicFixture(bytesOf("abc"), key, aad, 3, nonce);
  auto lastByteChanged = aad;
  lastByteChanged.back() ^= 1;
  auto extended = aad;
  extended.push_back(0);
  const struct {
    const char* name;
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> aad;
  } cases[] = {
      {"another ordinal", key, aadWithOrdinal(1)},
      {"last byte changed", key, lastByteChanged},
      {"one byte more", key, extended},
      {"one byte less", key, std::vector<std::uint8_t>(aad.begin(), aad.end() - 1)},
      {"another key", sequentialBytes(1, 32), aad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { Frame::open(frame, c.key, c.aad, 3); },
                Throws<FrameError>(Eq(error(Code::authenticationFailed))));
  }
  // The same frame still opens with the right inputs, so the refusals above come from the changes
  // and not from a bad frame.
  EXPECT_EQ(plain(Frame::open(frame, key, aad, 3)), bytesOf("abc"));
}

}  // namespace
}  // namespace vorlaken
