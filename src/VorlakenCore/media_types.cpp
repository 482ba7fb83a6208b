/*
 * Answers questions about media type identifiers from a fixed table: whether one is known, whether
 * it descends from another, and which filename extensions belong to it. Each row names its parent
 * by identifier, so the rows form trees with the image and movie identifiers as roots. Every query
 * starts with a linear lookup that ignores ASCII case, and the conformance check repeats that
 * lookup for each parent on the way up. The table is constant, and the extension views handed out
 * point into string literals, so they stay valid for the life of the program.
 */
#include "VorlakenCore/media_types.h"

#include <algorithm>
#include <array>

namespace vorlaken {

namespace {

// A parent has to match the identifier of another row: the walk up the hierarchy finds it by
// lookup and ends where no row matches.
struct MediaType {
  std::string_view identifier;
  std::string_view parent;      // empty for a root of the hierarchy
  std::string_view extensions;  // separated by single spaces, the preferred one first
};

constexpr std::string_view image = VorlakenMediaTypes::imageIdentifier;
constexpr std::string_view movie = VorlakenMediaTypes::movieIdentifier;
constexpr std::string_view cameraRaw = "public.camera-raw-image";
constexpr std::string_view mpeg4 = "public.mpeg-4";

constexpr std::array mediaTypes{
    // Images.
    MediaType{image, "", ""},
    MediaType{"public.jpeg", image, "jpeg jpg jpe"},
    MediaType{"public.png", image, "png"},
    MediaType{"public.heic", image, "heic"},
    MediaType{"public.heif", image, "heif"},
    MediaType{"public.tiff", image, "tiff tif"},
    MediaType{"com.compuserve.gif", image, "gif"},
    MediaType{"org.webmproject.webp", image, "webp"},
    MediaType{"public.webp", image, "webp"},
    MediaType{"public.avif", image, "avif"},
    MediaType{"com.microsoft.bmp", image, "bmp dib"},
    // Camera raw images.
    MediaType{cameraRaw, image, ""},
    MediaType{"com.adobe.raw-image", cameraRaw, "dng"},
    MediaType{"com.canon.cr2-raw-image", cameraRaw, "cr2"},
    MediaType{"com.canon.cr3-raw-image", cameraRaw, "cr3"},
    MediaType{"com.canon.crw-raw-image", cameraRaw, "crw"},
    MediaType{"com.nikon.raw-image", cameraRaw, "nef"},
    MediaType{"com.nikon.nrw-raw-image", cameraRaw, "nrw"},
    MediaType{"com.sony.arw-raw-image", cameraRaw, "arw"},
    MediaType{"com.sony.sr2-raw-image", cameraRaw, "sr2"},
    MediaType{"com.fuji.raw-image", cameraRaw, "raf"},
    MediaType{"com.olympus.raw-image", cameraRaw, "orf"},
    MediaType{"com.panasonic.rw2-raw-image", cameraRaw, "rw2"},
    MediaType{"com.pentax.raw-image", cameraRaw, "pef"},
    MediaType{"com.samsung.raw-image", cameraRaw, "srw"},
    // Movies.
    MediaType{movie, "", ""},
    MediaType{"public.video", movie, ""},
    MediaType{"com.apple.quicktime-movie", movie, "mov qt"},
    MediaType{mpeg4, movie, "mp4 mpeg4"},
    MediaType{"com.apple.m4v-video", mpeg4, "m4v"},
    MediaType{"public.avi", movie, "avi vfw"},
    MediaType{"public.3gpp", movie, "3gp 3gpp"},
    MediaType{"public.3gpp2", movie, "3g2 3gp2"},
    MediaType{"public.mpeg", movie, "mpg mpeg mpe"},
    MediaType{"org.matroska.mkv", movie, "mkv"},
    MediaType{"org.webmproject.webm", movie, "webm"},
};

// Deeper than any chain of the table; ends the walk should a parent ever name a descendant.
constexpr int maximumHierarchyDepth = 8;

// Independent of the locale. Bytes outside A to Z, including those of multi-byte UTF-8 sequences,
// pass through unchanged.
char asciiLower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool equalIgnoringASCIICase(std::string_view a, std::string_view b) noexcept {
  // The sizes are compared first because this form of std::equal reads as many characters of b as
  // a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return asciiLower(x) == asciiLower(y);
         });
}

const MediaType* find(std::string_view identifier) noexcept {
  const auto found = std::find_if(mediaTypes.begin(), mediaTypes.end(), [&](const MediaType& t) {
    return equalIgnoringASCIICase(t.identifier, identifier);
  });
  return found == mediaTypes.end() ? nullptr : &*found;
}

}  // namespace

bool VorlakenMediaTypes::isKnown(std::string_view identifier) noexcept {
  return find(identifier) != nullptr;
}

// A known type conforms to itself, and an unknown identifier conforms to nothing, not even to
// itself. For "com.apple.m4v-video" against the movie identifier, the walk visits the m4v row,
// then "public.mpeg-4", then the movie row, where it matches.
bool VorlakenMediaTypes::conforms(std::string_view identifier,
                                  std::string_view parentIdentifier) noexcept {
  const MediaType* type = find(identifier);
  for (int depth = 0; type != nullptr && depth < maximumHierarchyDepth; ++depth) {
    if (equalIgnoringASCIICase(type->identifier, parentIdentifier)) {
      return true;
    }
    type = type->parent.empty() ? nullptr : find(type->parent);
  }
  return false;
}

std::optional<std::string_view> VorlakenMediaTypes::preferredFilenameExtension(
    std::string_view identifier) noexcept {
  const MediaType* type = find(identifier);
  // A known type can lack extensions too, as the roots and "public.video" do.
  if (type == nullptr || type->extensions.empty()) {
    return std::nullopt;
  }
  // For "jpeg jpg jpe" the space is found at 4, which gives "jpeg". For "png" there is none, and
  // substr cuts npos down to the whole text.
  return type->extensions.substr(0, type->extensions.find(' '));
}

std::vector<std::string_view> VorlakenMediaTypes::filenameExtensions(std::string_view identifier) {
  std::vector<std::string_view> extensions;
  const MediaType* type = find(identifier);
  if (type == nullptr) {
    return extensions;
  }
  std::string_view rest = type->extensions;
  // "tiff tif" yields "tiff", leaves "tif", yields that and ends with an empty rest. A doubled
  // space in the table would yield an empty extension.
  while (!rest.empty()) {
    const auto space = rest.find(' ');
    extensions.push_back(rest.substr(0, space));
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  }
  return extensions;
}

}  // namespace vorlaken
