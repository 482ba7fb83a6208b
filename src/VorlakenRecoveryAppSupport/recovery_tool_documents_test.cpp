/*
 * Checks both document decoders, and the snapshot recommendation, against JSON text built in
 * memory. The helpers produce one complete, valid inspection document, and most tests alter a copy
 * of it in a single place, serialize it and decode the result. Because the text goes through the
 * parser again, numbers arrive in the form the parser chooses rather than the form the test
 * stored. Table-driven tests name each case in a trace, so a failure tells which row it came from.
 */
#include "VorlakenRecoveryAppSupport/recovery_tool_documents.h"

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge_test_support.h"

namespace vorlaken {
namespace {

using bridge_test::bytesOf;
using JSON = nlohmann::json;
using testing::ElementsAre;

// Three codes that differ in every character, so an assertion shows at once when the wrong one was
// picked. The length of 64 is not something the decoder checks: a case below decodes the code "x".
const std::string codeA(64, 'a');
const std::string codeB(64, 'b');
const std::string codeC(64, 'c');

// Only the code and the retained flag vary between snapshots. The six counts are all different, so
// a decoder that swapped two of them would be caught.
JSON snapshotJSON(const std::string& code, bool retainedTip) {
  return {{"counts",
           {{"albums", 1},
            {"folders", 2},
            {"items", 5},
            {"memberships", 3},
            {"resources", 7},
            {"tombstones", 0}}},
          {"createdAtUTCMilliseconds", -1700003600000},
          {"encryptedPayloadByteCount", 53000},
          {"generation", 1},
          {"logicalPlaintextByteCount", 50000},
          {"payloadFileEvidence",
           {{"complete", true},
            {"matchingFileCount", 3},
            {"mismatchedFileCount", 0},
            {"missingFileCount", 0},
            {"requiredFileCount", 3},
            {"unreadableFileCount", 0}}},
          {"retainedTip", retainedTip},
          {"selectionCode", code},
          {"writerEpoch", 18446744073709551615ULL}};
}

// An inspection document as the command line writes it.
JSON inspectionJSON() {
  // Two branch codes and two snapshots, with codeB as canonical tip and as the only retained tip.
  // JSON::array spells out the lists, since the library reads braces that hold only string-keyed
  // pairs as an object.
  return {
      {"authenticatedCommitCount", 2},
      {"authenticatedHeadCount", 1},
      {"branchDisposition", "canonicalized-branches"},
      {"canonicalTipSelectionCode", codeB},
      {"formatIdentifier", "com.vorlaken.backup.v1"},
      {"formatVersion", 1},
      {"maximumWriterEpoch", 1},
      {"preservedBranches",
       JSON::array({{{"snapshotSelectionCodes", {codeA, codeB}}, {"tipSelectionCode", codeB}}})},
      {"schemaIdentifier", "com.vorlaken.recovery.cli-inspection.v1"},
      {"snapshots", JSON::array({snapshotJSON(codeA, false), snapshotJSON(codeB, true)})},
      {"unlockedFactor", "backup-passphrase"}};
}

// Takes the text exactly as given, which lets tests pass malformed input that a JSON value could
// not express.
VorlakenRecoveryInspectionDocument decodeInspection(const std::string& text) {
  return VorlakenRecoveryInspectionDocument::decode(bytesOf(text));
}

// Indentation and the final newline are part of what is tested. The trip through text also
// matters: a literal 1 is stored as a signed integer here but comes back from the parser as an
// unsigned one.
VorlakenRecoveryInspectionDocument decodeInspection(const JSON& json) {
  return decodeInspection(json.dump(2) + "\n");
}

TEST(InspectionDocument, DecodesWhatTheCommandLineWrites) {
  const auto document = decodeInspection(inspectionJSON());
  EXPECT_EQ(document.schemaIdentifier(), "com.vorlaken.recovery.cli-inspection.v1");
  EXPECT_EQ(document.formatIdentifier(), "com.vorlaken.backup.v1");
  EXPECT_EQ(document.formatVersion(), 1U);
  EXPECT_EQ(document.unlockedFactor(), "backup-passphrase");
  EXPECT_EQ(document.branchDisposition(), "canonicalized-branches");
  EXPECT_EQ(document.canonicalTipSelectionCode(), codeB);
  EXPECT_EQ(document.authenticatedCommitCount(), 2);
  EXPECT_EQ(document.authenticatedHeadCount(), 1);
  EXPECT_EQ(document.maximumWriterEpoch(), 1U);
  ASSERT_EQ(document.preservedBranches().size(), 1U);
  EXPECT_EQ(document.preservedBranches()[0].tipSelectionCode, codeB);
  EXPECT_THAT(document.preservedBranches()[0].snapshotSelectionCodes, ElementsAre(codeA, codeB));
  ASSERT_EQ(document.snapshots().size(), 2U);
  const auto& snapshot = document.snapshots()[1];
  EXPECT_EQ(snapshot.id(), codeB);
  // A negative time takes the signed branch of the number decoder.
  EXPECT_EQ(snapshot.createdAtUTCMilliseconds, -1700003600000);
  // The largest 64-bit unsigned value has to survive exactly. Passing through a double would round
  // it to 2^64, and a signed field could not hold it.
  EXPECT_EQ(snapshot.writerEpoch, 18446744073709551615ULL);
  EXPECT_EQ(snapshot.generation, 1U);
  EXPECT_TRUE(snapshot.retainedTip);
  EXPECT_EQ(snapshot.counts.items, 5U);
  EXPECT_EQ(snapshot.counts.resources, 7U);
  EXPECT_EQ(snapshot.counts.folders, 2U);
  EXPECT_EQ(snapshot.counts.albums, 1U);
  EXPECT_EQ(snapshot.counts.memberships, 3U);
  EXPECT_EQ(snapshot.counts.tombstones, 0U);
  EXPECT_EQ(snapshot.logicalPlaintextByteCount, 50000U);
  EXPECT_EQ(snapshot.encryptedPayloadByteCount, 53000U);
  EXPECT_TRUE(snapshot.payloadFileEvidence.complete);
  EXPECT_EQ(snapshot.payloadFileEvidence.requiredFileCount, 3);
  EXPECT_EQ(snapshot.payloadFileEvidence.matchingFileCount, 3);
}

// Each case changes the command line's document in one place.
struct DocumentCase {
  std::string name;
  // Edits a fresh copy of the valid document, so it may erase or overwrite freely.
  std::function<void(JSON&)> change;
  // True when decoding must succeed after the change, false when it must throw.
  bool decodes;
};

TEST(InspectionDocument, DecodesEveryFieldByItsTypeOnly) {
  // Rows marked true come first, then those marked false. The number rows sit on the edges of the
  // ranges: 9223372036854775807 fits a signed field and 9223372036854775808 does not, while
  // 18446744073709551616.0 is serialized as a floating-point number equal to 2^64, just past the
  // unsigned range. Likewise 1.0 counts as whole and 1.5 does not.
  const std::vector<DocumentCase> cases = {
      {"no canonical tip", [](JSON& j) { j.erase("canonicalTipSelectionCode"); }, true},
      {"a null canonical tip", [](JSON& j) { j["canonicalTipSelectionCode"] = nullptr; }, true},
      {"unknown keys everywhere",
       [](JSON& j) {
         // Extra keys are placed at the top level, in a snapshot and in its counts, since each
         // level is read by a different function.
         j["futureField"] = {{"x", 1}};
         j["snapshots"][0]["futureField"] = "y";
         j["snapshots"][0]["counts"]["payloadKeys"] = 4;
       },
       true},
      {"texts taken as they are",
       [](JSON& j) {
         // Neither an unfamiliar text nor an empty one is refused; only the JSON type counts.
         j["unlockedFactor"] = "Passphrase?";
         j["branchDisposition"] = "";
         j["snapshots"][0]["selectionCode"] = "x";
       },
       true},
      {"no branches and no snapshots",
       [](JSON& j) {
         // Empty lists are valid, in contrast to the rows below where the list is missing or null.
         j["preservedBranches"] = JSON::array();
         j["snapshots"] = JSON::array();
       },
       true},
      {"a whole number written with a fraction", [](JSON& j) { j["formatVersion"] = 1.0; }, true},
      {"negative counts in signed fields",
       [](JSON& j) { j["snapshots"][0]["payloadFileEvidence"]["missingFileCount"] = -2; }, true},
      {"the largest signed value",
       [](JSON& j) { j["authenticatedCommitCount"] = 9223372036854775807LL; }, true},
      {"no preserved branches", [](JSON& j) { j.erase("preservedBranches"); }, false},
      {"null preserved branches", [](JSON& j) { j["preservedBranches"] = nullptr; }, false},
      {"a null schema identifier", [](JSON& j) { j["schemaIdentifier"] = nullptr; }, false},
      {"a numeric schema identifier", [](JSON& j) { j["schemaIdentifier"] = 1; }, false},
      {"a numeric canonical tip", [](JSON& j) { j["canonicalTipSelectionCode"] = 5; }, false},
      {"writer epoch -1", [](JSON& j) { j["snapshots"][1]["writerEpoch"] = -1; }, false},
      {"retained tip 1", [](JSON& j) { j["snapshots"][0]["retainedTip"] = 1; }, false},
      {"retained tip \"true\"", [](JSON& j) { j["snapshots"][0]["retainedTip"] = "true"; }, false},
      {"a fraction", [](JSON& j) { j["formatVersion"] = 1.5; }, false},
      {"a count given as text", [](JSON& j) { j["snapshots"][0]["counts"]["items"] = "5"; }, false},
      {"2^63 in a signed field",
       [](JSON& j) { j["authenticatedHeadCount"] = 9223372036854775808ULL; }, false},
      {"a signed field below its range", [](JSON& j) { j["authenticatedHeadCount"] = -1e19; },
       false},
      {"2^64 in an unsigned field",
       [](JSON& j) { j["maximumWriterEpoch"] = 18446744073709551616.0; }, false},
      {"a missing count", [](JSON& j) { j["snapshots"][0]["counts"].erase("tombstones"); }, false},
      {"a missing evidence flag",
       [](JSON& j) { j["snapshots"][1]["payloadFileEvidence"].erase("complete"); }, false},
      {"counts that are a list", [](JSON& j) { j["snapshots"][0]["counts"] = JSON::array(); },
       false},
      {"a snapshot that is not an object", [](JSON& j) { j["snapshots"][1] = codeB; }, false},
      {"snapshots that are an object", [](JSON& j) { j["snapshots"] = JSON::object(); }, false},
      {"a branch code that is a number",
       [](JSON& j) { j["preservedBranches"][0]["snapshotSelectionCodes"][1] = 7; }, false},
      {"a branch without its tip",
       [](JSON& j) { j["preservedBranches"][0].erase("tipSelectionCode"); }, false},
  };
  for (const DocumentCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row so that changes do not pile up from one case to the next.
    JSON json = inspectionJSON();
    c.change(json);
    if (c.decodes) {
      EXPECT_NO_THROW(decodeInspection(json));
    } else {
      // The common base class is named because the kinds differ: a missing key throws out_of_range
      // and a wrong type throws type_error.
      EXPECT_THROW(decodeInspection(json), nlohmann::json::exception);
    }
  }
  // The table shows only that a null tip does not throw; this shows that it decodes to an empty
  // optional.
  EXPECT_EQ(decodeInspection([] {
              JSON j = inspectionJSON();
              j["canonicalTipSelectionCode"] = nullptr;
              return j;
            }())
                .canonicalTipSelectionCode(),
            std::nullopt);
}

// The parser keeps "-0" as a signed integer; its value is 0 all the same, which unsigned fields
// hold too.
TEST(InspectionDocument, TakesMinusZeroAsZero) {
  // Dumped without indentation, so each digit follows its colon directly and the search keys below
  // end right where the value begins.
  std::string text = inspectionJSON().dump();
  for (const std::string key : {"\"maximumWriterEpoch\":", "\"authenticatedHeadCount\":"}) {
    const auto value = text.find(key) + key.size();
    // Replacing one character is enough because both values are the single digit 1. The edit is
    // made in the text since an integer in a JSON value cannot carry a minus sign on zero.
    text.replace(value, 1, "-0");
  }
  const auto document = decodeInspection(text);
  EXPECT_EQ(document.maximumWriterEpoch(), 0U);
  EXPECT_EQ(document.authenticatedHeadCount(), 0);
}

TEST(InspectionDocument, RefusesBytesThatAreNotOneObject) {
  const std::string valid = inspectionJSON().dump();
  // The array row is well-formed JSON and fails only at the check for a top-level object. The
  // other rows already fail in the parser, including the two documents in a row, where the second
  // counts as trailing text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"nothing", ""},
      {"white space", " \n"},
      {"an array", "[" + valid + "]"},
      {"two documents", valid + valid},
      {"trailing text", valid + "\nx"},
      {"cut short", valid.substr(0, valid.size() - 1)},
      {"text that is not UTF-8",
       [&] {
         JSON j = inspectionJSON();
         j["unlockedFactor"] = "@";
         std::string text = j.dump();
         // The bad byte goes in after serializing, because dump itself throws on invalid UTF-8.
         // The @ occurs nowhere else in the document, so the first match is the right place.
         text[text.find('@')] = '\xff';
         return text;
       }()},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_THROW(decodeInspection(text), nlohmann::json::exception);
  }
  // White space around the single object is allowed, unlike the other trailing text above.
  EXPECT_NO_THROW(decodeInspection(" \t\n" + valid + "\n\n"));
}

TEST(InspectionDocument, RecommendsTheOneRetainedTipOrTheOnlySnapshot) {
  struct Case {
    std::string name;
    std::string disposition;
    // At most three entries, because the loop below takes one code from the list for each.
    std::vector<bool> retainedTips;  // one snapshot per entry, codes a, b, c
    std::optional<std::string> expected;
  };
  // The fork and no-head rows hold one retained tip, which would give codeA if the disposition did
  // not rule it out. The last row shows that the disposition is compared with case:
  // "Unresolved-Fork" does not block, so its one retained tip is returned.
  const std::vector<Case> cases = {
      {"one retained tip of three", "single-branch", {false, true, false}, codeB},
      {"two retained tips", "single-branch", {true, true, false}, std::nullopt},
      {"one snapshot, not a tip", "single-branch", {false}, codeA},
      {"no snapshots", "single-branch", {}, std::nullopt},
      {"two snapshots, no tip", "single-branch", {false, false}, std::nullopt},
      {"an unresolved fork", "unresolved-fork", {true}, std::nullopt},
      {"no published head", "no-published-head", {true}, std::nullopt},
      {"canonicalized branches", "canonicalized-branches", {false, false, true}, codeC},
      {"a disposition of another spelling", "Unresolved-Fork", {true, false}, codeA},
  };
  const std::vector<std::string> codes = {codeA, codeB, codeC};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JSON json = inspectionJSON();
    json["branchDisposition"] = c.disposition;
    // Drops the two snapshots of the base document so that only those of this case count.
    json["snapshots"] = JSON::array();
    for (std::size_t index = 0; index < c.retainedTips.size(); ++index) {
      json["snapshots"].push_back(snapshotJSON(codes[index], c.retainedTips[index]));
    }
    // The canonical tip stays codeB in every row, yet the canonicalized row expects codeC, so the
    // recommendation has to come from the retained flags.
    EXPECT_EQ(decodeInspection(json).recommendedSnapshotCode(), c.expected);
  }
}

TEST(ExportDocument, DecodesWhatTheCommandLineWritesAndNothingLess) {
  // Item and resource numbers all differ, apart from the two fives and sevens not being shared
  // between fields, so mixed-up fields would show.
  const JSON valid = {
      {"failedResourceCount", 1},      {"recoveredItemCount", 4},
      {"recoveredResourceCount", 6},   {"schemaIdentifier", "com.vorlaken.recovery.cli-export.v1"},
      {"selectedSnapshotCode", codeA}, {"status", "completed-with-issues"},
      {"totalItemCount", 5},           {"totalResourceCount", 7}};
  const auto document = VorlakenRecoveryExportDocument::decode(bytesOf(valid.dump(2) + "\n"));
  EXPECT_EQ(document.schemaIdentifier(), "com.vorlaken.recovery.cli-export.v1");
  EXPECT_EQ(document.status(), "completed-with-issues");
  EXPECT_EQ(document.selectedSnapshotCode(), codeA);
  EXPECT_EQ(document.totalItemCount(), 5);
  EXPECT_EQ(document.recoveredItemCount(), 4);
  EXPECT_EQ(document.totalResourceCount(), 7);
  EXPECT_EQ(document.recoveredResourceCount(), 6);
  EXPECT_EQ(document.failedResourceCount(), 1);

  // The negative count decodes because the field is signed and is not compared with the totals.
  // Removing either a text or a count is refused, as this document has no optional field.
  const std::vector<DocumentCase> cases = {
      {"an unknown key", [](JSON& j) { j["destination"] = "/x"; }, true},
      {"a negative count", [](JSON& j) { j["failedResourceCount"] = -1; }, true},
      {"no status", [](JSON& j) { j.erase("status"); }, false},
      {"no failed count", [](JSON& j) { j.erase("failedResourceCount"); }, false},
      {"a fractional count", [](JSON& j) { j["totalItemCount"] = 4.5; }, false},
      {"a status that is a number", [](JSON& j) { j["status"] = 0; }, false},
  };
  for (const DocumentCase& c : cases) {
    SCOPED_TRACE(c.name);
    // `valid` is const and shared by all rows, so each one changes its own copy.
    JSON json = valid;
    c.change(json);
    if (c.decodes) {
      EXPECT_NO_THROW(VorlakenRecoveryExportDocument::decode(bytesOf(json.dump())));
    } else {
      EXPECT_THROW(VorlakenRecoveryExportDocument::decode(bytesOf(json.dump())),
                   nlohmann::json::exception);
    }
  }
}

}  // namespace
}  // namespace vorlaken
