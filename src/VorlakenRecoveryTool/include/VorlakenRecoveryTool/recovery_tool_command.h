#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <variant>

#include "VorlakenRecoveryTool/recovery_tool_credential.h"

namespace vorlaken {

// What "inspect" (and the recovery part of "export") works on. `packageURL` is absolute and
// lexically standardised.
struct RecoveryRequest {
  std::filesystem::path packageURL;
  VorlakenRecoveryToolCredentialFactorV1 factor;
  VorlakenRecoveryToolCredentialInputV1 credentialInput;

  friend bool operator==(const RecoveryRequest&, const RecoveryRequest&) = default;
};

// What "export" works on: the snapshot named by its selection code (64 lowercase hexadecimal
// characters, exactly as given) and the directory to create (absolute, standardised).
struct ExportRequest {
  RecoveryRequest recovery;
  std::string selectionCode;
  std::filesystem::path destinationURL;

  friend bool operator==(const ExportRequest&, const ExportRequest&) = default;
};

// The one thing a run does, as the argument grammar decided it.
class Command {
 public:
  // `exportSnapshot` is the grammar's "export" command; `export` is a C++ keyword.
  enum class Kind : std::uint8_t {
    verifyGolden,
    verifyFixtures,
    inspect,
    exportSnapshot,
    help,
    selfTest
  };

  static Command verifyGolden(std::filesystem::path fixtureURL);
  static Command verifyFixtures(std::filesystem::path indexURL);
  static Command inspect(RecoveryRequest request);
  static Command exportSnapshot(ExportRequest request);
  static Command help();
  static Command selfTest();

  Kind kind() const noexcept { return kind_; }
  // Preconditions: the kind carries the payload asked for.
  const std::filesystem::path& fileURL() const;    // verifyGolden, verifyFixtures
  const RecoveryRequest& recoveryRequest() const;  // inspect
  const ExportRequest& exportRequest() const;      // exportSnapshot

  friend bool operator==(const Command&, const Command&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Command& command);

 private:
  using Payload =
      std::variant<std::monostate, std::filesystem::path, RecoveryRequest, ExportRequest>;

  Command(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

}  // namespace vorlaken
