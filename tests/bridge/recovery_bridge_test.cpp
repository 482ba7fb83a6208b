#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenRecoveryAppSupport/recovery_credential_session.h"
#include "VorlakenRecoveryAppSupport/recovery_executable_locator.h"
#include "VorlakenRecoveryAppSupport/recovery_export_staging.h"
#include "VorlakenRecoveryAppSupport/recovery_failure_kind.h"
#include "VorlakenRecoveryAppSupport/recovery_process_runner.h"
#include "VorlakenRecoveryAppSupport/recovery_tool_documents.h"
#include "VorlakenTestKit/test_bytes.h"
#include "VorlakenTestKit/test_package.h"
#include "VorlakenTestKit/trusted_bundle.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace vorlaken::testkit {
namespace {

using Path = std::filesystem::path;
using Factor = VorlakenRecoveryAppFactor;
using Kind = VorlakenRecoveryFailureKind;
using testing::IsEmpty;
using testing::SizeIs;

// What the desktop program allows every run.
constexpr std::chrono::seconds timeout{1800};

const std::string passphrase = "harbour lantern orbit velvet canyon maple";
// The published BIP-39 phrase of 32 zero bytes: a valid recovery key that is not the package's.
const std::string otherRecoveryKey =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
    "abandon art";

nlohmann::json description() {
  return nlohmann::json::parse(R"({
    "seed": "bridge",
    "passphrase": "harbour lantern orbit velvet canyon maple",
    "recoveryKey": true,
    "items": [
      {"id": "beach", "resources": [{"id": "beach.jpg", "size": 4000}]},
      {"id": "waves", "kind": "video",
       "resources": [{"id": "waves.mov", "size": 9000, "storage": "chunks", "chunkSize": 4096}]}
    ],
    "snapshots": [{"id": "older", "items": ["beach"]}, {"id": "current"}]
  })");
}

std::vector<std::uint8_t> secretBytes(const SecretBytes& bytes) {
  return {bytes.begin(), bytes.end()};
}

// The bundle around the running test program, as the desktop program finds its own (or a private
// copy of it where others could replace the build tree).
VorlakenRecoveryBundle bridgeBundle() {
  return VorlakenRecoveryBundle::atDirectory(trustedBundleDirectory(runningProgramDirectory()));
}

// The desktop program's side of every run here: the program found in the bundle around the
// running test program, as the desktop program finds its own.
class Bridge : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    packages_ = new TemporaryDirectory();
    package_ = new TestPackage(writeTestPackage(description(), packages_->path() / "p.vorlaken"));
  }
  static void TearDownTestSuite() {
    delete package_;
    delete packages_;
  }

  void SetUp() override {
    program_ = VorlakenRecoveryExecutableLocator::bundledExecutable(bridgeBundle());
  }

  void TearDown() override { EXPECT_THAT(directoryNames(temporary_.path()), IsEmpty()); }

  static const TestPackage& package() { return *package_; }

  VorlakenRecoveryProcessRunner runner(const Path& program) const {
    return VorlakenRecoveryProcessRunner(program, {.temporaryDirectory = temporary_.path()});
  }

  VorlakenRecoveryProcessResult run(const std::vector<std::string>& arguments,
                                    std::optional<std::vector<std::uint8_t>> credential) const {
    VorlakenRecoveryProcessRunner bundled(program_, {.temporaryDirectory = temporary_.path()});
    if (!credential) {
      return bundled.run(arguments, std::nullopt, timeout);
    }
    return bundled.run(arguments, std::span<const std::uint8_t>(*credential), timeout);
  }

  VorlakenRecoveryProcessResult inspect(const Path& packageURL, Factor factor,
                                        const std::vector<std::uint8_t>& credential) const {
    return run(
        {"inspect", packageURL.string(), std::string(factor.commandFlag()), "--credential-stdin"},
        credential);
  }

  VorlakenRecoveryProcessResult exportSnapshot(const Path& packageURL, const std::string& code,
                                               const Path& destination) const {
    return run({"export", packageURL.string(), "--snapshot", code, "--destination",
                destination.string(), "--backup-passphrase", "--credential-stdin"},
               bytesOf(passphrase));
  }

  // A copy of the package that a case may damage.
  Path packageCopy(const std::string& name) const {
    const Path copy = work_.path() / (name + ".vorlaken");
    std::filesystem::copy(package().packageURL, copy, std::filesystem::copy_options::recursive);
    return copy;
  }

  std::string currentSelectionCode() const {
    const auto result =
        inspect(package().packageURL, Factor::backupPassphrase, bytesOf(passphrase));
    return *VorlakenRecoveryInspectionDocument::decode(result.standardOutput)
                .recommendedSnapshotCode();
  }

  const Path& program() const { return program_; }
  const Path& work() const { return work_.path(); }

 private:
  static TemporaryDirectory* packages_;
  static TestPackage* package_;
  TemporaryDirectory temporary_;
  TemporaryDirectory work_;
  Path program_;
};

TemporaryDirectory* Bridge::packages_ = nullptr;
TestPackage* Bridge::package_ = nullptr;

TEST_F(Bridge, InspectsAndExportsThroughTheBundledProgram) {
  EXPECT_EQ(program(), bridgeBundle().bundleURL() / "resources" / "bin" / "vorlaken-recovery");

  // The passphrase comes out of a credential session, as in the desktop program.
  const VorlakenRecoveryCredentialSession session(Factor::backupPassphrase, bytesOf(passphrase));
  const auto credential = session.credential(Factor::backupPassphrase);
  ASSERT_TRUE(credential);
  const auto inspected =
      run({"inspect", package().packageURL.string(), "--backup-passphrase", "--credential-stdin"},
          std::vector<std::uint8_t>(credential->bytes().begin(), credential->bytes().end()));
  ASSERT_EQ(inspected.exitCode, 0)
      << std::string(inspected.standardError.begin(), inspected.standardError.end());
  EXPECT_THAT(inspected.standardError, IsEmpty());

  const auto document = VorlakenRecoveryInspectionDocument::decode(inspected.standardOutput);
  EXPECT_EQ(document.schemaIdentifier(), "com.vorlaken.recovery.cli-inspection.v1");
  EXPECT_EQ(document.formatIdentifier(), "com.vorlaken.backup.v1");
  EXPECT_EQ(document.unlockedFactor(), "backup-passphrase");
  EXPECT_EQ(document.branchDisposition(), "single-branch");
  ASSERT_THAT(document.snapshots(), SizeIs(2));
  ASSERT_THAT(document.preservedBranches(), SizeIs(1));
  // The branch's tip is the current snapshot, and the one to preselect.
  const std::string tip = document.preservedBranches()[0].tipSelectionCode;
  EXPECT_EQ(document.recommendedSnapshotCode(), tip);
  for (const auto& snapshot : document.snapshots()) {
    EXPECT_EQ(snapshot.retainedTip, snapshot.selectionCode == tip);
    EXPECT_EQ(snapshot.counts.items, snapshot.retainedTip ? 2U : 1U);
    EXPECT_TRUE(snapshot.payloadFileEvidence.complete);
  }

  const Path destination = work() / "Recovered";
  const auto exported = exportSnapshot(package().packageURL, tip, destination);
  ASSERT_EQ(exported.exitCode, 0);
  const auto exportDocument = VorlakenRecoveryExportDocument::decode(exported.standardOutput);
  EXPECT_EQ(exportDocument.schemaIdentifier(), "com.vorlaken.recovery.cli-export.v1");
  EXPECT_EQ(exportDocument.status(), "completed");
  EXPECT_EQ(exportDocument.selectedSnapshotCode(), tip);
  EXPECT_EQ(exportDocument.totalItemCount(), 2);
  EXPECT_EQ(exportDocument.recoveredResourceCount(), 2);
  EXPECT_EQ(exportDocument.failedResourceCount(), 0);
  EXPECT_TRUE(std::filesystem::exists(destination / "recovery-report.json"));
}

TEST_F(Bridge, WrongCredentialsAreClassifiedByTheirFactor) {
  const auto wrongPassphrase =
      inspect(package().packageURL, Factor::backupPassphrase, bytesOf("not the passphrase"));
  EXPECT_EQ(wrongPassphrase.exitCode, 4);
  EXPECT_EQ(Kind::classify(wrongPassphrase, Factor::backupPassphrase), Kind::wrongPassphrase);

  const auto wrongRecoveryKey =
      inspect(package().packageURL, Factor::recoveryKey, bytesOf(otherRecoveryKey));
  EXPECT_EQ(wrongRecoveryKey.exitCode, 4);
  EXPECT_EQ(Kind::classify(wrongRecoveryKey, Factor::recoveryKey), Kind::wrongRecoveryKey);

  // The package's own recovery key opens it.
  EXPECT_EQ(
      inspect(package().packageURL, Factor::recoveryKey, secretBytes(*package().recoveryKeyPhrase))
          .exitCode,
      0);
}

// Binds a listening-less Unix socket at `path`: a file that can not be opened for reading.
void placeSocket(const Path& path) {
  const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(descriptor, 0);
  // A relative name from inside the directory keeps within the address's length limit.
  const Path previous = std::filesystem::current_path();
  std::filesystem::current_path(path.parent_path());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = path.filename().string();
  ASSERT_LT(name.size(), sizeof address.sun_path);
  name.copy(address.sun_path, name.size());
  const int bound = ::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  std::filesystem::current_path(previous);
  ::close(descriptor);
  ASSERT_EQ(bound, 0);
}

// Every failure message of the command line, each provoked from the real program, with the kind
// the desktop program makes of it. The texts are whatever the program prints: none is copied
// here. (Its catch-all message, "operation failed safely", has no outside trigger; the rule
// gives every text without a phrase `generic`, which the statuses-2 cases below show.)
TEST_F(Bridge, EveryMessageOfTheCommandLineIsClassified) {
  struct Case {
    std::string name;
    std::function<VorlakenRecoveryProcessResult()> provoke;
    std::int32_t status;
    Kind passphraseKind;
    Kind recoveryKeyKind;
  };
  const Path packageURL = package().packageURL;
  const std::string code = currentSelectionCode();
  const std::vector<Case> cases = {
      {"usage", [&] { return run({"frobnicate"}, std::nullopt); }, 2, Kind::generic, Kind::generic},
      {"app code", [&] { return run({"--app-code=1234"}, std::nullopt); }, 2, Kind::generic,
       Kind::generic},
      {"credential in arguments",
       [&] {
         return run({"verify-golden", "--credential=x"}, std::nullopt);
       },
       2, Kind::generic, Kind::generic},
      {"credential not read securely",
       [&] {
         return inspect(packageURL, Factor::backupPassphrase,
                        std::vector<std::uint8_t>(16'385, 'x'));
       },
       3, Kind::generic, Kind::generic},
      {"invalid credential", [&] { return inspect(packageURL, Factor::backupPassphrase, {}); }, 3,
       Kind::wrongPassphrase, Kind::wrongRecoveryKey},
      {"invalid package",
       [&] {
         return inspect(work() / "missing.vorlaken", Factor::backupPassphrase, bytesOf(passphrase));
       },
       4, Kind::invalidPackage, Kind::invalidPackage},
      {"did not unlock",
       [&] { return inspect(packageURL, Factor::backupPassphrase, bytesOf("wrong")); }, 4,
       Kind::wrongPassphrase, Kind::wrongRecoveryKey},
      {"package unavailable",
       [&] {
         const Path copy = packageCopy("unavailable");
         const Path commit = copy / package().commits.front().path;
         std::filesystem::remove(commit);
         placeSocket(commit);
         return inspect(copy, Factor::backupPassphrase, bytesOf(passphrase));
       },
       4, Kind::packageUnavailable, Kind::packageUnavailable},
      {"safe limits exceeded",
       [&] {
         const Path copy = packageCopy("crowded");
         for (int index = 0; index <= 20'000; ++index) {
           writeFile(copy / "commits" / ("extra-" + std::to_string(index)), {});
         }
         return inspect(copy, Factor::backupPassphrase, bytesOf(passphrase));
       },
       4, Kind::generic, Kind::generic},
      {"integrity",
       [&] {
         const Path copy = packageCopy("damaged");
         damageTestPackage(copy, package().commits.front().path, TestPackageDamage::flipByte, 40);
         return inspect(copy, Factor::backupPassphrase, bytesOf(passphrase));
       },
       4, Kind::integrityFailure, Kind::integrityFailure},
      {"snapshot not present",
       [&] { return exportSnapshot(packageURL, std::string(64, 'a'), work() / "unused"); }, 4,
       Kind::generic, Kind::generic},
      {"destination exists",
       [&] {
         std::filesystem::create_directory(work() / "taken");
         return exportSnapshot(packageURL, code, work() / "taken");
       },
       5, Kind::destinationExists, Kind::destinationExists},
      {"destination unavailable",
       [&] { return exportSnapshot(packageURL, code, work() / "no-parent" / "out"); }, 5,
       Kind::destinationUnavailable, Kind::destinationUnavailable},
      {"output not written",
       [&] {
         // The real program, with its standard output on a full device.
         const Path wrapper = work() / "full-output";
         writeFile(wrapper,
                   bytesOf("#!/bin/sh\nexec '" + program().string() + "' \"$@\" > /dev/full\n"));
         std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
         return runner(wrapper).run({"help"}, std::nullopt, timeout);
       },
       5, Kind::destinationUnavailable, Kind::destinationUnavailable},
      {"compatibility verification",
       [&] {
         return run({"verify-golden", (work() / "missing.json").string()}, std::nullopt);
       },
       4, Kind::generic, Kind::generic},
  };
  std::set<std::vector<std::uint8_t>> messages;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VorlakenRecoveryProcessResult result = c.provoke();
    EXPECT_EQ(result.exitCode, c.status);
    EXPECT_THAT(result.standardOutput, IsEmpty());
    EXPECT_FALSE(result.standardError.empty());
    messages.insert(result.standardError);
    EXPECT_EQ(Kind::classify(result, Factor::backupPassphrase), c.passphraseKind);
    EXPECT_EQ(Kind::classify(result, Factor::recoveryKey), c.recoveryKeyKind);
    // A cancelled run is cancelled whatever its message says.
    for (const std::int32_t cancelled : {15, -15}) {
      result.exitCode = cancelled;
      EXPECT_EQ(Kind::classify(result, Factor::backupPassphrase), Kind::cancelled);
    }
  }
  // Each case met a message of its own: the table covers every message.
  EXPECT_THAT(messages, SizeIs(cases.size()));
}

// An export's child killed outright cannot remove its staging directory; the desktop program
// removes the directory the child reported, and nothing else. In a shared folder another member
// may have exchanged the person's earlier restore with that directory (renameat2 with
// RENAME_EXCHANGE), the moment it was made or just before it was reported: the earlier restore
// keeps every file. (The child's exchange and its death come from a library preloaded into it:
// see tests/cli/exchange_staging.cpp.)
TEST_F(Bridge, AKilledExportsRemovalLeavesAFolderExchangedIntoItsPlace) {
  const std::string code = currentSelectionCode();
  for (const std::string moment : {"made", "reported"}) {
    SCOPED_TRACE(moment);
    const Path shared = work() / ("shared, exchanged when " + moment);
    std::filesystem::create_directory(shared);
    const Path earlier = shared / "Earlier Restore";
    ASSERT_EQ(exportSnapshot(package().packageURL, code, earlier).exitCode, 0);
    writeFile(earlier / "notes.txt", bytesOf("kept by hand"));
    const auto before = treeOf(earlier);
    struct stat earlierIdentity {};
    ASSERT_EQ(::lstat(earlier.c_str(), &earlierIdentity), 0);

    const Path destination = shared / "Recovered";
    VorlakenRecoveryExportStaging staging(destination);
    {
      // Set in the test program's environment, and so in the child's.
      std::deque<ScopedVariable> child;
      for (const auto& [name, value] :
           stagingExchangeEnvironment(EXCHANGE_STAGING_LIBRARY_PATH, earlier, moment)) {
        child.emplace_back(name, value);
      }
      child.emplace_back("VORLAKEN_TEST_KILL_AFTER_REPORT", "1");
      const auto credential = bytesOf(passphrase);
      runner(program()).run(
          {"export", package().packageURL.string(), "--snapshot", code, "--destination",
           destination.string(), "--backup-passphrase", "--credential-stdin"},
          std::span<const std::uint8_t>(credential), timeout, {}, &staging);
    }
    // What the desktop program does once such a run has ended.
    if (staging.needsRemoval()) {
      staging.removeLeftover();
    }

    const auto found = entryWithIdentity(shared, earlierIdentity);
    ASSERT_TRUE(found) << "the earlier restore is gone";
    EXPECT_EQ(treeOf(*found), before);
    EXPECT_FALSE(std::filesystem::exists(destination));
  }
}

}  // namespace
}  // namespace vorlaken::testkit
