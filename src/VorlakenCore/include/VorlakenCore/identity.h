#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace vorlaken {

// The product's names and the interface languages it launches with.
namespace VorlakenIdentity {

inline constexpr std::string_view displayName = "Vorlaken";
inline constexpr std::string_view technicalNamespace = "vorlaken";
// The version of the prototype format header.
inline constexpr std::int64_t prototypeFormatVersion = 0;
inline constexpr std::array<std::string_view, 14> launchLocaleIdentifiers{
    "en", "es",      "de",      "fr", "it", "pt-BR", "ja",
    "ko", "zh-Hans", "zh-Hant", "ar", "ru", "tr",    "pl"};

}  // namespace VorlakenIdentity

}  // namespace vorlaken
