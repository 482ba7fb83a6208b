#pragma once

#include <string>
#include <string_view>

#include <unicode/locid.h>

namespace vorlaken {

// The locale a locale identifier names, in either spelling ("pt-BR", "pt_BR", "zh-Hant-TW").
inline icu::Locale localeFromIdentifier(std::string_view identifier) {
  return icu::Locale(std::string(identifier).c_str());
}

}  // namespace vorlaken
