/*
 * Builds the commands that a run can carry out, gives access to their payloads and prints them.
 * Each factory sets the kind together with the matching variant alternative, and the constructor
 * is private, so the kind tells a caller which accessor to use.
 */
#include "VorlakenRecoveryTool/recovery_tool_command.h"

#include <cassert>

namespace vorlaken {

namespace {

// Without a default label, compilers can warn when a new kind is not handled here; the final
// return serves values outside the enumeration.
std::string_view nameOf(Command::Kind kind) {
  switch (kind) {
    case Command::Kind::verifyGolden:
      return "verifyGolden";
    case Command::Kind::verifyFixtures:
      return "verifyFixtures";
    case Command::Kind::inspect:
      return "inspect";
    case Command::Kind::exportSnapshot:
      return "exportSnapshot";
    case Command::Kind::help:
      return "help";
    case Command::Kind::selfTest:
      return "selfTest";
  }
  return "Command";
}

std::string_view nameOf(VorlakenRecoveryToolCredentialInputV1 input) {
  switch (input) {
    case VorlakenRecoveryToolCredentialInputV1::hiddenTerminal:
      return "hiddenTerminal";
    case VorlakenRecoveryToolCredentialInputV1::standardInput:
      return "standardInput";
  }
  return "input";
}

// Streaming a path puts it in quotes, for example "/a/b.vorlaken" recovery-key hiddenTerminal. The
// request holds only the credential's source, so no secret is printed.
void print(std::ostream& out, const RecoveryRequest& request) {
  out << request.packageURL << " " << rawValue(request.factor) << " "
      << nameOf(request.credentialInput);
}

}  // namespace

Command Command::verifyGolden(std::filesystem::path fixtureURL) {
  return Command(Kind::verifyGolden, std::move(fixtureURL));
}

// Holds the same alternative as verifyGolden; with equal paths, only the kind keeps the two
// commands unequal.
Command Command::verifyFixtures(std::filesystem::path indexURL) {
  return Command(Kind::verifyFixtures, std::move(indexURL));
}

Command Command::inspect(RecoveryRequest request) {
  return Command(Kind::inspect, std::move(request));
}

Command Command::exportSnapshot(ExportRequest request) {
  return Command(Kind::exportSnapshot, std::move(request));
}

Command Command::help() { return Command(Kind::help, std::monostate{}); }

Command Command::selfTest() { return Command(Kind::selfTest, std::monostate{}); }

// With asserts compiled out, std::get still throws std::bad_variant_access for a wrong
// alternative. The reference lives only as long as this Command.
const std::filesystem::path& Command::fileURL() const {
  assert(kind_ == Kind::verifyGolden || kind_ == Kind::verifyFixtures);
  return std::get<std::filesystem::path>(payload_);
}

const RecoveryRequest& Command::recoveryRequest() const {
  assert(kind_ == Kind::inspect);
  return std::get<RecoveryRequest>(payload_);
}

const ExportRequest& Command::exportRequest() const {
  assert(kind_ == Kind::exportSnapshot);
  return std::get<ExportRequest>(payload_);
}

std::ostream& operator<<(std::ostream& out, const Command& command) {
  out << nameOf(command.kind_) << "(";
  // Chosen by the alternative held, not by kind; help and selfTest match no branch and print as
  // "help()" and "selfTest()".
  if (const auto* path = std::get_if<std::filesystem::path>(&command.payload_)) {
    out << *path;
  } else if (const auto* recovery = std::get_if<RecoveryRequest>(&command.payload_)) {
    print(out, *recovery);
  } else if (const auto* exportRequest = std::get_if<ExportRequest>(&command.payload_)) {
    print(out, exportRequest->recovery);
    out << " " << exportRequest->selectionCode << " " << exportRequest->destinationURL;
  }
  return out << ")";
}

}  // namespace vorlaken
