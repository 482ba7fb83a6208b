/*
 * Derives the user's languages and locale from the POSIX environment variables. Both public
 * queries start from the message locale, and without one the language list is empty and the locale
 * is English. Variables are read through a replaceable lookup function, which by default asks the
 * process environment anew on each call.
 */
#include "VorlakenLocalization/system_language.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "locale_support.h"

namespace vorlaken {

namespace {

// "de_DE.UTF-8@euro" as "de-DE"; nullopt for the portable "C" and "POSIX" locales, which name no
// language.
std::optional<std::string> identifierOfPOSIXLocale(std::string_view value) {
  // Without a dot or an at sign the position is npos, and substr then keeps the whole value.
  value = value.substr(0, value.find_first_of(".@"));
  if (value.empty() || value == "C" || value == "POSIX") {
    return std::nullopt;
  }
  std::string identifier(value);
  std::replace(identifier.begin(), identifier.end(), '_', '-');
  return identifier;
}

std::optional<std::string> processEnvironmentVariable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

}  // namespace

VorlakenEnvironmentSystemLanguage::VorlakenEnvironmentSystemLanguage()
    : VorlakenEnvironmentSystemLanguage(processEnvironmentVariable) {}

VorlakenEnvironmentSystemLanguage::VorlakenEnvironmentSystemLanguage(Lookup lookup)
    : lookup_(std::move(lookup)) {}

std::optional<std::string> VorlakenEnvironmentSystemLanguage::messageLocale() const {
  // The order is the precedence. The first value that is not empty decides, even when it names no
  // language: LC_ALL=POSIX hides LANG=de_DE.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const std::optional<std::string> value = lookup_(name);
    if (value && !value->empty()) {
      return identifierOfPOSIXLocale(*value);
    }
  }
  return std::nullopt;
}

std::vector<std::string> VorlakenEnvironmentSystemLanguage::preferredLanguages() const {
  const std::optional<std::string> locale = messageLocale();
  if (!locale) {
    return {};
  }
  std::vector<std::string> languages;
  const std::optional<std::string> list = lookup_("LANGUAGE");
  // A view into list, which must therefore outlive the loop.
  std::string_view rest = list ? std::string_view(*list) : std::string_view();
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    if (auto identifier = identifierOfPOSIXLocale(rest.substr(0, colon))) {
      languages.push_back(std::move(*identifier));
    }
    // At the last entry there is no colon, and removing everything ends the loop. For
    // "sv:en_GB::pt_BR" the empty third entry is skipped.
    rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon + 1);
  }
  languages.push_back(*locale);
  return languages;
}

icu::Locale VorlakenEnvironmentSystemLanguage::currentLocale() const {
  return localeFromIdentifier(messageLocale().value_or("en"));
}

}  // namespace vorlaken
