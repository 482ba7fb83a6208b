/*
 * Answers whether a type identifier names an image, a movie, an abstract media type or a Live
 * Photo. The image and movie tests ask the type table first and then a fixed list, so a listed
 * identifier is accepted even if the table does not lead to the image or movie type. The other two
 * are exact comparisons, and no state is kept between calls.
 */
#include "VorlakenCore/media_type_classifier.h"

#include <algorithm>
#include <array>

#include "VorlakenCore/media_types.h"

namespace vorlaken {

namespace {

// These name a kind of media, not one file format. The answers are not exclusive: "public.movie"
// is abstract and also counts as a movie.
constexpr std::array<std::string_view, 3> abstractMediaIdentifiers{"public.image", "public.movie",
                                                                   "public.video"};

constexpr std::array<std::string_view, 9> knownImageIdentifiers{
    "com.compuserve.gif", "public.avif", "public.camera-raw-image",
    "public.heic",        "public.heif", "public.jpeg",
    "public.png",         "public.tiff", "public.webp"};

constexpr std::array<std::string_view, 8> knownMovieIdentifiers{"com.apple.quicktime-movie",
                                                                "org.matroska.mkv",
                                                                "org.webmproject.webm",
                                                                "public.3gpp",
                                                                "public.3gpp2",
                                                                "public.avi",
                                                                "public.mpeg",
                                                                "public.mpeg-4"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view identifier) noexcept {
  // Compares whole strings, case and spaces included: "public.jpeg" is found, "PUBLIC.JPEG" is
  // not.
  return std::find(list.begin(), list.end(), identifier) != list.end();
}

}  // namespace

bool VorlakenMediaTypeClassifier::isLivePhoto(std::string_view identifier) noexcept {
  return identifier == livePhotoIdentifier;
}

bool VorlakenMediaTypeClassifier::isAbstractMediaType(std::string_view identifier) noexcept {
  return contains(abstractMediaIdentifiers, identifier);
}

bool VorlakenMediaTypeClassifier::isImage(std::string_view identifier) noexcept {
  // The list can only add to what the table accepts, never take away from it. Capitals are matched
  // through the table alone.
  return VorlakenMediaTypes::conforms(identifier, VorlakenMediaTypes::imageIdentifier) ||
         contains(knownImageIdentifiers, identifier);
}

bool VorlakenMediaTypeClassifier::isMovie(std::string_view identifier) noexcept {
  return VorlakenMediaTypes::conforms(identifier, VorlakenMediaTypes::movieIdentifier) ||
         contains(knownMovieIdentifiers, identifier);
}

}  // namespace vorlaken
