/*
 * Runs the built recovery program as a child process and checks its exit status, its output and
 * the standard input it left unread. The status tells the stage that failed: 2 for refused
 * arguments, 3 for the credential, 4 for the package, the fixtures or the installation, 5 for
 * output that could not be written. Many tests name a package that does not exist, so reaching
 * status 4 with the package message shows that the credential was accepted. The fixture tests work
 * on a private copy of the committed set, which they may damage. The last test spawns its
 * processes itself, because it must look at them while they run.
 */
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenCore/hex.h"
#include "VorlakenCryptoPrimitives/sha256.h"
#include "VorlakenCryptoSupport/posix_file.h"
#include "VorlakenTestKit/process_memory.h"
#include "VorlakenTestKit/test_bytes.h"

#include "program_runner.h"
#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

// Handed to posix_spawn in the last test, so the spawned process sees the same environment as the
// test itself.
extern char** environ;  // NOLINT: the platform's own declaration

namespace vorlaken::testkit {
namespace {

using testing::HasSubstr;
using testing::Not;

// Compared byte for byte, on standard output when help was asked for and on standard error when
// the arguments were refused. A change to the program's usage text must be repeated here.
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
const std::string appCodeMessage =
    "Local App Code is device-only and cannot unlock a portable Vorlaken backup.\n";
// Expected whenever a credential option carries a value after an equals sign, even an empty one as
// in --backup-passphrase=, since such a value would sit in the argument list.
const std::string credentialInArgumentsMessage =
    "Never pass a credential in command arguments. Use the hidden prompt or "
    "--credential-stdin.\n";
// Status 3 with this text means no credential was taken in: the input was too long, came from a
// terminal where redirection was required, or the prompt had no terminal or got an empty line. The
// next message, also with status 3, is for input that was read but cannot be a credential.
const std::string credentialUnavailableMessage = "The credential could not be read securely.\n";
const std::string invalidCredentialMessage = "The portable credential is invalid.\n";
// Expected for a fault that is neither the package's nor the credential's, here a word list that
// is missing or altered.
const std::string operationFailedMessage = "Vorlaken recovery operation failed safely.\n";
const std::string outputWriteFailedMessage = "Recovery output could not be written safely.\n";
// What a credential that was accepted meets next: the package, which here does not exist.
const std::string packageStageMessage = "The backup package is invalid or unsupported.\n";

// A selection code of the accepted form: exactly 64 lower-case hexadecimal digits. The refused
// vectors below vary it by one property at a time: 63 or 65 digits, upper case, or a final g.
const std::string code64(64, 'a');
// The published BIP-39 phrase of 32 zero bytes.
const std::string zeroRecoveryKey =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
    "abandon art";

// The descriptor is lent, not handed over: the caller keeps its owner alive until the run has
// ended. The same holds for standardOutputTo.
ProgramSetup standardInputFrom(int descriptor) {
  ProgramSetup setup;
  setup.standardInputDescriptor = descriptor;
  return setup;
}

ProgramSetup standardOutputTo(int descriptor) {
  ProgramSetup setup;
  setup.standardOutputDescriptor = descriptor;
  return setup;
}

// A run that failed with exactly this message and status and printed nothing on standard output.
void expectFailure(const ProgramRun& run, const std::string& message, int status) {
  // These are EXPECT checks, so after a wrong status the two streams are still compared, and a
  // failing case in a loop does not stop the cases after it.
  EXPECT_EQ(run.exitStatus, status);
  EXPECT_EQ(run.standardOutput, "");
  EXPECT_EQ(run.standardError, message);
}

class RecoveryProgram : public testing::Test {
 protected:
  // A path under a fresh directory where no package exists.
  std::string missingPackage() const { return (directory_.path() / "missing.vorlaken").string(); }

 private:
  // GoogleTest builds a new fixture object for each test, so no test sees files that another one
  // left in this directory.
  TemporaryDirectory directory_;
};

TEST_F(RecoveryProgram, NoArgumentsRunsTheSelfTest) {
  // The empty vector and the explicit command must give the same line, which pins the self-test as
  // the program's default action.
  for (const auto& arguments : std::vector<std::vector<std::string>>{{}, {"self-test"}}) {
    const ProgramRun run = runProgram(arguments);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.standardOutput,
              "Vorlaken recovery self-test passed for com.vorlaken.backup.v1.\n");
    EXPECT_EQ(run.standardError, "");
  }
}

TEST_F(RecoveryProgram, HelpPrintsTheUsageOnStandardOutput) {
  // The length is pinned apart from the text, so an edit made alike in the program and in the
  // constant above still fails here until the number is changed on purpose.
  ASSERT_EQ(usage.size(), 614U);
  for (const std::string word : {"help", "--help", "-h"}) {
    SCOPED_TRACE(word);
    const ProgramRun run = runProgram({word});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.standardOutput, usage);
    EXPECT_EQ(run.standardError, "");
  }
}

// Every refused vector prints its message on standard error with status 2 and never reads
// standard input, even when it asks for --credential-stdin.
TEST_F(RecoveryProgram, RefusedVectorsLeaveStandardInputUnread) {
  // The message is held by reference, so a case must name one of the constants above; a temporary
  // string would be gone before the loop reads it.
  struct Case {
    std::vector<std::string> arguments;
    const std::string& message;
  };
  // The cases also fix which complaint wins. A local app code comes first, even beside
  // --credential=x; a credential in the arguments comes next, even after an unknown command or a
  // wrong count; the usage text is for the rest. The app code option counts only as --app-code or
  // with an equals sign after it, so --app-codex and --app-code-x are ordinary unknown options and
  // get the usage text.
  const std::vector<Case> cases{
      {{"inspect", "--snapshot", "x", "p", "--backup-passphrase", "--credential-stdin"}, usage},
      {{"help", "x"}, usage},
      {{"self-test", "--credential-stdin"}, usage},
      {{"frobnicate"}, usage},
      {{"--app-codex"}, usage},
      {{"inspect"}, usage},
      {{"inspect", "p", "--credential-stdin"}, usage},
      {{"inspect", "--backup-passphrase", "--credential-stdin"}, usage},
      {{"inspect", "p", "--backup-passphrase", "--backup-passphrase", "--credential-stdin"}, usage},
      {{"inspect", "p", "--backup-passphrase", "--recovery-key", "--credential-stdin"}, usage},
      {{"inspect", "p", "--recovery-key", "--credential-stdin", "--credential-stdin"}, usage},
      {{"inspect", "p", "q", "--recovery-key", "--credential-stdin"}, usage},
      {{"inspect", "-", "--recovery-key", "--credential-stdin"}, usage},
      {{"inspect", "p", "--recovery-key", "--credential-stdin", "--app-code-x"}, usage},
      {{"verify-golden"}, usage},
      {{"verify-golden", "a", "b"}, usage},
      {{"verify-fixtures"}, usage},
      {{"verify-fixtures", "a", "b"}, usage},
      {{"export", "p", "--backup-passphrase", "--credential-stdin", "--destination", "d",
        "--snapshot"},
       usage},
      {{"export", "p", "--backup-passphrase", "--credential-stdin", "--destination", "d",
        "--snapshot", code64, "--snapshot", code64},
       usage},
      {{"export", "p", "--backup-passphrase", "--credential-stdin", "--destination", "d",
        "--snapshot", std::string(63, 'a')},
       usage},
      {{"export", "p", "--backup-passphrase", "--credential-stdin", "--destination", "d",
        "--snapshot", std::string(65, 'a')},
       usage},
      {{"export", "p", "--backup-passphrase", "--credential-stdin", "--destination", "d",
        "--snapshot", std::string(64, 'A')},
       usage},
      {{"export", "p", "--backup-passphrase", "--credential-stdin", "--destination", "d",
        "--snapshot", std::string(63, 'a') + "g"},
       usage},
      {{"export", "p", "--backup-passphrase", "--credential-stdin", "--snapshot", code64}, usage},
      {{"help", "--app-code"}, appCodeMessage},
      {{"--app-code=1234"}, appCodeMessage},
      {{"export", "p", "--backup-passphrase", "--credential-stdin", "--destination", "d",
        "--snapshot", code64, "--app-code"},
       appCodeMessage},
      {{"inspect", "--credential=x", "p", "--credential-stdin", "--app-code="}, appCodeMessage},
      {{"inspect", "p", "--backup-passphrase=secret", "--credential-stdin"},
       credentialInArgumentsMessage},
      {{"inspect", "p", "--credential-stdin", "--recovery-key=abandon"},
       credentialInArgumentsMessage},
      {{"verify-golden", "--credential=x"}, credentialInArgumentsMessage},
      {{"verify-golden", "--backup-passphrase="}, credentialInArgumentsMessage},
      {{"frobnicate", "a", "b", "--recovery-key=x"}, credentialInArgumentsMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    // Three bytes are offered and all three must come back unread, which shows that the arguments
    // are judged in full before the credential is touched.
    const ProgramRun run = runProgram(c.arguments, {.standardInput = "abc"});
    expectFailure(run, c.message, 2);
    EXPECT_EQ(run.unreadStandardInput, "abc");
  }
}

// An export reads the credential, then inspects the package before anything else.
TEST_F(RecoveryProgram, ExportReadsTheCredentialThenInspects) {
  // The destination starts with a hyphen and is still taken as the option's value, not as an
  // unknown option. Since the run must end at the package stage, nothing about the destination may
  // be reported earlier.
  const std::vector<std::string> arguments{
      "export",     missingPackage(), "--recovery-key", "--credential-stdin",
      "--snapshot", code64,           "--destination",  "-out"};
  const ProgramRun run = runProgram(arguments, {.standardInput = zeroRecoveryKey + "\n"});
  expectFailure(run, packageStageMessage, 4);
  // Nothing is left on standard input, so the credential was consumed before the package was found
  // missing.
  EXPECT_EQ(run.unreadStandardInput, "");
}

std::filesystem::path committedFixtures() {
  // VORLAKEN_SOURCE_DIR must be set to the root of the source tree before these tests run, as the
  // variable's value goes straight into the path.
  return std::filesystem::path(std::getenv("VORLAKEN_SOURCE_DIR")) / "tests" / "fixtures" /
         "compatibility";
}

// A copy of the committed fixture set whose index may then be edited.
class FixtureCommands : public RecoveryProgram {
 protected:
  FixtureCommands() { restoreCommittedFixtures(); }

  void restoreCommittedFixtures() const {
    // Overwriting brings edited files back to their committed content, which lets one test damage
    // the set repeatedly. Files that a test added under new names would stay.
    std::filesystem::copy(committedFixtures(), fixtures_.path(),
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing);
  }

  std::filesystem::path file(const std::string& name) const { return fixtures_.path() / name; }

  // Parsed from the file on each call, so it reflects the latest edit. The returned value is a
  // separate copy, and changes to it count only after writeIndex.
  nlohmann::json index() const { return nlohmann::json::parse(readFile(file("index.json"))); }
  void writeIndex(const nlohmann::json& index) const {
    const std::string text = index.dump(2);
    writeFile(file("index.json"), bytesOf(text));
  }
  // Records the present digest of `name` in the index, so only the file's content can fail.
  void refreshDigest(const std::string& name) const {
    // Reads the file back from disk, so the changed file must be written before this is called. A
    // name that the index does not list changes no digest.
    auto updated = index();
    for (auto& entry : updated["fixtures"]) {
      if (entry["relativePath"] == name) {
        entry["sha256"] = lowercaseHex(VorlakenSHA256::digest(readFile(file(name))));
      }
    }
    writeIndex(updated);
  }

 private:
  TemporaryDirectory fixtures_;
};

TEST_F(FixtureCommands, CommittedSetVerifies) {
  // The totals in the expected line depend on the committed set, so adding a fixture or a vector
  // to it means updating the text here too.
  const ProgramRun index = runProgram({"verify-fixtures", file("index.json").string()});
  EXPECT_EQ(index.exitStatus, 0);
  EXPECT_EQ(index.standardOutput,
            "Vorlaken recovery verified 5 compatibility fixtures and 11 production vectors.\n");
  EXPECT_EQ(index.standardError, "");

  const ProgramRun golden = runProgram({"verify-golden", file("golden.json").string()});
  EXPECT_EQ(golden.exitStatus, 0);
  EXPECT_EQ(golden.standardOutput, "Vorlaken recovery verified 3 synthetic V1 golden vectors.\n");
  EXPECT_EQ(golden.standardError, "");
}

// Whatever is wrong with the set, the caller sees one message and status 4 and nothing on standard
// output. The case names are the sole record of which fault was meant.
TEST_F(FixtureCommands, EveryFaultIsOneCompatibilityFailure) {
  const std::string message = "Vorlaken compatibility verification failed.\n";
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::vector<std::string> arguments;
  };
  // The damage is stored as a function and not done here, because the list is built once while
  // each case must start from an intact set. Cases with an empty function need no damage: their
  // path is already wrong.
  const std::vector<Case> cases{
      {"a missing index", [] {}, {"verify-fixtures", file("absent.json").string()}},
      {"a missing golden fixture", [] {}, {"verify-golden", file("absent.json").string()}},
      {"one hex digit of a golden vector changed, digest recomputed",
       [&] {
         auto golden = nlohmann::json::parse(readFile(file("golden.json")));
         auto& frame = golden["vectors"][0]["frameHex"];
         std::string hex = frame.get<std::string>();
         // Any digit but 0 becomes 0, and 0 becomes 1. The text therefore always changes, yet
         // stays valid hexadecimal of the same length, so the fault lies in the frame and not in
         // its spelling.
         hex.back() = hex.back() == '0' ? '1' : '0';
         frame = hex;
         writeFile(file("golden.json"), bytesOf(golden.dump(2)));
         // Must follow the write, since it digests the file as it now is. With a stale digest the
         // run would fail for that reason and say nothing about checking the vector itself.
         refreshDigest("golden.json");
       },
       {"verify-fixtures", file("index.json").string()}},
      {"a fixture changed behind a stale digest",
       [&] {
         // A line feed after the last brace leaves the JSON document's meaning unchanged, so the
         // digest is what has to catch this case.
         auto bytes = readFile(file("payload.json"));
         bytes.push_back('\n');
         writeFile(file("payload.json"), bytes);
       },
       {"verify-fixtures", file("index.json").string()}},
      {"a fixture path that leaves the index's directory",
       [&] {
         auto updated = index();
         updated["fixtures"][0]["relativePath"] = "../golden.json";
         writeIndex(updated);
       },
       {"verify-fixtures", file("index.json").string()}},
      {"a golden fixture that is a directory", [] {}, {"verify-golden", file(".").string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous case's damage first. Otherwise the changed golden fixture would still be
    // there and could make later cases fail for the wrong reason.
    restoreCommittedFixtures();
    c.damage();
    expectFailure(runProgram(c.arguments), message, 4);
  }
}

// Payload fixtures are opened in private temporary directories: none may outlive the run.
TEST_F(FixtureCommands, LeavesNothingInTheTemporaryDirectory) {
  const TemporaryDirectory temporary;
  ProgramSetup setup;
  // Points the program at a directory that starts empty and that no other process was told of, so
  // anything found there afterwards came from this run.
  setup.environment = {{"TMPDIR", temporary.path().string()}};
  const ProgramRun run = runProgram({"verify-fixtures", file("index.json").string()}, setup);
  // Success is required as well: a run that stopped before opening the payload fixtures would
  // leave the directory empty and prove nothing.
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_TRUE(std::filesystem::is_empty(temporary.path()));
}

TEST_F(RecoveryProgram, StandardInputCredentialBoundsAndLineEndings) {
  struct Case {
    std::string name;
    std::string input;
    const std::string& message;
    int status;
  };
  // The bound of 16,384 bytes counts the line ending: 16,383 bytes and a line feed pass, while
  // 16,384 and a line feed make 16,385 and fail. After that, one final line feed is removed,
  // together with one carriage return right before it. So "\r\r\n" leaves "\r", "\n\n" leaves
  // "\n", and "\r" alone is untouched; each is a one-byte passphrase and accepted. If nothing
  // remains, the credential is invalid rather than unavailable.
  const std::vector<Case> cases{
      {"exactly 16,384 bytes", std::string(16'384, 'x'), packageStageMessage, 4},
      {"16,383 bytes and a line feed", std::string(16'383, 'x') + "\n", packageStageMessage, 4},
      {"16,385 bytes", std::string(16'385, 'x'), credentialUnavailableMessage, 3},
      {"16,384 bytes and a line feed", std::string(16'384, 'x') + "\n",
       credentialUnavailableMessage, 3},
      {"far beyond the bound", std::string(40'000, 'x'), credentialUnavailableMessage, 3},
      {"empty", "", invalidCredentialMessage, 3},
      {"only a line feed", "\n", invalidCredentialMessage, 3},
      {"only a carriage return and a line feed", "\r\n", invalidCredentialMessage, 3},
      {"a lone carriage return stays", "\r", packageStageMessage, 4},
      {"one of two line feeds stays", "\n\n", packageStageMessage, 4},
      {"one of two carriage returns stays", "\r\r\n", packageStageMessage, 4},
      {"blanks stay", " \n", packageStageMessage, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run =
        runProgram({"inspect", missingPackage(), "--backup-passphrase", "--credential-stdin"},
                   {.standardInput = c.input});
    expectFailure(run, c.message, c.status);
  }
}

TEST_F(RecoveryProgram, CredentialFromStandardInputRequiresRedirection) {
  int master = -1;
  int terminal = -1;
  ASSERT_EQ(::openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
  // Both ends stay open for the whole run. The program gets a live terminal as its standard input
  // and must refuse it because it is one, not because the other side hung up.
  const UniqueFileDescriptor masterEnd(master);
  const UniqueFileDescriptor terminalEnd(terminal);
  const ProgramRun run =
      runProgram({"inspect", missingPackage(), "--backup-passphrase", "--credential-stdin"},
                 standardInputFrom(terminalEnd.get()));
  expectFailure(run, credentialUnavailableMessage, 3);
}

TEST_F(RecoveryProgram, HiddenPromptNeedsAControllingTerminal) {
  // A passphrase waits on standard input, but --credential-stdin was not given. The program must
  // fail rather than fall back to it, and the check on the unread bytes shows that it did not even
  // look.
  const ProgramRun run =
      runProgram({"inspect", missingPackage(), "--backup-passphrase"}, {.standardInput = "pw\n"});
  expectFailure(run, credentialUnavailableMessage, 3);
  EXPECT_EQ(run.unreadStandardInput, "pw\n");
}

TEST_F(RecoveryProgram, HiddenPromptDoesNotEcho) {
  struct Case {
    std::string factorOption;
    std::string prompt;
    std::string typed;
    std::string secretWord;
  };
  // The secret word is a part of the typed line that the prompt does not contain. Searching for
  // one word also catches a partial echo, or one whose line ending the terminal rewrote.
  const std::vector<Case> cases{
      {"--backup-passphrase", "Backup Passphrase: ", "hunter2 correct horse\n", "hunter2"},
      {"--recovery-key", "24-word Recovery Key: ", zeroRecoveryKey + "\n", "abandon"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.factorOption);
    const ProgramRun run =
        runProgramOnTerminal({"inspect", missingPackage(), c.factorOption}, c.prompt, c.typed);
    // Status 4: the credential was accepted and the run went on to the package.
    EXPECT_EQ(run.exitStatus, 4);
    EXPECT_THAT(run.standardOutput, HasSubstr(c.prompt));
    EXPECT_THAT(run.standardOutput, Not(HasSubstr(c.secretWord)));
  }
}

TEST_F(RecoveryProgram, RecoveryKeyFromStandardInput) {
  // Builds the same key with two leading blanks, capital letters, and a blank, a tab and a blank
  // between words. It must still be accepted, unlike a passphrase, whose blanks are kept as they
  // are.
  std::string shouted = "  ";
  for (const char c : zeroRecoveryKey) {
    shouted += c == ' ' ? std::string(" \t ") : std::string(1, static_cast<char>(std::toupper(c)));
  }
  struct Case {
    std::string name;
    std::string input;
    const std::string& message;
    int status;
  };
  // Dropping the last 3 characters removes "art", and "abandon" in its place is a listed word that
  // breaks the checksum. Skipping the first 8 characters removes "abandon " and leaves 23 words.
  // The byte 0xff cannot occur in UTF-8.
  const std::vector<Case> cases{
      {"24 words and a line feed", zeroRecoveryKey + "\n", packageStageMessage, 4},
      {"upper case and extra blanks", shouted + "\r\n", packageStageMessage, 4},
      {"checksum mismatch", zeroRecoveryKey.substr(0, zeroRecoveryKey.size() - 3) + "abandon",
       invalidCredentialMessage, 3},
      {"23 words", zeroRecoveryKey.substr(8), invalidCredentialMessage, 3},
      {"not UTF-8", "\xff" + zeroRecoveryKey, invalidCredentialMessage, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectFailure(runProgram({"inspect", missingPackage(), "--recovery-key", "--credential-stdin"},
                             {.standardInput = c.input}),
                  c.message, c.status);
  }
}

// The recovery key's word list belongs to the installation. Without it, or with an altered one,
// no key can be read: that is a fault of this installation, and telling the person that their
// key is invalid would send them looking for another one.
TEST_F(RecoveryProgram, AMissingOrAlteredWordListIsNoInvalidKey) {
  const TemporaryDirectory installations;
  const std::filesystem::path built = programPath();
  const std::string bundleName = "VorlakenCore_VorlakenKeyManagement.bundle";
  const auto wordList = readFile(built.parent_path() / bundleName / "bip39-english-v1.txt");
  // A one-letter change leaves the list the same length, so a check of the file's size or presence
  // would not notice it.
  auto altered = wordList;
  altered.at(0) = 'b';  // "abandon" becomes "bbandon"
  struct Case {
    std::string name;
    std::optional<std::vector<std::uint8_t>> wordList;
    const std::string& message;
    int status;
  };
  // Each name is also used as a directory name and must therefore be distinct. The intact case
  // shows that a copied installation works, so the other two fail because of their word list and
  // not because of the copying.
  const std::vector<Case> cases{
      {"intact", wordList, packageStageMessage, 4},
      {"missing", std::nullopt, operationFailedMessage, 4},
      {"altered", altered, operationFailedMessage, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto directory = installations.path() / c.name;
    std::filesystem::create_directory(directory);
    const auto program = directory / "vorlaken-recovery";
    // The copy gets a directory of its own because the program takes the word list from beside its
    // executable. Run from the build directory, it would find the intact list in each case.
    std::filesystem::copy_file(built, program);
    if (c.wordList) {
      std::filesystem::create_directory(directory / bundleName);
      writeFile(directory / bundleName / "bip39-english-v1.txt", *c.wordList);
    }
    expectFailure(
        runProgram({"inspect", missingPackage(), "--recovery-key", "--credential-stdin"},
                   {.standardInput = zeroRecoveryKey + "\n", .executable = program.string()}),
        c.message, c.status);
  }
}

TEST_F(RecoveryProgram, EmptyLineAtTheHiddenPromptIsRefused) {
  const ProgramRun run = runProgramOnTerminal({"inspect", missingPackage(), "--backup-passphrase"},
                                              "Backup Passphrase: ", "\n");
  EXPECT_EQ(run.exitStatus, 3);
  // On a terminal the error arrives in the same captured stream as the prompt, and the line feed
  // may be rewritten on the way. The first 40 characters end before the line ending, so the
  // comparison does not depend on it. An empty line from standard input, by contrast, is reported
  // as an invalid credential.
  EXPECT_THAT(run.standardOutput, HasSubstr(credentialUnavailableMessage.substr(0, 40)));
}

// A document that does not reach its reader whole is no success.
TEST_F(RecoveryProgram, FailedOutputWriteIsReported) {
  // Linux fails each write to /dev/full as if the disk were full, while opening it succeeds.
  const UniqueFileDescriptor full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.isOpen());
  expectFailure(runProgram({"help"}, standardOutputTo(full.get())), outputWriteFailedMessage, 5);

  int descriptors[2];
  ASSERT_EQ(::pipe2(descriptors, O_CLOEXEC), 0);
  UniqueFileDescriptor readEnd(descriptors[0]);
  const UniqueFileDescriptor writeEnd(descriptors[1]);
  // Without a reader, a write to the pipe fails and by default also raises SIGPIPE, which would
  // kill the program. Status 5 with a message shows that it survives to report the failure. The
  // reader must be closed before the run starts, or the short output would fit in the pipe and
  // succeed.
  readEnd.close();
  expectFailure(runProgram({"self-test"}, standardOutputTo(writeEnd.get())),
                outputWriteFailedMessage, 5);
}

// The credential and what it unlocks pass through the program's memory: a crash must not write
// them into a core file, nor may another process of the user read them. The program is looked at
// while it reads a credential from a pipe, once it has taken the first byte; cat, looked at the
// same way, shows that the look tells an ordinary process apart.
TEST_F(RecoveryProgram, KeepsItsMemoryOutOfCoreDumps) {
  struct Case {
    std::string name;
    std::vector<std::string> command;
    bool open;
  };
  const std::vector<Case> cases = {
      {"cat", {"/bin/cat"}, true},
      {"vorlaken-recovery",
       {programPath(), "inspect", missingPackage(), "--backup-passphrase", "--credential-stdin"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int descriptors[2];
    // Close-on-exec keeps the write end out of the child. If the child held a copy, it would never
    // see the end of its input and the wait at the end would not return.
    ASSERT_EQ(::pipe2(descriptors, O_CLOEXEC), 0);
    UniqueFileDescriptor readEnd(descriptors[0]);
    UniqueFileDescriptor writeEnd(descriptors[1]);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, readEnd.get(), STDIN_FILENO);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The pointers lead into the strings of c.command, which outlive the spawn. The list must end
    // with a null pointer, as posix_spawn finds its length that way.
    std::vector<char*> argv;
    for (const std::string& argument : c.command) {
      argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so the first argument has to be a usable path. It returns
    // the error number itself, and 0 means success.
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0);
    readEnd.close();

    // One byte without a line ending, while the write end stays open: the child can take it but
    // must wait for more, so it is still running when its memory is examined.
    ASSERT_EQ(::write(writeEnd.get(), "x", 1), 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Starts at 1, so that if the query fails at once the check after the loop fails too, instead
    // of passing on a value that was never filled in.
    int unread = 1;
    // FIONREAD gives the number of bytes still in the pipe, which falls from 1 to 0 once the child
    // has read. The deadline keeps a child that never reads from hanging the test.
    while (::ioctl(writeEnd.get(), FIONREAD, &unread) == 0 && unread > 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(unread, 0) << "the program never read its standard input";
    // Has to come before the write end is closed: the end of input lets the child finish, and
    // there would be no live process left to examine.
    EXPECT_EQ(processMemoryIsOpenToItsUser(pid), c.open);
    writeEnd.close();
    int status = 0;
    // Collects the finished child so that it does not linger as a zombie. Its status is not
    // checked, as this test is about the memory alone.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  }
}

}  // namespace
}  // namespace vorlaken::testkit
