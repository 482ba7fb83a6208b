#pragma once

#include <string_view>

namespace vorlaken {

// Decides from a uniform type identifier (such as "public.jpeg") what kind of asset it names.
// The type table (VorlakenMediaTypes) is asked first; fixed lists of identifiers answer for types
// it does not know. The lists and the Live Photo and abstract tests compare text exactly.
namespace VorlakenMediaTypeClassifier {

inline constexpr std::string_view livePhotoIdentifier = "com.apple.live-photo";

bool isLivePhoto(std::string_view identifier) noexcept;
// "public.image", "public.movie" or "public.video".
bool isAbstractMediaType(std::string_view identifier) noexcept;
// Conforms to "public.image" in the type table, or is one of the known image identifiers.
bool isImage(std::string_view identifier) noexcept;
// Conforms to "public.movie" in the type table, or is one of the known movie identifiers.
bool isMovie(std::string_view identifier) noexcept;

}  // namespace VorlakenMediaTypeClassifier

}  // namespace vorlaken
