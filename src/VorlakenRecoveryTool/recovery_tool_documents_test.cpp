/*
 * Checks selection codes, the inspection and export documents, and the exact bytes of printed
 * JSON. Small builders make inspections whose identifiers are runs of consecutive bytes, and each
 * test changes just the fields it is about. Printed output goes through the tool's own success
 * path and is compared with literals or a committed fixture, so key order, indentation and the
 * final line feed are covered as well as the values.
 */
#include "VorlakenRecoveryTool/recovery_tool_documents.h"

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenRecoveryTool/recovery_tool_v1.h"
#include "VorlakenTestKit/test_bytes.h"

namespace vorlaken {
namespace {

using testkit::sequentialBytes;
using Kind = RecoveryToolBranchDisposition::Kind;

std::string text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Reads raw bytes and does no JSON parsing, so a difference in whitespace alone fails the
// comparison.
std::string committedFixture(const std::string& name) {
  return text(testkit::readFile(testkit::sourcePath("tests/fixtures/recovery-tool") / name));
}

// Takes JSON, so a document passed here is converted implicitly through its to_json overload.
std::string printed(const nlohmann::json& document) {
  return text(VorlakenRecoveryToolV1::success(document).standardOutput());
}

// A first byte of 0x10 gives the commit identifier 10..1f. Starting values 0x10 apart therefore
// never share bytes and sort by their first byte.
RecoveryToolSnapshot snapshot(std::uint8_t first, std::int64_t createdAt, std::uint64_t epoch,
                              std::uint64_t generation, bool tip,
                              RecoveryToolPayloadEvidence evidence) {
  return RecoveryToolSnapshot{
      .commitIdentifier = sequentialBytes(first, 16),
      .createdAtUTCMilliseconds = createdAt,
      .writerEpoch = epoch,
      .generation = generation,
      .isRetainedTip = tip,
      .itemCount = 1,
      .resourceCount = 2,
      .folderCount = 0,
      .albumCount = 0,
      .membershipCount = 0,
      .tombstoneCount = 0,
      .logicalPlaintextByteCount = 100,
      .encryptedPayloadByteCount = 200,
      .payloadFileEvidence = evidence,
  };
}

// Supplies valid fixed fields with empty lists and zero counts, so a test sets only what it needs.
RecoveryToolInspection emptyInspection(RecoveryToolBranchDisposition disposition) {
  return RecoveryToolInspection{
      .packageIdentifier = sequentialBytes(0, 16),
      .formatIdentifier = "com.vorlaken.backup.v1",
      .formatVersion = 1,
      .unlockedFactor = VorlakenRecoveryToolCredentialFactorV1::backupPassphrase,
      .branchDisposition = std::move(disposition),
      .branches = {},
      .snapshots = {},
      .authenticatedCommitCount = 0,
      .authenticatedHeadCount = 0,
      .maximumWriterEpoch = 0,
  };
}

TEST(SelectionCode, KnownAnswerAndPackageBinding) {
  // SHA-256 of the 43-byte label, 0x00, 00..0f and 10..1f, computed independently.
  EXPECT_EQ(VorlakenRecoveryToolV1::selectionCode(sequentialBytes(0, 16), sequentialBytes(16, 16)),
            "95fd3a74eb3acf287cabf9093c381b5ffc75d2c581ccba2b1839c23b5060fe6e");
  const auto code =
      VorlakenRecoveryToolV1::selectionCode(sequentialBytes(0, 16), sequentialBytes(0x30, 16));
  EXPECT_TRUE(VorlakenRecoveryToolV1::validSelectionCode(code));
  // The commit is the same and only the package differs, so a code that ignored the package would
  // fail here.
  EXPECT_NE(
      VorlakenRecoveryToolV1::selectionCode(sequentialBytes(1, 16), sequentialBytes(0x30, 16)),
      code);
  // Values below 0x10 must keep their leading zero: 0x0f becomes 0f, not f.
  EXPECT_EQ(VorlakenRecoveryToolV1::hex(std::vector<std::uint8_t>{0x00, 0x0f, 0xa0, 0xff}),
            "000fa0ff");
}

// The committed document was written by an independent JSON encoder from the same values. The
// branches and snapshots are handed over out of order: the document sorts them.
TEST(InspectionDocument, CanonicalizedForkMatchesCommittedDocument) {
  RecoveryToolInspection inspection = emptyInspection(
      RecoveryToolBranchDisposition::canonicalizedBranches(sequentialBytes(0x40, 16)));
  inspection.unlockedFactor = VorlakenRecoveryToolCredentialFactorV1::recoveryKey;
  inspection.authenticatedCommitCount = 4;
  inspection.authenticatedHeadCount = 2;
  // The largest 64-bit value does not survive a detour through a double or a signed integer, so
  // either would show in the output.
  inspection.maximumWriterEpoch = UINT64_MAX;
  // The branch with tip 0x40 comes before the one with tip 0x30, so the document has to swap them.
  inspection.branches = {
      {sequentialBytes(0x40, 16),
       {sequentialBytes(0x10, 16), sequentialBytes(0x20, 16), sequentialBytes(0x40, 16)}},
      {sequentialBytes(0x30, 16),
       {sequentialBytes(0x10, 16), sequentialBytes(0x20, 16), sequentialBytes(0x30, 16)}},
  };
  // A negative creation time checks that the sign is kept. The counts set next are all different,
  // so two swapped fields would change the output.
  RecoveryToolSnapshot root = snapshot(0x10, -1, 1, 0, false, {0, 0, 0, 0, 0});
  root.folderCount = 3;
  root.albumCount = 4;
  root.membershipCount = 5;
  root.tombstoneCount = 6;
  // Starts arrive as 0x30, 0x40, 0x10, 0x20 and must come out ascending. The evidence covers both
  // outcomes: 0x30 and the root are complete, while 0x40 has an unreadable file and 0x20 a missing
  // one.
  inspection.snapshots = {
      snapshot(0x30, 1'700'000'000'001, 2, 2, true, {2, 2, 0, 0, 0}),
      snapshot(0x40, 1'700'000'000'002, UINT64_MAX, 2, true, {2, 1, 0, 0, 1}),
      root,
      snapshot(0x20, 1'700'000'000'000, 1, 1, false, {3, 2, 1, 0, 0}),
  };
  EXPECT_EQ(printed(inspectionDocument(inspection)),
            committedFixture("canonicalized-inspection.json"));
}

TEST(InspectionDocument, DispositionsWithoutCanonicalTipLeaveTheKeyOut) {
  const std::vector<std::pair<RecoveryToolBranchDisposition, std::string>> cases{
      {RecoveryToolBranchDisposition::noPublishedHead(), "no-published-head"},
      {RecoveryToolBranchDisposition::singleBranch(), "single-branch"},
      {RecoveryToolBranchDisposition::unresolvedFork(), "unresolved-fork"},
  };
  for (const auto& [disposition, expectedText] : cases) {
    // Adds the expected text to a failure message, which tells the loop's cases apart.
    SCOPED_TRACE(expectedText);
    const auto json = nlohmann::json(inspectionDocument(emptyInspection(disposition)));
    EXPECT_EQ(json.at("branchDisposition"), expectedText);
    EXPECT_FALSE(json.contains("canonicalTipSelectionCode"));
  }
  // The full text also shows that empty lists are written as [] and not left out, unlike the
  // canonical tip.
  EXPECT_EQ(printed(inspectionDocument(
                emptyInspection(RecoveryToolBranchDisposition::noPublishedHead()))),
            "{\n"
            "  \"authenticatedCommitCount\": 0,\n"
            "  \"authenticatedHeadCount\": 0,\n"
            "  \"branchDisposition\": \"no-published-head\",\n"
            "  \"formatIdentifier\": \"com.vorlaken.backup.v1\",\n"
            "  \"formatVersion\": 1,\n"
            "  \"maximumWriterEpoch\": 0,\n"
            "  \"preservedBranches\": [],\n"
            "  \"schemaIdentifier\": \"com.vorlaken.recovery.cli-inspection.v1\",\n"
            "  \"snapshots\": [],\n"
            "  \"unlockedFactor\": \"backup-passphrase\"\n"
            "}\n");
}

TEST(InspectionDocument, EqualCommitIdentifiersKeepTheirOrder) {
  RecoveryToolInspection inspection =
      emptyInspection(RecoveryToolBranchDisposition::noPublishedHead());
  // The creation times 3, 2, 1 serve as labels. Sorting moves 0x10 to the front, and the two 0x20
  // entries must stay as 3 then 1, giving 2, 3, 1.
  inspection.snapshots = {
      snapshot(0x20, 3, 0, 0, false, {}),
      snapshot(0x10, 2, 0, 0, false, {}),
      snapshot(0x20, 1, 0, 0, false, {}),
  };
  const auto document = inspectionDocument(inspection);
  // ASSERT ends the test on a wrong size, before the indexing below could run past the end.
  ASSERT_EQ(document.snapshots.size(), 3U);
  EXPECT_EQ(document.snapshots[0].createdAtUTCMilliseconds, 2);
  EXPECT_EQ(document.snapshots[1].createdAtUTCMilliseconds, 3);
  EXPECT_EQ(document.snapshots[2].createdAtUTCMilliseconds, 1);
}

TEST(InspectionDocument, EvidenceIsCompleteOnlyWhenEveryFileMatched) {
  struct Case {
    std::string name;
    RecoveryToolPayloadEvidence evidence;
    bool complete;
  };
  // The five numbers are required, matching, missing, mismatched and unreadable. The last case has
  // 2 of 2 matching, so a check of those two counts alone would wrongly call it complete.
  const std::vector<Case> cases{
      {"nothing required", {0, 0, 0, 0, 0}, true},
      {"all matching", {2, 2, 0, 0, 0}, true},
      {"one missing", {3, 2, 1, 0, 0}, false},
      {"one mismatched", {3, 2, 0, 1, 0}, false},
      {"one unreadable", {3, 2, 0, 0, 1}, false},
      {"unreadable although the matches add up", {2, 2, 0, 0, 1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecoveryToolInspection inspection =
        emptyInspection(RecoveryToolBranchDisposition::noPublishedHead());
    inspection.snapshots = {snapshot(0x10, 0, 0, 0, false, c.evidence)};
    EXPECT_EQ(inspectionDocument(inspection).snapshots.at(0).payloadFileEvidence.complete,
              c.complete);
  }
}

// The fields are filled in a different order from the one expected in the text, so the sorting of
// keys is what is tested.
TEST(ExportDocument, KeysInByteOrder) {
  const ExportDocument document{
      .schemaIdentifier = std::string(exportDocumentSchemaIdentifier),
      .status = "completed-with-issues",
      .selectedSnapshotCode = "95fd3a74eb3acf287cabf9093c381b5ffc75d2c581ccba2b1839c23b5060fe6e",
      .totalItemCount = 3,
      .recoveredItemCount = 2,
      .totalResourceCount = 5,
      .recoveredResourceCount = 4,
      .failedResourceCount = 1,
  };
  EXPECT_EQ(printed(document),
            "{\n"
            "  \"failedResourceCount\": 1,\n"
            "  \"recoveredItemCount\": 2,\n"
            "  \"recoveredResourceCount\": 4,\n"
            "  \"schemaIdentifier\": \"com.vorlaken.recovery.cli-export.v1\",\n"
            "  \"selectedSnapshotCode\": "
            "\"95fd3a74eb3acf287cabf9093c381b5ffc75d2c581ccba2b1839c23b5060fe6e\",\n"
            "  \"status\": \"completed-with-issues\",\n"
            "  \"totalItemCount\": 3,\n"
            "  \"totalResourceCount\": 5\n"
            "}\n");
}

TEST(SuccessWriter, SlashUnescapedAndOneLineFeed) {
  // Compares the whole execution: exit code 0, the exact output bytes and an empty standard error.
  const auto execution = VorlakenRecoveryToolV1::success(nlohmann::json{{"path", "a/b"}});
  EXPECT_EQ(execution, VorlakenRecoveryToolExecutionV1(
                           0, testkit::bytesOf("{\n  \"path\": \"a/b\"\n}\n"), {}));
}

}  // namespace
}  // namespace vorlaken
