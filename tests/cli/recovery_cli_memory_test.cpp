// An export's promise at the format's limits: memory bounded by the manifest rather than by the
// documents, and a machine that runs out of memory told as such, never as a fault of the backup
// or of the credential, with nothing decrypted left behind.
//
// The program runs under an address-space limit (RLIMIT_AS), which a sanitizer build cannot run
// under at all (AddressSanitizer reserves terabytes of address space): these tests skip there and
// run against the release build (`make check` builds it for them).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenTestKit/test_bytes.h"
#include "VorlakenTestKit/test_package.h"

#include "program_runner.h"
#include <sys/stat.h>

namespace vorlaken::testkit {
namespace {

using Path = std::filesystem::path;
using testing::IsEmpty;

constexpr std::uint64_t mebibyte = 1'048'576;
constexpr std::size_t itemCount = 50'000;
// Long enough for the largest export to restore its items on a slow machine.
constexpr int patientMilliseconds = 900'000;

const std::string passphrase = "quarry meadow signal copper willow ember";
const std::string operationFailedMessage = "Vorlaken recovery operation failed safely.\n";

nlohmann::json parseJSON(const std::string& text) { return nlohmann::json::parse(text); }

std::vector<std::string> entriesOf(const Path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

std::size_t entryCount(const Path& directory) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(directory),
                                                std::filesystem::directory_iterator()));
}

// The programs of these tests synchronise every file they write; fsync is preloaded away, as
// what is measured is memory, and fifty thousand synchronised files would take minutes on a disk.
ProgramSetup withoutSync(ProgramSetup setup) {
  setup.environment.emplace_back("LD_PRELOAD", NO_SYNC_LIBRARY_PATH);
  setup.quietMilliseconds = patientMilliseconds;
  return setup;
}

std::string credentialLine(const std::string& credential) { return credential + "\n"; }

// One package of fifty thousand small photos with both credentials, shared by the tests.
class ExportProgramUnderMemoryLimits : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (VORLAKEN_PROGRAM_SANITIZED) {
      return;
    }
    work_ = new TemporaryDirectory();
    nlohmann::json description = {{"seed", "fifty thousand photos"},
                                  {"passphrase", passphrase},
                                  {"recoveryKey", true},
                                  {"items", nlohmann::json::array()},
                                  {"snapshots", {{{"id", "all"}}}}};
    for (std::size_t index = 0; index < itemCount; ++index) {
      const auto id = "photo-" + std::to_string(index);
      description["items"].push_back({{"id", id},
                                      {"originalFilename", "IMG_" + std::to_string(index) + ".JPG"},
                                      {"resources", {{{"id", id + ".jpg"}, {"size", 64}}}}});
    }
    const auto descriptionFile = work_->path() / "description.json";
    writeFile(descriptionFile, bytesOf(description.dump()));
    packageURL_ = new Path(work_->path() / "photos.vorlaken");
    ProgramSetup setup = withoutSync({});
    setup.executable = MAKE_TEST_PACKAGE_PATH;
    const ProgramRun written = runProgram({descriptionFile.string(), packageURL_->string()}, setup);
    ASSERT_EQ(written.exitStatus, 0) << written.standardError;
    recoveryKey_ = new std::string(parseJSON(written.standardOutput)["recoveryKey"]);

    const ProgramRun inspection =
        runProgram({"inspect", packageURL_->string(), "--backup-passphrase", "--credential-stdin"},
                   {.standardInput = credentialLine(passphrase)});
    ASSERT_EQ(inspection.exitStatus, 0) << inspection.standardError;
    selectionCode_ =
        new std::string(parseJSON(inspection.standardOutput)["snapshots"][0]["selectionCode"]);
  }
  static void TearDownTestSuite() {
    delete selectionCode_;
    delete recoveryKey_;
    delete packageURL_;
    delete work_;
  }

  void SetUp() override {
    if (VORLAKEN_PROGRAM_SANITIZED) {
      GTEST_SKIP() << "a sanitizer build cannot run under an address-space limit";
    }
  }

  const Path& parent() const { return parent_.path(); }
  Path destination() const { return parent() / "restored"; }

  static ProgramRun run(const std::vector<std::string>& arguments, const std::string& credential,
                        std::uint64_t limitMebibytes) {
    ProgramSetup setup = withoutSync({.standardInput = credentialLine(credential)});
    setup.addressSpaceLimitBytes = limitMebibytes * mebibyte;
    return runProgram(arguments, setup);
  }

  ProgramRun exportUnder(const std::string& factor, std::uint64_t limitMebibytes) const {
    const std::string& credential = factor == "--recovery-key" ? *recoveryKey_ : passphrase;
    return run({"export", packageURL_->string(), "--snapshot", *selectionCode_, "--destination",
                destination().string(), factor, "--credential-stdin"},
               credential, limitMebibytes);
  }

  static ProgramRun inspectUnder(std::uint64_t limitMebibytes) {
    return run({"inspect", packageURL_->string(), "--backup-passphrase", "--credential-stdin"},
               passphrase, limitMebibytes);
  }

 private:
  static TemporaryDirectory* work_;
  static Path* packageURL_;
  static std::string* recoveryKey_;
  static std::string* selectionCode_;
  TemporaryDirectory parent_;
};

TemporaryDirectory* ExportProgramUnderMemoryLimits::work_ = nullptr;
Path* ExportProgramUnderMemoryLimits::packageURL_ = nullptr;
std::string* ExportProgramUnderMemoryLimits::recoveryKey_ = nullptr;
std::string* ExportProgramUnderMemoryLimits::selectionCode_ = nullptr;

// Building the mapping as one tree once took 437 MiB at this size; the export now needs no more
// than its inspection did plus what the manifest's records take.
TEST_F(ExportProgramUnderMemoryLimits, FiftyThousandItemsExportWithinAQuarterGibibyte) {
  const ProgramRun run = exportUnder("--backup-passphrase", 256);
  ASSERT_EQ(run.exitStatus, 0) << run.standardError;
  const auto document = parseJSON(run.standardOutput);
  EXPECT_EQ(document["status"], "completed");
  EXPECT_EQ(document["recoveredItemCount"], itemCount);
  EXPECT_EQ(document["recoveredResourceCount"], itemCount);
  EXPECT_EQ(entryCount(destination() / "All Items"), itemCount);
  const auto mappingBytes = readFile(destination() / "library-mapping.json");
  const auto mapping = parseJSON(std::string(mappingBytes.begin(), mappingBytes.end()));
  EXPECT_EQ(mapping["items"].size(), itemCount);
  const auto reportBytes = readFile(destination() / "recovery-report.json");
  EXPECT_THAT(parseJSON(std::string(reportBytes.begin(), reportBytes.end()))["failures"],
              IsEmpty());
}

// Too little memory for the manifest's records, or for the passphrase's key derivation: the
// person learns that the operation failed safely, not that the backup is damaged or that the
// right passphrase is wrong, and nothing is left beside the destination.
TEST_F(ExportProgramUnderMemoryLimits, LimitsTooSmallFailSafelyAndLeaveNothing) {
  struct Case {
    const char* name;
    std::function<ProgramRun()> run;
  };
  const Case cases[] = {
      {"export: the manifest's records", [&] { return exportUnder("--recovery-key", 96); }},
      {"export: the passphrase's key derivation",
       [&] { return exportUnder("--backup-passphrase", 96); }},
      {"inspection: the passphrase's key derivation", [] { return inspectUnder(96); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = c.run();
    EXPECT_EQ(run.exitStatus, 4);
    EXPECT_EQ(run.standardOutput, "");
    EXPECT_EQ(run.standardError, operationFailedMessage);
    EXPECT_THAT(entriesOf(parent()), IsEmpty());
  }
}

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

timespec modificationTime(const Path& directory) {
  struct stat status {};
  EXPECT_EQ(::stat(directory.c_str(), &status), 0);
  return status.st_mtim;
}

// Under every limit, from one too small for the program to start up to one that suffices, an
// export ends whole or leaves nothing: never a killed process, never a staging directory of
// decrypted photos, never a verdict on the backup. Two videos of one 16 MiB part each among
// small photos make memory run out in the middle of restoring, when photos have been decrypted
// into the staging directory already.
TEST(ExportProgramUnderMemoryLimitsSweep, EveryLimitEndsInTheWholeExportOrInNothing) {
  if (VORLAKEN_PROGRAM_SANITIZED) {
    GTEST_SKIP() << "a sanitizer build cannot run under an address-space limit";
  }
  const TemporaryDirectory work;
  nlohmann::json description = {{"seed", "memory sweep"},
                                {"recoveryKey", true},
                                {"items", nlohmann::json::array()},
                                {"snapshots", {{{"id", "all"}}}}};
  for (int index = 0; index < 20; ++index) {
    const auto id = "photo-" + std::to_string(index);
    description["items"].push_back(
        {{"id", id}, {"resources", {{{"id", id + ".jpg"}, {"size", std::uint64_t{2'000}}}}}});
  }
  for (int index = 0; index < 2; ++index) {
    const auto id = "video-" + std::to_string(index);
    description["items"].push_back({{"id", id},
                                    {"kind", "video"},
                                    {"resources",
                                     {{{"id", id + ".mov"},
                                       {"size", 16 * mebibyte},
                                       {"storage", "chunks"},
                                       {"chunkSize", 16 * mebibyte}}}}});
  }
  const auto package = writeTestPackage(description, work.path() / "sweep.vorlaken");
  const std::string recoveryKey(package.recoveryKeyPhrase->begin(),
                                package.recoveryKeyPhrase->end());
  const ProgramRun inspection =
      runProgram({"inspect", package.packageURL.string(), "--recovery-key", "--credential-stdin"},
                 {.standardInput = credentialLine(recoveryKey)});
  ASSERT_EQ(inspection.exitStatus, 0) << inspection.standardError;
  const std::string code = parseJSON(inspection.standardOutput)["snapshots"][0]["selectionCode"];

  const auto parent = work.path() / "parent";
  std::filesystem::create_directory(parent);
  const auto destination = parent / "restored";
  std::size_t failuresAfterStaging = 0;
  bool exported = false;
  for (std::uint64_t limit = 32; limit <= 512 && !exported; limit += 4) {
    SCOPED_TRACE(std::to_string(limit) + " MiB");
    const timespec before = modificationTime(parent);
    ProgramSetup setup{.standardInput = credentialLine(recoveryKey)};
    setup.addressSpaceLimitBytes = limit * mebibyte;
    const ProgramRun run =
        runProgram({"export", package.packageURL.string(), "--snapshot", code, "--destination",
                    destination.string(), "--recovery-key", "--credential-stdin"},
                   setup);
    if (run.exitStatus == 127) {
      // Too little for the dynamic loader to map the libraries: the program never started.
      continue;
    }
    if (run.exitStatus == 0) {
      exported = true;
      const auto document = parseJSON(run.standardOutput);
      EXPECT_EQ(document["status"], "completed");
      EXPECT_EQ(document["recoveredResourceCount"], 22);
      EXPECT_EQ(entryCount(destination / "All Items"), 22U);
      continue;
    }
    EXPECT_EQ(run.exitStatus, 4);
    EXPECT_EQ(run.standardOutput, "");
    EXPECT_EQ(run.standardError, operationFailedMessage);
    EXPECT_THAT(entriesOf(parent), IsEmpty());
    // A staging directory made and removed again changes the parent.
    if (!sameTime(modificationTime(parent), before)) {
      ++failuresAfterStaging;
    }
  }
  EXPECT_TRUE(exported);
  EXPECT_GT(failuresAfterStaging, 0U);
}

}  // namespace
}  // namespace vorlaken::testkit
