/*
 * Checks the two JSON documents of a recovery export, the library mapping and the recovery report,
 * against committed fixtures, against nlohmann::json's own formatting and by reading them back.
 * Each test turns records into a snapshot, an export model and a resource plan, pairs the plan
 * with made-up outcomes, and collects the written text in a string. Model and plan point into the
 * records they were built from, so those must outlive both. Outcomes are matched to the plan by
 * position, so the plan has to exist before they are laid out.
 */
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenTestKit/test_bytes.h"

#include "recovery_exporter_v1_model.h"
#include "recovery_exporter_v1_test_records.h"

namespace vorlaken {
namespace {

using namespace exportertest;
using namespace VorlakenRecoveryExporterV1;
using Json = nlohmann::json;
using Records = std::vector<VorlakenBackupManifestRecordV1>;
using Reason = ResourceFailureReason;
using Role = VorlakenBackupMediaResourceRoleV1;

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros return without a value, which a
// function returning a string cannot do. With the variable unset, the failure is recorded and the
// empty result then stands in for the fixture.
std::string committedFixture(const std::string& name) {
  const char* sourceDirectory = std::getenv("VORLAKEN_SOURCE_DIR");
  EXPECT_NE(sourceDirectory, nullptr);
  // EXPECT_NE lets the function run on, and building a path from a null pointer is undefined,
  // hence this second check.
  if (sourceDirectory == nullptr) {
    return {};
  }
  const auto bytes = testkit::readFile(std::filesystem::path(sourceDirectory) / "tests" /
                                       "fixtures" / "recovery-export" / name);
  return std::string(bytes.begin(), bytes.end());
}

// Nothing is hashed here: all 32 bytes equal `fill`, so a digest is easy to recognise in the
// documents.
std::array<std::uint8_t, 32> sha256Of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> digest{};
  digest.fill(fill);
  return digest;
}

// A digest with an empty issue list is what counts as recovered; a digest alongside an issue does
// not.
ResourceOutcome recovered(std::uint8_t fill) { return {sha256Of(fill), {}}; }

// `written` stands for output that was produced despite the issues. Such a resource still counts
// as failed, but its digest appears in the mapping.
ResourceOutcome failed(std::vector<ResourceIssue> issues,
                       std::optional<std::array<std::uint8_t, 32>> written = std::nullopt) {
  return {written, std::move(issues)};
}

// Bytes 0x00 to 0x0f: every digit keeps its leading zero in the documents.
Bytes lowIdentifier() {
  Bytes identifier(16);
  for (std::size_t i = 0; i < identifier.size(); ++i) {
    identifier[i] = static_cast<std::uint8_t>(i);
  }
  return identifier;
}

// One number drives the identifying values, so resources stay distinct: n = 3 gives identifier
// id(0x20, 3), digest(0xA3) and 3000 bytes. Callers add dimensions and durations afterwards, which
// leaves them unset for the rest.
ResourceFields resourceOf(const Bytes& item, std::uint8_t n, Role role, std::string type) {
  ResourceFields resource;
  resource.identifier = id(0x20, n);
  resource.itemIdentifier = item;
  resource.role = role;
  resource.originalUTI = std::move(type);
  resource.plaintextSHA256 = digest(static_cast<std::uint8_t>(0xA0 + n));
  resource.plaintextByteCount = 1000U * n;
  return resource;
}

// What the two documents are written from. `selected` holds the records that the model and the
// plan point into.
struct BuiltExport {
  VorlakenRecoveryAuthenticatedSnapshotV1 selected;
  ExportModel model;
  std::vector<PlannedResource> plan;
  // One entry per planned resource, at the same position as in `plan`.
  ResourceOutcomes outcomes;
};

// The outcomes of a plan's resources, in plan order, from outcomes named by resource identifier.
ResourceOutcomes inPlanOrder(const std::vector<PlannedResource>& plan,
                             const std::map<Bytes, ResourceOutcome>& byResource) {
  ResourceOutcomes outcomes;
  for (const auto& planned : plan) {
    // at() throws for a planned resource that has no named outcome, so a forgotten entry stops the
    // test instead of passing as a default outcome.
    outcomes.push_back(byResource.at(planned.resource->identifier()));
  }
  return outcomes;
}

// What the export writer stores as "library-mapping.json" and "recovery-report.json".
std::string mappingText(const VorlakenRecoveryAuthenticatedSnapshotV1& selected,
                        const ExportModel& model, const std::vector<PlannedResource>& plan,
                        const ResourceOutcomes& outcomes) {
  std::string text;
  // The writer hands over its text in pieces; joining them gives the complete document that the
  // tests compare.
  VorlakenJSONTextWriter out([&](std::string_view piece) { text.append(piece); });
  writeMapping(out, selected, model, plan, outcomes, PlanIndex(plan));
  // Called before `text` is returned, so that anything the writer still emits at the end is part
  // of the result.
  out.finish();
  return text;
}

std::string reportText(const VorlakenRecoveryAuthenticatedSnapshotV1& selected,
                       const ExportModel& model, const std::vector<PlannedResource>& plan,
                       const ResourceOutcomes& outcomes) {
  std::string text;
  VorlakenJSONTextWriter out([&](std::string_view piece) { text.append(piece); });
  // The counts come from exportSummary, while the list of failures is written from the plan and
  // outcomes themselves.
  writeReport(out, selected, exportSummary(model, plan, outcomes, PlanIndex(plan)), plan, outcomes);
  out.finish();
  return text;
}

std::string mappingText(const BuiltExport& built) {
  return mappingText(built.selected, built.model, built.plan, built.outcomes);
}

std::string reportText(const BuiltExport& built) {
  return reportText(built.selected, built.model, built.plan, built.outcomes);
}

// A small library touching every field of the mapping: four items whose resources end
// recovered, partly recovered, written but wrong, and unreadable with two issues on one
// resource; folders and albums with and without parents and covers; an empty tombstone.
BuiltExport handBuiltExport() {
  ItemFields photo;
  // The Lisbon album below uses this same identifier for its cover and its first membership, so
  // the three must change together.
  photo.identifier = lowIdentifier();
  photo.displayTimeZoneSeconds = 3600;
  photo.favorite = true;
  photo.resourceIdentifiers = {id(0x20, 1)};
  ResourceFields photoResource = resourceOf(photo.identifier, 1, Role::primary, "public.jpeg");
  photoResource.pixelWidth = 4032;
  photoResource.pixelHeight = 3024;

  ItemFields live;
  live.identifier = id(0x10, 2);
  live.kind = VorlakenBackupMediaKindV1::livePhoto;
  live.originalFilename = "IMG_0002.HEIC";
  live.dateSource = VorlakenBackupMediaDateSourceV1::camera;
  live.sourceType = VorlakenBackupMediaSourceTypeV1::files;
  // In the mapping this is items[1], with the paired video as resources[1]; the mapping test reads
  // the duration through those indexes.
  live.resourceIdentifiers = {id(0x20, 2), id(0x20, 3)};
  ResourceFields livePicture = resourceOf(live.identifier, 2, Role::primary, "public.heic");
  ResourceFields liveVideo =
      resourceOf(live.identifier, 3, Role::pairedVideo, "com.apple.quicktime-movie");
  liveVideo.pixelWidth = 1920;
  liveVideo.pixelHeight = 1080;
  // Records carry a duration as the raw bits of a double, so bit_cast is needed; a numeric
  // conversion would store the integer 2.
  liveVideo.durationIEEE754Bits = std::bit_cast<std::uint64_t>(2.5);

  ItemFields clip;
  clip.identifier = id(0x10, 3);
  clip.kind = VorlakenBackupMediaKindV1::video;
  clip.originalFilename = "clip.mov";
  clip.dateSource = VorlakenBackupMediaDateSourceV1::file;
  clip.lifecycle = VorlakenBackupMediaLifecycleV1::trash;
  // Set together with the trash lifecycle above; the other items have neither.
  clip.trashDateUTCMilliseconds = 1'700'000'300'000;
  clip.sourceType = VorlakenBackupMediaSourceTypeV1::privateCamera;
  clip.resourceIdentifiers = {id(0x20, 4)};
  ResourceFields clipVideo =
      resourceOf(clip.identifier, 4, Role::primary, "com.apple.quicktime-movie");
  // One third has no exact binary form, so it reads back as the same double only if enough digits
  // are written.
  clipVideo.durationIEEE754Bits = std::bit_cast<std::uint64_t>(1.0 / 3.0);

  ItemFields scan;
  scan.identifier = id(0x10, 4);
  scan.originalFilename = "scan.png";
  scan.dateSource = VorlakenBackupMediaDateSourceV1::imported;
  // Minus five hours, so that a negative offset is written as well as the photo's positive one.
  scan.displayTimeZoneSeconds = -18'000;
  scan.sourceType = VorlakenBackupMediaSourceTypeV1::restore;
  scan.resourceIdentifiers = {id(0x20, 5), id(0x20, 6)};
  ResourceFields scanOriginal = resourceOf(scan.identifier, 5, Role::original, "public.png");
  ResourceFields scanRendered = resourceOf(scan.identifier, 6, Role::rendered, "public.jpeg");

  // Europe lies inside Travel and holds Lisbon, while the second album has neither parent nor
  // cover. The values -1 and -4 put negative numbers into the document, and the membership times
  // differ by one millisecond so that a mix-up would show. The tombstones name items 9 and 8,
  // which are not among the four items.
  const Records records{
      payloadKey(id(0x30, 1), id(0x70, 1)),
      photo.build(),
      live.build(),
      clip.build(),
      scan.build(),
      photoResource.build(),
      livePicture.build(),
      liveVideo.build(),
      clipVideo.build(),
      scanOriginal.build(),
      scanRendered.build(),
      VorlakenBackupAlbumFolderRecordV1(id(0x50, 1), std::nullopt, "Travel", 0),
      VorlakenBackupAlbumFolderRecordV1(id(0x50, 2), id(0x50, 1), "Europe", -1),
      VorlakenBackupAlbumRecordV1(id(0x60, 1), id(0x50, 2), "Lisbon", lowIdentifier(),
                                  VorlakenBackupAlbumSortModeV1::displayDateDescending, false, 2),
      VorlakenBackupAlbumRecordV1(id(0x60, 2), std::nullopt, "Best of 2024/25", std::nullopt,
                                  VorlakenBackupAlbumSortModeV1::manual, true, 0),
      VorlakenBackupAlbumMembershipRecordV1(id(0x60, 1), lowIdentifier(), 0, 1'700'000'400'000),
      VorlakenBackupAlbumMembershipRecordV1(id(0x60, 1), id(0x10, 2), 1, 1'700'000'400'001),
      VorlakenBackupAlbumMembershipRecordV1(id(0x60, 2), id(0x10, 3), -4, 1'700'000'400'002),
      VorlakenBackupTombstoneRecordV1(id(0x10, 9), 1'700'000'450'000, {id(0x20, 9)}),
      VorlakenBackupTombstoneRecordV1(id(0x10, 8), 1'700'000'460'000, {}),
  };
  // The model is built from the snapshot's own records and not from the local `records`, which are
  // destroyed when this function returns.
  BuiltExport result{
      selectedSnapshot(id(0x0c, 1), id(0x0d, 1), 1'700'000'500'000, records), {}, {}, {}};
  // Moving the result keeps the records where they are, so the model may point into them.
  result.model = exportModel(result.selected.records());
  result.plan = resourcePlan(result.model);
  // Only resources 1 and 2 are clean. The photo is therefore recovered, the live photo partly
  // recovered because its video is missing, and the clip and the scan are unavailable.
  result.outcomes = inPlanOrder(
      result.plan,
      {
          {id(0x20, 1), recovered(0xA1)},
          {id(0x20, 2), recovered(0xA2)},
          {id(0x20, 3), failed({{id(0x71, 3), Reason::missingPayload}})},
          {id(0x20, 4), failed({{id(0x72, 4), Reason::payloadIntegrityFailure}}, sha256Of(0xEE))},
          {id(0x20, 5), failed({{std::nullopt, Reason::unreadablePayload}})},
          {id(0x20, 6), failed({{id(0x73, 6), Reason::missingPayload},
                                {id(0x73, 6), Reason::payloadIntegrityFailure}})},
      });
  return result;
}

// The comparison is byte for byte, so spacing and key order count too, and changing any record in
// handBuiltExport means changing the fixture with it.
TEST(VorlakenRecoveryExporterV1Documents, TheMappingOfAHandBuiltExportIsTheCommittedDocument) {
  const auto built = handBuiltExport();
  const std::string text = mappingText(built);
  EXPECT_EQ(text, committedFixture("library-mapping.json"));

  // Durations are JSON numbers that read back as the very same doubles.
  const Json reread = Json::parse(text);
  const auto& liveVideo = reread["items"][1]["resources"][1];
  // An ASSERT, because get<double>() throws when the value is a string.
  ASSERT_TRUE(liveVideo["durationSeconds"].is_number_float());
  EXPECT_EQ(liveVideo["durationSeconds"].get<double>(), 2.5);
  EXPECT_EQ(reread["items"][2]["resources"][0]["durationSeconds"].get<double>(), 1.0 / 3.0);
}

TEST(VorlakenRecoveryExporterV1Documents, TheReportOfAHandBuiltExportIsTheCommittedDocument) {
  const auto built = handBuiltExport();
  // One resource with two issues adds one failed resource; an item with one failed resource of
  // two does not count as recovered.
  VorlakenRecoveryExportResultV1 expected;
  // Resources 3 to 6 fail, which makes four failures although they carry five issues between them.
  // Only the photo has all its resources clean, so one item of four is recovered.
  expected.status = VorlakenRecoveryExportStatusV1::completedWithIssues;
  expected.totalItemCount = 4;
  expected.recoveredItemCount = 1;
  expected.totalResourceCount = 6;
  expected.recoveredResourceCount = 2;
  expected.failedResourceCount = 4;
  // Comparing the counts apart from the text shows whether a failure lies in the counting or in
  // the writing.
  EXPECT_EQ(exportSummary(built.model, built.plan, built.outcomes, PlanIndex(built.plan)),
            expected);
  EXPECT_EQ(reportText(built), committedFixture("recovery-report.json"));
}

// Names of every awkward kind: characters JSON escapes, "/", DEL, combining marks, emoji, a
// right-to-left override, a device name, and the longest name a record allows.
std::vector<std::string> awkwardNames() {
  std::string controls;
  // Starts at 1, leaving out the null character, and adds the 31 characters up to 0x1f.
  for (char c = 1; c < 0x20; ++c) {
    controls.push_back(c);
  }
  // The order matters to variedExport, which names folders from entries 0 to 2 and albums from
  // entries 3 to 5. The last check of the tree test relies on entry 1 being a folder's name.
  return {"IMG_0001.JPG",
          "quote \" and back\\slash.jpg",
          "tab\there\nnew line\r" + controls + "\x7f.heic",
          "Trips/2024/caf\u00e9 \u00dcn\u00efc\u00f8d\u00e9 \U0001F600.jpg",
          "a" + std::string(100, 'x') + "e\u0301\u0301\u0301.png",
          "\u202eRTL \u4e2d\u6587.mov",
          "CON.jpg",
          std::string(1'024, 'n')};
}

// A snapshot that touches every optional field both ways, every enumeration string, several
// resources per item and every kind of outcome.
BuiltExport variedExport() {
  const auto names = awkwardNames();
  const std::vector<double> durations{0.1, 1e-7, 123456789.125, 1e21, 0.0, 6.5};
  Records records{payloadKey(id(0x30, 1), id(0x70, 1))};
  // Runs on across all items, so no two resources share an identifier. The 24 items have one, two
  // or three resources in turn, 48 in all, which fits in eight bits.
  std::uint8_t resourceNumber = 0;
  // With eight names, 24 items use each name three times, on items that differ in their other
  // fields.
  for (std::uint8_t n = 0; n < 24; ++n) {
    ItemFields item;
    item.identifier = id(0x10, n);
    // The remainders are cast straight to enumerators, so this loop depends on kinds being
    // numbered 0 to 2 and on both source enumerations being numbered 0 to 4.
    item.kind = static_cast<VorlakenBackupMediaKindV1>(n % 3);
    item.originalFilename = names[n % names.size()];
    item.dateSource = static_cast<VorlakenBackupMediaDateSourceV1>(n % 5);
    item.sourceType = static_cast<VorlakenBackupMediaSourceTypeV1>(n % 5);
    item.favorite = n % 2 == 0;
    if (n % 3 == 0) {
      // For n = 0 and n = 21 this is an offset of zero that is present, which the document must
      // keep apart from no offset. For n = 3 it is -10,800 seconds.
      item.displayTimeZoneSeconds = -3'600 * (n % 7);
    }
    if (n % 4 == 1) {
      item.lifecycle = VorlakenBackupMediaLifecycleV1::trash;
      item.trashDateUTCMilliseconds = 1'700'000'200'000 + n;
    }
    // Every item after the first is dated before 1970, down to -23,000 milliseconds, so negative
    // times are covered.
    item.displayDateUTCMilliseconds = -1'000 * n;
    // Drops whatever list a new ItemFields starts with, so that the item names exactly the
    // resources built below.
    item.resourceIdentifiers.clear();
    for (int k = 0; k < 1 + n % 3; ++k) {
      ResourceFields resource;
      resource.identifier = id(0x20, ++resourceNumber);
      resource.itemIdentifier = item.identifier;
      // An item has at most three resources and the roles repeat after four, so no role occurs
      // twice within an item.
      resource.role = static_cast<VorlakenBackupMediaResourceRoleV1>((n + k) % 4);
      resource.originalUTI = k == 1 ? "com.apple.quicktime-movie" : "public.jpeg";
      // Shifting a 64-bit one gives sizes from 1 byte for n = 0 up to 8,388,608 bytes for n = 23.
      resource.plaintextByteCount = std::uint64_t{1} << (n % 40);
      // Neighbouring resources of an item differ here, so one has dimensions and the next has
      // none.
      if ((n + k) % 2 == 0) {
        resource.pixelWidth = 4'032;
        resource.pixelHeight = 3'024;
      }
      // Only an item's second resource has a duration: for n = 1 it is 1e-7, for n = 2 it is
      // 123456789.125.
      if (k == 1) {
        resource.durationIEEE754Bits =
            std::bit_cast<std::uint64_t>(durations[n % durations.size()]);
      }
      item.resourceIdentifiers.push_back(resource.identifier);
      // Each resource goes in ahead of the item that lists it, the reverse of handBuiltExport, so
      // both orders pass through exportModel.
      records.emplace_back(resource.build());
    }
    records.emplace_back(item.build());
  }
  for (std::uint8_t n = 0; n < 3; ++n) {
    // Folder 0 is the root and the parent of folders 1 and 2.
    records.emplace_back(VorlakenBackupAlbumFolderRecordV1(
        id(0x50, n), n == 0 ? std::nullopt : std::optional(id(0x50, 0)), names[n], -n));
    // Album 1 has no parent folder and album 2 has no cover, so each optional field is absent once
    // without the other.
    records.emplace_back(VorlakenBackupAlbumRecordV1(
        id(0x60, n), n == 1 ? std::nullopt : std::optional(id(0x50, n)), names[n + 3],
        n == 2 ? std::nullopt : std::optional(id(0x10, n)),
        static_cast<VorlakenBackupAlbumSortModeV1>(n + 2), n % 2 == 0, n));
    records.emplace_back(
        VorlakenBackupAlbumMembershipRecordV1(id(0x60, n), id(0x10, n), n, 1'700'000'300'000));
    std::vector<Bytes> deleted;
    // Tombstone n lists n deleted resources, which covers the empty list, a single entry and two
    // entries.
    for (std::uint8_t k = 0; k < n; ++k) {
      deleted.push_back(id(0x29, k));
    }
    records.emplace_back(VorlakenBackupTombstoneRecordV1(id(0x19, n), -5, deleted));
  }
  BuiltExport result{
      selectedSnapshot(id(0x0c, 2), id(0x0d, 2), 1'700'000'500'000, records), {}, {}, {}};
  result.model = exportModel(result.selected.records());
  result.plan = resourcePlan(result.model);
  const std::vector<ResourceOutcome> kinds{
      recovered(0x01),
      failed({{id(0x71, 1), Reason::missingPayload}}),
      failed({{std::nullopt, Reason::payloadIntegrityFailure}}, sha256Of(0x02)),
      failed({{id(0x72, 1), Reason::unreadablePayload}, {id(0x72, 2), Reason::missingPayload}}),
  };
  for (std::size_t position = 0; position < result.plan.size(); ++position) {
    // Every fifth resource takes the next kind and the others are clean: position 5 lacks its
    // payload, 10 is written but wrong, 15 has two issues, and 20 starts again with a clean one.
    // The plan needs at least 16 entries to reach the last kind.
    result.outcomes.push_back(kinds[position % 5 == 0 ? position / 5 % kinds.size() : 0]);
  }
  return result;
}

// The documents were once built as one JSON tree and written by nlohmann::json; they are written
// record by record now. Whatever the records hold, the text is still exactly what such a tree of
// the same values gives: parsing it and writing the tree changes no byte.
TEST(VorlakenRecoveryExporterV1Documents, StreamedDocumentsAreWhatATreeOfTheirValuesWouldWrite) {
  const auto varied = variedExport();
  const auto hand = handBuiltExport();
  const Records none;
  const auto empty = selectedSnapshot(id(0x0c, 1), id(0x0d, 1), 0, none);
  const ExportModel emptyModel = exportModel(none);
  struct Case {
    const char* name;
    std::string text;
  };
  // The varied mapping must stay first, because cases[0] is read back after the loop.
  const Case cases[] = {
      {"varied mapping", mappingText(varied)},
      {"varied report", reportText(varied)},
      {"hand-built mapping", mappingText(hand)},
      {"hand-built report", reportText(hand)},
      {"empty mapping", mappingText(empty, emptyModel, {}, {})},
      {"empty report", reportText(empty, emptyModel, {}, {})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // nlohmann::json keeps object keys sorted and dump(2) indents by two spaces, so the text
    // matches only if the writer emits its keys in sorted order with the same spacing, escapes and
    // number forms. A repeated key would also show, as the tree holds it once.
    EXPECT_EQ(Json::parse(c.text).dump(2), c.text);
  }

  // And the values are the records': every awkward name comes back as it was stored.
  const MappingV1 mapped = mappingFromJSON(Json::parse(cases[0].text));
  // Stops the test on a mismatch, since the loop uses the same index in both lists.
  ASSERT_EQ(mapped.items.size(), varied.model.items.size());
  for (std::size_t index = 0; index < mapped.items.size(); ++index) {
    EXPECT_EQ(mapped.items[index].originalFilename, varied.model.items[index]->originalFilename());
  }
  EXPECT_EQ(mapped.folders.at(1).name, awkwardNames().at(1));
}

TEST(VorlakenRecoveryExporterV1Documents, AnEmptySnapshotKeepsEveryTopLevelValue) {
  const Records none;
  const auto selected = selectedSnapshot(id(0x0c, 1), id(0x0d, 1), -7, none);
  const ExportModel model = exportModel(none);
  // Compares parsed trees, so layout is ignored here. Empty lists must be written as [] and not
  // left out, and the creation time of -7 must keep its sign.
  EXPECT_EQ(Json::parse(mappingText(selected, model, {}, {})), Json::parse(R"({
    "schemaIdentifier": "com.vorlaken.recovery.export-mapping.v1",
    "backupFormatIdentifier": "com.vorlaken.backup.v1",
    "backupFormatVersion": 1,
    "selectedCommitIdentifier": "0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c01",
    "selectedSnapshotIdentifier": "0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d01",
    "snapshotCreatedAtUTCMilliseconds": -7,
    "folderStrategy": "all-items-once-album-mapping",
    "folders": [], "albums": [], "memberships": [], "items": [], "tombstones": []
  })"));
  // With nothing to recover, the status is still "completed" and every count is written as zero.
  EXPECT_EQ(Json::parse(reportText(selected, model, {}, {})), Json::parse(R"({
    "schemaIdentifier": "com.vorlaken.recovery.export-report.v1",
    "status": "completed",
    "selectedCommitIdentifier": "0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c01",
    "selectedSnapshotIdentifier": "0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d01",
    "totalItemCount": 0, "recoveredItemCount": 0, "totalResourceCount": 0,
    "recoveredResourceCount": 0, "failedResourceCount": 0, "failures": []
  })"));
}

TEST(VorlakenRecoveryExporterV1Documents, AnItemsStatusCountsItsRecoveredResources) {
  const ResourceIssue missing{id(0x71, 1), Reason::missingPayload};
  struct Case {
    const char* name;
    ResourceOutcome first;
    ResourceOutcome second;
    std::string status;
  };
  const Case cases[] = {
      {"both clean", recovered(1), recovered(2), "recovered"},
      {"one missing", recovered(1), failed({missing}), "partially-recovered"},
      {"one written with an issue", failed({missing}, sha256Of(1)), recovered(2),
       "partially-recovered"},
      {"both with issues", failed({missing}), failed({missing}, sha256Of(2)), "unavailable"},
  };
  ItemFields item;
  item.resourceIdentifiers = {id(0x20, 1), id(0x20, 2)};
  // Only the second resource gets an identifier; the first relies on the default of ResourceFields
  // being id(0x20, 1), the one the item lists.
  ResourceFields second;
  second.identifier = id(0x20, 2);
  const Records records{item.build(), ResourceFields{}.build(), second.build()};
  const auto selected = selectedSnapshot(id(0x0c, 1), id(0x0d, 1), 0, records);
  // This model points into the local `records` and not into `selected`, which works because both
  // last until the end of the test.
  const ExportModel model = exportModel(records);
  const auto plan = resourcePlan(model);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The braces fill the outcomes by position, so `first` belongs to the first planned resource.
    const MappingV1 mapped =
        mappingFromJSON(Json::parse(mappingText(selected, model, plan, {c.first, c.second})));
    ASSERT_EQ(mapped.items.size(), 1U);
    EXPECT_EQ(mapped.items[0].status, c.status);
    EXPECT_EQ(mapped.items[0].resources[0].recovered, c.first.isRecovered());
    // Checked apart from `recovered`: in the case written with an issue the resource is not
    // recovered, yet its digest is present.
    EXPECT_EQ(mapped.items[0].resources[0].recoveredSHA256.has_value(),
              c.first.recoveredSHA256.has_value());
  }
}

TEST(VorlakenRecoveryExporterV1Documents, AMappingNeedsOnePlannedEntryAndOneOutcomePerResource) {
  const auto built = handBuiltExport();
  auto withoutOutcome = built.outcomes;
  withoutOutcome.pop_back();
  auto withoutEntry = built.plan;
  // Paired below with the shortened outcomes, so both lists have five entries and agree in length.
  // Only a look-up of the model's sixth resource can find the gap.
  withoutEntry.pop_back();

  struct Case {
    const char* name;
    std::vector<PlannedResource> plan;
    ResourceOutcomes outcomes;
  };
  const Case cases[] = {
      {"an outcome is missing", built.plan, withoutOutcome},
      {"a planned entry is missing", withoutEntry, withoutOutcome},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { mappingText(built.selected, built.model, c.plan, c.outcomes); },
                throwsError(ErrorCode::integrityFailure));
  }

  auto repeated = built.plan;
  repeated.push_back(built.plan.front());
  // The braces matter: with parentheses, PlanIndex(repeated); would declare a new variable called
  // `repeated` instead of indexing the list.
  EXPECT_THAT([&] { PlanIndex{repeated}; }, throwsError(ErrorCode::integrityFailure));

  // The report and the counts take what outcomes there are: a resource without one keeps its
  // item from counting as recovered.
  auto clean = built.outcomes;
  for (auto& outcome : clean) {
    outcome = recovered(0x01);
  }
  // All six outcomes were clean, and now the last planned resource has none. That leaves five
  // recovered resources and three of the four items.
  clean.pop_back();
  const auto summary = exportSummary(built.model, built.plan, clean, PlanIndex(built.plan));
  EXPECT_EQ(summary.recoveredItemCount, 3);
  EXPECT_EQ(summary.recoveredResourceCount, 5);
}

TEST(VorlakenRecoveryExporterV1Documents, ReadingBackToleratesOnlyMissingOptionalKeys) {
  const Records none;
  const auto selected = selectedSnapshot(id(0x0c, 1), id(0x0d, 1), 0, none);
  // Has no payload artifact identifier, the one key that may be absent here.
  Json failure = {
      {"itemIdentifier", "a"}, {"resourceIdentifier", "b"}, {"reason", "missing-payload"}};
  // Starting from a real report keeps every other key valid, so a rejection can only come from the
  // change made below.
  Json report = Json::parse(reportText(selected, exportModel(none), {}, {}));
  report["failures"] = Json::array({failure});
  EXPECT_FALSE(reportFromJSON(report).failures.at(0).payloadArtifactIdentifier.has_value());

  // Each variant is a fresh copy with a single fault: an unknown reason, a missing required count,
  // and a count given as text.
  Json unknownReason = report;
  unknownReason["failures"][0]["reason"] = "lost";
  Json missingCount = report;
  missingCount.erase("failedResourceCount");
  Json textCount = report;
  textCount["totalItemCount"] = "4";
  for (const Json& wrong : {unknownReason, missingCount, textCount}) {
    EXPECT_THAT([&] { reportFromJSON(wrong); }, throwsError(ErrorCode::integrityFailure));
  }
  // An array has no keys to look up, and this too must surface as integrityFailure and not as an
  // exception of the JSON library.
  EXPECT_THAT([] { mappingFromJSON(Json::array()); }, throwsError(ErrorCode::integrityFailure));
}

}  // namespace
}  // namespace vorlaken
