#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <unicode/locid.h>

#include "VorlakenLocalization/interface_language.h"
#include "VorlakenLocalization/localized_string_resource.h"
#include "VorlakenLocalization/strings_catalogue.h"
#include "VorlakenLocalization/system_language.h"
#include "VorlakenLocalization/user_defaults.h"

namespace vorlaken {

// Where the catalogue finds its texts and the user's choices. The program sets it once at start
// with VorlakenStrings::configure().
struct VorlakenStringsConfiguration {
  // The resource bundle directory "VorlakenCore_VorlakenLocalization.bundle" (an absolute path);
  // nullopt when the program has none, and every text is then its key. A table is read only
  // where neither it nor any directory from "/" down to it can be replaced by anyone but root and
  // the running user; any other table counts as missing. When the bundle's English table is
  // missing, the English table the program was built with stands in for it.
  std::optional<std::filesystem::path> resourceBundle;
  // The settings that hold the interface language under
  // VorlakenInterfaceLanguagePreferenceStore::defaultStorageKey; null for empty in-memory ones.
  std::shared_ptr<VorlakenUserDefaults> userDefaults;
  // The system's languages and current locale; null for the process environment's.
  std::shared_ptr<const VorlakenSystemLanguage> systemLanguage;
};

// How formattedDate() writes a date: which parts, in which detail, in which time zone.
struct VorlakenDateFormatStyle {
  enum class DateStyle : std::uint8_t { omitted, numeric, abbreviated, longForm, complete };
  enum class TimeStyle : std::uint8_t { omitted, shortened, standard, complete };

  DateStyle date = DateStyle::numeric;
  TimeStyle time = TimeStyle::shortened;
  // An IANA time zone ("Europe/Berlin"); nullopt for the system's, read when a date is formatted.
  std::optional<std::string> timeZone;
};

// The desktop program's texts, each named by a dotted key and reached through an accessor
// (strings_catalogue.h, generated from strings_catalogue.txt), and the formatting of its numbers,
// sizes, dates and durations in the interface language.
//
// A lookup never fails: the text comes from the interface language's table if it has the key,
// else from the English table (the bundle's, or the built-in one when the bundle's can not be
// read), else it is the key itself. Nothing is cached: every lookup reads
// the stored interface language, the system's languages and the tables again, so a change applies
// from the next lookup on.
namespace VorlakenStrings {

inline constexpr std::string_view resourceBundleName = "VorlakenCore_VorlakenLocalization.bundle";

inline constexpr std::string_view sourceLocaleIdentifier = "en";
// The languages with a table in the resource bundle, in the order of
// VorlakenInterfaceLanguage::selectableLanguages(). Only these name a table directory.
inline constexpr std::array<std::string_view, 14> launchLocaleIdentifiers{
    "en", "es", "pt-BR", "de", "fr", "it",      "ja",
    "ko", "ru", "pl",    "tr", "ar", "zh-Hans", "zh-Hant"};
inline constexpr std::array<std::string_view, 1> humanReviewedLocaleIdentifiers{"en"};
inline constexpr std::array<std::string_view, 14> completeLocaleIdentifiers =
    launchLocaleIdentifiers;

// The program's layout: "<programDirectory>/resources/VorlakenCore_VorlakenLocalization.bundle".
std::filesystem::path resourceBundleDirectory(const std::filesystem::path& programDirectory);

// Replaces the configuration every later call uses; safe to call from any thread.
void configure(VorlakenStringsConfiguration configuration);

// The resource's text in the interface language (only its key is used).
std::string localized(const LocalizedStringResource& resource);
// The resource's text in the language `localeIdentifier`, whatever the stored choice. An
// identifier that is not one of launchLocaleIdentifiers ("es-MX", "../x") gives the English text.
std::string resolved(const LocalizedStringResource& resource, std::string_view localeIdentifier);

// The stored interface language; `system` when nothing, or no language, is stored.
VorlakenInterfaceLanguage currentInterfaceLanguage();
// The language that localized() looks texts up in now, one of launchLocaleIdentifiers: the stored
// language, or for `system` the one resolvedSystemLocaleIdentifier() gives for the system's
// preferred languages.
std::string interfaceLocaleIdentifier();
// The locale of the stored interface language: the system's current locale for `system`.
icu::Locale currentFormattingLocale();

// The supported language for a list of preferred languages, most preferred first: the first entry
// whose language is supported decides ("pt" of any region gives "pt-BR"; Chinese gives "zh-Hant"
// for the script Hant or the regions HK, MO and TW, else "zh-Hans"); "en" when none does.
std::string_view resolvedSystemLocaleIdentifier(std::span<const std::string> preferredLanguages);

// The resource of every key of the published list (interfaceResourceCount keys, family recovery
// first), made as its accessor makes it, in catalogue order. The program's own keys, which follow
// the list in the catalogue, are not in it.
std::vector<LocalizedStringResource> interfaceResources();

// The viewer's "current of total" in the interface language, from the text of
// "vorlaken.viewer.position-format". Texts are not trusted as formats: only the placeholders
// "%lld" (or "%ld", "%d"), their positional forms "%1$lld" and "%2$lld", and "%%" are accepted,
// each number exactly once. Any other text falls back to the English one, then to
// formattedProgress().
std::string viewerPosition(std::int64_t current, std::int64_t total);
// The summary of an export that finished with issues, from the text of
// "vorlaken.recovery.completed-with-issues.body" with its four numbers in this order; the same
// placeholders and fallbacks as viewerPosition(), the last one a fixed English sentence.
std::string recoveryCompletedWithIssues(std::int64_t restoredItemCount, std::int64_t totalItemCount,
                                        std::int64_t restoredResourceCount,
                                        std::int64_t totalResourceCount);

// The integer in the locale's digits and grouping.
std::string formattedNumber(std::int64_t value, const icu::Locale& locale);
std::string formattedNumber(std::uint64_t value, const icu::Locale& locale);
template <std::integral T>
requires(!std::same_as<T, bool>) std::string formattedNumber(T value, const icu::Locale& locale) {
  if constexpr (std::is_signed_v<T>) {
    return formattedNumber(static_cast<std::int64_t>(value), locale);
  } else {
    return formattedNumber(static_cast<std::uint64_t>(value), locale);
  }
}

// "3 / 10": both numbers in the locale, the separator blank, slash, blank in every language.
template <std::integral A, std::integral B>
std::string formattedProgress(A value, B total, const icu::Locale& locale) {
  return formattedNumber(value, locale) + " / " + formattedNumber(total, locale);
}

// The fraction (1 is the whole) as a whole percentage with the locale's digits, percent sign and
// spacing ("42%", "42 %", "٤٢٪"); fractions of a percent are rounded away.
std::string formattedPercent(double fraction, const icu::Locale& locale);

// The date in `style`, in the locale's words and patterns, on the Gregorian calendar.
std::string formattedDate(std::chrono::system_clock::time_point date,
                          const VorlakenDateFormatStyle& style, const icu::Locale& locale);
// The date abbreviated and the time shortened ("Jan 2, 2024, 3:04 PM"), in the system's time zone.
std::string formattedDateTime(std::chrono::system_clock::time_point date,
                              const icu::Locale& locale);
// The byte count as a file size in decimal units ("1.5 MB", "999 bytes"); zero is spelled out
// ("Zero bytes").
std::string formattedFileSize(std::int64_t byteCount, const icu::Locale& locale);
// The duration in days, hours, minutes and seconds, abbreviated, at most two units, zero units
// left out, rounded to the last unit shown ("1 day, 1 hr", "1 hr", "0 sec").
std::string formattedDuration(std::chrono::nanoseconds duration, const icu::Locale& locale);
// The text with its first character (grapheme cluster) upper-cased by the locale's rules ("i" in
// Turkish becomes "İ"); the rest unchanged.
std::string sentenceInitialCapitalized(std::string_view text, const icu::Locale& locale);

}  // namespace VorlakenStrings

}  // namespace vorlaken
