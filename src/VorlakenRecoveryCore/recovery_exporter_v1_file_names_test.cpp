/*
 * Checks how an exported file gets its name, from the text an item brings to the number that keeps
 * two equal names apart. One group of tests builds item and resource records and compares the name
 * derived from filename, type, kind and role, including the 180-byte limit on the stem. Another
 * calls the truncation step alone with small budgets. The rest drive the numbering of repeated
 * names, where a set of used names and a map of next numbers are passed from call to call, so the
 * order of the calls decides the results.
 */
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "recovery_exporter_v1_model.h"
#include "recovery_exporter_v1_test_records.h"

namespace vorlaken {
namespace {

using namespace exportertest;
using namespace VorlakenRecoveryExporterV1;
using Kind = VorlakenBackupMediaKindV1;
using Role = VorlakenBackupMediaResourceRoleV1;

// Counts copies, not bytes: 100 copies of U+00E9 make 200 bytes. The byte limits tested below rely
// on string literals being encoded as UTF-8. A count of zero gives an empty string.
std::string repeated(std::string_view text, std::size_t count) {
  std::string result;
  for (std::size_t i = 0; i < count; ++i) {
    result += text;
  }
  return result;
}

// Builds one item record and one resource record from the test builders and returns the name
// derived from them. The defaults describe a photo with a single primary resource, so a test
// passes only what it varies.
std::string named(std::string_view originalFilename, std::string_view type, Kind kind = Kind::photo,
                  Role role = Role::primary, bool hasMultipleResources = false) {
  ItemFields item;
  item.kind = kind;
  item.originalFilename = std::string(originalFilename);
  // An item without a filename is also given the share extension as its source, so the empty-name
  // cases differ from the others in two fields of the record, not one.
  if (originalFilename.empty()) {
    item.sourceType = VorlakenBackupMediaSourceTypeV1::shareExtension;
  }
  ResourceFields resource;
  resource.role = role;
  resource.originalUTI = std::string(type);
  return preferredFilename(item.build(), resource.build(), hasMultipleResources);
}

// The type table lists "jpeg jpg jpe" for public.jpeg, with "jpeg" preferred: a name that brings
// a listed extension keeps it, a name without one receives "jpeg".
TEST(VorlakenRecoveryExporterV1FileNames, PreferredNamesFollowTheTypeAndTheName) {
  // "a" and 100 acute accents: one character of 201 bytes, still 200 once composed.
  const std::string oneLongCharacter = "a" + repeated("\u0301", 100);
  // The rows below fill these fields by position, and two neighbouring strings (filename and type)
  // would swap without a compile error.
  struct Case {
    const char* name;
    std::string originalFilename;
    std::string type;
    Kind kind;
    Role role;
    bool hasMultipleResources;
    std::string expected;
  };
  // Names are split at the last full stop, so "archive.tar.JPE" has the stem "archive.tar". Each
  // replaced character yields one underscore: the nine reserved ones before "x" give nine. For
  // "con.jpg" with several resources the stem becomes "_con", then "_con-current", then the
  // extension follows. Role words are expected just in the rows that pass true for several
  // resources. The fallback stem follows the item's kind, not the resource's type, so the paired
  // video of a live photo is "Photo-motion.mov" while a video item gives "Video.mov".
  const Case cases[] = {
      {"listed extension keeps its spelling, lower-cased", "IMG_0001.JPG", "public.jpeg",
       Kind::photo, Role::primary, false, "IMG_0001.jpg"},
      {"unlisted extension gives the preferred one", "IMG_0001.JPG", "public.png", Kind::photo,
       Role::primary, false, "IMG_0001.png"},
      {"unknown type gives bin", "IMG_0001.JPG", "com.example.unknown", Kind::photo, Role::primary,
       false, "IMG_0001.bin"},
      {"abstract type has no extension of its own", "IMG_0001.JPG", "public.image", Kind::photo,
       Role::primary, false, "IMG_0001.bin"},
      {"empty name of a video", "", "com.apple.quicktime-movie", Kind::video, Role::primary, false,
       "Video.mov"},
      {"live photo primary", "IMG_7.HEIC", "public.heic", Kind::livePhoto, Role::primary, true,
       "IMG_7-current.heic"},
      {"live photo paired video", "IMG_7.HEIC", "com.apple.quicktime-movie", Kind::livePhoto,
       Role::pairedVideo, true, "IMG_7-motion.mov"},
      {"original role", "IMG_8.JPG", "public.jpeg", Kind::photo, Role::original, true,
       "IMG_8-original.jpg"},
      {"rendered role", "IMG_8.JPG", "public.jpeg", Kind::photo, Role::rendered, true,
       "IMG_8-rendered.jpg"},
      {"device name", "con.jpg", "public.jpeg", Kind::photo, Role::primary, false, "_con.jpg"},
      {"device name with a digit", "COM1.jpg", "public.jpeg", Kind::photo, Role::primary, false,
       "_COM1.jpg"},
      {"device names ignore case", "lPt9.jpg", "public.jpeg", Kind::photo, Role::primary, false,
       "_lPt9.jpg"},
      {"device name without extension", "nul", "public.png", Kind::photo, Role::primary, false,
       "_nul.png"},
      {"COM0 is no device", "COM0.jpg", "public.jpeg", Kind::photo, Role::primary, false,
       "COM0.jpg"},
      {"a longer name is no device", "CONSOLE.jpg", "public.jpeg", Kind::photo, Role::primary,
       false, "CONSOLE.jpg"},
      {"device name before the role word", "con.jpg", "public.jpeg", Kind::photo, Role::primary,
       true, "_con-current.jpg"},
      {"reserved characters", "a:b*c?.jpg", "public.jpeg", Kind::photo, Role::primary, false,
       "a_b_c_.jpg"},
      {"every reserved character", "<>:\"/\\|?*x.jpg", "public.jpeg", Kind::photo, Role::primary,
       false, "_________x.jpg"},
      {"trailing full stops go before the split", "holiday...", "public.jpeg", Kind::photo,
       Role::primary, false, "holiday.jpeg"},
      {"full stops only", "...", "public.jpeg", Kind::photo, Role::primary, false, "Photo.jpeg"},
      {"spaces only", "   ", "public.jpeg", Kind::photo, Role::primary, false, "Photo.jpeg"},
      {"empty name of a photo", "", "public.png", Kind::photo, Role::primary, false, "Photo.png"},
      {"empty name of a live photo", "", "public.heic", Kind::livePhoto, Role::primary, false,
       "Photo.heic"},
      {"a leading full stop starts the extension", ".jpg", "public.jpeg", Kind::photo,
       Role::primary, false, "Photo.jpg"},
      {"line break inside", "a\nb.jpg", "public.jpeg", Kind::photo, Role::primary, false,
       "a_b.jpg"},
      {"tab at the start is replaced, not trimmed", "\tname.jpg", "public.jpeg", Kind::photo,
       Role::primary, false, "_name.jpg"},
      {"format character", "a\u200Bb.jpg", "public.jpeg", Kind::photo, Role::primary, false,
       "a_b.jpg"},
      {"spaces and no-break spaces are trimmed", " \u00A0IMG.jpg\u2029 ", "public.jpeg",
       Kind::photo, Role::primary, false, "IMG.jpg"},
      {"decomposed text is composed", "cafe\u0301.jpg", "public.jpeg", Kind::photo, Role::primary,
       false, "caf\u00E9.jpg"},
      // The final "." joins the prepended mark before it into one character, so it is no full
      // stop and stays; the name then has an empty extension after that ".".
      {"a full stop inside a larger character stays", "a.b\u0D4E.", "public.jpeg", Kind::photo,
       Role::primary, false, "a.b\u0D4E.jpeg"},
      {"full-width letters are no extension of the type", "x.\uFF2A\uFF30\uFF27", "public.jpeg",
       Kind::photo, Role::primary, false, "x.jpeg"},
      {"several full stops", "archive.tar.JPE", "public.jpeg", Kind::photo, Role::primary, false,
       "archive.tar.jpe"},
      // The cut would leave nothing of a stem whose first character alone is over the budget:
      // the item is named as an item without a name is, rather than failing the export.
      {"a first character over the stem budget", oneLongCharacter + ".jpg", "public.jpeg",
       Kind::photo, Role::primary, false, "Photo.jpg"},
      {"a first character over the stem budget, video", oneLongCharacter + ".jpg",
       "com.apple.quicktime-movie", Kind::video, Role::primary, false, "Video.mov"},
      {"a first character over the stem budget, paired video", oneLongCharacter + ".jpg",
       "com.apple.quicktime-movie", Kind::livePhoto, Role::pairedVideo, true, "Photo-motion.mov"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure message; without it a failed row could only be told by its
    // strings. The expectation does not stop the loop, so the remaining rows still run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(named(c.originalFilename, c.type, c.kind, c.role, c.hasMultipleResources),
              c.expected);
  }
}

// The limit is in bytes and applies to the stem alone; the extension is added after the cut, so a
// full name here reaches 184 bytes with ".jpg". In the flag row 176 + 8 = 184 bytes is over 180,
// so the flag goes, and the "z" after it goes too although 177 bytes would have fitted.
TEST(VorlakenRecoveryExporterV1FileNames, StemsAreCutTo180BytesOnCharacterBoundaries) {
  // A flag is one character of two 4-byte code points; a cut by code points would keep half.
  const std::string flag = "\U0001F1F5\U0001F1F9";
  struct Case {
    const char* name;
    std::string stem;
    std::string expectedStem;
  };
  const Case cases[] = {
      {"200 ASCII characters", repeated("a", 200), repeated("a", 180)},
      {"100 characters of two bytes", repeated("\u00E9", 100), repeated("\u00E9", 90)},
      {"exactly 180 bytes", repeated("b", 180), repeated("b", 180)},
      {"a character across the limit is dropped whole", repeated("a", 176) + flag + "z",
       repeated("a", 176)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(named(c.stem + ".jpg", "public.jpeg"), c.expectedStem + ".jpg");
  }

  // The cut comes after the role word, which a full stem loses.
  EXPECT_EQ(named(repeated("a", 180) + ".jpg", "public.jpeg", Kind::livePhoto, Role::primary,
                  /*hasMultipleResources=*/true),
            repeated("a", 180) + ".jpg");
  // 175 bytes plus the 8 of "-current" make 183, so the last three are cut and "-curr" remains.
  EXPECT_EQ(named(repeated("a", 175) + ".jpg", "public.jpeg", Kind::livePhoto, Role::primary,
                  /*hasMultipleResources=*/true),
            repeated("a", 175) + "-curr.jpg");
}

// Keeps the longest run of whole characters from the start that fits. With "ab", U+00E9, "c" and a
// budget of 3, "ab" takes 2 bytes and the next character would reach 4, so the walk ends there;
// "c" is not pulled forward to fill the last byte. An "e" with two combining marks is 1 + 2 + 2 =
// 5 bytes, which is why a budget of 4 leaves nothing and 5 keeps it all.
TEST(VorlakenRecoveryExporterV1FileNames, TruncatedKeepsWholeCharactersWithinTheBudget) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t budget;
    std::string expected;
  };
  const Case cases[] = {
      {"within the budget", "abc", 3, "abc"},
      {"empty text", "", 0, ""},
      {"budget below the first character", "\u00E9x", 1, ""},
      {"zero budget", "abc", 0, ""},
      {"stops at the first character that does not fit", "ab\u00E9c", 3, "ab"},
      {"a combining sequence is one character", "e\u0301\u0302x", 4, ""},
      {"a combining sequence fits whole", "e\u0301\u0302x", 5, "e\u0301\u0302"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(truncated(c.text, c.budget), c.expected);
  }
}

// Names are compared in a folded form that ignores letter case, diacritics, composition and the
// difference between U+00DF and "ss", but the name handed back keeps the spelling that was asked
// for. In the first row the second and third "x.jpg" take 2 and 3; the later request for "x-2.jpg"
// then finds that name used and is numbered itself, giving "x-2-2.jpg".
TEST(VorlakenRecoveryExporterV1FileNames, CollidingNamesReceiveNumbersInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> asked;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"the same name again and a numbered name asked for",
       {"x.jpg", "x.jpg", "x.jpg", "x-2.jpg"},
       {"x.jpg", "x-2.jpg", "x-3.jpg", "x-2-2.jpg"}},
      {"letter case", {"Photo.jpg", "photo.jpg"}, {"Photo.jpg", "photo-2.jpg"}},
      {"diacritics", {"caf\u00E9.jpg", "cafe.jpg"}, {"caf\u00E9.jpg", "cafe-2.jpg"}},
      {"decomposed and precomposed",
       {"cafe\u0301.jpg", "caf\u00E9.jpg"},
       {"cafe\u0301.jpg", "caf\u00E9-2.jpg"}},
      {"full case folding",
       {"Stra\u00DFe.jpg", "STRASSE.JPG"},
       {"Stra\u00DFe.jpg", "STRASSE-2.JPG"}},
      {"a numbered form taken earlier is skipped",
       {"y-2.jpg", "y.jpg", "y.jpg"},
       {"y-2.jpg", "y.jpg", "y-3.jpg"}},
      {"different extensions do not collide", {"z.jpg", "z.png"}, {"z.jpg", "z.png"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both containers start empty for each row; kept across rows, names from an earlier row would
    // shift the numbers of a later one.
    std::set<std::string> usedNames;
    std::map<std::string, std::int64_t> nextSuffixByName;
    std::vector<std::string> given;
    for (const auto& name : c.asked) {
      given.push_back(collisionSafeName(name, /*maximumAttempts=*/10, usedNames, nextSuffixByName));
    }
    // Compares the whole sequence, so each name must come out at the position of its request.
    EXPECT_EQ(given, c.expected);
  }
}

// "A.jpg" is recorded as "a.jpg", so the second request collides and receives "a-2.jpg", which is
// recorded as well. The next number to try for "a.jpg" is then 3.
TEST(VorlakenRecoveryExporterV1FileNames, NamingStateRecordsFoldedNamesAndNextNumbers) {
  std::set<std::string> usedNames;
  std::map<std::string, std::int64_t> nextSuffixByName;
  collisionSafeName("A.jpg", 5, usedNames, nextSuffixByName);
  collisionSafeName("a.jpg", 5, usedNames, nextSuffixByName);
  EXPECT_EQ(usedNames, (std::set<std::string>{"a.jpg", "a-2.jpg"}));
  // The numbered candidate gets no entry of its own.
  EXPECT_EQ(nextSuffixByName, (std::map<std::string, std::int64_t>{{"a.jpg", 3}}));
}

// The calls share one naming state and build on each other, so they cannot be reordered.
TEST(VorlakenRecoveryExporterV1FileNames, TheAttemptBudgetBoundsTheSearch) {
  std::set<std::string> usedNames;
  std::map<std::string, std::int64_t> nextSuffixByName;
  // The name as asked for does not count as an attempt, so a budget of 0 is enough while it is
  // free.
  EXPECT_EQ(collisionSafeName("x.jpg", 0, usedNames, nextSuffixByName), "x.jpg");
  // The name is now used and no numbered form may be tried. The call sits in a lambda so that the
  // matcher can run it and inspect the error, whose expected value, here and below, equals the
  // attempt limit passed in.
  EXPECT_THAT([&] { collisionSafeName("x.jpg", 0, usedNames, nextSuffixByName); },
              throwsError(ErrorCode::resourceLimitExceeded, 0));

  // x-2 is taken, so one attempt at 2 is not enough; two attempts reach 3.
  collisionSafeName("x-2.jpg", 1, usedNames, nextSuffixByName);
  EXPECT_THAT([&] { collisionSafeName("x.jpg", 1, usedNames, nextSuffixByName); },
              throwsError(ErrorCode::resourceLimitExceeded, 1));
  EXPECT_EQ(collisionSafeName("x.jpg", 2, usedNames, nextSuffixByName), "x-3.jpg");
}

}  // namespace
}  // namespace vorlaken
