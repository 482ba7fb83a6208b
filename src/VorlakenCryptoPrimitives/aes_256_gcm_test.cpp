/*
 * Checks AES-256-GCM sealing and opening against published answers, then against altered inputs
 * and wrong sizes. The known-answer table feeds the first two tests: one runs every row in both
 * directions, the other takes the last row and changes one input at a time. The size test needs no
 * real data, since the calls must fail before any decryption.
 */
#include "VorlakenCryptoPrimitives/aes_256_gcm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenTestKit/test_bytes.h"

namespace vorlaken {
namespace {

using Error = VorlakenAES256GCMError;
using ErrorCode = VorlakenAES256GCMErrorCode;
using testing::Eq;
using testing::Throws;
using testkit::fromHex;
using Bytes = std::vector<std::uint8_t>;

// Copies the secret bytes into an ordinary vector, so that they can be compared with the expected
// bytes.
Bytes plain(const SecretBytes& bytes) { return Bytes(bytes.begin(), bytes.end()); }

// The 256-bit known answers: test cases 13 to 16 of McGrew and Viega's GCM paper.
struct KnownAnswer {
  const char* name;
  // This and the fields below hold hex text, decoded with fromHex where a test uses it.
  const char* key;
  const char* nonce;
  const char* plaintext;
  const char* authenticatedData;
  const char* ciphertext;
  const char* tag;
};

// Cases 15 and 16 share this key and the nonce below. Their plaintexts agree for 60 bytes, so
// their ciphertexts do too, while the tags differ.
constexpr const char* case15Key =
    "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
constexpr const char* case15Nonce = "cafebabefacedbaddecaf888";

const KnownAnswer knownAnswers[] = {
    {"case 13", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"case 14", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "00000000000000000000000000000000", "",
     "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"case 15", case15Key, case15Nonce,
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
     "",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
    {"case 16", case15Key, case15Nonce,
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(AES256GCM, PublishedCasesSealAndOpen) {
  for (const auto& c : knownAnswers) {
    SCOPED_TRACE(c.name);
    const auto box = VorlakenAES256GCM::seal(fromHex(c.plaintext), fromHex(c.key), fromHex(c.nonce),
                                             fromHex(c.authenticatedData));
    EXPECT_EQ(box.ciphertext, fromHex(c.ciphertext));
    EXPECT_EQ(Bytes(box.tag.begin(), box.tag.end()), fromHex(c.tag));
    // Opens the published ciphertext and tag, not the box just sealed, so a mistake made alike in
    // both directions cannot cancel out.
    EXPECT_EQ(plain(VorlakenAES256GCM::open(fromHex(c.ciphertext), fromHex(c.tag), fromHex(c.key),
                                            fromHex(c.nonce), fromHex(c.authenticatedData))),
              fromHex(c.plaintext));
  }
}

TEST(AES256GCM, AnyChangeFailsToOpen) {
  // Case 16 is the row with associated data, which the last two changes below need.
  const auto& c = knownAnswers[3];
  const Bytes ciphertext = fromHex(c.ciphertext);
  const Bytes tag = fromHex(c.tag);
  const Bytes key = fromHex(c.key);
  const Bytes nonce = fromHex(c.nonce);
  const Bytes data = fromHex(c.authenticatedData);
  // Takes its bytes by value, so the originals stay intact for the other rows.
  const auto flipped = [](Bytes bytes, std::size_t index) {
    // Flipping one bit always changes the byte and keeps the length, so the size checks pass and
    // the tag has to catch it. Indexes 59, 31 and 11 are the last bytes of the 60-byte ciphertext,
    // the key and the nonce.
    bytes[index] ^= 0x01;
    return bytes;
  };
  struct Case {
    const char* name;
    Bytes ciphertext, tag, key, nonce, data;
  };
  const Case cases[] = {
      {"ciphertext", flipped(ciphertext, 59), tag, key, nonce, data},
      {"tag", ciphertext, flipped(tag, 0), key, nonce, data},
      {"key", ciphertext, tag, flipped(key, 31), nonce, data},
      {"nonce", ciphertext, tag, key, flipped(nonce, 11), data},
      {"associated data", ciphertext, tag, key, nonce, flipped(data, 0)},
      {"associated data left out", ciphertext, tag, key, nonce, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The whole error is compared, not only its type, so a size error would fail the row.
    EXPECT_THAT([&] { VorlakenAES256GCM::open(k.ciphertext, k.tag, k.key, k.nonce, k.data); },
                Throws<Error>(Eq(Error(ErrorCode::authenticationFailed))));
  }
}

// Each call has one wrong size, and the expected error carries that size.
TEST(AES256GCM, RefusesWrongSizesBeforeTheCipher) {
  const Bytes key(32, 1);
  const Bytes nonce(12, 2);
  const Bytes tag(16, 3);
  EXPECT_THAT([&] { VorlakenAES256GCM::seal({}, Bytes(31, 1), nonce, {}); },
              Throws<Error>(Eq(Error(ErrorCode::invalidKeyByteCount, 31))));
  // GCM itself allows other nonce lengths, so this refusal has to come from the size check and not
  // from OpenSSL.
  EXPECT_THAT([&] { VorlakenAES256GCM::seal({}, key, Bytes(16, 2), {}); },
              Throws<Error>(Eq(Error(ErrorCode::invalidNonceByteCount, 16))));
  EXPECT_THAT([&] { VorlakenAES256GCM::open({}, tag, Bytes(33, 1), nonce, {}); },
              Throws<Error>(Eq(Error(ErrorCode::invalidKeyByteCount, 33))));
  EXPECT_THAT([&] { VorlakenAES256GCM::open({}, tag, key, Bytes(11, 2), {}); },
              Throws<Error>(Eq(Error(ErrorCode::invalidNonceByteCount, 11))));
  // Key and nonce are valid here because they are checked before the tag.
  EXPECT_THAT([&] { VorlakenAES256GCM::open({}, Bytes(15, 3), key, nonce, {}); },
              Throws<Error>(Eq(Error(ErrorCode::invalidTagByteCount, 15))));
}

}  // namespace
}  // namespace vorlaken
