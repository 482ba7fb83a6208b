#include <algorithm>
#include <array>
#include <optional>

#include "VorlakenRecoveryTool/recovery_tool_v1.h"

namespace vorlaken {

namespace {

using Code = RecoveryToolErrorCode;

[[noreturn]] void refuse(Code code) { throw RecoveryToolError(code); }

// Absolute against the current directory, "." and ".." removed lexically, no symbolic link
// resolved and no trailing separator: the one form every later step (and the exporter's own
// check of its destination) expects.
std::filesystem::path standardizedFileURL(const std::string& text) {
  std::filesystem::path path(text);
  if (path.is_relative()) {
    path = std::filesystem::current_path() / path;
  }
  path = path.lexically_normal();
  if (!path.has_filename() && path != path.root_path()) {
    path = path.parent_path();
  }
  return path;
}

bool isAppCode(std::string_view argument) {
  return argument == "--app-code" || argument.starts_with("--app-code=");
}

bool carriesCredential(std::string_view argument) {
  static constexpr std::array<std::string_view, 3> prefixes{
      "--backup-passphrase=", "--recovery-key=", "--credential="};
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view prefix) { return argument.starts_with(prefix); });
}

}  // namespace

Command VorlakenRecoveryToolV1::parse(const std::vector<std::string>& arguments) {
  if (arguments.empty() || (arguments.size() == 1 && arguments[0] == "self-test")) {
    return Command::selfTest();
  }
  if (arguments.size() == 1 &&
      (arguments[0] == "help" || arguments[0] == "--help" || arguments[0] == "-h")) {
    return Command::help();
  }
  // Both scans cover the whole vector before the command word is looked at; the app-code scan
  // finishes first, so a vector with both kinds is an app-code refusal.
  if (std::any_of(arguments.begin(), arguments.end(),
                  [](const std::string& argument) { return isAppCode(argument); })) {
    refuse(Code::appCodeForbidden);
  }
  if (std::any_of(arguments.begin(), arguments.end(),
                  [](const std::string& argument) { return carriesCredential(argument); })) {
    refuse(Code::credentialInArguments);
  }
  const std::string& command = arguments[0];
  const std::span<const std::string> rest = std::span(arguments).subspan(1);
  if (command == "verify-golden" || command == "verify-fixtures") {
    if (rest.size() != 1) {
      refuse(Code::invalidArguments);
    }
    auto url = standardizedFileURL(rest[0]);
    return command == "verify-golden" ? Command::verifyGolden(std::move(url))
                                      : Command::verifyFixtures(std::move(url));
  }
  if (command == "inspect") {
    return Command::inspect(parseRecoveryRequest(rest));
  }
  if (command == "export") {
    return Command::exportSnapshot(parseExportRequest(rest));
  }
  refuse(Code::invalidArguments);
}

RecoveryRequest VorlakenRecoveryToolV1::parseRecoveryRequest(
    std::span<const std::string> arguments) {
  if (arguments.empty()) {
    refuse(Code::invalidArguments);
  }
  std::optional<VorlakenRecoveryToolCredentialFactorV1> factor;
  bool standardInput = false;
  std::optional<std::string> path;
  for (const std::string& argument : arguments) {
    if (argument == "--backup-passphrase" || argument == "--recovery-key") {
      if (factor) {
        refuse(Code::invalidArguments);
      }
      factor = argument == "--backup-passphrase"
                   ? VorlakenRecoveryToolCredentialFactorV1::backupPassphrase
                   : VorlakenRecoveryToolCredentialFactorV1::recoveryKey;
    } else if (argument == "--credential-stdin") {
      if (standardInput) {
        refuse(Code::invalidArguments);
      }
      standardInput = true;
    } else if (argument.starts_with("-")) {
      refuse(Code::invalidArguments);
    } else {
      if (path) {
        refuse(Code::invalidArguments);
      }
      path = argument;
    }
  }
  if (!path || !factor) {
    refuse(Code::invalidArguments);
  }
  return RecoveryRequest{standardizedFileURL(*path), *factor,
                         standardInput ? VorlakenRecoveryToolCredentialInputV1::standardInput
                                       : VorlakenRecoveryToolCredentialInputV1::hiddenTerminal};
}

ExportRequest VorlakenRecoveryToolV1::parseExportRequest(std::span<const std::string> arguments) {
  std::optional<std::string> code;
  std::optional<std::string> destination;
  std::vector<std::string> recoveryArguments;
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    const std::string& argument = arguments[index];
    if (argument == "--snapshot" || argument == "--destination") {
      auto& slot = argument == "--snapshot" ? code : destination;
      // The value is taken whatever it looks like, even if it begins with "-".
      if (slot || index + 1 == arguments.size()) {
        refuse(Code::invalidArguments);
      }
      slot = arguments[++index];
    } else {
      recoveryArguments.push_back(argument);
    }
  }
  if (!code || !validSelectionCode(*code)) {
    refuse(Code::invalidArguments);
  }
  if (!destination) {
    refuse(Code::invalidArguments);
  }
  auto recovery = parseRecoveryRequest(recoveryArguments);
  return ExportRequest{std::move(recovery), *code, standardizedFileURL(*destination)};
}

bool VorlakenRecoveryToolV1::validSelectionCode(std::string_view text) noexcept {
  // Counting bytes rather than characters, and skipping a separate lower-case test, decides the
  // same: any text that is not 64 ASCII digits 0-9 a-f fails the digit test.
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace vorlaken
