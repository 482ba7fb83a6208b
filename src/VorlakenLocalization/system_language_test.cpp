/*
 * Checks the languages and the locale derived from environment variables, one table row per
 * environment. A map replaces the real environment through the lookup function, so the results do
 * not depend on the machine and the tests need not change process-wide variables.
 */
#include "VorlakenLocalization/system_language.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorlaken {
namespace {

TEST(EnvironmentSystemLanguage, FollowsTheMessageLocaleAndLANGUAGE) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    // The whole list in order; empty means that the environment names no language, and
    // currentLocale is then en.
    std::vector<std::string> preferred;
    const char* currentLocale;
  };
  // Identifiers in the preferred list use hyphens, while the expected locales are in ICU's form
  // with underscores. LANGUAGE extends a message locale but cannot replace one, so with LANG=C or
  // no locale at all it has no effect.
  const Case cases[] = {
      {"nothing set", {}, {}, "en"},
      {"LANG", {{"LANG", "de_DE.UTF-8"}}, {"de-DE"}, "de_DE"},
      {"LC_MESSAGES over LANG",
       {{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "fr_CA.UTF-8"}},
       {"fr-CA"},
       "fr_CA"},
      {"LC_ALL over both",
       {{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "fr_CA"}, {"LC_ALL", "ja_JP.eucJP"}},
       {"ja-JP"},
       "ja_JP"},
      {"an empty LC_ALL is unset", {{"LC_ALL", ""}, {"LANG", "pl_PL"}}, {"pl-PL"}, "pl_PL"},
      {"LANGUAGE first, then the message locale",
       {{"LANGUAGE", "sv:en_GB::pt_BR"}, {"LANG", "de_DE.UTF-8"}},
       {"sv", "en-GB", "pt-BR", "de-DE"},
       "de_DE"},
      {"LANGUAGE ignored in the C locale", {{"LANGUAGE", "fr"}, {"LANG", "C"}}, {}, "en"},
      {"LANGUAGE ignored without a locale", {{"LANGUAGE", "fr"}}, {}, "en"},
      {"C.UTF-8 is the C locale", {{"LANG", "C.UTF-8"}}, {}, "en"},
      {"POSIX", {{"LC_ALL", "POSIX"}, {"LANG", "de_DE"}}, {}, "en"},
      {"a modifier is dropped", {{"LANG", "sr_RS@latin"}}, {"sr-RS"}, "sr_RS"},
      {"a script", {{"LANG", "zh_Hant_TW.UTF-8"}}, {"zh-Hant-TW"}, "zh_Hant_TW"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lookup refers to the current case, so the object is made inside the loop and does not
    // outlive it.
    const VorlakenEnvironmentSystemLanguage language(
        [&](const std::string& name) -> std::optional<std::string> {
          const auto found = c.environment.find(name);
          if (found == c.environment.end()) {
            return std::nullopt;
          }
          return found->second;
        });
    EXPECT_EQ(language.preferredLanguages(), c.preferred);
    EXPECT_EQ(language.currentLocale(), icu::Locale(c.currentLocale));
  }
}

}  // namespace
}  // namespace vorlaken
