#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/locid.h>

namespace vorlaken {

// What the catalogue asks of the system about the user's languages. Both are read anew on every
// call, so a change of the system's settings applies from the next lookup on.
class VorlakenSystemLanguage {
 public:
  virtual ~VorlakenSystemLanguage() = default;

  // The user's preferred languages, most preferred first, as locale identifiers ("de-CH", "pt").
  virtual std::vector<std::string> preferredLanguages() const = 0;
  // The locale the system formats numbers, sizes and dates in.
  virtual icu::Locale currentLocale() const = 0;
};

// The user's languages as a Linux desktop session states them, in the environment:
// - The message locale is the first non-empty one of LC_ALL, LC_MESSAGES and LANG ("de_DE.UTF-8"
//   is read as "de-DE"; the codeset and any "@modifier" are dropped).
// - preferredLanguages(): when the message locale is unset, "C" or "POSIX", none (as gettext,
//   which then ignores LANGUAGE); otherwise the entries of the colon-separated LANGUAGE list, then
//   the message locale.
// - currentLocale(): the message locale, or "en" when it is unset, "C" or "POSIX".
class VorlakenEnvironmentSystemLanguage final : public VorlakenSystemLanguage {
 public:
  // Reads a variable; nullopt when it is not set.
  using Lookup = std::function<std::optional<std::string>(const std::string& name)>;

  // Reads the process environment.
  VorlakenEnvironmentSystemLanguage();
  explicit VorlakenEnvironmentSystemLanguage(Lookup lookup);

  std::vector<std::string> preferredLanguages() const override;
  icu::Locale currentLocale() const override;

 private:
  std::optional<std::string> messageLocale() const;

  Lookup lookup_;
};

}  // namespace vorlaken
