/*
 * Checks the recovery tool's argument grammar with tables: each row pairs an argument vector with
 * either the Command that parse() must return or the error code it must throw, and one helper
 * handles both outcomes. A third table calls validSelectionCode() directly, since parse() gives
 * the same invalidArguments for a bad code as for many other mistakes. Paths are compared only as
 * text made absolute and normalised, so the packages and fixtures named in the rows need not
 * exist. The current directory matters, though: expected values for relative paths are built from
 * it and must see the same one as parse().
 */
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenRecoveryTool/recovery_tool_v1.h"

namespace vorlaken {
namespace {

using testing::Eq;
using testing::Throws;
using Code = RecoveryToolErrorCode;
using Factor = VorlakenRecoveryToolCredentialFactorV1;
using Input = VorlakenRecoveryToolCredentialInputV1;

// A selection code that passes validation, since 'a' is an allowed digit and the length is 64.
// Refused rows that carry it therefore fail for another reason, and the validity test derives its
// one-character variants from it.
const std::string code64(64, 'a');

// Joins without normalising, so callers must pass a path already free of "." and "..". For the
// argument "rel/./a/../p.vorlaken" the expected value is written as "rel/p.vorlaken".
std::filesystem::path underCurrentDirectory(const std::string& relative) {
  return std::filesystem::current_path() / relative;
}

struct GrammarCase {
  std::string name;
  std::vector<std::string> arguments;
  // The alternative held here selects the check: a Command means the vector must be accepted, a
  // Code means it must be refused with exactly that code.
  std::variant<Command, Code> expected;
};

// The expectations are non-fatal, so a mismatch is reported under the row's name and the calling
// loop goes on. If parse() refuses a vector that should be accepted, however, the exception leaves
// this helper and ends the loop, and later rows are not tried.
void expectParse(const GrammarCase& c) {
  SCOPED_TRACE(c.name);
  if (const auto* command = std::get_if<Command>(&c.expected)) {
    EXPECT_EQ(VorlakenRecoveryToolV1::parse(c.arguments), *command);
  } else {
    // The call is wrapped in a lambda so that the exception is raised inside the matcher, which
    // can then inspect it. A vector that is accepted by mistake fails here too, because nothing is
    // thrown.
    EXPECT_THAT([&] { VorlakenRecoveryToolV1::parse(c.arguments); },
                Throws<RecoveryToolError>(Eq(RecoveryToolError(std::get<Code>(c.expected)))));
  }
}

TEST(ArgumentGrammar, AcceptedVectors) {
  // In the trailing-separator row, "/x/../y/./p.vorlaken/" normalises to "/y/p.vorlaken/", which
  // has no file name, so the parser takes its parent path, "/y/p.vorlaken". The verify commands
  // take their single argument as a path even with a leading "-", and "--credential" gets past the
  // credential scan because that looks for a prefix ending in "=". In export, "-out" is consumed
  // as the value of --destination and so never reaches the check that refuses unknown options.
  const std::vector<GrammarCase> cases{
      {"no arguments", {}, Command::selfTest()},
      {"self-test", {"self-test"}, Command::selfTest()},
      {"help", {"help"}, Command::help()},
      {"--help", {"--help"}, Command::help()},
      {"-h", {"-h"}, Command::help()},
      {"inspect, hidden prompt",
       {"inspect", "/b/p.vorlaken", "--backup-passphrase"},
       Command::inspect({"/b/p.vorlaken", Factor::backupPassphrase, Input::hiddenTerminal})},
      {"inspect, options before a relative path",
       {"inspect", "--credential-stdin", "--recovery-key", "rel/./a/../p.vorlaken"},
       Command::inspect(
           {underCurrentDirectory("rel/p.vorlaken"), Factor::recoveryKey, Input::standardInput})},
      {"inspect, dot-dot and a trailing separator removed lexically",
       {"inspect", "/x/../y/./p.vorlaken/", "--backup-passphrase"},
       Command::inspect({"/y/p.vorlaken", Factor::backupPassphrase, Input::hiddenTerminal})},
      {"inspect, dot-dot above the root stays at the root",
       {"inspect", "/../p.vorlaken", "--backup-passphrase"},
       Command::inspect({"/p.vorlaken", Factor::backupPassphrase, Input::hiddenTerminal})},
      {"verify-golden, a path that looks like an option",
       {"verify-golden", "-fixture.json"},
       Command::verifyGolden(underCurrentDirectory("-fixture.json"))},
      {"verify-golden, a credential option without a value is only a path",
       {"verify-golden", "--credential"},
       Command::verifyGolden(underCurrentDirectory("--credential"))},
      {"verify-fixtures",
       {"verify-fixtures", "/f/index.json"},
       Command::verifyFixtures("/f/index.json")},
      {"export, option values taken whatever they look like",
       {"export", "--snapshot", code64, "p.vorlaken", "--destination", "-out",
        "--backup-passphrase"},
       Command::exportSnapshot(
           {{underCurrentDirectory("p.vorlaken"), Factor::backupPassphrase, Input::hiddenTerminal},
            code64,
            underCurrentDirectory("-out")})},
      {"export, options after the factor and the path",
       {"export", "--recovery-key", "--credential-stdin", "/p.vorlaken", "--destination",
        "/d/../out", "--snapshot", code64},
       Command::exportSnapshot(
           {{"/p.vorlaken", Factor::recoveryKey, Input::standardInput}, code64, "/out"})},
  };
  for (const auto& c : cases) {
    expectParse(c);
  }
}

TEST(ArgumentGrammar, RefusedVectors) {
  // The early rows fix precedence. "help" counts as help only when alone, so {"help",
  // "--app-code"} goes on to the scans and is an app-code refusal. A credential is refused before
  // the command word or the number of arguments is judged, even with nothing after the "=". Apart
  // from the bare command, each export row expecting invalidArguments keeps its other parts valid,
  // so only the fault in its name can cause the refusal.
  const std::vector<GrammarCase> cases{
      {"help with an argument", {"help", "x"}, Code::invalidArguments},
      {"-h with an argument", {"-h", "--help"}, Code::invalidArguments},
      {"self-test with an argument", {"self-test", "x"}, Code::invalidArguments},
      {"unknown command", {"frobnicate"}, Code::invalidArguments},
      {"empty command word", {""}, Code::invalidArguments},
      {"command words are case-sensitive",
       {"Inspect", "p", "--backup-passphrase"},
       Code::invalidArguments},
      {"app code after help", {"help", "--app-code"}, Code::appCodeForbidden},
      {"app code with a value", {"export", "--app-code=1234"}, Code::appCodeForbidden},
      {"app code wins over a credential before it",
       {"inspect", "--credential=x", "--app-code"},
       Code::appCodeForbidden},
      {"an app-code look-alike is an unknown option",
       {"inspect", "p", "--backup-passphrase", "--app-codex"},
       Code::invalidArguments},
      {"app-code look-alike as the command word", {"--app-codex"}, Code::invalidArguments},
      {"passphrase in an argument after verify-golden",
       {"verify-golden", "--backup-passphrase=x"},
       Code::credentialInArguments},
      {"recovery key in an argument with too many elements",
       {"verify-golden", "a", "b", "--recovery-key=x"},
       Code::credentialInArguments},
      {"credential in an argument after an unknown command",
       {"frobnicate", "--credential="},
       Code::credentialInArguments},
      {"verify-golden without a path", {"verify-golden"}, Code::invalidArguments},
      {"verify-golden with two paths", {"verify-golden", "a", "b"}, Code::invalidArguments},
      {"verify-fixtures without a path", {"verify-fixtures"}, Code::invalidArguments},
      {"verify-fixtures with two paths", {"verify-fixtures", "a", "b"}, Code::invalidArguments},
      {"inspect alone", {"inspect"}, Code::invalidArguments},
      {"inspect without a factor", {"inspect", "p"}, Code::invalidArguments},
      {"inspect without a path", {"inspect", "--backup-passphrase"}, Code::invalidArguments},
      {"inspect with both factors",
       {"inspect", "p", "--backup-passphrase", "--recovery-key"},
       Code::invalidArguments},
      {"inspect with the same factor twice",
       {"inspect", "p", "--recovery-key", "--recovery-key"},
       Code::invalidArguments},
      {"inspect with --credential-stdin twice",
       {"inspect", "p", "--backup-passphrase", "--credential-stdin", "--credential-stdin"},
       Code::invalidArguments},
      {"inspect with two paths",
       {"inspect", "p", "q", "--backup-passphrase"},
       Code::invalidArguments},
      {"inspect with a lone dash", {"inspect", "-", "--backup-passphrase"}, Code::invalidArguments},
      {"inspect does not know --snapshot",
       {"inspect", "p", "--backup-passphrase", "--snapshot", code64},
       Code::invalidArguments},
      {"export alone", {"export"}, Code::invalidArguments},
      {"export with --snapshot last",
       {"export", "p", "--backup-passphrase", "--destination", "d", "--snapshot"},
       Code::invalidArguments},
      {"export with --snapshot twice",
       {"export", "p", "--backup-passphrase", "--destination", "d", "--snapshot", code64,
        "--snapshot", code64},
       Code::invalidArguments},
      {"export with a 63-character code",
       {"export", "p", "--backup-passphrase", "--destination", "d", "--snapshot",
        std::string(63, 'a')},
       Code::invalidArguments},
      {"export with a 65-character code",
       {"export", "p", "--backup-passphrase", "--destination", "d", "--snapshot",
        std::string(65, 'a')},
       Code::invalidArguments},
      {"export with upper-case digits",
       {"export", "p", "--backup-passphrase", "--destination", "d", "--snapshot",
        std::string(64, 'A')},
       Code::invalidArguments},
      {"export without --destination",
       {"export", "p", "--backup-passphrase", "--snapshot", code64},
       Code::invalidArguments},
      {"export with --destination last",
       {"export", "p", "--backup-passphrase", "--snapshot", code64, "--destination"},
       Code::invalidArguments},
      {"export with --destination twice",
       {"export", "p", "--backup-passphrase", "--snapshot", code64, "--destination", "d",
        "--destination", "e"},
       Code::invalidArguments},
      {"export without a factor",
       {"export", "p", "--snapshot", code64, "--destination", "d"},
       Code::invalidArguments},
      {"export without a package path",
       {"export", "--backup-passphrase", "--snapshot", code64, "--destination", "d"},
       Code::invalidArguments},
  };
  for (const auto& c : cases) {
    expectParse(c);
  }
}

TEST(ArgumentGrammar, SelectionCodeValidity) {
  struct Case {
    std::string name;
    std::string text;
    bool valid;
  };
  std::string withUpper = code64;
  // The length stays 64, so only the digit test can reject this text.
  withUpper[10] = 'F';
  std::string withG = code64;
  // Index 63 is the last character and 'g' directly follows the highest allowed letter, so this
  // fails if the scan stops early or the range is one too wide.
  withG[63] = 'g';
  // The valid row uses all sixteen allowed digits: 16 characters plus 48 make 64. The last row has
  // 64 characters but 65 bytes, because its final character takes two, so it is the length test
  // that rejects it. The blank row has the right length and fails on the digit test.
  const std::vector<Case> cases{
      {"64 lowercase digits", "0123456789abcdef" + std::string(48, 'f'), true},
      {"empty", "", false},
      {"63 digits", std::string(63, '0'), false},
      {"65 digits", std::string(65, '0'), false},
      {"one upper-case digit", withUpper, false},
      {"a letter beyond f", withG, false},
      {"a blank", std::string(63, '0') + " ", false},
      {"a non-ASCII character counted as one", std::string(63, '0') + "\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VorlakenRecoveryToolV1::validSelectionCode(c.text), c.valid);
  }
}

}  // namespace
}  // namespace vorlaken
