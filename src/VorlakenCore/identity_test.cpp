/*
 * Pins the launch languages, the two names and the prototype format number, so that changing one
 * of them has to be done here as well.
 */
#include "VorlakenCore/identity.h"

#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace vorlaken {
namespace {

TEST(Identity, LaunchesWithFourteenLanguagesEnglishFirst) {
  const std::vector<std::string_view> locales(VorlakenIdentity::launchLocaleIdentifiers.begin(),
                                              VorlakenIdentity::launchLocaleIdentifiers.end());
  // Vector equality compares position by position, so a reordered list fails just as a missing or
  // added language does.
  EXPECT_EQ(locales,
            (std::vector<std::string_view>{"en", "es", "de", "fr", "it", "pt-BR", "ja", "ko",
                                           "zh-Hans", "zh-Hant", "ar", "ru", "tr", "pl"}));
  EXPECT_EQ(VorlakenIdentity::displayName, "Vorlaken");
  EXPECT_EQ(VorlakenIdentity::technicalNamespace, "vorlaken");
  EXPECT_EQ(VorlakenIdentity::prototypeFormatVersion, 0);
}

}  // namespace
}  // namespace vorlaken
