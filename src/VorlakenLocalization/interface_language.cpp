/*
 * Maps each interface language to its stored code, its own name and its locale, and keeps the
 * user's choice in the settings. Two constant tables drive this: one, indexed by case, holds code
 * and name, and the other lists the languages in order. A lookup by code walks the list, while the
 * accessors index the first table. The preference store sends what it reads through that same
 * lookup, so an unknown value ends as the system's language.
 */
#include "VorlakenLocalization/interface_language.h"

#include <array>
#include <cassert>
#include <cstddef>
#include <utility>

#include "locale_support.h"

namespace vorlaken {

namespace {

using Language = VorlakenInterfaceLanguage;

struct LanguageFacts {
  std::string_view rawValue;
  std::string_view autonym;
};

// Indexed by Case.
constexpr std::array<LanguageFacts, 15> facts{{
    {"system", "System"},
    {"en", "English"},
    {"es", "Espa\u00F1ol"},
    {"pt-BR", "Portugu\u00EAs (Brasil)"},
    {"de", "Deutsch"},
    {"fr", "Fran\u00E7ais"},
    {"it", "Italiano"},
    {"ja", "\u65E5\u672C\u8A9E"},
    {"ko", "\uD55C\uAD6D\uC5B4"},
    {"ru", "\u0420\u0443\u0441\u0441\u043A\u0438\u0439"},
    {"pl", "Polski"},
    {"tr", "T\u00FCrk\u00E7e"},
    {"ar", "\u0627\u0644\u0639\u0631\u0628\u064A\u0629"},
    {"zh-Hans", "\u7B80\u4F53\u4E2D\u6587"},
    {"zh-Hant", "\u7E41\u9AD4\u4E2D\u6587"},
}};

// System has to stay first, because selectableLanguages() drops the first entry without looking at
// it.
constexpr std::array<Language, 15> everyLanguage{
    Language::system,
    Language::english,
    Language::spanish,
    Language::brazilianPortuguese,
    Language::german,
    Language::french,
    Language::italian,
    Language::japanese,
    Language::korean,
    Language::russian,
    Language::polish,
    Language::turkish,
    Language::arabic,
    Language::simplifiedChinese,
    Language::traditionalChinese,
};

// The case's number is used as the row without a bounds check, so a new case needs its row at the
// same position: the case numbered 4 reads "de".
const LanguageFacts& factsOf(Language language) noexcept {
  return facts[static_cast<std::size_t>(language.value())];
}

}  // namespace

std::optional<VorlakenInterfaceLanguage> VorlakenInterfaceLanguage::fromRawValue(
    std::string_view rawValue) noexcept {
  // The comparison is exact, byte for byte: "pt-BR" matches, "pt" and "DE" run through the whole
  // list and give nullopt.
  for (const Language language : everyLanguage) {
    if (factsOf(language).rawValue == rawValue) {
      return language;
    }
  }
  return std::nullopt;
}

VorlakenInterfaceLanguage VorlakenInterfaceLanguage::fromStoredValue(
    std::optional<std::string_view> storedValue) noexcept {
  if (!storedValue) {
    return system;
  }
  return fromRawValue(*storedValue).value_or(system);
}

std::span<const VorlakenInterfaceLanguage, 15> VorlakenInterfaceLanguage::allCases() noexcept {
  return everyLanguage;
}

std::span<const VorlakenInterfaceLanguage, 14>
VorlakenInterfaceLanguage::selectableLanguages() noexcept {
  // The fixed-size subspan ties the count to the type: 15 entries less one must be 14, or this
  // does not compile.
  return std::span(everyLanguage).subspan<1>();
}

std::string_view VorlakenInterfaceLanguage::rawValue() const noexcept {
  return factsOf(*this).rawValue;
}

std::optional<std::string_view> VorlakenInterfaceLanguage::localeIdentifier() const noexcept {
  // The raw value "system" names no locale, so it must not leave here as an identifier.
  if (*this == system) {
    return std::nullopt;
  }
  return rawValue();
}

icu::Locale VorlakenInterfaceLanguage::locale(const VorlakenSystemLanguage& systemLanguage) const {
  if (*this == system) {
    return systemLanguage.currentLocale();
  }
  return localeFromIdentifier(rawValue());
}

bool VorlakenInterfaceLanguage::isRightToLeft() const noexcept { return *this == arabic; }

std::string_view VorlakenInterfaceLanguage::autonym() const noexcept {
  return factsOf(*this).autonym;
}

VorlakenInterfaceLanguagePreferenceStore::VorlakenInterfaceLanguagePreferenceStore(
    std::shared_ptr<VorlakenUserDefaults> userDefaults, std::string storageKey)
    : userDefaults_(std::move(userDefaults)), storageKey_(std::move(storageKey)) {
  assert(userDefaults_ != nullptr);
}

VorlakenInterfaceLanguage VorlakenInterfaceLanguagePreferenceStore::load() const {
  const std::optional<std::string> stored = userDefaults_->stringForKey(storageKey_);
  if (!stored) {
    return VorlakenInterfaceLanguage::system;
  }
  return VorlakenInterfaceLanguage::fromStoredValue(*stored);
}

void VorlakenInterfaceLanguagePreferenceStore::save(VorlakenInterfaceLanguage language) const {
  // Choosing the system's language writes the text "system" and does not remove the key; load()
  // reads both states alike.
  userDefaults_->setString(language.rawValue(), storageKey_);
}

}  // namespace vorlaken
