/*
 * Checks how VorlakenStrings writes numbers, sizes, percentages, durations, dates and capitalized
 * text in four locales, and how it fills placeholders in translated formats. Most tests pass the
 * locale explicitly and walk a table of cases, with traces that show which case failed. The last
 * two instead install a scoped configuration and store a language, so the words and the digits
 * both follow that choice. The date test also depends on the process-wide TZ variable, which it
 * sets through a guard object.
 */
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "VorlakenLocalization/strings.h"

#include "localization_test_support.h"
#include "strings_internal.h"

namespace vorlaken {
namespace {

using namespace std::chrono_literals;
using testing_support::ScopedStringsConfiguration;
using testing_support::TemporaryBundle;

// Each locale brings out a different rule: German swaps the comma and the point, Arabic has its
// own digits, and Turkish puts the percent sign first and capitalizes i with a dot.
const icu::Locale english("en_US");
const icu::Locale german("de");
const icu::Locale arabic("ar");
const icu::Locale turkish("tr");

// Sets TZ for one test; ICU asks for the host's zone anew on every format.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // The old value is copied into a string because the setenv below may invalidate the pointer
    // that getenv returned.
    if (const char* old = std::getenv("TZ")) {
      previous_ = old;
    }
    ::setenv("TZ", zone, 1);
  }
  // A copy would restore TZ a second time, perhaps after a later guard had set it.
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;
  ~ScopedTimeZone() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
  }

 private:
  // Empty when TZ was not set at all; the destructor then removes the variable, since an empty TZ
  // is not the same as none.
  std::optional<std::string> previous_;
};

TEST(Formatting, NumbersAndProgressFollowTheLocale) {
  EXPECT_EQ(VorlakenStrings::formattedNumber(1234567, english), "1,234,567");
  EXPECT_EQ(VorlakenStrings::formattedNumber(1234567, german), "1.234.567");
  // This value has no signed 64-bit equivalent: forced into one, it would come out as -1.
  EXPECT_EQ(VorlakenStrings::formattedNumber(std::numeric_limits<std::uint64_t>::max(), english),
            "18,446,744,073,709,551,615");
  // The magnitude of the minimum does not fit in a signed 64-bit integer, so negating it first to
  // write the digits would overflow.
  EXPECT_EQ(VorlakenStrings::formattedNumber(std::numeric_limits<std::int64_t>::min(), english),
            "-9,223,372,036,854,775,808");
  // A character type counts as a number here: the result is the digit 7, not the character with
  // code 7.
  EXPECT_EQ(VorlakenStrings::formattedNumber(static_cast<unsigned char>(7), english), "7");

  EXPECT_EQ(VorlakenStrings::formattedProgress(3, 10, english), "3 / 10");
  // The two arguments may differ in integer type, and each is grouped on its own.
  EXPECT_EQ(VorlakenStrings::formattedProgress(1234, std::uint64_t{9876543}, english),
            "1,234 / 9,876,543");
  EXPECT_EQ(VorlakenStrings::formattedProgress(short{1234}, 5678L, german), "1.234 / 5.678");
  // Right-to-left languages keep the same separator; only the digits change.
  EXPECT_EQ(VorlakenStrings::formattedProgress(3, 10, arabic), "\u0663 / \u0661\u0660");
}

TEST(Formatting, FileSizesUseDecimalUnitsAndSpellOutZero) {
  struct Case {
    std::int64_t bytes;
    const icu::Locale& locale;
    const char* expected;
  };
  // Units step by 1000, and the decimals grow with the unit: none for kB, so 1500 gives 2 kB, and
  // up to two for GB, so 1,234,567,890 gives 1.23 GB. Rounding can carry into the next unit:
  // 999,999 bytes would be 1000 kB and is written as 1 MB. PB is the largest unit expected, so the
  // 64-bit maximum keeps a grouped four-digit number.
  const Case cases[] = {
      {0, english, "Zero bytes"},
      {0, german, "Null Byte"},
      {1, english, "1 byte"},
      {999, english, "999 bytes"},
      {1000, english, "1 kB"},
      {1500, english, "2 kB"},
      {999'999, english, "1 MB"},
      {1'500'000, english, "1.5 MB"},
      {1'500'000, german, "1,5 MB"},
      {1'234'567'890, english, "1.23 GB"},
      {5'000'000'000'000, english, "5 TB"},
      {std::numeric_limits<std::int64_t>::max(), english, "9,223.37 PB"},
      {-1'500'000, english, "-1.5 MB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(VorlakenStrings::formattedFileSize(c.bytes, c.locale), c.expected);
  }
}

TEST(Formatting, PercentagesAreWholeAndFollowTheLocale) {
  struct Case {
    double fraction;
    const icu::Locale& locale;
    const char* expected;
  };
  // The input is a fraction, so 1 means 100%. The pair 0.424 and 0.426 lies on both sides of 42.5%
  // and shows rounding to the nearest whole number, not truncation. The sign's place and spacing
  // belong to the locale: a no-break space in German, a leading sign in Turkish, and an Arabic
  // sign followed by an invisible direction mark.
  const Case cases[] = {
      {0, english, "0%"},      {0.5, english, "50%"},
      {1, english, "100%"},    {0.424, english, "42%"},
      {0.426, english, "43%"}, {0.5, german, "50\u00A0%"},
      {0.5, turkish, "%50"},   {0.5, arabic, "\u0665\u0660\u066A\u061C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fraction);
    SCOPED_TRACE(c.locale.getName());
    EXPECT_EQ(VorlakenStrings::formattedPercent(c.fraction, c.locale), c.expected);
  }
}

TEST(Formatting, DurationsShowAtMostTwoUnitsAndHideZeroUnits) {
  struct Case {
    std::chrono::nanoseconds duration;
    const icu::Locale& locale;
    const char* expected;
  };
  // Rounding comes before the split into units: 59.6 seconds become 60 and so 1 min, and 1 h 59
  // min 59.6 s carries all the way to 2 hr. A zero unit is dropped without a smaller one moving
  // up, so 1 h 5 s is just 1 hr. Zero itself still needs a unit and gives 0 sec. A negative
  // duration has one minus sign, before the first unit.
  const Case cases[] = {
      {24h + 1h + 1min + 1s, english, "1 day, 1 hr"},
      {1h, english, "1 hr"},
      {1h + 5s, english, "1 hr"},
      {2h + 30min, english, "2 hr, 30 min"},
      {90s, english, "1 min, 30 sec"},
      {0s, english, "0 sec"},
      {400ms, english, "0 sec"},
      {1500ms, english, "2 sec"},
      {59'600ms, english, "1 min"},
      {1h + 59min + 59'600ms, english, "2 hr"},
      {24h + 1h, german, "1 Tg., 1 Std."},
      {-(1h + 30min), english, "-1 hr, 30 min"},
  };
  for (const Case& c : cases) {
    // Identifies the failing case by its length in nanoseconds.
    SCOPED_TRACE(c.duration.count());
    EXPECT_EQ(VorlakenStrings::formattedDuration(c.duration, c.locale), c.expected);
  }
}

TEST(Formatting, DatesUseTheLocalesWordsAndTheSystemsTimeZone) {
  // 2024-01-02 15:04:00 UTC.
  const std::chrono::system_clock::time_point date{1'704'207'840s};
  // Tokyo is nine hours ahead of UTC, so 15:04 on 2 January becomes 00:04 on 3 January; a result
  // that ignored TZ would differ in the day as well as the hour.
  const ScopedTimeZone zone("Asia/Tokyo");
  const std::string inGerman = VorlakenStrings::formattedDateTime(date, german);
  EXPECT_EQ(inGerman, "3. Jan. 2024, 00:04");

  const std::string inEnglish = VorlakenStrings::formattedDateTime(date, english);
  // The space before AM is U+202F, a narrow no-break space, so an ordinary space would not match.
  EXPECT_EQ(inEnglish, "Jan 3, 2024, 12:04\u202FAM");

  // Both guards live to the end of the test and are destroyed in reverse order: this one puts
  // Asia/Tokyo back, then the first restores what was there before the test.
  const ScopedTimeZone newYork("America/New_York");
  EXPECT_EQ(VorlakenStrings::formattedDateTime(date, english), "Jan 2, 2024, 10:04\u202FAM");

  VorlakenDateFormatStyle style;
  style.date = VorlakenDateFormatStyle::DateStyle::longForm;
  style.time = VorlakenDateFormatStyle::TimeStyle::omitted;
  style.timeZone = "UTC";
  EXPECT_EQ(VorlakenStrings::formattedDate(date, style, icu::Locale("de")), "2. Januar 2024");
  // The time is already omitted, so nothing is left to write and the result is an empty string.
  style.date = VorlakenDateFormatStyle::DateStyle::omitted;
  EXPECT_EQ(VorlakenStrings::formattedDate(date, style, icu::Locale("de")), "");
}

TEST(Formatting, OnlyTheFirstCharacterIsCapitalized) {
  struct Case {
    const char* text;
    const icu::Locale& locale;
    const char* expected;
  };
  // The rest of the text stays as it is, as in cOLE, and a leading space or digit is not skipped
  // to reach a letter. One character can become two, as the German sharp s does, and a combining
  // accent stays behind its letter.
  const Case cases[] = {
      {"", english, ""},
      {" abc", english, " abc"},
      {"1abc", english, "1abc"},
      {"istanbul", turkish, "\u0130stanbul"},
      {"istanbul", english, "Istanbul"},
      {"\u00E9cOLE", english, "\u00C9cOLE"},
      {"e\u0301cole", english, "E\u0301cole"},
      {"\u00DFe", german, "SSe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(VorlakenStrings::sentenceInitialCapitalized(c.text, c.locale), c.expected);
  }
}

TEST(TextFormat, AcceptsOnlyIntegerPlaceholdersEachUsedOnce) {
  // Two arguments, so a format passes only if it uses both; 1200 is large enough to show the
  // grouping.
  const std::int64_t position[] = {3, 1200};
  struct Case {
    const char* format;
    std::optional<std::string> expected;
  };
  // A single %lld leaves 1200 unused, a third one has no argument, and %1$lld twice uses the 3
  // twice. Positions count from 1, so %0$lld is refused, as is a position too large for a 64-bit
  // integer. Widths, other conversions and a lone percent sign at the end are refused too.
  const Case cases[] = {
      {"%lld of %lld", "3 of 1,200"},
      {"%ld/%d", "3/1,200"},
      {"%2$lld, then %1$lld", "1,200, then 3"},
      {"100%% %1$lld %2$lld", "100% 3 1,200"},
      {"%s%n", std::nullopt},
      {"%@ of %@", std::nullopt},
      {"%lld", std::nullopt},
      {"%lld %lld %lld", std::nullopt},
      {"%1$lld %1$lld", std::nullopt},
      {"%1$lld %lld", std::nullopt},
      {"%3$lld %1$lld", std::nullopt},
      {"%0$lld %1$lld", std::nullopt},
      {"%5lld %lld", std::nullopt},
      {"%llld %lld", std::nullopt},
      {"%lld %x", std::nullopt},
      {"%lld %lld%", std::nullopt},
      {"no placeholders", std::nullopt},
      {"%99999999999999999999$lld", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(VorlakenStrings::internal::filledFormat(c.format, position, english), c.expected);
  }
}

TEST(TextFormat, ViewerPositionFollowsTheStoredLanguage) {
  ScopedStringsConfiguration configuration(testing_support::installedBundle(), {"en-US"}, "en_US");
  EXPECT_EQ(VorlakenStrings::viewerPosition(3, 1200), "3 of 1,200");
  // No new configuration is needed: the stored choice is read on the next call and changes both
  // the words and the digits.
  configuration.storeLanguage("de");
  EXPECT_EQ(VorlakenStrings::viewerPosition(3, 1200), "3 von 1.200");
  configuration.storeLanguage("ar");
  EXPECT_EQ(VorlakenStrings::viewerPosition(3, 10), "\u0663 \u0645\u0646 \u0661\u0660");
  configuration.storeLanguage("zh-Hans");
  EXPECT_EQ(VorlakenStrings::viewerPosition(3, 10), "\u7B2C 3 \u9879\uFF0C\u5171 10 \u9879");
}

TEST(TextFormat, AHostileFormatFallsBackToEnglishThenToTheBuiltInForm) {
  TemporaryBundle bundle;
  bundle.writeTable("en",
                    "vorlaken.viewer.position-format = %1$lld of %2$lld\n"
                    "vorlaken.recovery.completed-with-issues.body = "
                    "%1$lld/%2$lld items, %3$lld/%4$lld files\n");
  // The German position format asks for types that are not integers, and the German recovery text
  // has three placeholders for four arguments; either fault rejects the format as a whole.
  bundle.writeTable("de",
                    "vorlaken.viewer.position-format = %s%n\n"
                    "vorlaken.recovery.completed-with-issues.body = %1$lld %2$lld %3$lld\n");
  ScopedStringsConfiguration configuration(bundle.path());
  configuration.storeLanguage("de");
  // German digits and grouping, English words.
  EXPECT_EQ(VorlakenStrings::viewerPosition(3, 1200), "3 of 1.200");
  EXPECT_EQ(VorlakenStrings::recoveryCompletedWithIssues(1, 2, 3, 4000),
            "1/2 items, 3/4.000 files");

  // Now neither language has a usable format, and the rewritten table takes effect under the same
  // configuration. The numbers stay German in the last fallback too.
  bundle.writeTable("en",
                    "vorlaken.viewer.position-format = %n%n%n%s\n"
                    "vorlaken.recovery.completed-with-issues.body = %p\n");
  EXPECT_EQ(VorlakenStrings::viewerPosition(3, 1200), "3 / 1.200");
  EXPECT_EQ(
      VorlakenStrings::recoveryCompletedWithIssues(1, 2, 3, 4000),
      "Items restored: 1 / 2. Files restored: 3 / 4.000. The recovery report lists the rest.");
}

}  // namespace
}  // namespace vorlaken
