/*
 * Pins the exact bytes of the backup formats and the key derivation to fixed hexadecimal answers.
 * Inputs are short and fully determined, so a difference means that the encoding or the
 * cryptography has changed, not the test data. Round-trip tests cannot notice a change made alike
 * to writer and reader; these can.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenCore/backup_authenticated_data_v1.h"
#include "VorlakenCore/backup_format_header_v1.h"
#include "VorlakenCore/hex.h"
#include "VorlakenCryptoPrimitives/aes_gcm_frame_v1.h"
#include "VorlakenCryptoPrimitives/sha256.h"
#include "VorlakenCryptoSupport/argon2id.h"
#include "VorlakenTestKit/test_bytes.h"

namespace vorlaken {
namespace {

using testkit::sequentialBytes;

TEST(CrossCheckVectors, FormatHeaderOfSequentialIdentifier) {
  const VorlakenBackupFormatHeaderV1 header(sequentialBytes(0, 16));
  const auto encoded = header.encoded();
  EXPECT_EQ(lowercaseHex(encoded),
            "ac0048564f524c414b454e0176636f6d2e766f726c616b656e2e6261636b75702e763102781d636f6d2e"
            "766f726c616b656e2e6261636b75702e6865616465722e7631030104010550000102030405060708090a"
            "0b0c0d0e0f067826636f6d2e766f726c616b656e2e6261636b75702e616c676f726974686d2d73756974"
            "652e76310766687962726964081a01000000091a040000000a18200b1a01000000");
  // Hashes the encoding just checked, so if only this expectation fails, the fault lies in the
  // digest and not in the header.
  EXPECT_EQ(lowercaseHex(VorlakenSHA256::digest(encoded)),
            "c8db37ba60e4f440e0786c8afa30e4f9b76fa2d05fd437e82be6591d19aa7945");
}

TEST(CrossCheckVectors, ManifestAssociatedDataAndSealedFrame) {
  // The three identifiers cover separate byte ranges, starting at 0x00, 0x10 and 0x20, so
  // exchanging any two would alter the expected bytes.
  const VorlakenBackupAuthenticatedDataV1 aad(VorlakenBackupAADDomainV1::manifest,
                                              sequentialBytes(0, 16), sequentialBytes(0x10, 16),
                                              sequentialBytes(0x20, 16), 0);
  const auto encoded = aad.encoded();
  EXPECT_EQ(lowercaseHex(encoded),
            "88781b766f726c616b656e2f6261636b75702f6d616e69666573742f763176636f6d2e766f726c616b65"
            "6e2e6261636b75702e7631016b6165732d3235362d67636d50000102030405060708090a0b0c0d0e0f50"
            "101112131415161718191a1b1c1d1e1f50202122232425262728292a2b2c2d2e2f00");
  const std::vector<std::uint8_t> plaintext{'a', 'b', 'c'};
  // The limit of 3 equals the length of the plaintext, so this also covers a payload exactly at
  // its limit. The nonce is fixed because a fresh one would change the frame on each run.
  const auto frame = VorlakenAESGCMFrameV1::sealDeterministicFixture(
      plaintext, sequentialBytes(0, 32), encoded, 3, sequentialBytes(0, 12));
  EXPECT_EQ(lowercaseHex(frame),
            "a6007823636f6d2e766f726c616b656e2e6261636b75702e7365616c65642d6672616d652e7631016b61"
            "65732d3235362d67636d024c000102030405060708090a0b03432660b50450a69340514147b1e9504b6c"
            "1ab37fd2280503");
  const auto opened = VorlakenAESGCMFrameV1::open(frame, sequentialBytes(0, 32), encoded, 3);
  EXPECT_EQ(std::vector<std::uint8_t>(opened.begin(), opened.end()), plaintext);
}

TEST(CrossCheckVectors, Argon2idKnownAnswer) {
  const std::string passphrase = "correct horse battery";
  const std::string salt = "0123456789abcdef";
  // The sizes come from the strings, so the terminating zero is not part of the passphrase or the
  // salt.
  const auto key = VorlakenArgon2id::deriveKey(
      std::span(reinterpret_cast<const std::uint8_t*>(passphrase.data()), passphrase.size()),
      std::span(reinterpret_cast<const std::uint8_t*>(salt.data()), salt.size()),
      VorlakenArgon2idParameters(3, 67'108'864));
  EXPECT_EQ(lowercaseHex(key.bytes()),
            "00bac562b407875296682e0b8043688e09be94fcea326e99aa62d0edb44404fc");
}

}  // namespace
}  // namespace vorlaken
