/*
 * Checks how records are split, sorted and planned, using small hand-built record lists. The
 * helpers number everything: the second argument of id tells records of one kind apart, while the
 * first separates the kinds, such as 0x10 for items and 0x20 for resources. Most cases follow the
 * production path, feeding records to exportModel and its result to resourcePlan, then comparing
 * orders, paths or the error thrown. The record vectors are named locals because models and plans
 * point into them.
 */
#include "recovery_exporter_v1_model.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "recovery_exporter_v1_test_records.h"

namespace vorlaken {
namespace {

using namespace exportertest;
using namespace VorlakenRecoveryExporterV1;
using Records = std::vector<VorlakenBackupManifestRecordV1>;
using testing::ElementsAre;
using testing::IsEmpty;

// The position plays no part in sorting, so two memberships of the same album and item can differ
// in it and still compare equal as keys.
VorlakenBackupAlbumMembershipRecordV1 membership(std::uint8_t album, std::uint8_t item,
                                                 std::int64_t position = 0) {
  return VorlakenBackupAlbumMembershipRecordV1(id(0x60, album), id(0x10, item), position, 0);
}

// An item with one resource of the same number.
Records photo(std::uint8_t n, std::string originalFilename) {
  ItemFields item;
  item.identifier = id(0x10, n);
  item.originalFilename = std::move(originalFilename);
  item.resourceIdentifiers = {id(0x20, n)};
  ResourceFields resource;
  resource.identifier = id(0x20, n);
  resource.itemIdentifier = id(0x10, n);
  return {item.build(), resource.build()};
}

// A live photo with a primary picture (resource n) and a paired video (resource n + 1).
Records livePhoto(std::uint8_t n, std::string originalFilename) {
  const auto second = static_cast<std::uint8_t>(n + 1);
  ItemFields item;
  item.identifier = id(0x10, n);
  item.kind = VorlakenBackupMediaKindV1::livePhoto;
  item.originalFilename = std::move(originalFilename);
  item.resourceIdentifiers = {id(0x20, n), id(0x20, second)};
  ResourceFields picture;
  picture.identifier = id(0x20, n);
  picture.itemIdentifier = id(0x10, n);
  picture.originalUTI = "public.heic";
  // Copying the picture keeps the item identifier, so both resources belong to the same item; only
  // the fields that differ are set again.
  ResourceFields video = picture;
  video.identifier = id(0x20, second);
  video.role = VorlakenBackupMediaResourceRoleV1::pairedVideo;
  video.originalUTI = "com.apple.quicktime-movie";
  return {item.build(), picture.build(), video.build()};
}

Records joined(std::initializer_list<Records> parts) {
  Records all;
  for (const auto& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

// Collects copies of the keys in list order. The call on front() only determines a type and is
// never run, so an empty list is fine.
template <typename Record, typename Key>
auto keysOf(const std::vector<const Record*>& records, Key key) {
  std::vector<std::decay_t<decltype(key(*records.front()))>> keys;
  for (const Record* record : records) {
    keys.push_back(key(*record));
  }
  return keys;
}

std::vector<std::string> pathsOf(const std::vector<PlannedResource>& plan) {
  std::vector<std::string> paths;
  for (const auto& planned : plan) {
    paths.push_back(planned.relativePath);
  }
  return paths;
}

TEST(VorlakenRecoveryExporterV1Model, NoRecordsGiveAnEmptyModelAndPlan) {
  // Has to be a named variable: the overload taking a temporary is deleted, since the model would
  // point into records already destroyed.
  const Records none;
  const ExportModel model = exportModel(none);
  EXPECT_EQ(model, ExportModel{});
  EXPECT_THAT(resourcePlan(model), IsEmpty());
}

TEST(VorlakenRecoveryExporterV1Model, EveryListComesOutInIdentifierOrderWhateverTheInputOrder) {
  const Records records = joined({
      photo(3, "c.jpg"),
      photo(1, "a.jpg"),
      {VorlakenBackupAlbumFolderRecordV1(id(0x50, 2), std::nullopt, "B", 0),
       VorlakenBackupAlbumFolderRecordV1(id(0x50, 1), std::nullopt, "A", 0),
       VorlakenBackupAlbumRecordV1(id(0x60, 2), std::nullopt, "Two", std::nullopt,
                                   VorlakenBackupAlbumSortModeV1::manual, false, 0),
       VorlakenBackupAlbumRecordV1(id(0x60, 1), std::nullopt, "One", std::nullopt,
                                   VorlakenBackupAlbumSortModeV1::manual, false, 0),
       // Album first, whatever the item; then item within one album.
       membership(2, 1), membership(1, 3), membership(1, 1),
       VorlakenBackupTombstoneRecordV1(id(0x10, 9), 0, {}),
       VorlakenBackupTombstoneRecordV1(id(0x10, 7), 0, {}), payloadKey(id(0x30, 2), id(0x70, 2)),
       payloadKey(id(0x30, 1), id(0x70, 1))},
      photo(2, "b.jpg"),
  });

  std::vector<Records> orders{records, Records(records.rbegin(), records.rend())};
  Records rotated = records;
  // Moves the first five records, which are both leading photos and folder "B", to the end.
  // Together with the reversed list this gives three different input orders.
  std::rotate(rotated.begin(), rotated.begin() + 5, rotated.end());
  orders.push_back(rotated);

  const ExportModel expected = exportModel(records);
  // The last byte is enough to tell records of one kind apart here, and it keeps the expected
  // lists readable.
  const auto identifierOf = [](const auto& r) { return r.identifier().back(); };
  EXPECT_THAT(keysOf(expected.items, identifierOf), ElementsAre(1, 2, 3));
  EXPECT_THAT(keysOf(expected.resources, identifierOf), ElementsAre(1, 2, 3));
  EXPECT_THAT(keysOf(expected.folders, identifierOf), ElementsAre(1, 2));
  EXPECT_THAT(keysOf(expected.albums, identifierOf), ElementsAre(1, 2));
  EXPECT_THAT(keysOf(expected.memberships,
                     [](const auto& r) {
                       return std::pair<int, int>(r.albumIdentifier().back(),
                                                  r.itemIdentifier().back());
                     }),
              ElementsAre(std::pair(1, 1), std::pair(1, 3), std::pair(2, 1)));
  EXPECT_THAT(keysOf(expected.tombstones, [](const auto& r) { return r.itemIdentifier().back(); }),
              ElementsAre(7, 9));
  EXPECT_EQ(expected.payloadKeys.size(), 2U);
  for (const auto& order : orders) {
    // Each order is a separate copy of the records, so the pointers differ from those in the
    // expected model. The comparison holds only because it looks at the records themselves.
    EXPECT_EQ(exportModel(order), expected);
  }
}

TEST(VorlakenRecoveryExporterV1Model, EntriesThatCompareEqualKeepTheirInputOrder) {
  // The positions descend on purpose: a sort that also looked at them would give 4, 5 instead of
  // the input order 5, 4.
  const Records records{membership(1, 1, /*position=*/5), membership(1, 1, 4)};
  const ExportModel model = exportModel(records);
  EXPECT_THAT(keysOf(model.memberships, [](const auto& r) { return r.manualPosition(); }),
              ElementsAre(5, 4));
}

TEST(VorlakenRecoveryExporterV1Model, ARepeatedPayloadKeyIsRefused) {
  // The second arguments differ, so the two records are not identical; sharing an identifier is
  // enough to be refused.
  const Records records{payloadKey(id(0x30, 1), id(0x70, 1)), payloadKey(id(0x30, 1), id(0x70, 2))};
  EXPECT_THAT([&] { exportModel(records); }, throwsError(ErrorCode::integrityFailure));
}

TEST(VorlakenRecoveryExporterV1Model, TwoMillionRecordsAreTheLimit) {
  // One record over the limit. They all share one item identifier, which exportModel accepts for
  // tombstones, so the count is the only reason to refuse them.
  Records records(maximumExportRecordCount + 1,
                  VorlakenBackupTombstoneRecordV1(id(0x10, 1), 0, {}));
  EXPECT_THAT([&] { exportModel(records); },
              throwsError(ErrorCode::resourceLimitExceeded, maximumExportRecordCount));

  // The payload keys are checked first, so a repeated one wins over the count.
  records.front() = payloadKey(id(0x30, 1), id(0x70, 1));
  // The repeated keys sit at opposite ends of the list, so they become neighbours only through
  // sorting. The list is still one record too long, which makes both errors possible at once.
  records.back() = payloadKey(id(0x30, 1), id(0x70, 1));
  EXPECT_THAT([&] { exportModel(records); }, throwsError(ErrorCode::integrityFailure));

  // Removes the second key and the surplus record in one step. Exactly 2,000,000 records remain,
  // one key and 1,999,999 tombstones, and that is accepted.
  records.pop_back();
  EXPECT_EQ(exportModel(records).tombstones.size(), maximumExportRecordCount - 1);
}

TEST(VorlakenRecoveryExporterV1Model, ThePlanFollowsItemOrderWithUniqueNamesUnderAllItems) {
  // The items are given as 4, 2, 1 but planned as 1, 2, 4. "Holiday.JPG" therefore comes last,
  // collides with "holiday.jpg" once case is ignored, and takes the number 2. The live photo has
  // two resources, so each of its names carries a role word.
  const Records records = joined({
      photo(4, "Holiday.JPG"),
      livePhoto(2, "IMG_7.HEIC"),
      photo(1, "holiday.jpg"),
  });
  const ExportModel model = exportModel(records);
  const auto plan = resourcePlan(model);
  // The item with the lower identifier keeps the plain name.
  EXPECT_THAT(pathsOf(plan), ElementsAre("All Items/holiday.jpg", "All Items/IMG_7-current.heic",
                                         "All Items/IMG_7-motion.mov", "All Items/Holiday-2.jpg"));
  ASSERT_EQ(plan.size(), 4U);
  // Compares addresses, not contents: the plan must refer to the very records the model points at.
  // Entry 2 is the live photo's video, which is the second item's second resource and third in the
  // resource list.
  EXPECT_EQ(plan[0].item, model.items[0]);
  EXPECT_EQ(plan[0].resource, model.resources[0]);
  EXPECT_EQ(plan[2].item, model.items[1]);
  EXPECT_EQ(plan[2].resource, model.resources[2]);
}

TEST(VorlakenRecoveryExporterV1Model, ResourcesOfAFullStemAreToldApartByNumbers) {
  // Exactly maximumStemUTF8ByteCount bytes, so the stem fits uncut but leaves no room for a role
  // word.
  const std::string stem(180, 'a');
  ItemFields item;
  item.originalFilename = stem + ".jpg";
  item.resourceIdentifiers = {id(0x20, 1), id(0x20, 2)};
  ResourceFields original;
  original.role = VorlakenBackupMediaResourceRoleV1::original;
  ResourceFields rendered;
  rendered.identifier = id(0x20, 2);
  rendered.role = VorlakenBackupMediaResourceRoleV1::rendered;
  // The item identifier is set nowhere here, so the defaults of the item and resource builders
  // have to agree on it, or the plan would be refused.
  const Records records{item.build(), original.build(), rendered.build()};
  // The temporary model may go away at the end of this statement, because the plan's pointers lead
  // to the records and not into the model.
  const auto plan = resourcePlan(exportModel(records));
  // Both lose their role words to the cut.
  EXPECT_THAT(pathsOf(plan),
              ElementsAre("All Items/" + stem + ".jpg", "All Items/" + stem + "-2.jpg"));
}

TEST(VorlakenRecoveryExporterV1Model, APlanThatBreaksItsInvariantsIsRefused) {
  const auto resourceOf = [](std::uint8_t n, std::uint8_t item) {
    ResourceFields resource;
    resource.identifier = id(0x20, n);
    resource.itemIdentifier = id(0x10, item);
    return VorlakenBackupManifestRecordV1(resource.build());
  };
  const auto itemListing = [](std::uint8_t n, std::vector<Bytes> resources) {
    ItemFields item;
    item.identifier = id(0x10, n);
    item.resourceIdentifiers = std::move(resources);
    item.originalFilename = "x.jpg";
    return VorlakenBackupManifestRecordV1(item.build());
  };
  struct Case {
    const char* name;
    Records records;
  };
  // Each case breaks one link between items and resources. In the second one, two entries would be
  // planned for two resources, so the final count would match and only the ownership check can
  // catch it.
  const Case cases[] = {
      {"a listed resource does not exist",
       {itemListing(1, {id(0x20, 1), id(0x20, 2)}), resourceOf(1, 1)}},
      {"a listed resource names another item",
       {itemListing(1, {id(0x20, 1)}), resourceOf(1, 2), itemListing(2, {id(0x20, 2)}),
        resourceOf(2, 2)}},
      {"a resource is listed by no item",
       {itemListing(1, {id(0x20, 1)}), resourceOf(1, 1), resourceOf(2, 1)}},
      {"two resource records with one identifier",
       {itemListing(1, {id(0x20, 1)}), resourceOf(1, 1), resourceOf(1, 1)}},
      // Two items of one identifier both list resource 1, and resource 2 is left out: the count
      // of planned entries would still match.
      {"a resource is listed twice",
       {itemListing(1, {id(0x20, 1)}), itemListing(1, {id(0x20, 1)}), resourceOf(1, 1),
        resourceOf(2, 1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built outside the expectation, because exportModel itself must accept these records, even
    // with repeated item or resource identifiers. The error has to come from resourcePlan.
    const ExportModel model = exportModel(c.records);
    EXPECT_THAT([&] { resourcePlan(model); }, throwsError(ErrorCode::integrityFailure));
  }
}

}  // namespace
}  // namespace vorlaken
