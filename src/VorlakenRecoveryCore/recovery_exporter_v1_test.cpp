/*
 * Exports a generated package into temporary directories and checks the returned result, the files
 * on disk, the JSON report and the error codes. The package is written once for a test suite and
 * shared by its tests, so a test that needs damage works on a private copy. Export tests pick a
 * commit by its description name, run an export, and compare digests, modes and directory listings
 * with what the package description holds. Session tests open the same package and restore single
 * resources, or look into the session's state and storage. The plain tests need no package and
 * check destination paths, error mapping and status strings as values.
 */
#include "VorlakenRecoveryCore/recovery_exporter_v1.h"

#include <algorithm>
#include <csignal>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenCore/hex.h"
#include "VorlakenRecoveryCore/recovery_package_inspection_v1.h"

#include "recovery_exporter_test_package.h"
#include "recovery_exporter_v1_internal.h"

namespace vorlaken::exportertest {
namespace {

namespace Exporter = VorlakenRecoveryExporterV1;
using Error = VorlakenRecoveryExporterV1Error;
using ErrorCode = VorlakenRecoveryExporterV1ErrorCode;
using FaultPoint = VorlakenRecoveryExportFaultPointV1;
using MaterializationError = VorlakenRecoveryRestoreMaterializationErrorV1;
using MaterializationCode = VorlakenRecoveryRestoreMaterializationErrorV1Code;
using testing::ElementsAre;
using testing::Eq;
using testing::Throws;
using testkit::TestPackageDamage;

// Matches on equality with an error built from the code alone, so an error of the right type but
// another code fails. Tests hand the matcher a callable, because the exception has to arise while
// EXPECT_THAT is evaluating it.
auto throwsError(ErrorCode code) { return Throws<Error>(Eq(Error(code))); }
// Single-resource restores report through their own error type, so an exporter error thrown there
// does not match even if its meaning is close.
auto throwsMaterializationError(MaterializationCode code) {
  return Throws<MaterializationError>(Eq(MaterializationError(code)));
}

// GoogleTest makes a new fixture object for each test, so the two temporary directories start
// fresh while the static package carries over from test to test.
class Export : public testing::Test {
 protected:
  // Runs once per suite, and a suite on a derived fixture inherits it, so the pointer is filled
  // again for RestoreSessionTest. Teardown resets it to null between the two, which keeps a stale
  // pointer from outliving its package.
  static void SetUpTestSuite() { shared_ = new SharedPackage(standardDescription()); }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }

  static const testkit::TestPackage& package() { return shared_->package(); }
  // Takes the snapshot's short name and looks up the commit that carries it: "current" becomes
  // "commit-current" in the description, and the binary identifier is what the exporter receives.
  static Bytes commit(const std::string& snapshotId) {
    return package().commit("commit-" + snapshotId).identifier;
  }
  // The entropy is dereferenced without a check, so the standard description has to produce a
  // package that has a recovery key.
  static std::span<const std::uint8_t> recoveryKey() {
    return package().recoveryKeyEntropy->bytes();
  }

  // The destinations' parent, apart from the package so its listing shows only what exports do.
  const Path& parent() const { return parent_.path(); }
  // Names a path without creating it. Exports must find it absent, so a test that wants an
  // occupied destination creates one itself.
  Path destination() const { return parent() / "restored"; }
  // The copy lies under a separate directory, so listings of the destinations' parent stay
  // unaffected by it. The name is fixed, so a test takes one copy and reuses its path.
  Path packageCopy() const { return shared_->copyTo(copies_.path() / "copy.vorlaken"); }

  // Fixes the passphrase, the commit and the destination, leaving the package as the one variable.
  // Tests can then compare an intact package with a damaged copy under otherwise equal conditions.
  VorlakenRecoveryExportResultV1 exportCurrent(const Path& packageURL) const {
    return Exporter::exportWithBackupPassphrase(packageURL, passphrase(), commit("current"),
                                                destination());
  }

  // Resources in the order an export plans them: by item identifier, then, within an item, by
  // resource identifier.
  static std::vector<std::string> inPlanOrder(std::vector<std::string> resourceIds) {
    // A pair compares its first member and turns to the second on a tie, which yields the
    // two-level order in one comparison. Sorting by description name would not do, since the
    // export sees binary identifiers and not names.
    const auto key = [](const std::string& id) {
      const auto& resource = package().resource(id);
      return std::pair(package().item(resource.itemId).identifier, resource.identifier);
    };
    std::sort(resourceIds.begin(), resourceIds.end(),
              [&](const auto& a, const auto& b) { return key(a) < key(b); });
    return resourceIds;
  }

  // The report's failures as (resource description id, payload file description path or "",
  // reason).
  std::vector<std::tuple<std::string, std::string, std::string>> reportedFailures() const {
    std::map<std::string, std::string> resourceIds;
    for (const auto& resource : package().resources) {
      resourceIds[lowercaseHex(resource.identifier)] = resource.id;
    }
    std::map<std::string, std::string> payloadPaths;
    for (const auto& file : package().payloadFiles) {
      payloadPaths[lowercaseHex(file.identifier)] = file.path;
    }
    std::vector<std::tuple<std::string, std::string, std::string>> failures;
    const auto report = readJSON(destination() / "recovery-report.json");
    for (const auto& failure : report["failures"]) {
      // The lookups use at(), so an identifier the package does not know throws and fails the test
      // instead of passing as an empty name. A failure without a payload identifier is legitimate
      // and yields an empty path.
      failures.emplace_back(resourceIds.at(failure["resourceIdentifier"].get<std::string>()),
                            failure.contains("payloadArtifactIdentifier")
                                ? payloadPaths.at(failure["payloadArtifactIdentifier"])
                                : std::string(),
                            failure["reason"].get<std::string>());
    }
    return failures;
  }

 private:
  static SharedPackage* shared_;
  // Declared per object, unlike the package: a destination published by one test cannot make the
  // next one fail with destinationExists.
  testkit::TemporaryDirectory parent_;
  testkit::TemporaryDirectory copies_;
};

SharedPackage* Export::shared_ = nullptr;

TEST_F(Export, RestoresEveryResourceVerifiedAndPrivate) {
  const auto result = exportCurrent(package().packageURL);
  // Comparing the whole result at once also catches a wrong value in a field that a test of single
  // fields might skip. The description puts 7 resources into 5 items, so the item and resource
  // counts cannot be swapped unnoticed.
  EXPECT_EQ(result, (VorlakenRecoveryExportResultV1{
                        .outputURL = destination(),
                        .selectedCommitIdentifier = commit("current"),
                        .selectedSnapshotIdentifier = package().snapshot("current").identifier,
                        .status = VorlakenRecoveryExportStatusV1::completed,
                        .totalItemCount = 5,
                        .recoveredItemCount = 5,
                        .totalResourceCount = 7,
                        .recoveredResourceCount = 7,
                        .failedResourceCount = 0,
                    }));
  // One entry in the parent shows that the staging directory is gone after a successful export and
  // nothing else was left beside the result.
  EXPECT_THAT(entriesOf(parent()), ElementsAre("restored"));
  EXPECT_THAT(entriesOf(destination()),
              ElementsAre("All Items", "library-mapping.json", "recovery-report.json"));
  const auto files = fileDigests(destination() / "All Items");
  // Content is compared through digests, apart from the names the export chose for the files.
  EXPECT_EQ(digestsOf(files), originalDigests(package(), allResourceIds(package())));

  // Modes are checked on directories and files separately: 0700 lets the owner enter a directory,
  // 0600 lets the owner read and write a file, and group and others get nothing in either case.
  EXPECT_EQ(permissions(destination()), 0700U);
  EXPECT_EQ(permissions(destination() / "All Items"), 0700U);
  for (const auto& [name, digest] : files) {
    EXPECT_EQ(permissions(destination() / "All Items" / name), 0600U) << name;
  }
  EXPECT_EQ(permissions(destination() / "library-mapping.json"), 0600U);
  EXPECT_EQ(permissions(destination() / "recovery-report.json"), 0600U);

  const auto report = readJSON(destination() / "recovery-report.json");
  EXPECT_EQ(report["status"], "completed");
  EXPECT_EQ(report["selectedCommitIdentifier"], lowercaseHex(commit("current")));
  EXPECT_EQ(report["selectedSnapshotIdentifier"],
            lowercaseHex(package().snapshot("current").identifier));
  // An empty array and null differ in this comparison, so a full recovery has to write the list
  // out even though it holds nothing.
  EXPECT_EQ(report["failures"], nlohmann::json::array());
}

// Unlocks the same commit by the other route. Equal digests show that the choice of secret affects
// how the package is opened and not what comes out.
TEST_F(Export, RecoveryKeyRestoresTheSameFiles) {
  const auto result = Exporter::exportWithRecoveryKey(package().packageURL, recoveryKey(),
                                                      commit("current"), destination());
  EXPECT_EQ(result.status, VorlakenRecoveryExportStatusV1::completed);
  EXPECT_EQ(digestsOf(fileDigests(destination() / "All Items")),
            originalDigests(package(), allResourceIds(package())));
}

TEST_F(Export, EmptySnapshotPublishesEmptyAllItems) {
  const auto result = Exporter::exportWithRecoveryKey(package().packageURL, recoveryKey(),
                                                      commit("empty"), destination());
  EXPECT_EQ(result.status, VorlakenRecoveryExportStatusV1::completed);
  // Counts do not go below zero, so a zero sum stands for five zeros.
  EXPECT_EQ(result.totalItemCount + result.recoveredItemCount + result.totalResourceCount +
                result.recoveredResourceCount + result.failedResourceCount,
            0);
  // is_empty throws when the path does not exist, so this line also requires the directory to have
  // been created for a snapshot without items.
  EXPECT_TRUE(std::filesystem::is_empty(destination() / "All Items"));
  EXPECT_THAT(entriesOf(destination()),
              ElementsAre("All Items", "library-mapping.json", "recovery-report.json"));
}

// A missing pack costs exactly the resources it holds; everything else is restored and the
// export is still published.
TEST_F(Export, MissingPackIsReportedPerResource) {
  // The shared package must stay intact for later tests, hence the copy before any damage.
  const auto copy = packageCopy();
  // The pack is found through one of the resources stored in it. Deleting this single file
  // therefore takes away beach.jpg, beach-edit.jpg and dunes.heic together.
  const auto& pack = package().resource("beach.jpg").files.at(0);
  testkit::damageTestPackage(copy, pack, TestPackageDamage::deleteFile);

  const auto result = exportCurrent(copy);
  EXPECT_EQ(result.status, VorlakenRecoveryExportStatusV1::completedWithIssues);
  EXPECT_EQ(result.totalResourceCount, 7);
  EXPECT_EQ(result.recoveredResourceCount, 4);
  // Three of 7 resources fail, leaving 4. They belong to two items, so 5 - 2 = 3 items are
  // recovered.
  EXPECT_EQ(result.failedResourceCount, 3);
  EXPECT_EQ(result.totalItemCount, 5);
  EXPECT_EQ(result.recoveredItemCount, 3);
  std::vector<std::tuple<std::string, std::string, std::string>> expected;
  // The same pack is expected three times, once per resource, because failures are recorded for
  // resources and not for files. The names go through inPlanOrder since the report follows the
  // plan.
  for (const auto& id : inPlanOrder({"beach.jpg", "beach-edit.jpg", "dunes.heic"})) {
    expected.emplace_back(id, pack, "missing-payload");
  }
  EXPECT_EQ(reportedFailures(), expected);
  EXPECT_EQ(readJSON(destination() / "recovery-report.json")["status"], "completed-with-issues");
  EXPECT_EQ(digestsOf(fileDigests(destination() / "All Items")),
            originalDigests(package(), {"harbour.heic", "harbour.mov", "waves.mov", "sunset.jpg"}));
}

// One bad chunk among several loses the whole resource: waves.mov is absent from the expected
// digests, so no partial file may be published. The reason also differs from that of a missing
// file, as the chunk is present but does not verify.
TEST_F(Export, DamagedChunkCostsOnlyItsResource) {
  const auto copy = packageCopy();
  const auto& chunk = package().resource("waves.mov").files.at(1);
  testkit::damageTestPackage(copy, chunk, TestPackageDamage::flipByte, 40);

  const auto result = exportCurrent(copy);
  EXPECT_EQ(result.status, VorlakenRecoveryExportStatusV1::completedWithIssues);
  EXPECT_EQ(result.failedResourceCount, 1);
  EXPECT_EQ(result.recoveredItemCount, 4);
  EXPECT_THAT(reportedFailures(),
              ElementsAre(std::tuple("waves.mov", chunk, "payload-integrity-failure")));
  EXPECT_EQ(digestsOf(fileDigests(destination() / "All Items")),
            originalDigests(package(), {"beach.jpg", "beach-edit.jpg", "dunes.heic", "harbour.heic",
                                        "harbour.mov", "sunset.jpg"}));
}

// Two unusable chunks of one resource are two report lines but one failed resource.
TEST_F(Export, TwoIssuesOfOneResourceCountOnce) {
  const auto copy = packageCopy();
  const auto& chunks = package().resource("waves.mov").files;
  // Chunks 1 and 3 are damaged in different ways, with a good chunk between them. Finding both in
  // the report shows that the search for problems goes on after the first one.
  testkit::damageTestPackage(copy, chunks.at(1), TestPackageDamage::deleteFile);
  testkit::damageTestPackage(copy, chunks.at(3), TestPackageDamage::truncate);

  const auto result = exportCurrent(copy);
  // Counting report lines would give 2 failed and 5 recovered. Counting distinct resources gives 1
  // and 6.
  EXPECT_EQ(result.failedResourceCount, 1);
  EXPECT_EQ(result.recoveredResourceCount, 6);
  EXPECT_THAT(reportedFailures(),
              ElementsAre(std::tuple("waves.mov", chunks.at(1), "missing-payload"),
                          std::tuple("waves.mov", chunks.at(3), "payload-integrity-failure")));
  EXPECT_FALSE(fileDigests(destination() / "All Items").empty());
}

// Whichever fault point fires, the parent holds exactly what it held before.
TEST_F(Export, EveryFaultPointLeavesNothingBehind) {
  // The iterations share one destination. That works because each failed export leaves the path
  // absent; a leftover from one point would change the error at the next.
  for (const auto point : {FaultPoint::afterStagingCreated, FaultPoint::afterFirstResourceAttempt,
                           FaultPoint::beforeMetadata, FaultPoint::beforePublication}) {
    SCOPED_TRACE(static_cast<int>(point));
    // Taken anew in each round, so the comparison holds for that fault point by itself.
    const auto before = entriesOf(parent());
    EXPECT_THAT(
        [&] {
          Exporter::exportWithRecoveryKey(package().packageURL, recoveryKey(), commit("current"),
                                          destination(), point);
        },
        throwsError(ErrorCode::outputWriteFailed));
    EXPECT_EQ(entriesOf(parent()), before);
  }
}

// The fault is tied to an attempted resource, and an empty plan has none. The export therefore
// completes although a fault was requested, and callers cannot count on this point firing for
// every snapshot.
TEST_F(Export, FaultAfterFirstResourceNeverFiresForAnEmptyPlan) {
  const auto result =
      Exporter::exportWithRecoveryKey(package().packageURL, recoveryKey(), commit("empty"),
                                      destination(), FaultPoint::afterFirstResourceAttempt);
  EXPECT_EQ(result.status, VorlakenRecoveryExportStatusV1::completed);
  EXPECT_TRUE(std::filesystem::is_directory(destination() / "All Items"));
}

// An interrupted export cleans up like a failed one; the interruption knows a staging directory
// was held only while it was.
TEST_F(Export, InterruptionRemovesTheStagingDirectory) {
  VorlakenRecoveryExportInterruption interruption;
  // The return value says whether a staging directory is held at that moment, which is not yet so
  // here. The first signal is the one remembered: SIGINT after SIGTERM changes nothing.
  EXPECT_FALSE(interruption.request(SIGTERM));
  EXPECT_FALSE(interruption.request(SIGINT));
  EXPECT_EQ(interruption.requestedSignal(), SIGTERM);
  EXPECT_THAT(
      [&] {
        // The interruption was requested before the call, so the export meets it while running and
        // ends with the same code as a failed write.
        Exporter::exportWithBackupPassphrase(package().packageURL, passphrase(), commit("current"),
                                             destination(), &interruption);
      },
      throwsError(ErrorCode::outputWriteFailed));
  EXPECT_TRUE(std::filesystem::is_empty(parent()));
  // Still false after the export, which shows that the hold was given back on the error path too.
  EXPECT_FALSE(interruption.request(SIGHUP));

  // Sets the hold by hand to see the true answer without an export that has to be caught midway.
  // The remembered signal is still the first one.
  interruption.beginHoldingStaging();
  EXPECT_TRUE(interruption.request(SIGHUP));
  EXPECT_EQ(interruption.requestedSignal(), SIGTERM);
}

TEST_F(Export, ExistingDestinationIsLeftAlone) {
  const auto run = [&] { exportCurrent(package().packageURL); };
  // A plain file comes first and a directory second, because both count as existing. Even an empty
  // directory is refused and is not filled or replaced.
  testkit::writeFile(destination(), testkit::bytesOf("mine"));
  EXPECT_THAT(run, throwsError(ErrorCode::destinationExists));
  EXPECT_EQ(testkit::readFile(destination()), testkit::bytesOf("mine"));
  // The file has to go first, since a directory cannot be created at a path a file occupies.
  std::filesystem::remove(destination());

  std::filesystem::create_directory(destination());
  EXPECT_THAT(run, throwsError(ErrorCode::destinationExists));
  EXPECT_TRUE(std::filesystem::is_empty(destination()));
  EXPECT_THAT(entriesOf(parent()), ElementsAre("restored"));
}

// Several cases are wrong in more than one way, and the code that comes back tells which check ran
// first. Maintainers who reorder the checks will change these answers.
TEST_F(Export, ErrorsComeInTheirOrder) {
  const auto missingPackage = parent() / "missing.vorlaken";
  const auto otherBinding = packageCopy();
  {
    // Another package's envelope set: the package identifier it names is not this package's.
    auto description = standardDescription();
    description["seed"] = "another package";
    // This package is needed just long enough to copy its envelope file, so its directory ends
    // with the block.
    const testkit::TemporaryDirectory other;
    const auto written = testkit::writeTestPackage(description, other.path() / "o.vorlaken");
    std::filesystem::copy_file(written.packageURL / "key-envelopes.cbor",
                               otherBinding / "key-envelopes.cbor",
                               std::filesystem::copy_options::overwrite_existing);
  }
  // Sixteen bytes is the accepted length, so this identifier gets past the length check and fails
  // at the lookup. The 15- and 17-byte cases give the same code without reaching the package.
  const auto unknownCommit = Bytes(16, 0x5a);
  struct Case {
    std::string name;
    Path packageURL;
    Bytes passphrase;
    Bytes commit;
    Path destination;
    ErrorCode code;
  };
  // In the first case the destination, the package and the 3-byte commit are all wrong, and the
  // destination wins. A 15-byte commit with a missing package gives snapshotNotFound, so the
  // length is checked before the package is opened. The foreign envelope set comes with the right
  // passphrase and still gives invalidPackage, not unlockFailed.
  const std::vector<Case> cases{
      {"destination with a parent-directory component, invalid package", missingPackage,
       passphrase(), Bytes(3), parent() / "x" / ".." / "out", ErrorCode::destinationUnavailable},
      {"relative destination", package().packageURL, passphrase(), commit("current"), "out",
       ErrorCode::destinationUnavailable},
      {"15-byte commit, missing package", missingPackage, passphrase(), Bytes(15), destination(),
       ErrorCode::snapshotNotFound},
      {"17-byte commit, missing package", missingPackage, passphrase(), Bytes(17), destination(),
       ErrorCode::snapshotNotFound},
      {"missing package", missingPackage, passphrase(), commit("current"), destination(),
       ErrorCode::invalidPackage},
      {"envelope set of another package", otherBinding, passphrase(), commit("current"),
       destination(), ErrorCode::invalidPackage},
      {"wrong passphrase", package().packageURL, testkit::bytesOf("wrong passphrase"),
       commit("current"), destination(), ErrorCode::unlockFailed},
      {"empty passphrase", package().packageURL, Bytes(), commit("current"), destination(),
       ErrorCode::unlockFailed},
      {"no such commit", package().packageURL, passphrase(), unknownCommit, destination(),
       ErrorCode::snapshotNotFound},
      {"missing parent directory", package().packageURL, passphrase(), commit("current"),
       parent() / "absent" / "out", ErrorCode::destinationUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(
        [&] {
          Exporter::exportWithBackupPassphrase(c.packageURL, c.passphrase, c.commit, c.destination);
        },
        throwsError(c.code));
    // Every case has to leave the parent empty, including those that fail late, such as the
    // unknown commit. The damaged copy does not show up because it lives elsewhere.
    EXPECT_TRUE(std::filesystem::is_empty(parent()));
  }
}

// Extra slashes are tidied away, but "." and ".." are refused and not resolved, so "/tmp/x/../out"
// does not quietly become "/tmp/out". Paths compare by component and a trailing slash adds an
// empty one, so "/tmp/out/" matches its expected value once the slash is removed.
TEST(ExportDestination, MustBeAbsoluteAndInStandardForm) {
  const std::vector<std::pair<Path, std::optional<Path>>> cases{
      {"/tmp/out", Path("/tmp/out")},
      {"/tmp/out/", Path("/tmp/out")},
      {"/tmp//out", Path("/tmp/out")},
      {"/", Path("/")},
      {"/tmp/x/../out", std::nullopt},
      {"/tmp/./out", std::nullopt},
      {"/tmp/out/..", std::nullopt},
      {"out", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [destination, expected] : cases) {
    SCOPED_TRACE(destination);
    EXPECT_EQ(Exporter::standardizedDestination(destination), expected);
  }
}

// The mapping narrows what callers see: an unavailable package becomes invalidPackage, and
// exceptions that are not the inspector's become integrityFailure. That includes the exporter's
// own error type, so destinationExists does not pass through with its code.
TEST(ExportInspectionErrors, MapOntoExporterErrors) {
  using Inspector = VorlakenRecoveryPackageInspectorV1Error;
  using InspectorCode = VorlakenRecoveryPackageInspectorV1ErrorCode;
  const std::vector<std::pair<std::exception_ptr, ErrorCode>> cases{
      {std::make_exception_ptr(Inspector(InspectorCode::invalidPackage)),
       ErrorCode::invalidPackage},
      {std::make_exception_ptr(Inspector(InspectorCode::unlockFailed)), ErrorCode::unlockFailed},
      {std::make_exception_ptr(Inspector(InspectorCode::packageUnavailable)),
       ErrorCode::invalidPackage},
      {std::make_exception_ptr(Inspector(InspectorCode::resourceLimitExceeded)),
       ErrorCode::resourceLimitExceeded},
      {std::make_exception_ptr(Inspector(InspectorCode::integrityFailure)),
       ErrorCode::integrityFailure},
      {std::make_exception_ptr(Error(ErrorCode::destinationExists)), ErrorCode::integrityFailure},
      {std::make_exception_ptr(std::bad_alloc()), ErrorCode::integrityFailure},
  };
  for (const auto& [error, code] : cases) {
    EXPECT_EQ(Exporter::mappedInspectionError(error), Error(code));
  }
}

// These strings are what the report stores, so changing one changes the written format. Parsing is
// exact about case and gives no value for an unknown string.
TEST(ExportStatus, RawValues) {
  EXPECT_EQ(rawValue(VorlakenRecoveryExportStatusV1::completed), "completed");
  EXPECT_EQ(rawValue(VorlakenRecoveryExportStatusV1::completedWithIssues), "completed-with-issues");
  EXPECT_EQ(exportStatusV1FromRawValue("completed-with-issues"),
            VorlakenRecoveryExportStatusV1::completedWithIssues);
  EXPECT_EQ(exportStatusV1FromRawValue("Completed"), std::nullopt);
}

// Reuses the package and directories of the export tests, but opens a session that can restore
// resources one at a time without publishing a directory.
class RestoreSessionTest : public Export {
 protected:
  Exporter::RestoreSession open(const Path& packageURL) const {
    return Exporter::restoreSessionWithBackupPassphrase(packageURL, passphrase(),
                                                        commit("current"));
  }
};

TEST_F(RestoreSessionTest, DescribesTheSelectedSnapshot) {
  const auto session = open(package().packageURL);
  EXPECT_EQ(session.selectedCommitIdentifier(), commit("current"));
  EXPECT_EQ(session.selectedSnapshotIdentifier(), package().snapshot("current").identifier);
  EXPECT_EQ(session.requiredPayloadSetSHA256(),
            package().snapshot("current").requiredPayloadSetSHA256);
  EXPECT_EQ(session.preflight().commitIdentifier(), commit("current"));
  EXPECT_EQ(session.packageIdentifier(), package().packageIdentifier);
  EXPECT_EQ(session.libraryDomainIdentifier(), package().libraryDomainIdentifier);
  std::uint64_t total = 0;
  // The counts are kept per kind of record, and the session holds the records of all kinds in one
  // list, so the sum has to match its length.
  for (const auto count : package().snapshot("current").counts) {
    total += count;
  }
  EXPECT_EQ(session.records().size(), total);
}

// A snapshot read again that disagrees with the inspection (the package changed in between)
// stops the export before anything is written; writer epoch and generation are not compared.
TEST_F(RestoreSessionTest, SnapshotMustAgreeWithItsPreflight) {
  // The session stays in scope for the whole test because the state examined below belongs to it.
  const auto session = open(package().packageURL);
  const auto& state = Exporter::RestoreSessionAccess::state(session);
  const auto& p = state.preflight;
  const auto& c = p.counts();
  // Holds the values that cases edit. The remaining constructor arguments are taken from the real
  // preflight, so a case differs from it in one value.
  struct Change {
    Bytes commitIdentifier;
    Bytes snapshotIdentifier;
    std::int64_t createdAt;
    std::uint64_t writerEpoch;
    std::uint64_t generation;
    std::uint64_t itemCount;
    std::uint64_t logicalPlaintextByteCount;
    std::uint64_t encryptedPayloadByteCount;
  };
  const Change same{p.commitIdentifier(),
                    p.snapshotIdentifier(),
                    p.createdAtUTCMilliseconds(),
                    p.writerEpoch(),
                    p.generation(),
                    c.itemCount(),
                    p.logicalPlaintextByteCount(),
                    p.encryptedPayloadByteCount()};
  const auto preflight = [&](const Change& change) {
    return VorlakenRecoverySnapshotPreflightV1(
        change.commitIdentifier, change.snapshotIdentifier, change.createdAt, change.writerEpoch,
        change.generation, p.isRetainedTip(),
        VorlakenBackupManifestCountsV1(c.payloadKeyCount(), change.itemCount, c.resourceCount(),
                                       c.folderCount(), c.albumCount(), c.membershipCount(),
                                       c.tombstoneCount()),
        change.logicalPlaintextByteCount, change.encryptedPayloadByteCount,
        p.payloadFileEvidence());
  };
  // Works on a copy of the unchanged values, so edits do not pile up from one case to the next.
  const auto with = [&](const std::function<void(Change&)>& edit) {
    auto change = same;
    edit(change);
    return preflight(change);
  };
  struct Case {
    std::string name;
    VorlakenRecoverySnapshotPreflightV1 preflight;
    bool agrees;
  };
  // Flipping a bit with ^= 1 is sure to change the byte. One identifier is altered at index 0 and
  // the other at index 15, so a comparison that stops short of either end is noticed. The two
  // counters expected to agree are listed as well, so that adding them to the comparison fails
  // here.
  const std::vector<Case> cases{
      {"unchanged", preflight(same), true},
      {"writer epoch", with([](Change& x) { ++x.writerEpoch; }), true},
      {"generation", with([](Change& x) { ++x.generation; }), true},
      {"commit identifier", with([](Change& x) { x.commitIdentifier[0] ^= 1; }), false},
      {"snapshot identifier", with([](Change& x) { x.snapshotIdentifier[15] ^= 1; }), false},
      {"creation time", with([](Change& x) { ++x.createdAt; }), false},
      {"one count", with([](Change& x) { ++x.itemCount; }), false},
      {"logical bytes", with([](Change& x) { ++x.logicalPlaintextByteCount; }), false},
      {"encrypted bytes", with([](Change& x) { ++x.encryptedPayloadByteCount; }), false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.agrees) {
      EXPECT_NO_THROW(Exporter::requireAgreement(state.selected, k.preflight));
    } else {
      EXPECT_THAT([&] { Exporter::requireAgreement(state.selected, k.preflight); },
                  throwsError(ErrorCode::integrityFailure));
    }
  }
}

TEST_F(RestoreSessionTest, MaterializesSingleResources) {
  const auto session = open(package().packageURL);
  for (const auto& id : {"sunset.jpg", "waves.mov"}) {
    SCOPED_TRACE(id);
    const auto& resource = package().resource(id);
    const auto target = parent() / (std::string(id) + ".restored");
    const auto materialized = session.materializeResource(resource.identifier, target);
    EXPECT_EQ(materialized.plaintextByteCount, resource.byteCount);
    // The digest is returned in another container type, hence the conversion before comparing it
    // with the description.
    EXPECT_EQ(Bytes(materialized.plaintextSHA256.begin(), materialized.plaintextSHA256.end()),
              resource.sha256);
    // Hashes the file as read back from disk, because the returned digest alone would not show
    // what was written.
    EXPECT_EQ(VorlakenSHA256::digest(testkit::readFile(target)), resource.sha256);
    EXPECT_EQ(permissions(target), 0600U);
  }
}

TEST_F(RestoreSessionTest, MaterializationFailures) {
  const auto copy = packageCopy();
  // The session must be opened before the chunk is deleted. In the reverse order this test would
  // not reach the failure that arises during decryption.
  const auto session = open(copy);
  testkit::damageTestPackage(copy, package().resource("waves.mov").files.at(0),
                             TestPackageDamage::deleteFile);
  const auto existing = parent() / "existing";
  testkit::writeFile(existing, testkit::bytesOf("mine"));
  const auto& sunset = package().resource("sunset.jpg").identifier;
  struct Case {
    std::string name;
    Bytes identifier;
    Path target;
    MaterializationCode code;
  };
  // An unsuitable target path gives the same code as an unknown identifier, whereas an absolute,
  // well-formed path that cannot be written gives outputWriteFailed. The target cases use the
  // intact sunset.jpg, so a payload problem cannot hide the code under test.
  const std::vector<Case> cases{
      {"unknown identifier", Bytes(16, 0x5a), parent() / "a",
       MaterializationCode::resourceNotFound},
      {"empty last component", sunset, parent() / "", MaterializationCode::resourceNotFound},
      {"relative target", sunset, "a", MaterializationCode::resourceNotFound},
      {"parent-directory component last", sunset, parent() / "x" / "..",
       MaterializationCode::resourceNotFound},
      {"existing target", sunset, existing, MaterializationCode::outputWriteFailed},
      {"missing parent", sunset, parent() / "absent" / "a", MaterializationCode::outputWriteFailed},
      // The session saw the chunk when it opened; its availability is what it found then, so
      // the now missing chunk fails while decrypting.
      {"payload gone since the session opened", package().resource("waves.mov").identifier,
       parent() / "waves", MaterializationCode::payloadUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { session.materializeResource(c.identifier, c.target); },
                throwsMaterializationError(c.code));
  }
  // The chunk that disappeared is found missing only after work has begun, so this also shows that
  // no partial output stays behind.
  EXPECT_THAT(entriesOf(parent()), ElementsAre("existing"));
  EXPECT_EQ(testkit::readFile(existing), testkit::bytesOf("mine"));

  // Opened on the damaged package, the session knows the chunk is missing before decrypting.
  const auto damaged = open(copy);
  EXPECT_THAT(
      [&] {
        damaged.materializeResource(package().resource("waves.mov").identifier, parent() / "w");
      },
      throwsMaterializationError(MaterializationCode::payloadUnavailable));
  EXPECT_THAT(entriesOf(parent()), ElementsAre("existing"));
}

// The session's key lives in the session object; once the session is gone, its storage holds
// no byte of it.
TEST_F(RestoreSessionTest, ReleaseZeroesTheKey) {
  const auto key = package().backupPackageMasterKey.bytes();
  // The session is built in a buffer the test owns, so its bytes can still be searched after the
  // destructor has run. Size and alignment have to be those of the session type for placement new.
  alignas(Exporter::RestoreSession) std::array<std::uint8_t, sizeof(Exporter::RestoreSession)>
      storage{};
  auto* session = new (storage.data()) Exporter::RestoreSession(open(package().packageURL));
  const auto contains = [&](std::span<const std::uint8_t> bytes) {
    return std::search(storage.begin(), storage.end(), bytes.begin(), bytes.end()) != storage.end();
  };
  // Establishes that the search does find the key in a live session. Without this, the later
  // negative checks could pass merely because the key was stored elsewhere.
  EXPECT_TRUE(contains(key));
  // Placement new has no matching delete, so the destructor is called by hand and the buffer is
  // free for the second session.
  session->~RestoreSession();
  EXPECT_FALSE(contains(key));

  // A moved-from session holds no key either.
  auto* moved = new (storage.data()) Exporter::RestoreSession(open(package().packageURL));
  // The new owner lies outside the buffer, so its copy of the key is not found by the search. What
  // is checked is that moving wipes the source at once, before its destructor runs.
  const Exporter::RestoreSession taken(std::move(*moved));
  EXPECT_FALSE(contains(key));
  // A moved-from object is still alive and needs its destructor before the buffer goes away.
  moved->~RestoreSession();
}

}  // namespace
}  // namespace vorlaken::exportertest
