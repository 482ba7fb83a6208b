#pragma once

#include <cstdint>
#include <exception>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "VorlakenCryptoSupport/secure_memory.h"
#include "VorlakenRecoveryTool/recovery_tool_backend.h"
#include "VorlakenRecoveryTool/recovery_tool_command.h"
#include "VorlakenRecoveryTool/recovery_tool_credential.h"
#include "VorlakenRecoveryTool/recovery_tool_error.h"

namespace vorlaken {

// Everything one run shows: the exit status and the bytes for standard output and standard
// error. The tool fills at most one of the two: the output on success, one message on failure.
class VorlakenRecoveryToolExecutionV1 {
 public:
  VorlakenRecoveryToolExecutionV1(std::int32_t exitCode, std::vector<std::uint8_t> standardOutput,
                                  std::vector<std::uint8_t> standardError)
      : exitCode_(exitCode),
        standardOutput_(std::move(standardOutput)),
        standardError_(std::move(standardError)) {}

  std::int32_t exitCode() const noexcept { return exitCode_; }
  const std::vector<std::uint8_t>& standardOutput() const noexcept { return standardOutput_; }
  const std::vector<std::uint8_t>& standardError() const noexcept { return standardError_; }

  friend bool operator==(const VorlakenRecoveryToolExecutionV1&,
                         const VorlakenRecoveryToolExecutionV1&) = default;
  friend std::ostream& operator<<(std::ostream& out,
                                  const VorlakenRecoveryToolExecutionV1& execution);

 private:
  std::int32_t exitCode_;
  std::vector<std::uint8_t> standardOutput_;
  std::vector<std::uint8_t> standardError_;
};

namespace VorlakenRecoveryToolV1 {

// The most credential bytes accepted from the terminal or from standard input.
inline constexpr std::int64_t maximumCredentialByteCount = 16'384;

// The 13 lines of usage, each ended by a line feed (614 bytes): standard output of "help",
// standard error of every refused argument vector.
inline constexpr std::string_view usageText =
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
// Standard error of any failure that is not a RecoveryToolError.
inline constexpr std::string_view operationFailedMessage =
    "Vorlaken recovery operation failed safely.\n";

// The fixed standard-error text of a failure, line feed included, and its exit status
// (2 arguments, 3 credential, 4 package or verification, 5 destination or output).
std::string_view message(RecoveryToolErrorCode code) noexcept;
std::int32_t exitStatus(RecoveryToolErrorCode code) noexcept;

// Runs one command with the production backend. Never throws: every failure is in the result.
VorlakenRecoveryToolExecutionV1 execute(const std::vector<std::string>& arguments,
                                        VorlakenRecoveryToolCredentialReading& credentialReader);
// The same with the backend that does the package work.
VorlakenRecoveryToolExecutionV1 execute(const std::vector<std::string>& arguments,
                                        VorlakenRecoveryToolCredentialReading& credentialReader,
                                        const RecoveryToolBackend& backend);

// The result of a failure: its message on standard error and its status; standard output empty.
VorlakenRecoveryToolExecutionV1 failure(RecoveryToolErrorCode code);

// Status 0 with the document as pretty-printed JSON (two-space indentation, keys sorted, "/" not
// escaped) and one line feed. Throws nlohmann::json's error when the document cannot be encoded.
VorlakenRecoveryToolExecutionV1 success(const nlohmann::json& document);

// The argument grammar. parse throws RecoveryToolError invalidArguments, appCodeForbidden or
// credentialInArguments; the two request parsers throw only invalidArguments. Paths are made
// absolute against the current directory and lexically standardised.
Command parse(const std::vector<std::string>& arguments);
RecoveryRequest parseRecoveryRequest(std::span<const std::string> arguments);
ExportRequest parseExportRequest(std::span<const std::string> arguments);
// 64 characters, equal to its lower-case form, every one of 0-9 a-f.
bool validSelectionCode(std::string_view text) noexcept;

// Reads 1 to maximumCredentialByteCount bytes through the reader. Throws RecoveryToolError
// credentialUnavailable for any failure of the reader, invalidCredential for an empty or
// oversized credential.
SecretBytes readCredential(const RecoveryRequest& request,
                           VorlakenRecoveryToolCredentialReading& credentialReader);

// SHA-256 of "vorlaken/recovery/cli-snapshot-selection/v1", a zero byte, the package identifier
// and the commit identifier, as 64 lowercase hexadecimal digits: the only name under which a
// snapshot leaves the tool.
std::string selectionCode(std::span<const std::uint8_t> packageIdentifier,
                          std::span<const std::uint8_t> commitIdentifier);
std::string hex(std::span<const std::uint8_t> bytes);

// The tool's failure for an error thrown by an inspection (precondition: not null).
RecoveryToolError mapInspectionError(const std::exception_ptr& error) noexcept;

}  // namespace VorlakenRecoveryToolV1

}  // namespace vorlaken
