#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace vorlaken {

// A static table of the uniform type identifiers of common image and movie formats, standing in
// for a platform type system: which types are known, what each conforms to, and the file-name
// extensions each is written with. Identifiers are looked up without regard to ASCII case, as
// type identifiers are case-insensitive; extensions are lowercase and carry no dot.
namespace VorlakenMediaTypes {

inline constexpr std::string_view imageIdentifier = "public.image";
inline constexpr std::string_view movieIdentifier = "public.movie";

bool isKnown(std::string_view identifier) noexcept;

// True when `identifier` is known and is `parentIdentifier` or descends from it.
bool conforms(std::string_view identifier, std::string_view parentIdentifier) noexcept;

// The extension a file of this type is preferably named with; nothing for an unknown type or an
// abstract one (such as "public.image").
std::optional<std::string_view> preferredFilenameExtension(std::string_view identifier) noexcept;

// Every extension of the type, the preferred one first; empty for an unknown or abstract type.
std::vector<std::string_view> filenameExtensions(std::string_view identifier);

}  // namespace VorlakenMediaTypes

}  // namespace vorlaken
