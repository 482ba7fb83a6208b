/*
 * Checks the package name rule, the texts of the domain and algorithm enums, and a few fixed
 * values of the format. The expected texts are written out again here instead of being taken from
 * the tables under test, so a changed string fails. Both enums are walked beside their list of all
 * values, which also pins the order of that list, and each value is converted to text and back.
 */
#include "VorlakenCore/backup_format_v1.h"

#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenCore/deterministic_cbor.h"
#include "VorlakenCore/hex.h"

namespace vorlaken {
namespace {

namespace Format = VorlakenBackupFormatV1;

// Repeats a piece of several bytes, which the fill constructor of std::string cannot do, as it
// takes a single char.
std::string repeated(std::string_view piece, std::size_t count) {
  std::string s;
  for (std::size_t i = 0; i < count; ++i) {
    s += piece;
  }
  return s;
}

// The limits count bytes, not characters: 119 + 9 = 128 passes and 120 + 9 = 129 fails, while 59
// two-byte characters give 127 and 60 give 129. Some literals are split after a hex escape because
// a following "a" or "b" would be read as one more hex digit.
TEST(BackupFormatV1, PackageRootNames) {
  const struct {
    const char* name;
    // A std::string rather than a char pointer, so that the NUL case can carry its full length of
    // 12: "a", NUL, "b" and the nine bytes of the extension.
    std::string candidate;
    bool valid;
  } cases[] = {
      {"shortest name, 10 bytes", "a.vorlaken", true},
      {"extension alone, 9 bytes", ".vorlaken", false},
      {"stem of spaces", "   .vorlaken", false},
      {"stem of no-break and ideographic spaces", "\xC2\xA0\xE3\x80\x80.vorlaken", false},
      {"stem of a line separator", "\xE2\x80\xA8.vorlaken", false},
      {"content between spaces", " a .vorlaken", true},
      {"128 bytes", std::string(119, 'a') + ".vorlaken", true},
      {"129 bytes", std::string(120, 'a') + ".vorlaken", false},
      {"59 two-byte characters, 127 bytes", repeated("\xC3\xA9", 59) + ".vorlaken", true},
      {"60 two-byte characters, 129 bytes", repeated("\xC3\xA9", 60) + ".vorlaken", false},
      {"emoji stem", "\xF0\x9F\x93\xB7.vorlaken", true},
      {"upper-case extension", "a.VORLAKEN", false},
      {"extension then a space", "a.vorlaken ", false},
      {"extension then a slash", "a.vorlaken/", false},
      {"other extension", "a.vorlakem", false},
      {"slash inside", "a/b.vorlaken", false},
      {"backslash inside", "a\\b.vorlaken", false},
      {"tab inside", "a\tb.vorlaken", false},
      {"line feed inside", "a\nb.vorlaken", false},
      {"U+0085 inside",
       "a\xC2\x85"
       "b.vorlaken",
       false},
      {"zero-width space inside",
       "a\xE2\x80\x8B"
       "b.vorlaken",
       false},
      {"zero-width space first",
       "\xE2\x80\x8B"
       "ab.vorlaken",
       false},
      {"NUL inside", std::string("a\0b.vorlaken", 12), false},
      {"invalid UTF-8", "\xFF.vorlaken", false},
      {"encoded surrogate", "\xED\xA0\x80.vorlaken", false},
      {"combining mark on the stem", "e\xCC\x81.vorlaken", true},
      // U+0D4E is a prepended letter: it and the "." form one character, so the name does not
      // end in the nine characters of the extension.
      {"prepended letter before the dot", "a\xE0\xB5\x8E.vorlaken", false},
      {"prepended letter before a letter",
       "\xE0\xB5\x8E"
       "a.vorlaken",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Format::isValidPackageRootName(c.candidate), c.valid);
  }
}

TEST(BackupFormatV1, AADDomainRawValues) {
  const struct {
    VorlakenBackupAADDomainV1 domain;
    const char* rawValue;
  } cases[] = {
      {VorlakenBackupAADDomainV1::bpmkPassphraseEnvelope,
       "vorlaken/backup/bpmk-passphrase-envelope/v1"},
      {VorlakenBackupAADDomainV1::bpmkRecoveryEnvelope,
       "vorlaken/backup/bpmk-recovery-envelope/v1"},
      {VorlakenBackupAADDomainV1::payloadKeyEnvelope, "vorlaken/backup/payload-key-envelope/v1"},
      {VorlakenBackupAADDomainV1::manifest, "vorlaken/backup/manifest/v1"},
      {VorlakenBackupAADDomainV1::snapshot, "vorlaken/backup/snapshot/v1"},
      {VorlakenBackupAADDomainV1::commit, "vorlaken/backup/commit/v1"},
      {VorlakenBackupAADDomainV1::head, "vorlaken/backup/head/v1"},
      {VorlakenBackupAADDomainV1::packIndex, "vorlaken/backup/pack-index/v1"},
      {VorlakenBackupAADDomainV1::packEntry, "vorlaken/backup/pack-entry/v1"},
      {VorlakenBackupAADDomainV1::resourceChunk, "vorlaken/backup/resource-chunk/v1"},
      {VorlakenBackupAADDomainV1::verificationReport, "vorlaken/backup/verification-report/v1"},
  };
  // A domain added to the list without a row here ends the test, before the loop could index one
  // sequence past its end.
  ASSERT_EQ(std::size(cases), allAADDomainsV1.size());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.rawValue);
    EXPECT_EQ(allAADDomainsV1[i], c.domain);
    // rawValue gives a string_view, so the text is compared, not the pointer.
    EXPECT_EQ(rawValue(c.domain), c.rawValue);
    EXPECT_EQ(aadDomainV1FromRawValue(c.rawValue), c.domain);
  }
}

// Near misses of one valid text: another version, other capitals, a space at either end, a missing
// last part. The algorithm text shows that the two enums do not share their tables.
TEST(BackupFormatV1, AADDomainInitialiserMatchesExactText) {
  const struct {
    const char* text;
    std::optional<VorlakenBackupAADDomainV1> expected;
  } cases[] = {
      {"vorlaken/backup/pack-index/v1", VorlakenBackupAADDomainV1::packIndex},
      {"vorlaken/backup/pack-index/v2", std::nullopt},
      {"VORLAKEN/BACKUP/PACK-INDEX/V1", std::nullopt},
      {"Vorlaken/backup/pack-index/v1", std::nullopt},
      {"vorlaken/backup/pack-index/v1 ", std::nullopt},
      {" vorlaken/backup/pack-index/v1", std::nullopt},
      {"vorlaken/backup/pack-index", std::nullopt},
      {"", std::nullopt},
      {"aes-256-gcm", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(aadDomainV1FromRawValue(c.text), c.expected);
  }
  // The text has 29 bytes, so a length of 30 takes in the NUL written after it. A lookup that
  // treated the text as a C string would stop there and wrongly match.
  EXPECT_EQ(aadDomainV1FromRawValue(std::string_view("vorlaken/backup/pack-index/v1\0", 30)),
            std::nullopt);
}

TEST(BackupFormatV1, AlgorithmRawValues) {
  const struct {
    VorlakenBackupAlgorithmV1 algorithm;
    const char* rawValue;
  } cases[] = {
      {VorlakenBackupAlgorithmV1::payloadAEAD, "aes-256-gcm"},
      {VorlakenBackupAlgorithmV1::contentDigest, "sha-256"},
      {VorlakenBackupAlgorithmV1::passphraseKDF, "argon2id-v1.3"},
      {VorlakenBackupAlgorithmV1::recoveryKDF, "hkdf-sha-256"},
      {VorlakenBackupAlgorithmV1::manifestEncoding, "cbor-rfc8949-core-deterministic"},
      {VorlakenBackupAlgorithmV1::manifestCompression, "zstd"},
  };
  ASSERT_EQ(std::size(cases), allAlgorithmsV1.size());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.rawValue);
    EXPECT_EQ(allAlgorithmsV1[i], c.algorithm);
    EXPECT_EQ(rawValue(c.algorithm), c.rawValue);
    EXPECT_EQ(algorithmV1FromRawValue(c.rawValue), c.algorithm);
  }
  // Capitals do not match here either.
  EXPECT_EQ(algorithmV1FromRawValue("AES-256-GCM"), std::nullopt);
}

// In CBOR the first byte 1b announces an unsigned integer held in the next eight bytes. All eight
// are ff, so the ordinal is 2^64 - 1, the largest value this form can hold.
TEST(BackupFormatV1, PackIndexOrdinalTakesTheEightByteForm) {
  EXPECT_EQ(lowercaseHex(VorlakenDeterministicCBOR::encode(
                VorlakenCBORValue::unsignedInteger(Format::packIndexOrdinal),
                VorlakenCBORLimits::authenticatedData)),
            "1bffffffffffffffff");
}

// Building a string from the whole range makes the comparison cover the length too, so an extra or
// missing byte fails.
TEST(BackupFormatV1, MagicsAreTheirASCIIText) {
  EXPECT_EQ(std::string(Format::magic.begin(), Format::magic.end()), "VORLAKEN");
  EXPECT_EQ(std::string(Format::packSegmentMagic.begin(), Format::packSegmentMagic.end()),
            "VORLPK01");
}

}  // namespace
}  // namespace vorlaken
