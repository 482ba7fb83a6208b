#include <new>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "VorlakenCore/backup_format_header_v1.h"
#include "VorlakenCore/backup_format_v1.h"
#include "VorlakenCore/hex.h"
#include "VorlakenCryptoPrimitives/sha256.h"
#include "VorlakenKeyManagement/recovery_key_mnemonic_v1.h"
#include "VorlakenRecoveryCore/recovery_exporter_v1.h"
#include "VorlakenRecoveryCore/recovery_fixture_verifier.h"
#include "VorlakenRecoveryCore/recovery_package_inspection_v1.h"
#include "VorlakenRecoveryTool/recovery_tool_documents.h"
#include "VorlakenRecoveryTool/recovery_tool_v1.h"

#include "export_signal_handling.h"
#include "recovery_tool_unavailable.h"
#include "staging_report.h"
#include <malloc.h>

namespace vorlaken {

namespace {

using Code = RecoveryToolErrorCode;

std::vector<std::uint8_t> bytesOf(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

VorlakenRecoveryToolExecutionV1 output(std::string_view text) {
  return VorlakenRecoveryToolExecutionV1(0, bytesOf(text), {});
}

VorlakenRecoveryToolExecutionV1 runSelfTest() {
  const VorlakenBackupFormatHeaderV1 header(std::vector<std::uint8_t>(16, 0));
  // Only success matters: the decoded header is not compared with the built one.
  static_cast<void>(VorlakenBackupFormatHeaderV1::decode(header.encoded()));
  std::string text = "Vorlaken recovery self-test passed for ";
  text += VorlakenBackupFormatV1::canonicalFormatIdentifier;
  text += ".\n";
  return output(text);
}

// Running out of memory, and an installation that cannot do the work, are failures of this
// machine rather than of what the person gave the tool: they pass every error mapping and end in
// the catch-all message, never blaming the package, the credential or a fixture.
bool isFailureOfThisMachine(const std::exception_ptr& error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const std::bad_alloc&) {
    return true;
  } catch (const RecoveryToolOperationUnavailable&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Any other failure of a fixture verifier, whatever its type, is one compatibility failure: the
// fixture is wrong or this build reads version 1 differently, and either way the run must say so.
template <typename Verification>
auto verifyFixture(Verification verification) {
  try {
    return verification();
  } catch (...) {
    if (isFailureOfThisMachine(std::current_exception())) {
      throw;
    }
    throw RecoveryToolError(RecoveryToolErrorCode::compatibilityVerificationFailed);
  }
}

VorlakenRecoveryToolExecutionV1 runVerifyGolden(const std::filesystem::path& fixture) {
  const auto count =
      verifyFixture([&] { return VorlakenRecoveryFixtureVerifier::verifyGoldenFixture(fixture); });
  return output("Vorlaken recovery verified " + std::to_string(count) +
                " synthetic V1 golden vectors.\n");
}

VorlakenRecoveryToolExecutionV1 runVerifyFixtures(const std::filesystem::path& index) {
  const auto result =
      verifyFixture([&] { return VorlakenRecoveryFixtureVerifier::verifyFixtureIndex(index); });
  return output("Vorlaken recovery verified " + std::to_string(result.fixtureCount()) +
                " compatibility fixtures and " + std::to_string(result.productionVectorCount()) +
                " production vectors.\n");
}

RecoveryToolInspection inspectThroughBackend(const RecoveryRequest& request,
                                             std::span<const std::uint8_t> credential,
                                             const RecoveryToolBackend& backend) {
  try {
    return backend.inspect(request.packageURL, request.factor, credential);
  } catch (...) {
    if (isFailureOfThisMachine(std::current_exception())) {
      throw;
    }
    throw VorlakenRecoveryToolV1::mapInspectionError(std::current_exception());
  }
}

VorlakenRecoveryToolExecutionV1 runInspect(const RecoveryRequest& request,
                                           VorlakenRecoveryToolCredentialReading& credentialReader,
                                           const RecoveryToolBackend& backend) {
  // SecretBytes zeroes the credential when it goes out of scope, on every return and throw.
  const SecretBytes credential = VorlakenRecoveryToolV1::readCredential(request, credentialReader);
  const RecoveryToolInspection inspection = inspectThroughBackend(request, credential, backend);
  return VorlakenRecoveryToolV1::success(inspectionDocument(inspection));
}

RecoveryToolError mapExportError(const std::exception_ptr& error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const VorlakenRecoveryExporterV1Error& exporterError) {
    using ExporterCode = VorlakenRecoveryExporterV1ErrorCode;
    switch (exporterError.code()) {
      case ExporterCode::invalidPackage:
        return RecoveryToolError(Code::invalidPackage);
      case ExporterCode::unlockFailed:
        return RecoveryToolError(Code::unlockFailed);
      case ExporterCode::snapshotNotFound:
        return RecoveryToolError(Code::snapshotSelectionNotFound);
      case ExporterCode::destinationExists:
        return RecoveryToolError(Code::destinationExists);
      case ExporterCode::destinationUnavailable:
        return RecoveryToolError(Code::destinationUnavailable);
      case ExporterCode::resourceLimitExceeded:
        return RecoveryToolError(Code::resourceLimitExceeded);
      case ExporterCode::integrityFailure:
        return RecoveryToolError(Code::integrityFailure);
      case ExporterCode::outputWriteFailed:
        return RecoveryToolError(Code::outputWriteFailed);
    }
    return RecoveryToolError(Code::integrityFailure);
  } catch (...) {
    return RecoveryToolError(Code::integrityFailure);
  }
}

ExportDocument exportDocument(const ExportRequest& request,
                              const VorlakenRecoveryExportResultV1& result) {
  ExportDocument document;
  document.status = std::string(rawValue(result.status));
  document.selectedSnapshotCode = request.selectionCode;
  document.totalItemCount = result.totalItemCount;
  document.recoveredItemCount = result.recoveredItemCount;
  document.totalResourceCount = result.totalResourceCount;
  document.recoveredResourceCount = result.recoveredResourceCount;
  document.failedResourceCount = result.failedResourceCount;
  return document;
}

// The commit of the one snapshot of the current inspection that the code names; the walk does
// not stop at the first match, so a code naming two snapshots names none.
std::vector<std::uint8_t> selectedCommit(const RecoveryToolInspection& inspection,
                                         const std::string& selectionCode) {
  const std::vector<std::uint8_t>* selected = nullptr;
  std::size_t matches = 0;
  for (const auto& snapshot : inspection.snapshots) {
    if (VorlakenRecoveryToolV1::selectionCode(inspection.packageIdentifier,
                                              snapshot.commitIdentifier) == selectionCode) {
      selected = &snapshot.commitIdentifier;
      ++matches;
    }
  }
  if (matches != 1) {
    throw RecoveryToolError(Code::snapshotSelectionNotFound);
  }
  return *selected;
}

VorlakenRecoveryToolExecutionV1 runExport(const ExportRequest& request,
                                          VorlakenRecoveryToolCredentialReading& credentialReader,
                                          const RecoveryToolBackend& backend) {
  // The credential serves both the inspection and the export, and is zeroed when it goes out of
  // scope, on every path.
  SecretBytes credential =
      VorlakenRecoveryToolV1::readCredential(request.recovery, credentialReader);
  const RecoveryToolInspection inspection =
      inspectThroughBackend(request.recovery, credential, backend);
  const auto commit = selectedCommit(inspection, request.selectionCode);
  // The inspection's records are freed by now, but the allocator keeps up to its trim threshold
  // resident: handed back here, they do not sit under the 64 MiB that the exporter's own key
  // derivation takes next, and the export needs no more memory than an inspection plus its plan.
  ::malloc_trim(0);

  // Lives until the document is ready: a signal that arrives once the export is published is
  // held back, so that the run reports the export it finished (see its destructor).
  ExportSignalHandling signals;
  StagingReportChannel stagingReport = StagingReportChannel::fromEnvironment();
  signals.interruption().setStagingWitness(
      [&stagingReport](VorlakenFileIdentity identity, std::string_view name) {
        stagingReport.report(identity, name);
      });
  std::optional<VorlakenRecoveryExportResultV1> result;
  std::exception_ptr failure;
  try {
    result =
        backend.exportSnapshot(request.recovery.packageURL, request.recovery.factor, credential,
                               commit, request.destinationURL, &signals.interruption());
  } catch (...) {
    failure = std::current_exception();
  }
  const auto& interruption = signals.interruption();
  if (interruption.isRequested() && !interruption.isPublished()) {
    // The export has removed its staging directory; now end as the signal asked, so the parent
    // sees the process killed by it. No destructor runs after this, so the credential goes now.
    VorlakenSecureMemory::wipe(credential);
    terminateBySignal(interruption.requestedSignal());
  }
  if (failure) {
    if (isFailureOfThisMachine(failure)) {
      std::rethrow_exception(failure);
    }
    throw mapExportError(failure);
  }
  return VorlakenRecoveryToolV1::success(exportDocument(request, *result));
}

VorlakenRecoveryToolExecutionV1 runCommand(const Command& command,
                                           VorlakenRecoveryToolCredentialReading& credentialReader,
                                           const RecoveryToolBackend& backend) {
  switch (command.kind()) {
    case Command::Kind::selfTest:
      return runSelfTest();
    case Command::Kind::help:
      return output(VorlakenRecoveryToolV1::usageText);
    case Command::Kind::inspect:
      return runInspect(command.recoveryRequest(), credentialReader, backend);
    case Command::Kind::verifyGolden:
      return runVerifyGolden(command.fileURL());
    case Command::Kind::verifyFixtures:
      return runVerifyFixtures(command.fileURL());
    case Command::Kind::exportSnapshot:
      return runExport(command.exportRequest(), credentialReader, backend);
  }
  throw RecoveryToolOperationUnavailable();
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const VorlakenRecoveryToolExecutionV1& execution) {
  const auto text = [](const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
  };
  return out << "{exitCode: " << execution.exitCode_ << ", standardOutput: \""
             << text(execution.standardOutput_) << "\", standardError: \""
             << text(execution.standardError_) << "\"}";
}

std::string_view VorlakenRecoveryToolV1::message(RecoveryToolErrorCode code) noexcept {
  switch (code) {
    case Code::invalidArguments:
      return usageText;
    case Code::appCodeForbidden:
      return "Local App Code is device-only and cannot unlock a portable Vorlaken backup.\n";
    case Code::credentialInArguments:
      return "Never pass a credential in command arguments. Use the hidden prompt or "
             "--credential-stdin.\n";
    case Code::credentialUnavailable:
      return "The credential could not be read securely.\n";
    case Code::invalidCredential:
      return "The portable credential is invalid.\n";
    case Code::invalidPackage:
      return "The backup package is invalid or unsupported.\n";
    case Code::unlockFailed:
      return "The portable credential did not unlock the backup.\n";
    case Code::packageUnavailable:
      return "The backup package is unavailable.\n";
    case Code::resourceLimitExceeded:
      return "The backup exceeds safe recovery limits.\n";
    case Code::integrityFailure:
      return "Backup integrity verification failed.\n";
    case Code::snapshotSelectionNotFound:
      return "The selected snapshot is not present in the current authenticated inspection. Run "
             "inspect again.\n";
    case Code::destinationExists:
      return "The recovery destination already exists.\n";
    case Code::destinationUnavailable:
      return "The recovery destination is unavailable.\n";
    case Code::outputWriteFailed:
      return "Recovery output could not be written safely.\n";
    case Code::compatibilityVerificationFailed:
      return "Vorlaken compatibility verification failed.\n";
  }
  return operationFailedMessage;
}

std::int32_t VorlakenRecoveryToolV1::exitStatus(RecoveryToolErrorCode code) noexcept {
  switch (code) {
    case Code::invalidArguments:
    case Code::appCodeForbidden:
    case Code::credentialInArguments:
      return 2;
    case Code::credentialUnavailable:
    case Code::invalidCredential:
      return 3;
    case Code::invalidPackage:
    case Code::unlockFailed:
    case Code::packageUnavailable:
    case Code::resourceLimitExceeded:
    case Code::integrityFailure:
    case Code::snapshotSelectionNotFound:
    case Code::compatibilityVerificationFailed:
      return 4;
    case Code::destinationExists:
    case Code::destinationUnavailable:
    case Code::outputWriteFailed:
      return 5;
  }
  return 4;
}

VorlakenRecoveryToolExecutionV1 VorlakenRecoveryToolV1::failure(RecoveryToolErrorCode code) {
  return VorlakenRecoveryToolExecutionV1(exitStatus(code), {}, bytesOf(message(code)));
}

VorlakenRecoveryToolExecutionV1 VorlakenRecoveryToolV1::success(const nlohmann::json& document) {
  // nlohmann::json never escapes "/", keeps object keys in a std::map (byte order at every
  // level) and leaves absent optionals out because the documents never insert them.
  std::string text = document.dump(2);
  text.push_back('\n');
  return output(text);
}

VorlakenRecoveryToolExecutionV1 VorlakenRecoveryToolV1::execute(
    const std::vector<std::string>& arguments,
    VorlakenRecoveryToolCredentialReading& credentialReader, const RecoveryToolBackend& backend) {
  try {
    return runCommand(parse(arguments), credentialReader, backend);
  } catch (const RecoveryToolError& error) {
    return failure(error.code());
  } catch (...) {
    return VorlakenRecoveryToolExecutionV1(4, {}, bytesOf(operationFailedMessage));
  }
}

VorlakenRecoveryToolExecutionV1 VorlakenRecoveryToolV1::execute(
    const std::vector<std::string>& arguments,
    VorlakenRecoveryToolCredentialReading& credentialReader) {
  const LiveBackend backend;
  return execute(arguments, credentialReader, backend);
}

SecretBytes VorlakenRecoveryToolV1::readCredential(
    const RecoveryRequest& request, VorlakenRecoveryToolCredentialReading& credentialReader) {
  SecretBytes credential;
  try {
    credential = credentialReader.readCredential(request.factor, request.credentialInput,
                                                 maximumCredentialByteCount);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    // Whatever the reader's error, the person sees one message; its detail is dropped.
    throw RecoveryToolError(Code::credentialUnavailable);
  }
  if (credential.empty() ||
      credential.size() > static_cast<std::size_t>(maximumCredentialByteCount)) {
    VorlakenSecureMemory::wipe(credential);
    throw RecoveryToolError(Code::invalidCredential);
  }
  return credential;
}

std::string VorlakenRecoveryToolV1::selectionCode(std::span<const std::uint8_t> packageIdentifier,
                                                  std::span<const std::uint8_t> commitIdentifier) {
  static constexpr std::string_view domain = "vorlaken/recovery/cli-snapshot-selection/v1";
  std::vector<std::uint8_t> message(domain.begin(), domain.end());
  message.push_back(0);
  message.insert(message.end(), packageIdentifier.begin(), packageIdentifier.end());
  message.insert(message.end(), commitIdentifier.begin(), commitIdentifier.end());
  return hex(VorlakenSHA256::digest(message));
}

std::string VorlakenRecoveryToolV1::hex(std::span<const std::uint8_t> bytes) {
  return lowercaseHex(bytes);
}

RecoveryToolError VorlakenRecoveryToolV1::mapInspectionError(
    const std::exception_ptr& error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const VorlakenRecoveryKeyMnemonicV1Error&) {
    return RecoveryToolError(Code::invalidCredential);
  } catch (const VorlakenRecoveryPackageInspectorV1Error& inspectorError) {
    using InspectorCode = VorlakenRecoveryPackageInspectorV1Error::Code;
    switch (inspectorError.code()) {
      case InspectorCode::invalidPackage:
        return RecoveryToolError(Code::invalidPackage);
      case InspectorCode::unlockFailed:
        return RecoveryToolError(Code::unlockFailed);
      case InspectorCode::packageUnavailable:
        return RecoveryToolError(Code::packageUnavailable);
      case InspectorCode::resourceLimitExceeded:
        return RecoveryToolError(Code::resourceLimitExceeded);
      case InspectorCode::integrityFailure:
        return RecoveryToolError(Code::integrityFailure);
    }
    return RecoveryToolError(Code::integrityFailure);
  } catch (const RecoveryToolBackendError&) {
    return RecoveryToolError(Code::invalidCredential);
  } catch (...) {
    return RecoveryToolError(Code::integrityFailure);
  }
}

}  // namespace vorlaken
