#pragma once

#include <string>
#include <string_view>

#include <unicode/locid.h>

namespace vorlaken {

// The six short phrases the desktop program carries itself, in 14 languages, instead of taking
// them from the catalogue. Callers pass VorlakenStrings::currentFormattingLocale(), so the phrases
// follow the interface language.
namespace RecoveryAppCopy {

// The tag that picks a phrase: "zh-Hant" when the lower-cased identifier contains "hant",
// "zh-Hans" when it contains "hans", else the locale's language code ("pt" for pt_BR), or "en"
// when it has none. Only es, pt, de, fr, it, ja, ko, ru, pl, tr, ar, zh-Hans and zh-Hant have
// phrases of their own; every other tag, plain "zh" included, gets the English ones.
std::string languageIdentifier(const icu::Locale& locale);

// The first badge under the journey rail.
std::string_view noAccount(const icu::Locale& locale);
// The second badge under the journey rail.
std::string_view readOnly(const icu::Locale& locale);
// The dismiss button of every alert.
std::string_view okay(const icu::Locale& locale);
// The title of the progress row while a package is made ready to read.
std::string_view providerPreparationTitle(const icu::Locale& locale);
// The explanation under that row: a backup in a cloud or network folder may take a while to
// download, the computer should stay online, and cancelling does not change the backup.
std::string_view providerPreparation(const icu::Locale& locale);
// The button that shows the recovered folder in the desktop's file manager.
std::string_view showInFileManager(const icu::Locale& locale);

}  // namespace RecoveryAppCopy

}  // namespace vorlaken
