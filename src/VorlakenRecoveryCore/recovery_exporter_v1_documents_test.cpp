#include <bit>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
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

std::string committedFixture(const std::string& name) {
  const char* sourceDirectory = std::getenv("VORLAKEN_SOURCE_DIR");
  EXPECT_NE(sourceDirectory, nullptr);
  if (sourceDirectory == nullptr) {
    return {};
  }
  const auto bytes = testkit::readFile(std::filesystem::path(sourceDirectory) / "tests" /
                                       "fixtures" / "recovery-export" / name);
  return std::string(bytes.begin(), bytes.end());
}

// As the export writer stores a document: sorted keys, pretty-printed, no newline after it.
std::string written(const Json& document) { return document.dump(2); }

std::array<std::uint8_t, 32> sha256Of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> digest{};
  digest.fill(fill);
  return digest;
}

ResourceOutcome recovered(std::uint8_t fill) { return {sha256Of(fill), {}}; }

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

// A small library touching every field of the mapping: four items whose resources end
// recovered, partly recovered, written but wrong, and unreadable with two issues on one
// resource; folders and albums with and without parents and covers; an empty tombstone.
struct HandBuiltExport {
  VorlakenRecoveryAuthenticatedSnapshotV1 selected;
  ExportModel model;
  std::vector<PlannedResource> plan;
  ResourceOutcomes outcomes;
};

HandBuiltExport handBuiltExport() {
  ItemFields photo;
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
  live.resourceIdentifiers = {id(0x20, 2), id(0x20, 3)};
  ResourceFields livePicture = resourceOf(live.identifier, 2, Role::primary, "public.heic");
  ResourceFields liveVideo =
      resourceOf(live.identifier, 3, Role::pairedVideo, "com.apple.quicktime-movie");
  liveVideo.pixelWidth = 1920;
  liveVideo.pixelHeight = 1080;
  liveVideo.durationIEEE754Bits = std::bit_cast<std::uint64_t>(2.5);

  ItemFields clip;
  clip.identifier = id(0x10, 3);
  clip.kind = VorlakenBackupMediaKindV1::video;
  clip.originalFilename = "clip.mov";
  clip.dateSource = VorlakenBackupMediaDateSourceV1::file;
  clip.lifecycle = VorlakenBackupMediaLifecycleV1::trash;
  clip.trashDateUTCMilliseconds = 1'700'000'300'000;
  clip.sourceType = VorlakenBackupMediaSourceTypeV1::privateCamera;
  clip.resourceIdentifiers = {id(0x20, 4)};
  ResourceFields clipVideo =
      resourceOf(clip.identifier, 4, Role::primary, "com.apple.quicktime-movie");
  clipVideo.durationIEEE754Bits = std::bit_cast<std::uint64_t>(1.0 / 3.0);

  ItemFields scan;
  scan.identifier = id(0x10, 4);
  scan.originalFilename = "scan.png";
  scan.dateSource = VorlakenBackupMediaDateSourceV1::imported;
  scan.displayTimeZoneSeconds = -18'000;
  scan.sourceType = VorlakenBackupMediaSourceTypeV1::restore;
  scan.resourceIdentifiers = {id(0x20, 5), id(0x20, 6)};
  ResourceFields scanOriginal = resourceOf(scan.identifier, 5, Role::original, "public.png");
  ResourceFields scanRendered = resourceOf(scan.identifier, 6, Role::rendered, "public.jpeg");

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
  HandBuiltExport result{selectedSnapshot(id(0x0c, 1), id(0x0d, 1), 1'700'000'500'000, records),
                         exportModel(records),
                         {},
                         {}};
  result.plan = resourcePlan(result.model);
  result.outcomes = {
      {id(0x20, 1), recovered(0xA1)},
      {id(0x20, 2), recovered(0xA2)},
      {id(0x20, 3), failed({{id(0x71, 3), Reason::missingPayload}})},
      {id(0x20, 4), failed({{id(0x72, 4), Reason::payloadIntegrityFailure}}, sha256Of(0xEE))},
      {id(0x20, 5), failed({{std::nullopt, Reason::unreadablePayload}})},
      {id(0x20, 6), failed({{id(0x73, 6), Reason::missingPayload},
                            {id(0x73, 6), Reason::payloadIntegrityFailure}})},
  };
  return result;
}

// The report the export writer fills for the hand-built export.
ReportV1 handBuiltReport() {
  const std::string item2 = hex(id(0x10, 2));
  const std::string item3 = hex(id(0x10, 3));
  const std::string item4 = hex(id(0x10, 4));
  ReportV1 report;
  report.status = "completed-with-issues";
  report.selectedCommitIdentifier = hex(id(0x0c, 1));
  report.selectedSnapshotIdentifier = hex(id(0x0d, 1));
  report.totalItemCount = 4;
  report.recoveredItemCount = 1;
  report.totalResourceCount = 6;
  report.recoveredResourceCount = 2;
  report.failedResourceCount = 4;
  report.failures = {
      {item2, hex(id(0x20, 3)), hex(id(0x71, 3)), Reason::missingPayload},
      {item3, hex(id(0x20, 4)), hex(id(0x72, 4)), Reason::payloadIntegrityFailure},
      {item4, hex(id(0x20, 5)), std::nullopt, Reason::unreadablePayload},
      {item4, hex(id(0x20, 6)), hex(id(0x73, 6)), Reason::missingPayload},
      {item4, hex(id(0x20, 6)), hex(id(0x73, 6)), Reason::payloadIntegrityFailure},
  };
  return report;
}

TEST(VorlakenRecoveryExporterV1Documents, TheMappingOfAHandBuiltExportIsTheCommittedDocument) {
  const auto built = handBuiltExport();
  const Json document = toJSON(mapping(built.selected, built.model, built.plan, built.outcomes));
  EXPECT_EQ(written(document), committedFixture("library-mapping.json"));

  // Durations are JSON numbers that read back as the very same doubles.
  const Json reread = Json::parse(written(document));
  const auto& liveVideo = reread["items"][1]["resources"][1];
  ASSERT_TRUE(liveVideo["durationSeconds"].is_number_float());
  EXPECT_EQ(liveVideo["durationSeconds"].get<double>(), 2.5);
  EXPECT_EQ(reread["items"][2]["resources"][0]["durationSeconds"].get<double>(), 1.0 / 3.0);
}

TEST(VorlakenRecoveryExporterV1Documents, TheReportOfAHandBuiltExportIsTheCommittedDocument) {
  EXPECT_EQ(written(toJSON(handBuiltReport())), committedFixture("recovery-report.json"));
}

TEST(VorlakenRecoveryExporterV1Documents, BothDocumentsReadBackAsTheSameValues) {
  const auto built = handBuiltExport();
  const MappingV1 mapped = mapping(built.selected, built.model, built.plan, built.outcomes);
  EXPECT_EQ(mappingFromJSON(Json::parse(written(toJSON(mapped)))), mapped);
  const ReportV1 report = handBuiltReport();
  EXPECT_EQ(reportFromJSON(Json::parse(written(toJSON(report)))), report);
}

TEST(VorlakenRecoveryExporterV1Documents, AnEmptySnapshotKeepsEveryTopLevelValue) {
  const auto selected = selectedSnapshot(id(0x0c, 1), id(0x0d, 1), -7, {});
  const Json document = toJSON(mapping(selected, exportModel({}), {}, {}));
  EXPECT_EQ(document, Json::parse(R"({
    "schemaIdentifier": "com.vorlaken.recovery.export-mapping.v1",
    "backupFormatIdentifier": "com.vorlaken.backup.v1",
    "backupFormatVersion": 1,
    "selectedCommitIdentifier": "0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c01",
    "selectedSnapshotIdentifier": "0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d01",
    "snapshotCreatedAtUTCMilliseconds": -7,
    "folderStrategy": "all-items-once-album-mapping",
    "folders": [], "albums": [], "memberships": [], "items": [], "tombstones": []
  })"));

  ReportV1 report;
  report.status = "completed";
  EXPECT_EQ(toJSON(report), Json::parse(R"({
    "schemaIdentifier": "com.vorlaken.recovery.export-report.v1",
    "status": "completed",
    "selectedCommitIdentifier": "", "selectedSnapshotIdentifier": "",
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
  ResourceFields second;
  second.identifier = id(0x20, 2);
  const Records records{item.build(), ResourceFields{}.build(), second.build()};
  const auto selected = selectedSnapshot(id(0x0c, 1), id(0x0d, 1), 0, records);
  const ExportModel model = exportModel(records);
  const auto plan = resourcePlan(model);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MappingV1 mapped =
        mapping(selected, model, plan, {{id(0x20, 1), c.first}, {id(0x20, 2), c.second}});
    ASSERT_EQ(mapped.items.size(), 1U);
    EXPECT_EQ(mapped.items[0].status, c.status);
    EXPECT_EQ(mapped.items[0].resources[0].recovered, c.first.isRecovered());
    EXPECT_EQ(mapped.items[0].resources[0].recoveredSHA256.has_value(),
              c.first.recoveredSHA256.has_value());
  }
}

TEST(VorlakenRecoveryExporterV1Documents, AMappingNeedsOnePlannedEntryAndOneOutcomePerResource) {
  const auto built = handBuiltExport();
  auto withoutOutcome = built.outcomes;
  withoutOutcome.erase(id(0x20, 6));
  auto withoutEntry = built.plan;
  withoutEntry.pop_back();
  auto repeated = built.plan;
  repeated.push_back(built.plan.front());

  struct Case {
    const char* name;
    std::vector<PlannedResource> plan;
    ResourceOutcomes outcomes;
  };
  const Case cases[] = {
      {"an outcome is missing", built.plan, withoutOutcome},
      {"a planned entry is missing", withoutEntry, built.outcomes},
      {"the plan repeats a resource", repeated, built.outcomes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { mapping(built.selected, built.model, c.plan, c.outcomes); },
                throwsError(ErrorCode::integrityFailure));
  }
}

TEST(VorlakenRecoveryExporterV1Documents, ReadingBackToleratesOnlyMissingOptionalKeys) {
  Json failure = {
      {"itemIdentifier", "a"}, {"resourceIdentifier", "b"}, {"reason", "missing-payload"}};
  Json report = toJSON(ReportV1{});
  report["failures"] = Json::array({failure});
  EXPECT_FALSE(reportFromJSON(report).failures.at(0).payloadArtifactIdentifier.has_value());

  Json unknownReason = report;
  unknownReason["failures"][0]["reason"] = "lost";
  Json missingCount = report;
  missingCount.erase("failedResourceCount");
  Json textCount = report;
  textCount["totalItemCount"] = "4";
  for (const Json& wrong : {unknownReason, missingCount, textCount}) {
    EXPECT_THAT([&] { reportFromJSON(wrong); }, throwsError(ErrorCode::integrityFailure));
  }
  EXPECT_THAT([] { mappingFromJSON(Json::array()); }, throwsError(ErrorCode::integrityFailure));
}

}  // namespace
}  // namespace vorlaken
