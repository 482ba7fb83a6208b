/*
 * Tests which field values the manifest records accept and which error code they give for the
 * rest. Most tests are tables: each case starts from fresh default fields, changes them, builds
 * the record and compares the outcome with the expected code. Limits are tested in pairs, the last
 * accepted value and the first refused one. Cases that break two rules at once fix the order of
 * the checks, since only the first broken rule is reported. The remaining tests cover equality,
 * the record that can hold any of several kinds, and the conversion of raw numbers to enumeration
 * values.
 */
#include "VorlakenCryptoPrimitives/backup_manifest_record_v1.h"

#include <bit>
#include <functional>
#include <limits>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "manifest_test_records.h"

namespace vorlaken {
namespace {

using manifesttest::Bytes;
using manifesttest::chunkParts;
using manifesttest::digest;
using manifesttest::identifier;
using manifesttest::mebibytes16;
using testing::Eq;
using testing::Throws;
using Error = VorlakenBackupManifestRecordV1Error;
using Code = VorlakenBackupManifestRecordV1ErrorCode;

// A case changes one thing in valid fields; `expected` is the error, or nothing for a record
// that must be accepted.
template <typename Fields>
struct Case {
  // Shown in failure messages through SCOPED_TRACE, so it should say what the case changes.
  const char* name;
  // Gets the fields by reference and edits them in place before build() is called.
  std::function<void(Fields&)> change;
  std::optional<Code> expected;
};

// The fields are created anew inside the loop, so no case sees the changes of an earlier one.
// EXPECT macros let the loop go on after a failure, and one run shows every failing case.
template <typename Fields>
void checkCases(const std::vector<Case<Fields>>& cases) {
  for (const auto& c : cases) {
    // All cases share the same two EXPECT lines, so without the trace a failure would not tell
    // which case it belongs to.
    SCOPED_TRACE(c.name);
    Fields fields;
    c.change(fields);
    if (c.expected) {
      // Compares the whole error, not just its type: a record refused for another reason, and so
      // with another code, fails the case. The change runs outside the lambda, so only an
      // exception from build() can satisfy the matcher.
      EXPECT_THAT([&] { (void)fields.build(); }, Throws<Error>(Eq(Error(*c.expected))));
    } else {
      EXPECT_NO_THROW((void)fields.build());
    }
  }
}

// The count constructor of std::string repeats a single char; this repeats a piece of several
// bytes, such as one UTF-8 character.
std::string repeated(std::string_view piece, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text += piece;
  }
  return text;
}

// Gives the bit pattern that the resource record turns back into a double when it checks a
// duration.
std::uint64_t bitsOf(double value) { return std::bit_cast<std::uint64_t>(value); }

using Item = manifesttest::ItemFields;
using Source = VorlakenBackupMediaSourceTypeV1;

TEST(ManifestItemRecord, ChecksItsFields) {
  // The name of 342 characters takes 342 * 3 = 1026 bytes, so it fails the limit of 1024 although
  // it has far fewer characters. In the ill-formed name, C3 announces a two-byte character but an
  // opening parenthesis follows, which cannot be its second byte.
  checkCases<Item>({
      {"valid", [](Item&) {}, std::nullopt},
      {"empty name from share extension",
       [](Item& f) {
         // Name and source change together, because whether an empty name is allowed depends on
         // the source.
         f.originalFilename = "";
         f.sourceType = Source::shareExtension;
       },
       std::nullopt},
      {"empty name from private camera",
       [](Item& f) {
         f.originalFilename = "";
         f.sourceType = Source::privateCamera;
       },
       std::nullopt},
      {"empty name from photos", [](Item& f) { f.originalFilename = ""; }, Code::invalidValue},
      {"empty name from files",
       [](Item& f) {
         f.originalFilename = "";
         f.sourceType = Source::files;
       },
       Code::invalidValue},
      {"empty name from restore",
       [](Item& f) {
         f.originalFilename = "";
         f.sourceType = Source::restore;
       },
       Code::invalidValue},
      {"name of 1024 bytes", [](Item& f) { f.originalFilename = std::string(1024, 'a'); },
       std::nullopt},
      {"name of 1025 bytes", [](Item& f) { f.originalFilename = std::string(1025, 'a'); },
       Code::invalidValue},
      {"name of 342 three-byte characters",
       [](Item& f) { f.originalFilename = repeated("\xE2\x82\xAC", 342); }, Code::invalidValue},
      {"name that is not UTF-8", [](Item& f) { f.originalFilename = "IMG\xC3(.HEIC"; },
       Code::invalidValue},
      {"time zone -64800", [](Item& f) { f.displayTimeZoneSeconds = -64'800; }, std::nullopt},
      {"time zone 64800", [](Item& f) { f.displayTimeZoneSeconds = 64'800; }, std::nullopt},
      {"time zone 64801", [](Item& f) { f.displayTimeZoneSeconds = 64'801; }, Code::invalidValue},
      {"time zone -64801", [](Item& f) { f.displayTimeZoneSeconds = -64'801; }, Code::invalidValue},
      {"no time zone", [](Item& f) { f.displayTimeZoneSeconds.reset(); }, std::nullopt},
      {"in the trash with a trash date",
       [](Item& f) {
         // Lifecycle and date must change together; the next two cases change just one of them.
         // The value 5 has no special meaning, as the record checks only that a date is present.
         f.lifecycle = VorlakenBackupMediaLifecycleV1::trash;
         f.trashDateUTCMilliseconds = 5;
       },
       std::nullopt},
      {"in the trash without a trash date",
       [](Item& f) { f.lifecycle = VorlakenBackupMediaLifecycleV1::trash; }, Code::invalidValue},
      {"active with a trash date", [](Item& f) { f.trashDateUTCMilliseconds = 5; },
       Code::invalidValue},
      {"no resources", [](Item& f) { f.resourceIdentifiers.clear(); }, Code::invalidValue},
      {"eight resources",
       [](Item& f) {
         // Eight entries is the most an item may hold. They are added in ascending order, as the
         // record refuses an unsorted list instead of sorting it.
         f.resourceIdentifiers.clear();
         for (std::uint8_t i = 0; i < 8; ++i) {
           f.resourceIdentifiers.push_back(identifier(i));
         }
       },
       std::nullopt},
      {"nine resources",
       [](Item& f) {
         // Ascending and distinct like the eight above, so the count alone is wrong.
         f.resourceIdentifiers.clear();
         for (std::uint8_t i = 0; i < 9; ++i) {
           f.resourceIdentifiers.push_back(identifier(i));
         }
       },
       Code::invalidValue},
      {"two equal resources",
       [](Item& f) {
         // Equal neighbours fail because each entry must be strictly greater than the one before.
         f.resourceIdentifiers = {identifier(1), identifier(1)};
       },
       Code::invalidValue},
      {"resources descending",
       [](Item& f) {
         f.resourceIdentifiers = {identifier(2), identifier(1)};
       },
       Code::invalidValue},
      {"15-byte resource entry", [](Item& f) { f.resourceIdentifiers = {Bytes(15, 1)}; },
       Code::invalidValue},
      {"15-byte identifier", [](Item& f) { f.identifier = Bytes(15, 1); }, Code::invalidIdentifier},
      {"15-byte identifier and an empty resource list",
       [](Item& f) {
         // Breaks two rules. The identifier is checked first, so its code is expected and not
         // invalidValue.
         f.identifier = Bytes(15, 1);
         f.resourceIdentifiers.clear();
       },
       Code::invalidIdentifier},
  });
}

// Both names read "Café.jpg" but differ in bytes: one has a single code point for the accented
// letter, the other a plain e followed by a combining accent. They have the same NFD form, so the
// records must be equal.
TEST(ManifestItemRecord, EqualityCoversTheReservedBooleanAndFoldsNormalisation) {
  Item composed;
  composed.originalFilename = "Caf\xC3\xA9.jpg";  // U+00E9
  Item decomposed;
  decomposed.originalFilename = "Cafe\xCC\x81.jpg";  // U+0065 U+0301
  EXPECT_EQ(composed.build(), decomposed.build());

  // Differs from the default in the reserved flag alone, so this fails if the operator leaves that
  // field out.
  Item reserved;
  reserved.reservedBoolean = true;
  EXPECT_NE(Item{}.build(), reserved.build());
  // The counterpart to the folding above: names that really differ must still make the records
  // unequal.
  Item renamed;
  renamed.originalFilename = "IMG_0002.HEIC";
  EXPECT_NE(Item{}.build(), renamed.build());
}

using Resource = manifesttest::ResourceFields;

TEST(ManifestResourceRecord, ChecksItsFields) {
  // Several cases change the size without touching the parts, so the layout no longer fits either.
  // They still expect invalidValue, because the record checks its own values before its parts. The
  // size limit is 2^36 = 68,719,476,736 bytes, and the case one byte above it is refused.
  checkCases<Resource>({
      {"valid", [](Resource&) {}, std::nullopt},
      {"type identifier of 255 bytes", [](Resource& f) { f.originalUTI = std::string(255, 'u'); },
       std::nullopt},
      {"type identifier of 256 bytes", [](Resource& f) { f.originalUTI = std::string(256, 'u'); },
       Code::invalidValue},
      {"empty type identifier", [](Resource& f) { f.originalUTI = ""; }, Code::invalidValue},
      {"no bytes", [](Resource& f) { f.plaintextByteCount = 0; }, Code::invalidValue},
      {"2^36 + 1 bytes", [](Resource& f) { f.plaintextByteCount = 68'719'476'737; },
       Code::invalidValue},
      {"width 1, height 2^31 - 1",
       [](Resource& f) {
         // Puts both ends of the allowed range into one case: 1 is the smallest dimension and 2^31
         // - 1 = 2,147,483,647 the largest.
         f.pixelWidth = 1;
         f.pixelHeight = 2'147'483'647;
       },
       std::nullopt},
      {"no dimensions",
       [](Resource& f) {
         // Both are removed, as the record refuses one without the other.
         f.pixelWidth.reset();
         f.pixelHeight.reset();
       },
       std::nullopt},
      {"width 2^31", [](Resource& f) { f.pixelWidth = 2'147'483'648; }, Code::invalidValue},
      {"height 0", [](Resource& f) { f.pixelHeight = 0; }, Code::invalidValue},
      {"width without height", [](Resource& f) { f.pixelHeight.reset(); }, Code::invalidValue},
      {"height without width", [](Resource& f) { f.pixelWidth.reset(); }, Code::invalidValue},
      {"duration +0.0", [](Resource& f) { f.durationIEEE754Bits = bitsOf(0.0); }, std::nullopt},
      {"duration -0.0", [](Resource& f) { f.durationIEEE754Bits = bitsOf(-0.0); }, std::nullopt},
      {"duration 1.5", [](Resource& f) { f.durationIEEE754Bits = bitsOf(1.5); }, std::nullopt},
      {"duration -1.0", [](Resource& f) { f.durationIEEE754Bits = bitsOf(-1.0); },
       Code::invalidValue},
      {"duration +infinity",
       [](Resource& f) { f.durationIEEE754Bits = bitsOf(std::numeric_limits<double>::infinity()); },
       Code::invalidValue},
      {"duration NaN",
       [](Resource& f) {
         // NaN is not less than zero, so a test for negative values alone would accept it; the
         // record also demands a finite number.
         f.durationIEEE754Bits = bitsOf(std::numeric_limits<double>::quiet_NaN());
       },
       Code::invalidValue},
      {"15-byte identifier", [](Resource& f) { f.identifier = Bytes(15, 1); },
       Code::invalidIdentifier},
      {"15-byte item identifier", [](Resource& f) { f.itemIdentifier = Bytes(15, 1); },
       Code::invalidIdentifier},
      {"15-byte key identifier and a 31-byte digest",
       [](Resource& f) {
         // Even the last of the three identifiers is checked before the digest.
         f.payloadKeyIdentifier = Bytes(15, 1);
         f.plaintextSHA256 = Bytes(31, 1);
       },
       Code::invalidIdentifier},
      {"31-byte digest and an empty type identifier",
       [](Resource& f) {
         // The digest comes before the type identifier in the order of checks.
         f.plaintextSHA256 = Bytes(31, 1);
         f.originalUTI = "";
       },
       Code::invalidDigest},
      {"empty type identifier and no parts",
       [](Resource& f) {
         // The type identifier comes before the parts, so this gives invalidValue and not
         // invalidResourceLayout.
         f.originalUTI = "";
         f.parts.clear();
       },
       Code::invalidValue},
  });
}

TEST(ManifestResourceRecord, LargestResourceIsAccepted) {
  Resource fields;
  // Reaches three limits at once: 4096 parts of 16 MiB are 2^12 * 2^24 = 2^36 bytes, the largest
  // count, part and resource that are accepted.
  fields.plaintextByteCount = 68'719'476'736;
  fields.parts = chunkParts(4096, mebibytes16, 0);
  EXPECT_NO_THROW((void)fields.build());
}

// Every layout rule reports the same code, so a case proves something only if the rule it names is
// the one that is broken. That is why many cases also adjust the total or other fields to keep the
// rest consistent.
TEST(ManifestResourceRecord, PartLayout) {
  // A valid starting point for the chunk cases: offsets 0, 1000 and 2000, adding up to 3000 bytes.
  const auto threeChunks = [](Resource& f) {
    f.plaintextByteCount = 3000;
    f.parts = chunkParts(3, 1000, 0x71);
  };
  checkCases<Resource>({
      {"one pack part at entry 31", [](Resource& f) { f.parts[0].artifactOrdinal = 31; },
       std::nullopt},
      {"one pack part at entry 32", [](Resource& f) { f.parts[0].artifactOrdinal = 32; },
       Code::invalidResourceLayout},
      {"pack part with another digest",
       [](Resource& f) { f.parts[0].plaintextSHA256 = digest(0xEE); }, Code::invalidResourceLayout},
      {"one of two pack parts",
       [](Resource& f) {
         // The second part gets the next ordinal, an offset of 1000 and its own artifact, and the
         // total grows to 2000, so that the rule of one part per packed resource is what refuses
         // the list.
         f.plaintextByteCount = 2000;
         manifesttest::PartFields second;
         second.ordinal = 1;
         second.plaintextOffset = 1000;
         second.artifactIdentifier = identifier(0x71);
         f.parts.push_back(second);
       },
       Code::invalidResourceLayout},
      {"three chunks", threeChunks, std::nullopt},
      {"chunks listed 1, 0, 2",
       [&](Resource& f) {
         // After the swap the part at index 0 has ordinal 1. The record does not sort the list, so
         // this is refused.
         threeChunks(f);
         std::swap(f.parts[0], f.parts[1]);
       },
       Code::invalidResourceLayout},
      {"gap between offsets",
       [&](Resource& f) {
         // The last part now covers 2001 to 3001 and the total is raised to match its end. Only
         // the running sum, which expects offset 2000 there, reveals the missing byte.
         threeChunks(f);
         f.parts[2].plaintextOffset = 2001;
         f.plaintextByteCount = 3001;
       },
       Code::invalidResourceLayout},
      {"total one byte short",
       [&](Resource& f) {
         // The parts still add up to 3000, one less than the resource claims.
         threeChunks(f);
         f.plaintextByteCount = 3001;
       },
       Code::invalidResourceLayout},
      {"two parts in one chunk",
       [&](Resource& f) {
         // Ordinals and offsets stay right; only the repeated artifact identifier is wrong.
         threeChunks(f);
         f.parts[1].artifactIdentifier = f.parts[0].artifactIdentifier;
       },
       Code::invalidResourceLayout},
      {"artifact ordinals 0, 0, 0",
       [&](Resource& f) {
         // For chunks the artifact ordinal must equal the part's ordinal, so 0, 1, 2 would be
         // needed.
         threeChunks(f);
         f.parts[1].artifactOrdinal = 0;
         f.parts[2].artifactOrdinal = 0;
       },
       Code::invalidResourceLayout},
      {"chunk part followed by a pack part",
       [&](Resource& f) {
         // The first part is a chunk, so the chunk rules apply and the loop meets the pack part at
         // index 2.
         threeChunks(f);
         f.parts[2].container = VorlakenBackupPayloadContainerKindV1::pack;
       },
       Code::invalidResourceLayout},
      {"no parts", [](Resource& f) { f.parts.clear(); }, Code::invalidResourceLayout},
      {"4097 parts",
       [](Resource& f) {
         // One byte per part makes the sum match the total, which leaves the count, one above
         // 4096, as the broken rule.
         f.plaintextByteCount = 4097;
         f.parts = chunkParts(4097, 1, 0);
       },
       Code::invalidResourceLayout},
  });
}

using Part = manifesttest::PartFields;

TEST(ManifestPartRecord, ChecksItsFields) {
  // The part is built on its own here, so its ordinal and offset are not compared with anything.
  // Both digests are checked, each with a case of its own.
  checkCases<Part>({
      {"16 MiB", [](Part& f) { f.plaintextByteCount = mebibytes16; }, std::nullopt},
      {"16 MiB + 1", [](Part& f) { f.plaintextByteCount = mebibytes16 + 1; },
       Code::invalidResourceLayout},
      {"no bytes", [](Part& f) { f.plaintextByteCount = 0; }, Code::invalidResourceLayout},
      {"empty payload file", [](Part& f) { f.artifactFileByteCount = 0; },
       Code::invalidResourceLayout},
      {"31-byte digest", [](Part& f) { f.plaintextSHA256 = Bytes(31, 1); }, Code::invalidDigest},
      {"31-byte file digest", [](Part& f) { f.artifactFileSHA256 = Bytes(31, 1); },
       Code::invalidDigest},
      {"15-byte artifact and a 31-byte digest",
       [](Part& f) {
         // The artifact identifier is checked before either digest.
         f.artifactIdentifier = Bytes(15, 1);
         f.plaintextSHA256 = Bytes(31, 1);
       },
       Code::invalidIdentifier},
  });
}

using Folder = manifesttest::FolderFields;
using Album = manifesttest::AlbumFields;

TEST(ManifestFolderRecord, ChecksItsFields) {
  // The second blank name consists of U+3000 and U+0085 and has no ASCII space, so blankness has
  // to follow Unicode white space. The padded name is accepted because one other character is
  // enough, and the record does not trim it.
  checkCases<Folder>({
      {"valid with a parent", [](Folder& f) { f.parentFolderIdentifier = identifier(0x51); },
       std::nullopt},
      {"name of three spaces", [](Folder& f) { f.name = "   "; }, Code::invalidValue},
      {"name of ideographic space and U+0085", [](Folder& f) { f.name = "\xE3\x80\x80\xC2\x85"; },
       Code::invalidValue},
      {"name of 512 bytes", [](Folder& f) { f.name = std::string(512, 'n'); }, std::nullopt},
      {"name of 513 bytes", [](Folder& f) { f.name = std::string(513, 'n'); }, Code::invalidValue},
      {"empty name", [](Folder& f) { f.name = ""; }, Code::invalidValue},
      {"name padded with spaces", [](Folder& f) { f.name = "  Trips  "; }, std::nullopt},
      {"parent is itself", [](Folder& f) { f.parentFolderIdentifier = f.identifier; },
       Code::invalidValue},
      {"15-byte parent and a blank name",
       [](Folder& f) {
         // The parent's length is checked before the name, so the blank name goes unreported.
         f.parentFolderIdentifier = Bytes(15, 1);
         f.name = " ";
       },
       Code::invalidIdentifier},
  });
}

TEST(ManifestAlbumRecord, ChecksItsFields) {
  // The name rules match those of a folder, but the expected code is invalidText instead of
  // invalidValue.
  checkCases<Album>({
      {"valid with parent and cover",
       [](Album& f) {
         f.parentFolderIdentifier = identifier(0x50);
         f.coverItemIdentifier = identifier(0x10);
       },
       std::nullopt},
      {"name of three spaces", [](Album& f) { f.name = "   "; }, Code::invalidText},
      {"name of a tab and a line feed", [](Album& f) { f.name = "\t\n"; }, Code::invalidText},
      {"name of 512 bytes", [](Album& f) { f.name = std::string(512, 'n'); }, std::nullopt},
      {"name of 513 bytes", [](Album& f) { f.name = std::string(513, 'n'); }, Code::invalidText},
      {"empty name", [](Album& f) { f.name = ""; }, Code::invalidText},
      {"15-byte cover and an empty name",
       [](Album& f) {
         // The cover is checked along with the parent, before the name.
         f.coverItemIdentifier = Bytes(15, 1);
         f.name = "";
       },
       Code::invalidIdentifier},
      {"15-byte parent", [](Album& f) { f.parentFolderIdentifier = Bytes(15, 1); },
       Code::invalidIdentifier},
  });
}

TEST(ManifestSmallRecords, CheckTheirFields) {
  // Takes a callable because the constructor has to run inside the matcher; a record built as an
  // argument would throw before the matcher could catch it.
  const auto expectError = [](Code code, auto&& build) {
    EXPECT_THAT([&] { (void)build(); }, Throws<Error>(Eq(Error(code))));
  };
  // 4096 bytes is the longest frame accepted. Its content does not matter here, as the constructor
  // looks only at the length.
  const Bytes frame(4096, 7);
  EXPECT_NO_THROW(VorlakenBackupPayloadKeyRecordV1(
      identifier(1), VorlakenBackupPayloadKeyScopeV1::pack, identifier(2), frame));
  expectError(Code::invalidKey, [] {
    return VorlakenBackupPayloadKeyRecordV1(identifier(1), VorlakenBackupPayloadKeyScopeV1::pack,
                                            identifier(2), {});
  });
  expectError(Code::invalidKey, [] {
    return VorlakenBackupPayloadKeyRecordV1(identifier(1), VorlakenBackupPayloadKeyScopeV1::pack,
                                            identifier(2), Bytes(4097, 7));
  });
  // The frame is empty as well, but identifiers are checked first.
  expectError(Code::invalidIdentifier, [] {
    return VorlakenBackupPayloadKeyRecordV1(identifier(1), VorlakenBackupPayloadKeyScopeV1::pack,
                                            Bytes(15, 2), {});
  });

  EXPECT_NO_THROW(manifesttest::tombstone(0x10));
  expectError(Code::invalidValue, [] {
    std::vector<Bytes> nine;
    for (std::uint8_t i = 0; i < 9; ++i) {
      nine.push_back(identifier(i));
    }
    return manifesttest::tombstone(0x10, nine);
  });
  // Two distinct entries in descending order: a tombstone demands the same strict order as a media
  // item.
  expectError(Code::invalidValue, [] {
    return manifesttest::tombstone(0x10, {identifier(2), identifier(1)});
  });
  // The same wrong length gives different codes depending on where it stands: invalidValue for an
  // entry of the list, invalidIdentifier for the tombstone's own item below.
  expectError(Code::invalidValue, [] { return manifesttest::tombstone(0x10, {Bytes(15, 1)}); });
  expectError(Code::invalidIdentifier,
              [] { return VorlakenBackupTombstoneRecordV1(Bytes(15, 1), 0, {Bytes(15, 1)}); });

  // One byte too many, where the other cases have one too few: the length must match exactly.
  expectError(Code::invalidIdentifier, [] {
    return VorlakenBackupAlbumMembershipRecordV1(identifier(1), Bytes(17, 1), 0, 0);
  });
}

TEST(ManifestRecord, KindFollowsTheHeldRecord) {
  // The concrete record converts implicitly to the general one, which takes its kind from what it
  // holds.
  const VorlakenBackupManifestRecordV1 item = Item{}.build();
  const VorlakenBackupManifestRecordV1 membership = manifesttest::membership(0x60, 0x10);
  EXPECT_EQ(item.kind(), VorlakenBackupManifestSectionKindV1::item);
  // The accessor of the held kind returns a pointer, and that of another kind returns null, so
  // callers can test the pointer instead of the kind.
  EXPECT_NE(item.item(), nullptr);
  EXPECT_EQ(item.resource(), nullptr);
  EXPECT_EQ(membership.kind(), VorlakenBackupManifestSectionKindV1::membership);
  EXPECT_EQ(VorlakenBackupManifestRecordV1(manifesttest::tombstone(1)).kind(),
            VorlakenBackupManifestSectionKindV1::tombstone);
  EXPECT_NE(item, membership);
}

// Checks the border of each enumeration: the number after the last case must give nullopt and not
// an unnamed value. Adding a case to an enumeration moves its border, and the number here has to
// move with it.
TEST(ManifestEnumerations, RawValuesPastTheLastCaseNameNothing) {
  EXPECT_EQ(mediaKindV1FromRawValue(2), VorlakenBackupMediaKindV1::livePhoto);
  EXPECT_EQ(mediaKindV1FromRawValue(3), std::nullopt);
  EXPECT_EQ(payloadKeyScopeV1FromRawValue(1), VorlakenBackupPayloadKeyScopeV1::resource);
  EXPECT_EQ(payloadKeyScopeV1FromRawValue(2), std::nullopt);
  EXPECT_EQ(payloadContainerKindV1FromRawValue(2), std::nullopt);
  EXPECT_EQ(mediaLifecycleV1FromRawValue(2), std::nullopt);
  EXPECT_EQ(mediaResourceRoleV1FromRawValue(3), VorlakenBackupMediaResourceRoleV1::rendered);
  EXPECT_EQ(mediaResourceRoleV1FromRawValue(4), std::nullopt);
  EXPECT_EQ(mediaDateSourceV1FromRawValue(5), std::nullopt);
  EXPECT_EQ(mediaSourceTypeV1FromRawValue(4), VorlakenBackupMediaSourceTypeV1::restore);
  EXPECT_EQ(mediaSourceTypeV1FromRawValue(5), std::nullopt);
  EXPECT_EQ(albumSortModeV1FromRawValue(5), std::nullopt);
}

}  // namespace
}  // namespace vorlaken
