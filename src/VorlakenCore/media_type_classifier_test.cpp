/*
 * Pins how type identifiers are classified and what the type table beneath the classifier answers.
 * One table of cases runs each identifier through all four classifier questions, so a wrong yes is
 * caught as well as a wrong no. The other tests go to the type table directly, for conformance
 * through parent types and for file name extensions.
 */
#include "VorlakenCore/media_type_classifier.h"

#include <optional>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenCore/media_types.h"

namespace vorlaken {
namespace {

namespace Classifier = VorlakenMediaTypeClassifier;
namespace Types = VorlakenMediaTypes;

// The four expected answers for one identifier. They are independent: "public.image" is both an
// image and abstract, while "com.apple.live-photo" is neither image nor movie.
struct Classification {
  std::string_view identifier;
  bool image;
  bool movie;
  bool abstract;
  bool livePhoto;
};

TEST(MediaTypeClassifier, ClassifiesByTheTypeTableThenByTheFixedLists) {
  // Rows such as "org.webmproject.webp", "com.microsoft.bmp" and "com.apple.m4v-video" are in
  // neither fixed list of the classifier, so they pass only through the type table. "public.jpeg"
  // with a trailing space must match nothing, which shows that identifiers are not trimmed.
  // "PUBLIC.VIDEO" is a movie through the table but not abstract, because that test is exact.
  const std::vector<Classification> cases{
      {"public.jpeg", true, false, false, false},
      {"public.png", true, false, false, false},
      {"public.heic", true, false, false, false},
      {"public.heif", true, false, false, false},
      {"public.tiff", true, false, false, false},
      {"com.compuserve.gif", true, false, false, false},
      {"public.webp", true, false, false, false},
      {"org.webmproject.webp", true, false, false, false},
      {"public.avif", true, false, false, false},
      {"com.microsoft.bmp", true, false, false, false},
      {"public.camera-raw-image", true, false, false, false},
      {"com.canon.cr3-raw-image", true, false, false, false},
      {"com.adobe.raw-image", true, false, false, false},
      {"public.image", true, false, true, false},
      {"public.movie", false, true, true, false},
      {"public.video", false, true, true, false},
      {"com.apple.quicktime-movie", false, true, false, false},
      {"public.mpeg-4", false, true, false, false},
      {"com.apple.m4v-video", false, true, false, false},
      {"public.avi", false, true, false, false},
      {"public.3gpp", false, true, false, false},
      {"public.3gpp2", false, true, false, false},
      {"public.mpeg", false, true, false, false},
      {"org.matroska.mkv", false, true, false, false},
      {"org.webmproject.webm", false, true, false, false},
      {"com.apple.live-photo", false, false, false, true},
      {"com.example.unknown", false, false, false, false},
      {"public.jpeg ", false, false, false, false},
      {"", false, false, false, false},
      // Type identifiers are case-insensitive to the type table, so capitals still name JPEG;
      // the exact tests are not fooled.
      {"PUBLIC.JPEG", true, false, false, false},
      {"PUBLIC.VIDEO", false, true, false, false},
      {"COM.APPLE.LIVE-PHOTO", false, false, false, false},
  };
  for (const auto& c : cases) {
    // Names the identifier in a failure message; the loop would otherwise report the same lines
    // for every row.
    SCOPED_TRACE(c.identifier);
    EXPECT_EQ(Classifier::isImage(c.identifier), c.image);
    EXPECT_EQ(Classifier::isMovie(c.identifier), c.movie);
    EXPECT_EQ(Classifier::isAbstractMediaType(c.identifier), c.abstract);
    EXPECT_EQ(Classifier::isLivePhoto(c.identifier), c.livePhoto);
  }
}

TEST(MediaTypes, ConformanceFollowsTheParentsUpward) {
  EXPECT_TRUE(Types::conforms("com.apple.m4v-video", "public.mpeg-4"));
  // Takes more than one step: the type conforms to "public.mpeg-4", and through it to
  // "public.movie".
  EXPECT_TRUE(Types::conforms("com.apple.m4v-video", "public.movie"));
  EXPECT_TRUE(Types::conforms("com.nikon.raw-image", "public.camera-raw-image"));
  EXPECT_TRUE(Types::conforms("com.nikon.raw-image", "public.image"));
  EXPECT_TRUE(Types::conforms("public.jpeg", "public.jpeg"));
  // Conformance runs from the specific type to the general one, never back.
  EXPECT_FALSE(Types::conforms("public.image", "public.jpeg"));
  EXPECT_FALSE(Types::conforms("public.jpeg", "public.movie"));
  // A known type conforms to itself, as "public.jpeg" does above, but an identifier the table does
  // not hold conforms to nothing, not even its own name.
  EXPECT_FALSE(Types::conforms("com.example.unknown", "com.example.unknown"));
  EXPECT_TRUE(Types::isKnown("Public.Heic"));
  // Since the table does not hold this identifier, the classifier has to recognise a Live Photo by
  // direct comparison.
  EXPECT_FALSE(Types::isKnown("com.apple.live-photo"));
}

TEST(MediaTypes, GiveEachTypesFileNameExtensionsPreferredFirst) {
  using Extensions = std::vector<std::string_view>;
  // In each row the preferred extension is the first of the list, and it is nullopt where the list
  // is empty, as for the abstract "public.image" and for an unknown identifier. Extensions carry
  // no leading dot.
  const std::vector<std::tuple<std::string_view, std::optional<std::string_view>, Extensions>>
      cases{
          {"public.jpeg", "jpeg", {"jpeg", "jpg", "jpe"}},
          {"PUBLIC.JPEG", "jpeg", {"jpeg", "jpg", "jpe"}},
          {"public.heic", "heic", {"heic"}},
          {"public.tiff", "tiff", {"tiff", "tif"}},
          {"com.sony.arw-raw-image", "arw", {"arw"}},
          {"com.apple.quicktime-movie", "mov", {"mov", "qt"}},
          {"public.mpeg-4", "mp4", {"mp4", "mpeg4"}},
          {"public.3gpp", "3gp", {"3gp", "3gpp"}},
          {"public.image", std::nullopt, {}},
          {"public.camera-raw-image", std::nullopt, {}},
          {"com.example.unknown", std::nullopt, {}},
      };
  for (const auto& [identifier, preferred, all] : cases) {
    SCOPED_TRACE(identifier);
    EXPECT_EQ(Types::preferredFilenameExtension(identifier), preferred);
    // Vector equality compares the order too, so moving "jpg" ahead of "jpeg" in the type table
    // would fail here.
    EXPECT_EQ(Types::filenameExtensions(identifier), all);
  }
}

}  // namespace
}  // namespace vorlaken
