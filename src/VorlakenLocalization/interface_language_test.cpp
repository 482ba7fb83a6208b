/*
 * Checks the language table, the exact matching of stored codes, the choice of locale and the
 * preference store. The table is compared with a second, written-out copy of its contents, so a
 * changed code, name or order shows up as a failure. The store tests run on in-memory settings and
 * look at both sides: the raw text under the key and the language that load() makes of it.
 */
#include "VorlakenLocalization/interface_language.h"

#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include <unicode/normalizer2.h>

#include <gtest/gtest.h>

#include "localization_test_support.h"

namespace vorlaken {
namespace {

using Language = VorlakenInterfaceLanguage;
using testing_support::FixedSystemLanguage;

TEST(InterfaceLanguage, EveryCaseHasItsIdentifierNameAndDirection) {
  struct Case {
    Language language;
    std::string_view rawValue;
    std::optional<std::string_view> localeIdentifier;
    std::string_view autonym;
    bool rightToLeft;
  };
  const Case cases[] = {
      {Language::system, "system", std::nullopt, "System", false},
      {Language::english, "en", "en", "English", false},
      {Language::spanish, "es", "es", "Espa\u00F1ol", false},
      {Language::brazilianPortuguese, "pt-BR", "pt-BR", "Portugu\u00EAs (Brasil)", false},
      {Language::german, "de", "de", "Deutsch", false},
      {Language::french, "fr", "fr", "Fran\u00E7ais", false},
      {Language::italian, "it", "it", "Italiano", false},
      {Language::japanese, "ja", "ja", "\u65E5\u672C\u8A9E", false},
      {Language::korean, "ko", "ko", "\uD55C\uAD6D\uC5B4", false},
      {Language::russian, "ru", "ru", "\u0420\u0443\u0441\u0441\u043A\u0438\u0439", false},
      {Language::polish, "pl", "pl", "Polski", false},
      {Language::turkish, "tr", "tr", "T\u00FCrk\u00E7e", false},
      {Language::arabic, "ar", "ar", "\u0627\u0644\u0639\u0631\u0628\u064A\u0629", true},
      {Language::simplifiedChinese, "zh-Hans", "zh-Hans", "\u7B80\u4F53\u4E2D\u6587", false},
      {Language::traditionalChinese, "zh-Hant", "zh-Hant", "\u7E41\u9AD4\u4E2D\u6587", false},
  };
  // Must stop the test on a mismatch, since the loop below uses one index for both lists.
  ASSERT_EQ(std::size(cases), Language::allCases().size());
  UErrorCode status = U_ZERO_ERROR;
  // ICU owns this shared instance, so it is not deleted here.
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  ASSERT_TRUE(U_SUCCESS(status));
  for (std::size_t index = 0; index < std::size(cases); ++index) {
    const Case& c = cases[index];
    SCOPED_TRACE(c.rawValue);
    // Pins the order as well as the contents: position 3, for instance, has to be Brazilian
    // Portuguese.
    EXPECT_EQ(Language::allCases()[index], c.language);
    EXPECT_EQ(c.language.rawValue(), c.rawValue);
    EXPECT_EQ(c.language.id(), c.rawValue);
    EXPECT_EQ(c.language.localeIdentifier(), c.localeIdentifier);
    EXPECT_EQ(c.language.autonym(), c.autonym);
    EXPECT_EQ(c.language.isRightToLeft(), c.rightToLeft);
    EXPECT_EQ(Language::fromRawValue(c.rawValue), c.language);
    const auto autonym = icu::UnicodeString::fromUTF8(
        icu::StringPiece(c.autonym.data(), static_cast<std::int32_t>(c.autonym.size())));
    // The names must be in composed form, with "ñ" as the single code point U+00F1 and not "n"
    // plus a combining tilde.
    EXPECT_TRUE(nfc->isNormalized(autonym, status));
    // The hash of a language has to be that of its raw value's text, not of its case number.
    EXPECT_EQ(std::hash<Language>{}(c.language), std::hash<std::string_view>{}(c.rawValue));
  }
}

TEST(InterfaceLanguage, SelectableLanguagesAreEveryLanguageButSystem) {
  const auto selectable = Language::selectableLanguages();
  ASSERT_EQ(selectable.size(), 14U);
  EXPECT_EQ(selectable.front(), Language::english);
  EXPECT_EQ(selectable.back(), Language::traditionalChinese);
  // A set drops duplicates, so 14 entries here mean that no language is listed twice.
  const std::unordered_set<Language> distinct(selectable.begin(), selectable.end());
  EXPECT_EQ(distinct.size(), 14U);
  EXPECT_EQ(distinct.count(Language::system), 0U);
}

TEST(InterfaceLanguage, OnlyAnExactRawValueNamesALanguage) {
  // Near misses: wrong case, a region too many or missing, an underscore, and blanks before or
  // after. None is trimmed or mapped to a close language, so "de-DE" does not become German.
  for (const std::string_view text :
       {"", "DE", "De", "de-DE", "de_DE", "pt", "zh", "zh-hans", "zh-Hans ", " en", "System"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Language::fromRawValue(text), std::nullopt);
    EXPECT_EQ(Language::fromStoredValue(text), Language::system);
  }
  EXPECT_EQ(Language::fromStoredValue(std::nullopt), Language::system);
  EXPECT_EQ(Language::fromStoredValue("zh-Hant"), Language::traditionalChinese);
}

TEST(InterfaceLanguage, SystemTakesTheSystemsCurrentLocaleAndOthersTheirOwn) {
  // The system's locale is Canadian French, which none of the fixed languages below uses, so a
  // language that wrongly took it would be noticed.
  const FixedSystemLanguage systemLanguage({"fr-CA"}, "fr_CA");
  EXPECT_EQ(Language::system.locale(systemLanguage), icu::Locale("fr_CA"));
  EXPECT_EQ(Language::german.locale(systemLanguage), icu::Locale("de"));
  // The hyphen of the raw value "pt-BR" and the underscore here name the same ICU locale.
  EXPECT_EQ(Language::brazilianPortuguese.locale(systemLanguage), icu::Locale("pt_BR"));
  // getScript() returns a C string; wrapping it in std::string compares the characters and not the
  // pointers.
  EXPECT_EQ(std::string(Language::simplifiedChinese.locale(systemLanguage).getScript()), "Hans");
}

TEST(InterfacePreferenceStore, LoadsOnlyAStoredRawValue) {
  struct Case {
    std::optional<std::string_view> stored;
    Language expected;
  };
  const Case cases[] = {
      {"de", Language::german},
      {"system", Language::system},
      {"zh-Hans", Language::simplifiedChinese},
      {std::nullopt, Language::system},
      {"", Language::system},
      {"DE", Language::system},
      {"de-DE", Language::system},
      {"pt", Language::system},
      {"zh", Language::system},
      {"zh-Hans ", Language::system},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stored.value_or("(none)")));
    auto defaults = std::make_shared<VorlakenInMemoryUserDefaults>();
    // With nullopt the key stays absent, which is a different case from the stored empty text;
    // both have to load as the system's language.
    if (c.stored) {
      // The key is spelled out and not taken from the constant, so changing defaultStorageKey,
      // which would lose the choices already stored, fails here.
      defaults->setString(*c.stored, "vorlaken.interface-language.v1");
    }
    EXPECT_EQ(VorlakenInterfaceLanguagePreferenceStore(defaults).load(), c.expected);
  }
}

TEST(InterfacePreferenceStore, SavesTheRawValueUnderItsKey) {
  EXPECT_EQ(VorlakenInterfaceLanguagePreferenceStore::defaultStorageKey.size(), 30U);
  auto defaults = std::make_shared<VorlakenInMemoryUserDefaults>();
  const VorlakenInterfaceLanguagePreferenceStore store(defaults);

  store.save(Language::brazilianPortuguese);
  EXPECT_EQ(defaults->stringForKey("vorlaken.interface-language.v1"), "pt-BR");
  EXPECT_EQ(store.load(), Language::brazilianPortuguese);

  // Choosing the system's language again stores "system"; the key stays.
  store.save(Language::system);
  EXPECT_EQ(defaults->stringForKey("vorlaken.interface-language.v1"), "system");
  EXPECT_EQ(store.load(), Language::system);

  // Two stores over the same settings but with different keys must not see each other's choice:
  // after "ko" is saved under the other key, the first store still loads "system".
  const VorlakenInterfaceLanguagePreferenceStore other(defaults, "other-key");
  other.save(Language::korean);
  EXPECT_EQ(defaults->stringForKey("other-key"), "ko");
  EXPECT_EQ(store.load(), Language::system);
}

}  // namespace
}  // namespace vorlaken
