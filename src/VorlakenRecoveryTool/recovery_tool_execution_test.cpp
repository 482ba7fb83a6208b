/*
 * Runs the recovery tool's execute entry point from an argument vector to a finished execution
 * value and compares exit status, standard output and message text. A command that opens a backup
 * asks the credential reader once, passes the bytes to the backend's inspect and, for an export,
 * on to exportSnapshot, so gmock plays both parts and can fail at a chosen step. The mocks are
 * strict: a test that sets no expectation on one thereby proves it was not called. Expected
 * failures are mostly built with failure(code), whose texts and statuses the message table pins
 * down literally. A matching selection code has to be derived from the inspection that the backend
 * returns. The fixture commands read files from the source tree instead.
 */
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenKeyManagement/recovery_key_mnemonic_v1.h"
#include "VorlakenRecoveryTool/recovery_tool_documents.h"
#include "VorlakenRecoveryTool/recovery_tool_v1.h"
#include "VorlakenTestKit/test_bytes.h"

#include "recovery_tool_unavailable.h"

namespace vorlaken {
namespace {

using testing::_;
using testing::ElementsAreArray;
using testing::Eq;
using testing::Return;
using testing::StrictMock;
using testing::Throw;
using testing::Throws;
using Code = RecoveryToolErrorCode;
using Factor = VorlakenRecoveryToolCredentialFactorV1;
using Input = VorlakenRecoveryToolCredentialInputV1;

// Wrapped in StrictMock wherever it is used, so a read that a test did not announce fails that
// test instead of returning a default credential.
class MockCredentialReader : public VorlakenRecoveryToolCredentialReading {
 public:
  MOCK_METHOD(SecretBytes, readCredential, (Factor, Input, std::int64_t), (override));
};

// Both methods are const, which lets the tests declare the backend const and still set
// expectations on it.
class MockBackend : public RecoveryToolBackend {
 public:
  MOCK_METHOD(RecoveryToolInspection, inspect,
              (const std::filesystem::path&, Factor, std::span<const std::uint8_t>),
              (const, override));
  // The two byte spans have the same type, so the compiler cannot notice them swapped: the
  // credential comes first, the commit identifier of the chosen snapshot second. The export test
  // below checks the contents of both.
  MOCK_METHOD(VorlakenRecoveryExportResultV1, exportSnapshot,
              (const std::filesystem::path&, Factor, std::span<const std::uint8_t>,
               std::span<const std::uint8_t>, const std::filesystem::path&,
               VorlakenRecoveryExportInterruption*),
              (const, override));
};

SecretBytes secret(std::string_view text) { return makeSecretBytes(testkit::bytesOf(text)); }

// Takes the message before the status, the reverse of the constructor. The second constructor
// argument is standard output and stays empty, so equality also demands that a failed run prints
// no document.
VorlakenRecoveryToolExecutionV1 failedWith(std::string_view message, std::int32_t status) {
  return VorlakenRecoveryToolExecutionV1(status, {}, testkit::bytesOf(message));
}

VorlakenRecoveryToolExecutionV1 succeededWith(std::string_view output) {
  return VorlakenRecoveryToolExecutionV1(0, testkit::bytesOf(output), {});
}

// A minimal inspection with a single snapshot. The package and commit identifiers are built from
// different arguments, so code that confused the two would produce another selection code.
RecoveryToolInspection oneSnapshotInspection() {
  RecoveryToolSnapshot snapshot;
  snapshot.commitIdentifier = testkit::sequentialBytes(16, 16);
  return RecoveryToolInspection{
      .packageIdentifier = testkit::sequentialBytes(0, 16),
      .formatIdentifier = "com.vorlaken.backup.v1",
      .formatVersion = 1,
      .unlockedFactor = Factor::backupPassphrase,
      .branchDisposition = RecoveryToolBranchDisposition::noPublishedHead(),
      .branches = {},
      .snapshots = {snapshot},
      .authenticatedCommitCount = 1,
      .authenticatedHeadCount = 0,
      .maximumWriterEpoch = 0,
  };
}

// Serves two outcomes: the help words print it to standard output with status 0, and
// invalidArguments carries the same text as its failure message with status 2.
const std::string usage =
    "Usage:\n"
    "  vorlaken-recovery self-test\n"
    "  vorlaken-recovery verify-golden <fixture.json>\n"
    "  vorlaken-recovery verify-fixtures <index.json>\n"
    "  vorlaken-recovery inspect <backup.vorlaken>\n"
    "    (--backup-passphrase | --recovery-key) [--credential-stdin]\n"
    "  vorlaken-recovery export <backup.vorlaken>\n"
    "    --snapshot <selection-code> --destination <new-directory>\n"
    "    (--backup-passphrase | --recovery-key) [--credential-stdin]\n"
    "\n"
    "Credentials use a hidden terminal prompt by default. For automation,\n"
    "--credential-stdin requires redirected standard input. Local App Code\n"
    "is device-only and is never a portable backup credential.\n";

// Not the text of a row in the message table below. It shares status 4 with several of those rows,
// so only the wording tells this outcome apart.
const std::string catchAll = "Vorlaken recovery operation failed safely.\n";

// Writes the texts out literally, because other tests build their expectation with failure(code)
// and would not notice a changed message. Status 2 stands for a refused command line, 3 for the
// credential, 4 for the backup, the selection or verification, and 5 for the destination or
// output. The rows are listed by hand, so a new code needs its own row.
TEST(MessageTable, EveryFailureHasItsTextAndStatus) {
  struct Case {
    Code code;
    std::string message;
    std::int32_t status;
  };
  const std::vector<Case> cases{
      {Code::invalidArguments, usage, 2},
      {Code::appCodeForbidden,
       "Local App Code is device-only and cannot unlock a portable Vorlaken backup.\n", 2},
      {Code::credentialInArguments,
       "Never pass a credential in command arguments. Use the hidden prompt or "
       "--credential-stdin.\n",
       2},
      {Code::credentialUnavailable, "The credential could not be read securely.\n", 3},
      {Code::invalidCredential, "The portable credential is invalid.\n", 3},
      {Code::invalidPackage, "The backup package is invalid or unsupported.\n", 4},
      {Code::unlockFailed, "The portable credential did not unlock the backup.\n", 4},
      {Code::packageUnavailable, "The backup package is unavailable.\n", 4},
      {Code::resourceLimitExceeded, "The backup exceeds safe recovery limits.\n", 4},
      {Code::integrityFailure, "Backup integrity verification failed.\n", 4},
      {Code::snapshotSelectionNotFound,
       "The selected snapshot is not present in the current authenticated inspection. Run "
       "inspect again.\n",
       4},
      {Code::destinationExists, "The recovery destination already exists.\n", 5},
      {Code::destinationUnavailable, "The recovery destination is unavailable.\n", 5},
      {Code::outputWriteFailed, "Recovery output could not be written safely.\n", 5},
      {Code::compatibilityVerificationFailed, "Vorlaken compatibility verification failed.\n", 4},
  };
  for (const auto& c : cases) {
    // The loop uses EXPECT and goes on after a mismatch, so the trace is what tells which code a
    // failure belongs to.
    SCOPED_TRACE(RecoveryToolError::nameOf(c.code));
    EXPECT_EQ(VorlakenRecoveryToolV1::failure(c.code), failedWith(c.message, c.status));
  }
  // Pins the length of the literal above. Changing the usage text means changing the tool, the
  // literal and this number together.
  EXPECT_EQ(usage.size(), 614U);
}

TEST(Execute, SelfTestAndHelpTouchNothing) {
  // Neither mock receives an expectation, so one call to the reader or the backend would fail the
  // test.
  StrictMock<MockCredentialReader> reader;
  const StrictMock<MockBackend> backend;
  const auto selfTest =
      succeededWith("Vorlaken recovery self-test passed for com.vorlaken.backup.v1.\n");
  // An empty argument vector counts as a request for the self-test, not as an error that prints
  // the usage.
  EXPECT_EQ(VorlakenRecoveryToolV1::execute({}, reader, backend), selfTest);
  EXPECT_EQ(VorlakenRecoveryToolV1::execute({"self-test"}, reader, backend), selfTest);
  // Help that was asked for is a success on standard output. The same words after a refused
  // command line arrive as a failure with status 2.
  for (const std::string word : {"help", "--help", "-h"}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(VorlakenRecoveryToolV1::execute({word}, reader, backend), succeededWith(usage));
  }
}

// A refused vector ends before the credential is read or the package touched, however many valid
// parts it has.
TEST(Execute, RefusedVectorsReadNoCredential) {
  StrictMock<MockCredentialReader> reader;
  const StrictMock<MockBackend> backend;
  // Each row is an otherwise complete inspect command with one thing wrong. The first has an
  // option that the usage gives to export alone. The second puts --app-code last, so parsing must
  // not stop once it has all it needs. The third attaches a value to the factor option, and the
  // expected message is fixed text that does not repeat the value.
  const std::vector<std::pair<std::vector<std::string>, Code>> cases{
      {{"inspect", "--snapshot", "x", "p", "--backup-passphrase", "--credential-stdin"},
       Code::invalidArguments},
      {{"inspect", "p", "--backup-passphrase", "--credential-stdin", "--app-code"},
       Code::appCodeForbidden},
      {{"inspect", "p", "--credential-stdin", "--backup-passphrase=secret"},
       Code::credentialInArguments},
  };
  for (const auto& [arguments, code] : cases) {
    SCOPED_TRACE(RecoveryToolError::nameOf(code));
    EXPECT_EQ(VorlakenRecoveryToolV1::execute(arguments, reader, backend),
              VorlakenRecoveryToolV1::failure(code));
  }
}

// A complete export command in which only the selection code varies, so a failure in a test that
// uses it comes from the code or the mocks and not from parsing.
std::vector<std::string> exportArguments(const std::string& code) {
  return {"export",     "/p.vorlaken", "--recovery-key", "--credential-stdin",
          "--snapshot", code,          "--destination",  "/out"};
}

// Follows one export through its three steps: the credential is read once, the inspection turns
// the selection code into a commit identifier, and the exporter receives that identifier with the
// credential already read.
TEST(Execute, ExportInspectsSelectsThenExportsWithTheSameCredential) {
  StrictMock<MockCredentialReader> reader;
  const StrictMock<MockBackend> backend;
  const auto inspection = oneSnapshotInspection();
  const auto& commit = inspection.snapshots[0].commitIdentifier;
  // The code depends on the package identifier as well as the commit, so it has to be computed
  // from the very inspection that the mock returns below.
  const auto code = VorlakenRecoveryToolV1::selectionCode(inspection.packageIdentifier, commit);
  // The five counts are all different (5, 4, 7, 6 and 1), so two fields swapped in the output
  // document would show. They also agree with each other: 6 recovered and 1 failed resource make
  // 7.
  const VorlakenRecoveryExportResultV1 result{
      .outputURL = "/out",
      .selectedCommitIdentifier = commit,
      .selectedSnapshotIdentifier = testkit::sequentialBytes(32, 16),
      .status = VorlakenRecoveryExportStatusV1::completedWithIssues,
      .totalItemCount = 5,
      .recoveredItemCount = 4,
      .totalResourceCount = 7,
      .recoveredResourceCount = 6,
      .failedResourceCount = 1,
  };
  // Makes the three expectations below hold in this order. Without it gmock would accept an export
  // made before the inspection.
  testing::InSequence order;
  // The last argument is the size bound in bytes handed to the reader. WillOnce allows a single
  // read, so the export step cannot prompt a second time.
  EXPECT_CALL(reader, readCredential(Factor::recoveryKey, Input::standardInput, 16'384))
      .WillOnce(Return(secret("words words")));
  EXPECT_CALL(backend, inspect(std::filesystem::path("/p.vorlaken"), Factor::recoveryKey, _))
      .WillOnce(Return(inspection));
  // The two spans are matched with wildcards here and compared inside the action. The interruption
  // pointer must not be null, because the exporter reports its progress through it.
  EXPECT_CALL(backend, exportSnapshot(std::filesystem::path("/p.vorlaken"), Factor::recoveryKey, _,
                                      _, std::filesystem::path("/out"), testing::NotNull()))
      .WillOnce([&](const auto&, Factor, std::span<const std::uint8_t> credential,
                    std::span<const std::uint8_t> selected, const auto&, auto*) {
        // The bytes arrive exactly as the reader returned them, space included.
        EXPECT_THAT(credential, ElementsAreArray(testkit::bytesOf("words words")));
        // The exporter gets the raw commit identifier, not the text code from the command line.
        EXPECT_THAT(selected, ElementsAreArray(commit));
        return result;
      });
  const auto execution = VorlakenRecoveryToolV1::execute(exportArguments(code), reader, backend);
  const std::string output(execution.standardOutput().begin(), execution.standardOutput().end());
  // An export completed with issues still exits with 0. Only the status and the counts in the
  // document tell that one item and one resource are lacking.
  EXPECT_EQ(execution.exitCode(), 0);
  // Comparing parsed values leaves key order and spacing free, yet a key too many or too few still
  // fails. The output path and the raw identifiers of the result are therefore kept out of the
  // document.
  EXPECT_EQ(nlohmann::json::parse(output), nlohmann::json::parse(R"({
    "failedResourceCount": 1, "recoveredItemCount": 4, "recoveredResourceCount": 6,
    "schemaIdentifier": "com.vorlaken.recovery.cli-export.v1",
    "selectedSnapshotCode": ")" + code + R"(", "status": "completed-with-issues",
    "totalItemCount": 5, "totalResourceCount": 7})"));
  // The parser ignores trailing white space, so the final newline has to be checked on the raw
  // text. Empty text cannot get here, since parsing it would already have thrown.
  EXPECT_EQ(output.back(), '\n');
}

// The code must name exactly one snapshot of the inspection made now; the exporter is not called
// otherwise.
TEST(Execute, ExportSelectionCodeMustNameExactlyOneSnapshot) {
  const auto one = oneSnapshotInspection();
  // Two entries with the same commit yield the same code, so it matches twice. That must be
  // refused rather than settled by taking the first.
  auto twice = one;
  twice.snapshots.push_back(twice.snapshots[0]);
  // Same commit under another package identifier: the code computed for the first package now
  // matches nothing.
  auto otherPackage = one;
  otherPackage.packageIdentifier = testkit::sequentialBytes(100, 16);
  const auto code = VorlakenRecoveryToolV1::selectionCode(one.packageIdentifier,
                                                          one.snapshots[0].commitIdentifier);
  for (const auto& inspection : {twice, otherPackage}) {
    // Built anew on each pass, because gmock checks that the expected calls were made when the
    // mock is destroyed. No export is expected, so one would fail the test.
    StrictMock<MockCredentialReader> reader;
    const StrictMock<MockBackend> backend;
    EXPECT_CALL(reader, readCredential(_, _, _)).WillOnce(Return(secret("words")));
    EXPECT_CALL(backend, inspect(_, _, _)).WillOnce(Return(inspection));
    EXPECT_EQ(VorlakenRecoveryToolV1::execute(exportArguments(code), reader, backend),
              VorlakenRecoveryToolV1::failure(Code::snapshotSelectionNotFound));
  }
}

// Shows that an exporter error keeps its meaning while other exceptions collapse into
// integrityFailure, except those covered by the next test.
TEST(Execute, ExportErrorsBecomeToolFailures) {
  using Exporter = VorlakenRecoveryExporterV1Error;
  using ExporterCode = VorlakenRecoveryExporterV1ErrorCode;
  struct Case {
    // An exception_ptr lets errors of different types share one table and be thrown again with
    // their own type, which the mapping depends on.
    std::exception_ptr error;
    Code expected;
  };
  // The last row matters most: a RecoveryToolError thrown by the backend is not passed through. It
  // carries destinationExists, which would give status 5, but the run ends as integrityFailure
  // with status 4.
  const std::vector<Case> cases{
      {std::make_exception_ptr(Exporter(ExporterCode::invalidPackage)), Code::invalidPackage},
      {std::make_exception_ptr(Exporter(ExporterCode::unlockFailed)), Code::unlockFailed},
      {std::make_exception_ptr(Exporter(ExporterCode::snapshotNotFound)),
       Code::snapshotSelectionNotFound},
      {std::make_exception_ptr(Exporter(ExporterCode::destinationExists)), Code::destinationExists},
      {std::make_exception_ptr(Exporter(ExporterCode::destinationUnavailable)),
       Code::destinationUnavailable},
      {std::make_exception_ptr(Exporter(ExporterCode::resourceLimitExceeded)),
       Code::resourceLimitExceeded},
      {std::make_exception_ptr(Exporter(ExporterCode::integrityFailure)), Code::integrityFailure},
      {std::make_exception_ptr(Exporter(ExporterCode::outputWriteFailed)), Code::outputWriteFailed},
      {std::make_exception_ptr(std::runtime_error("disk")), Code::integrityFailure},
      {std::make_exception_ptr(RecoveryToolError(Code::destinationExists)), Code::integrityFailure},
  };
  const auto inspection = oneSnapshotInspection();
  const auto code = VorlakenRecoveryToolV1::selectionCode(inspection.packageIdentifier,
                                                          inspection.snapshots[0].commitIdentifier);
  for (const Case& c : cases) {
    SCOPED_TRACE(RecoveryToolError::nameOf(c.expected));
    StrictMock<MockCredentialReader> reader;
    const StrictMock<MockBackend> backend;
    EXPECT_CALL(reader, readCredential(_, _, _)).WillOnce(Return(secret("words")));
    EXPECT_CALL(backend, inspect(_, _, _)).WillOnce(Return(inspection));
    // The explicit return type is needed because the body only throws; otherwise it would be
    // deduced as void and not fit the mocked method.
    EXPECT_CALL(backend, exportSnapshot(_, _, _, _, _, _))
        .WillOnce(
            [&](auto&&...) -> VorlakenRecoveryExportResultV1 { std::rethrow_exception(c.error); });
    EXPECT_EQ(VorlakenRecoveryToolV1::execute(exportArguments(code), reader, backend),
              VorlakenRecoveryToolV1::failure(c.expected));
  }
}

// Running out of memory and an installation without its word list say nothing about the package,
// the credential or the destination: at whichever step they happen, the person reads the one
// catch-all message, never a verdict on what they gave the tool.
TEST(Execute, FailuresOfThisMachinePassEveryMapping) {
  const auto inspection = oneSnapshotInspection();
  const auto code = VorlakenRecoveryToolV1::selectionCode(inspection.packageIdentifier,
                                                          inspection.snapshots[0].commitIdentifier);
  const auto memory = std::make_exception_ptr(std::bad_alloc());
  const auto installation = std::make_exception_ptr(RecoveryToolOperationUnavailable());
  // Names the call that throws. Calls before it succeed, and calls after it get no expectation, so
  // carrying on past the failure is itself a failure.
  enum class Step { readCredential, inspect, exportSnapshot };
  struct Case {
    const char* name;
    Step step;
    std::exception_ptr error;
  };
  const Case cases[] = {
      {"memory while reading the credential", Step::readCredential, memory},
      {"memory while inspecting", Step::inspect, memory},
      {"no word list while inspecting", Step::inspect, installation},
      {"memory while exporting", Step::exportSnapshot, memory},
      {"no word list while exporting", Step::exportSnapshot, installation},
  };
  const std::vector<std::string> inspectArguments{"inspect", "/p.vorlaken", "--recovery-key",
                                                  "--credential-stdin"};
  for (const auto& c : cases) {
    // Five cases under two commands make ten pairs. The two export cases are skipped for inspect,
    // which leaves eight runs.
    for (const auto& arguments : {inspectArguments, exportArguments(code)}) {
      const bool exporting = arguments == exportArguments(code);
      // An inspect command does not reach the exporter, so the expected call would never come.
      if (c.step == Step::exportSnapshot && !exporting) {
        continue;
      }
      SCOPED_TRACE(std::string(c.name) + (exporting ? " for export" : " for inspect"));
      StrictMock<MockCredentialReader> reader;
      const StrictMock<MockBackend> backend;
      if (c.step == Step::readCredential) {
        EXPECT_CALL(reader, readCredential(_, _, _)).WillOnce([&](auto&&...) -> SecretBytes {
          std::rethrow_exception(c.error);
        });
      } else {
        EXPECT_CALL(reader, readCredential(_, _, _)).WillOnce(Return(secret("words")));
      }
      if (c.step == Step::inspect) {
        EXPECT_CALL(backend, inspect(_, _, _)).WillOnce([&](auto&&...) -> RecoveryToolInspection {
          std::rethrow_exception(c.error);
        });
      } else if (c.step == Step::exportSnapshot) {
        // The inspection has to succeed and contain the snapshot that the code names, or the run
        // would end before the exporter gets its chance to throw.
        EXPECT_CALL(backend, inspect(_, _, _)).WillOnce(Return(inspection));
        EXPECT_CALL(backend, exportSnapshot(_, _, _, _, _, _))
            .WillOnce([&](auto&&...) -> VorlakenRecoveryExportResultV1 {
              std::rethrow_exception(c.error);
            });
      }
      // An ordinary runtime_error from the same calls gives status 4 too, but with the integrity
      // text. Comparing the literal message is what separates the two.
      EXPECT_EQ(VorlakenRecoveryToolV1::execute(arguments, reader, backend),
                failedWith(catchAll, 4));
    }
  }
}

// The desktop program cancels with SIGTERM; one that arrives once the export stands complete at
// its destination must not turn it into a cancelled run. The backend plays the exporter's part
// in the interruption: it holds a staging directory, publishes, and the signal arrives right
// after the rename, before the export returns. Run in a child process, which the signal would
// otherwise kill.
TEST(ExecuteDeathTest, ASignalAfterPublicationStillReportsTheExport) {
  // In this style the child starts the test program again and runs this test from its beginning up
  // to the death assertion, so the setup below must be repeatable.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto inspection = oneSnapshotInspection();
  const auto code = VorlakenRecoveryToolV1::selectionCode(inspection.packageIdentifier,
                                                          inspection.snapshots[0].commitIdentifier);
  // Runs one export with a signal in the middle and tells whether the document still came out. It
  // returns a bool because expectations that fail in the child do not reach the parent.
  const auto reported = [&](int signalNumber) {
    StrictMock<MockCredentialReader> reader;
    const StrictMock<MockBackend> backend;
    EXPECT_CALL(reader, readCredential(_, _, _)).WillOnce(Return(secret("words")));
    EXPECT_CALL(backend, inspect(_, _, _)).WillOnce(Return(inspection));
    EXPECT_CALL(backend, exportSnapshot(_, _, _, _, _, _))
        .WillOnce([&](const auto&, Factor, auto, auto, const auto&,
                      VorlakenRecoveryExportInterruption* interruption) {
          // The order is the point of the test: the signal falls after the publication is marked
          // but while staging is still held. Raised before markPublished, it would test an
          // ordinary cancellation instead.
          interruption->beginHoldingStaging();
          interruption->markPublished();
          ::raise(signalNumber);
          interruption->endHoldingStaging();
          VorlakenRecoveryExportResultV1 result;
          // A marker value: finding 3 in the printed document shows that the result returned after
          // the signal was the one reported.
          result.totalItemCount = 3;
          return result;
        });
    const auto execution = VorlakenRecoveryToolV1::execute(exportArguments(code), reader, backend);
    const std::string output(execution.standardOutput().begin(), execution.standardOutput().end());
    // The exit code is tested first, so a failed run, whose standard output is empty, yields false
    // instead of a parse exception.
    return execution.exitCode() == 0 && nlohmann::json::parse(output)["totalItemCount"] == 3;
  };
  const auto run = [&](int signalNumber) {
    const bool wasReported = reported(signalNumber);
    // A signal that comes after the run, while its document is written out, cancels nothing
    // either.
    ::raise(signalNumber);
    // The exit status carries the verdict to the parent: 0 when the export was reported, 1 when it
    // was not. A child killed by either signal does not exit normally and so fails the assertion
    // as well.
    std::exit(wasReported ? 0 : 1);
  };
  // Each of these signals ends a process by default, and each gets a child of its own. The empty
  // pattern accepts whatever the child writes to standard error.
  for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signalNumber);
    EXPECT_EXIT(run(signalNumber), testing::ExitedWithCode(0), "");
  }
}

// A failed inspection ends the export before the exporter is called.
TEST(Execute, ExportStopsAtAFailedInspection) {
  StrictMock<MockCredentialReader> reader;
  const StrictMock<MockBackend> backend;
  EXPECT_CALL(reader, readCredential(_, _, _)).WillOnce(Return(secret("wrong")));
  EXPECT_CALL(backend, inspect(_, _, _))
      .WillOnce(Throw(VorlakenRecoveryPackageInspectorV1Error(
          VorlakenRecoveryPackageInspectorV1Error::Code::unlockFailed)));
  // The made-up code of 64 letters passes the argument checks, since the credential is read and
  // the inspection runs. It names no snapshot, but the failed inspection is reported before the
  // selection is looked at.
  EXPECT_EQ(VorlakenRecoveryToolV1::execute(exportArguments(std::string(64, 'a')), reader, backend),
            VorlakenRecoveryToolV1::failure(Code::unlockFailed));
}

// A fixture command never reads a credential, and any failure of its verifier is the one
// compatibility failure, whatever went wrong.
TEST(Execute, FixtureCommandsReportCountsOrOneCompatibilityFailure) {
  StrictMock<MockCredentialReader> reader;
  const StrictMock<MockBackend> backend;
  // VORLAKEN_SOURCE_DIR must be set in the environment of the test run: getenv returns null
  // otherwise, and a path cannot be built from that.
  const auto fixtures = std::filesystem::path(std::getenv("VORLAKEN_SOURCE_DIR")) / "tests" /
                        "fixtures" / "compatibility";
  const auto output = [](std::string_view text) {
    return VorlakenRecoveryToolExecutionV1(0, testkit::bytesOf(text), {});
  };
  // The counts in the expected text belong to the fixture files on disk, so adding a fixture or a
  // vector means changing the 5 or the 11 here, and likewise the 3 for the golden file.
  EXPECT_EQ(VorlakenRecoveryToolV1::execute({"verify-fixtures", (fixtures / "index.json").string()},
                                            reader, backend),
            output("Vorlaken recovery verified 5 compatibility fixtures and 11 production "
                   "vectors.\n"));
  EXPECT_EQ(VorlakenRecoveryToolV1::execute({"verify-golden", (fixtures / "golden.json").string()},
                                            reader, backend),
            output("Vorlaken recovery verified 3 synthetic V1 golden vectors.\n"));
  // A missing file is not reported as packageUnavailable: both commands answer with the
  // compatibility failure.
  for (const auto& command : {"verify-golden", "verify-fixtures"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(VorlakenRecoveryToolV1::execute({command, (fixtures / "absent.json").string()},
                                              reader, backend),
              VorlakenRecoveryToolV1::failure(Code::compatibilityVerificationFailed));
  }
}

TEST(Execute, InspectReadsOnceThenHandsTheCredentialToTheBackend) {
  StrictMock<MockCredentialReader> reader;
  const StrictMock<MockBackend> backend;
  const auto inspection = oneSnapshotInspection();
  EXPECT_CALL(reader, readCredential(Factor::recoveryKey, Input::standardInput, 16'384))
      .WillOnce(Return(secret("words words")));
  EXPECT_CALL(backend, inspect(std::filesystem::path("/p.vorlaken"), Factor::recoveryKey, _))
      .WillOnce([&](const auto&, Factor, std::span<const std::uint8_t> credential) {
        EXPECT_THAT(credential, ElementsAreArray(testkit::bytesOf("words words")));
        return inspection;
      });
  // The expected document comes from inspectionDocument itself, so this checks that the backend's
  // inspection is what gets printed, not what the document looks like.
  EXPECT_EQ(
      VorlakenRecoveryToolV1::execute(
          {"inspect", "/p.vorlaken", "--recovery-key", "--credential-stdin"}, reader, backend),
      VorlakenRecoveryToolV1::success(inspectionDocument(inspection)));
}

TEST(Execute, InspectionErrorsBecomeToolFailures) {
  struct Case {
    std::string name;
    std::exception_ptr error;
    Code code;
  };
  using Inspector = VorlakenRecoveryPackageInspectorV1Error;
  const auto inspectorError = [](Inspector::Code code) {
    return std::make_exception_ptr(Inspector(code));
  };
  // The first five rows translate inspector codes one to one. Both refusals of a recovery key
  // become invalidCredential. The rest end as integrityFailure, including a thrown int, which a
  // handler for std::exception alone would miss.
  const std::vector<Case> cases{
      {"invalid package", inspectorError(Inspector::Code::invalidPackage), Code::invalidPackage},
      {"unlock failed", inspectorError(Inspector::Code::unlockFailed), Code::unlockFailed},
      {"package unavailable", inspectorError(Inspector::Code::packageUnavailable),
       Code::packageUnavailable},
      {"resource limit", inspectorError(Inspector::Code::resourceLimitExceeded),
       Code::resourceLimitExceeded},
      {"integrity", inspectorError(Inspector::Code::integrityFailure), Code::integrityFailure},
      {"mnemonic refusal from below",
       std::make_exception_ptr(VorlakenRecoveryKeyMnemonicV1Error::checksumMismatch()),
       Code::invalidCredential},
      {"backend refuses the recovery key",
       std::make_exception_ptr(
           RecoveryToolBackendError(RecoveryToolBackendError::Code::invalidCredential)),
       Code::invalidCredential},
      {"a foreign error", std::make_exception_ptr(std::runtime_error("disk")),
       Code::integrityFailure},
      {"a tool error from below is not trusted",
       std::make_exception_ptr(RecoveryToolError(Code::destinationExists)), Code::integrityFailure},
      {"not even an exception", std::make_exception_ptr(7), Code::integrityFailure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StrictMock<MockCredentialReader> reader;
    const StrictMock<MockBackend> backend;
    // Without --credential-stdin the hidden terminal is the source. The rows about a recovery key
    // also run with the passphrase factor, so the mapping follows the error alone and not the
    // chosen factor.
    EXPECT_CALL(reader, readCredential(Factor::backupPassphrase, Input::hiddenTerminal, 16'384))
        .WillOnce(Return(secret("passphrase")));
    EXPECT_CALL(backend, inspect(_, _, _))
        .WillOnce(
            [&](const auto&, Factor, std::span<const std::uint8_t>) -> RecoveryToolInspection {
              std::rethrow_exception(c.error);
            });
    EXPECT_EQ(
        VorlakenRecoveryToolV1::execute({"inspect", "p", "--backup-passphrase"}, reader, backend),
        VorlakenRecoveryToolV1::failure(c.code));
  }
}

TEST(Execute, DocumentThatCannotBeEncodedLeavesStandardOutputEmpty) {
  StrictMock<MockCredentialReader> reader;
  const StrictMock<MockBackend> backend;
  auto inspection = oneSnapshotInspection();
  // A lone 0xff byte is not valid UTF-8 and cannot stand in a JSON string, so the run fails after
  // a successful inspection. The result is the catch-all text, not a verdict on the package.
  inspection.formatIdentifier = "\xff";
  EXPECT_CALL(reader, readCredential(_, _, _)).WillOnce(Return(secret("passphrase")));
  EXPECT_CALL(backend, inspect(_, _, _)).WillOnce(Return(inspection));
  EXPECT_EQ(
      VorlakenRecoveryToolV1::execute({"inspect", "p", "--backup-passphrase"}, reader, backend),
      failedWith(catchAll, 4));
}

// Calls readCredential directly to show the accepted range of 1 to 16,384 bytes. The length is
// checked on what comes back, even though the reader was already given the bound: 16,384 bytes
// pass and 16,385 are refused.
TEST(ReadCredential, BoundsAndReaderFailures) {
  const RecoveryRequest request{"/p.vorlaken", Factor::backupPassphrase, Input::standardInput};
  struct Case {
    std::string name;
    std::function<SecretBytes()> read;
    // Empty means that the credential must be accepted and returned unchanged.
    std::optional<Code> code;
  };
  // A wrong length is invalidCredential, while both exceptions from the reader become
  // credentialUnavailable. A tool error thrown by the reader loses its own code: invalidArguments
  // does not come through.
  const std::vector<Case> cases{
      {"one byte", [] { return secret("x"); }, std::nullopt},
      {"exactly the bound", [] { return SecretBytes(16'384, 'x'); }, std::nullopt},
      {"empty", [] { return SecretBytes(); }, Code::invalidCredential},
      {"one byte over the bound", [] { return SecretBytes(16'385, 'x'); }, Code::invalidCredential},
      {"reader's own error", []() -> SecretBytes { throw std::runtime_error("tty"); },
       Code::credentialUnavailable},
      {"reader throws a tool error",
       []() -> SecretBytes { throw RecoveryToolError(Code::invalidArguments); },
       Code::credentialUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StrictMock<MockCredentialReader> reader;
    EXPECT_CALL(reader, readCredential(Factor::backupPassphrase, Input::standardInput, 16'384))
        .WillOnce(c.read);
    if (c.code) {
      EXPECT_THAT([&] { VorlakenRecoveryToolV1::readCredential(request, reader); },
                  Throws<RecoveryToolError>(Eq(RecoveryToolError(*c.code))));
    } else {
      // Calls the row's function a second time for the expected value, so these functions must
      // return the same bytes on each call.
      const SecretBytes expected = c.read();
      EXPECT_EQ(VorlakenRecoveryToolV1::readCredential(request, reader), expected);
    }
  }
}

// Takes the empty credential through execute: the refusal has to come before the inspection, for
// which the strict backend has no expectation.
TEST(ReadCredential, RefusedCredentialNeverReachesTheBackend) {
  StrictMock<MockCredentialReader> reader;
  const StrictMock<MockBackend> backend;
  EXPECT_CALL(reader, readCredential(_, _, _)).WillOnce(Return(SecretBytes()));
  EXPECT_EQ(VorlakenRecoveryToolV1::execute(
                {"inspect", "p", "--backup-passphrase", "--credential-stdin"}, reader, backend),
            VorlakenRecoveryToolV1::failure(Code::invalidCredential));
}

// The raw values are the factor options of the command line without their dashes. Both directions
// are checked, since they could drift apart. Matching is case-sensitive, and an unknown word gives
// nullopt instead of an exception.
TEST(CredentialFactor, RawValues) {
  EXPECT_EQ(rawValue(Factor::backupPassphrase), "backup-passphrase");
  EXPECT_EQ(rawValue(Factor::recoveryKey), "recovery-key");
  EXPECT_EQ(credentialFactorFromRawValue("recovery-key"), Factor::recoveryKey);
  EXPECT_EQ(credentialFactorFromRawValue("backup-passphrase"), Factor::backupPassphrase);
  EXPECT_EQ(credentialFactorFromRawValue("Recovery-Key"), std::nullopt);
  EXPECT_EQ(credentialFactorFromRawValue("app-code"), std::nullopt);
}

}  // namespace
}  // namespace vorlaken
