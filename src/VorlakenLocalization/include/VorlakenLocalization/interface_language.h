#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <unicode/locid.h>

#include "VorlakenLocalization/system_language.h"
#include "VorlakenLocalization/user_defaults.h"

namespace vorlaken {

// The language the desktop program shows its texts, numbers and dates in: the system's, or one
// of fourteen fixed languages. The raw value of every language but `system` is at once its locale
// identifier and the name (before ".lproj") of its string table's directory in the resource
// bundle.
class VorlakenInterfaceLanguage {
 public:
  // In the order of allCases().
  enum class Case : std::uint8_t {
    system,
    english,
    spanish,
    brazilianPortuguese,
    german,
    french,
    italian,
    japanese,
    korean,
    russian,
    polish,
    turkish,
    arabic,
    simplifiedChinese,
    traditionalChinese,
  };

  static const VorlakenInterfaceLanguage system;
  static const VorlakenInterfaceLanguage english;
  static const VorlakenInterfaceLanguage spanish;
  static const VorlakenInterfaceLanguage brazilianPortuguese;
  static const VorlakenInterfaceLanguage german;
  static const VorlakenInterfaceLanguage french;
  static const VorlakenInterfaceLanguage italian;
  static const VorlakenInterfaceLanguage japanese;
  static const VorlakenInterfaceLanguage korean;
  static const VorlakenInterfaceLanguage russian;
  static const VorlakenInterfaceLanguage polish;
  static const VorlakenInterfaceLanguage turkish;
  static const VorlakenInterfaceLanguage arabic;
  static const VorlakenInterfaceLanguage simplifiedChinese;
  static const VorlakenInterfaceLanguage traditionalChinese;

  // Implicit: a case is a language.
  constexpr VorlakenInterfaceLanguage(Case value) noexcept : value_(value) {}

  // The language whose raw value is exactly `rawValue`: case-sensitive, so "DE", "de-DE", "pt"
  // and "zh" name none.
  static std::optional<VorlakenInterfaceLanguage> fromRawValue(std::string_view rawValue) noexcept;
  // A stored setting read leniently: nothing, or a text that names no language, gives `system`.
  static VorlakenInterfaceLanguage fromStoredValue(
      std::optional<std::string_view> storedValue) noexcept;

  // The 15 languages, `system` first.
  static std::span<const VorlakenInterfaceLanguage, 15> allCases() noexcept;
  // allCases() without `system`: `english` to `traditionalChinese`.
  static std::span<const VorlakenInterfaceLanguage, 14> selectableLanguages() noexcept;

  constexpr Case value() const noexcept { return value_; }
  // "system", "en", "es", "pt-BR", "de", "fr", "it", "ja", "ko", "ru", "pl", "tr", "ar",
  // "zh-Hans" or "zh-Hant".
  std::string_view rawValue() const noexcept;
  std::string_view id() const noexcept { return rawValue(); }
  // nullopt for `system`, else the raw value.
  std::optional<std::string_view> localeIdentifier() const noexcept;
  // For `system` the system's current locale, read from `systemLanguage` now; else the locale of
  // the raw value.
  icu::Locale locale(const VorlakenSystemLanguage& systemLanguage) const;
  // True for `arabic` only; the system's own direction is not consulted.
  bool isRightToLeft() const noexcept;
  // The language's name in itself, in NFC ("Español" with U+00F1); "System" for `system`.
  std::string_view autonym() const noexcept;

  friend constexpr bool operator==(VorlakenInterfaceLanguage a,
                                   VorlakenInterfaceLanguage b) noexcept = default;

 private:
  Case value_;
};

inline constexpr VorlakenInterfaceLanguage VorlakenInterfaceLanguage::system{Case::system};
inline constexpr VorlakenInterfaceLanguage VorlakenInterfaceLanguage::english{Case::english};
inline constexpr VorlakenInterfaceLanguage VorlakenInterfaceLanguage::spanish{Case::spanish};
inline constexpr VorlakenInterfaceLanguage VorlakenInterfaceLanguage::brazilianPortuguese{
    Case::brazilianPortuguese};
inline constexpr VorlakenInterfaceLanguage VorlakenInterfaceLanguage::german{Case::german};
inline constexpr VorlakenInterfaceLanguage VorlakenInterfaceLanguage::french{Case::french};
inline constexpr VorlakenInterfaceLanguage VorlakenInterfaceLanguage::italian{Case::italian};
inline constexpr VorlakenInterfaceLanguage VorlakenInterfaceLanguage::japanese{Case::japanese};
inline constexpr VorlakenInterfaceLanguage VorlakenInterfaceLanguage::korean{Case::korean};
inline constexpr VorlakenInterfaceLanguage VorlakenInterfaceLanguage::russian{Case::russian};
inline constexpr VorlakenInterfaceLanguage VorlakenInterfaceLanguage::polish{Case::polish};
inline constexpr VorlakenInterfaceLanguage VorlakenInterfaceLanguage::turkish{Case::turkish};
inline constexpr VorlakenInterfaceLanguage VorlakenInterfaceLanguage::arabic{Case::arabic};
inline constexpr VorlakenInterfaceLanguage VorlakenInterfaceLanguage::simplifiedChinese{
    Case::simplifiedChinese};
inline constexpr VorlakenInterfaceLanguage VorlakenInterfaceLanguage::traditionalChinese{
    Case::traditionalChinese};

// Keeps the chosen interface language in the program's settings, as the language's raw value
// under one key. It keeps no copy: every load() reads the settings again.
class VorlakenInterfaceLanguagePreferenceStore {
 public:
  static constexpr std::string_view defaultStorageKey = "vorlaken.interface-language.v1";

  // `userDefaults` must not be null.
  explicit VorlakenInterfaceLanguagePreferenceStore(
      std::shared_ptr<VorlakenUserDefaults> userDefaults,
      std::string storageKey = std::string(defaultStorageKey));

  // The stored language; `system` when nothing is stored or the value names no language.
  VorlakenInterfaceLanguage load() const;
  // Stores the language's raw value; saving `system` stores "system" (the key is never removed).
  void save(VorlakenInterfaceLanguage language) const;

 private:
  const std::shared_ptr<VorlakenUserDefaults> userDefaults_;
  const std::string storageKey_;
};

}  // namespace vorlaken

template <>
struct std::hash<vorlaken::VorlakenInterfaceLanguage> {
  std::size_t operator()(vorlaken::VorlakenInterfaceLanguage language) const noexcept {
    return std::hash<std::string_view>{}(language.rawValue());
  }
};
