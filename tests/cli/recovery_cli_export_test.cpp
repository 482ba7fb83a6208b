#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenCore/hex.h"
#include "VorlakenCryptoPrimitives/sha256.h"
#include "VorlakenCryptoSupport/posix_file.h"
#include "VorlakenTestKit/test_bytes.h"
#include "VorlakenTestKit/test_package.h"

#include "program_runner.h"
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vorlaken::testkit {
namespace {

using Path = std::filesystem::path;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;

const std::string passphrase = "harbour lantern orbit velvet canyon maple";
const std::string destinationExistsMessage = "The recovery destination already exists.\n";
const std::string destinationUnavailableMessage = "The recovery destination is unavailable.\n";
const std::string snapshotMessage =
    "The selected snapshot is not present in the current authenticated inspection. Run inspect "
    "again.\n";

// Photos in two packs, a live photo and a video in chunks; an older snapshot without the video.
nlohmann::json description(const std::string& seed) {
  auto json = nlohmann::json::parse(R"({
    "items": [
      {"id": "beach", "originalFilename": "IMG_0001.JPG",
       "resources": [{"id": "beach.jpg", "size": 20000, "pack": "first"},
                     {"id": "beach-edit.jpg", "role": "rendered", "size": 5000, "pack": "first"}]},
      {"id": "dunes", "originalFilename": "IMG_0002.HEIC",
       "resources": [{"id": "dunes.heic", "type": "public.heic", "size": 3000, "pack": "first"}]},
      {"id": "harbour", "kind": "livePhoto", "originalFilename": "IMG_0003.HEIC",
       "resources": [{"id": "harbour.heic", "type": "public.heic", "size": 3000, "pack": "second"},
                     {"id": "harbour.mov", "role": "pairedVideo", "size": 9000,
                      "storage": "chunks", "chunkSize": 4096}]},
      {"id": "waves", "kind": "video", "originalFilename": "waves.mov",
       "resources": [{"id": "waves.mov", "size": 10000, "storage": "chunks", "chunkSize": 3000}]}
    ],
    "snapshots": [{"id": "older", "items": ["beach", "dunes", "harbour"]}, {"id": "current"}]
  })");
  json["seed"] = seed;
  json["passphrase"] = passphrase;
  return json;
}

std::set<std::string> entriesOf(const Path& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

std::multiset<std::string> fileDigests(const Path& directory) {
  std::multiset<std::string> digests;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    digests.insert(lowercaseHex(VorlakenSHA256::digest(readFile(entry.path()))));
  }
  return digests;
}

mode_t permissions(const Path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0);
  return status.st_mode & 07777;
}

nlohmann::json parseJSON(const std::string& text) { return nlohmann::json::parse(text); }

ProgramRun runExport(const Path& packageURL, const std::string& code, const Path& destination,
                     ProgramSetup setup = {.standardInput = passphrase + "\n"}) {
  return runProgram({"export", packageURL.string(), "--snapshot", code, "--destination",
                     destination.string(), "--backup-passphrase", "--credential-stdin"},
                    setup);
}

class ExportProgram : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    packages_ = new TemporaryDirectory();
    package_ = new TestPackage(
        writeTestPackage(description("cli export"), packages_->path() / "photos.vorlaken"));
  }
  static void TearDownTestSuite() {
    delete package_;
    delete packages_;
  }

  static const TestPackage& package() { return *package_; }

  // A copy of the package that a test may damage.
  Path packageCopy() const {
    const auto copy = copies_.path() / "copy.vorlaken";
    std::filesystem::copy(package().packageURL, copy, std::filesystem::copy_options::recursive);
    return copy;
  }

  const Path& parent() const { return parent_.path(); }
  Path destination() const { return parent() / "Recovered Photos"; }

  // The selection code of the current snapshot, from an inspection through the program.
  static std::string currentSelectionCode(const Path& packageURL) {
    const ProgramRun run =
        runProgram({"inspect", packageURL.string(), "--backup-passphrase", "--credential-stdin"},
                   {.standardInput = passphrase + "\n"});
    EXPECT_EQ(run.exitStatus, 0) << run.standardError;
    return parseJSON(run.standardOutput)["preservedBranches"][0]["tipSelectionCode"];
  }

  std::multiset<std::string> originals(const std::vector<std::string>& resourceIds) const {
    std::multiset<std::string> digests;
    for (const auto& id : resourceIds) {
      digests.insert(lowercaseHex(package().resource(id).sha256));
    }
    return digests;
  }

  // (resource description id, reason) of every failure in the export's report.
  std::vector<std::pair<std::string, std::string>> reportedFailures() const {
    std::map<std::string, std::string> ids;
    for (const auto& resource : package().resources) {
      ids[lowercaseHex(resource.identifier)] = resource.id;
    }
    const auto report = parseJSON([&] {
      const auto bytes = readFile(destination() / "recovery-report.json");
      return std::string(bytes.begin(), bytes.end());
    }());
    std::vector<std::pair<std::string, std::string>> failures;
    for (const auto& failure : report["failures"]) {
      failures.emplace_back(ids.at(failure["resourceIdentifier"]), failure["reason"]);
    }
    return failures;
  }

 private:
  static TemporaryDirectory* packages_;
  static TestPackage* package_;
  TemporaryDirectory copies_;
  TemporaryDirectory parent_;
};

TemporaryDirectory* ExportProgram::packages_ = nullptr;
TestPackage* ExportProgram::package_ = nullptr;

// A desktop program that starts an export hands it a pipe to say which staging directory it made,
// so that it can remove that directory alone should the export be killed. The report names the
// very directory that then became the export (the rename keeps its identity). A variable that
// names no pipe's write end (standard output, a file, nothing open) changes nothing, and a pipe
// that has no room for the report holds up nothing.
TEST_F(ExportProgram, ReportsItsStagingDirectoryThroughTheDescriptorItIsGiven) {
  const auto code = currentSelectionCode(package().packageURL);
  int descriptors[2];
  ASSERT_EQ(::pipe2(descriptors, O_CLOEXEC), 0);
  const UniqueFileDescriptor readEnd(descriptors[0]);
  UniqueFileDescriptor writeEnd(descriptors[1]);
  ASSERT_EQ(::fcntl(writeEnd.get(), F_SETFD, 0), 0);
  const ProgramRun run = runExport(
      package().packageURL, code, destination(),
      {.standardInput = passphrase + "\n",
       .environment = {{"VORLAKEN_RECOVERY_STAGING_REPORT_FD", std::to_string(writeEnd.get())}}});
  writeEnd.close();
  ASSERT_EQ(run.exitStatus, 0) << run.standardError;
  std::string report(4096, '\0');
  const ssize_t count = ::read(readEnd.get(), report.data(), report.size());
  ASSERT_GE(count, 0);
  report.resize(static_cast<std::size_t>(count));
  struct stat published {};
  ASSERT_EQ(::lstat(destination().c_str(), &published), 0);
  EXPECT_THAT(report, testing::MatchesRegex(std::to_string(published.st_dev) + " " +
                                            std::to_string(published.st_ino) +
                                            " \\.vorlaken-recovery-[-0-9A-F]{36}\\.tmp\n"));

  const Path file = parent() / "not a pipe";
  const UniqueFileDescriptor regular(
      ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(regular.isOpen());
  ASSERT_EQ(::fcntl(regular.get(), F_SETFD, 0), 0);
  // A reader that reads nothing, and a write end that blocks, as one handed over by hand may.
  ASSERT_EQ(::pipe2(descriptors, O_CLOEXEC | O_NONBLOCK), 0);
  const UniqueFileDescriptor fullReadEnd(descriptors[0]);
  const UniqueFileDescriptor fullWriteEnd(descriptors[1]);
  const std::string filler(4096, 'x');
  for (const std::size_t size : {filler.size(), std::size_t{1}}) {
    while (::write(fullWriteEnd.get(), filler.data(), size) > 0) {
    }
  }
  ASSERT_EQ(::fcntl(fullWriteEnd.get(), F_SETFL, 0), 0);
  ASSERT_EQ(::fcntl(fullWriteEnd.get(), F_SETFD, 0), 0);
  struct Case {
    std::string name;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"standard output", "1"},
      {"a file", std::to_string(regular.get())},
      {"nothing open", "999"},
      {"not a number", "x"},
      {"a full pipe", std::to_string(fullWriteEnd.get())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Path elsewhere = parent() / ("Recovered " + c.name);
    const ProgramRun other =
        runExport(package().packageURL, code, elsewhere,
                  {.standardInput = passphrase + "\n",
                   .environment = {{"VORLAKEN_RECOVERY_STAGING_REPORT_FD", c.value}}});
    ASSERT_EQ(other.exitStatus, 0) << other.standardError;
    EXPECT_EQ(parseJSON(other.standardOutput)["status"], "completed");
    EXPECT_EQ(other.standardError, "");
  }
  EXPECT_EQ(std::filesystem::file_size(file), 0U);
}

// In a destination's parent that a group may write without the sticky bit (a team's shared
// folder), another member can exchange the person's earlier restore with the export's staging
// directory the moment it is made (renameat2 with RENAME_EXCHANGE). The export writes nothing into
// that folder and removes nothing of it, and fails as an output it could not write safely.
TEST_F(ExportProgram, AFolderExchangedIntoItsStagingPlaceKeepsEverything) {
  const auto code = currentSelectionCode(package().packageURL);
  const Path earlier = parent() / "Earlier Restore";
  ASSERT_EQ(runExport(package().packageURL, code, earlier).exitStatus, 0);
  writeFile(earlier / "notes.txt", bytesOf("kept by hand"));
  const auto before = treeOf(earlier);
  struct stat earlierIdentity {};
  ASSERT_EQ(::lstat(earlier.c_str(), &earlierIdentity), 0);

  const ProgramRun run = runExport(
      package().packageURL, code, destination(),
      {.standardInput = passphrase + "\n",
       .environment = stagingExchangeEnvironment(EXCHANGE_STAGING_LIBRARY_PATH, earlier, "made")});
  EXPECT_EQ(run.exitStatus, 5);
  EXPECT_EQ(run.standardOutput, "");
  EXPECT_EQ(run.standardError, "Recovery output could not be written safely.\n");

  const auto found = entryWithIdentity(parent(), earlierIdentity);
  ASSERT_TRUE(found) << "the earlier restore is gone";
  EXPECT_EQ(treeOf(*found), before);
  EXPECT_FALSE(std::filesystem::exists(destination()));
}

TEST_F(ExportProgram, RestoresTheCurrentSnapshotOnce) {
  const auto code = currentSelectionCode(package().packageURL);
  const ProgramRun run = runExport(package().packageURL, code, destination());
  ASSERT_EQ(run.exitStatus, 0) << run.standardError;
  EXPECT_EQ(run.standardError, "");
  EXPECT_EQ(parseJSON(run.standardOutput),
            (nlohmann::json{
                {"failedResourceCount", 0},
                {"recoveredItemCount", 4},
                {"recoveredResourceCount", 6},
                {"schemaIdentifier", "com.vorlaken.recovery.cli-export.v1"},
                {"selectedSnapshotCode", code},
                {"status", "completed"},
                {"totalItemCount", 4},
                {"totalResourceCount", 6},
            }));
  EXPECT_EQ(run.standardOutput.back(), '\n');

  const auto allItems = destination() / "All Items";
  EXPECT_EQ(fileDigests(allItems), originals({"beach.jpg", "beach-edit.jpg", "dunes.heic",
                                              "harbour.heic", "harbour.mov", "waves.mov"}));
  EXPECT_EQ(permissions(destination()), 0700U);
  EXPECT_EQ(permissions(allItems), 0700U);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(destination())) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(permissions(entry.path()), 0600U) << entry.path();
    }
  }
  EXPECT_THAT(entriesOf(destination()),
              ElementsAre("All Items", "library-mapping.json", "recovery-report.json"));

  // The same command again finds its own result in the way and changes nothing.
  const auto before = fileDigests(allItems);
  const ProgramRun again = runExport(package().packageURL, code, destination());
  EXPECT_EQ(again.exitStatus, 5);
  EXPECT_EQ(again.standardOutput, "");
  EXPECT_EQ(again.standardError, destinationExistsMessage);
  EXPECT_EQ(fileDigests(allItems), before);
  EXPECT_THAT(entriesOf(parent()), ElementsAre("Recovered Photos"));
}

TEST_F(ExportProgram, RefusesForeignSelectionsAndMissingParents) {
  const TemporaryDirectory other;
  const auto otherPackage =
      writeTestPackage(description("another package"), other.path() / "other.vorlaken");
  const auto foreignCode = currentSelectionCode(otherPackage.packageURL);
  const ProgramRun foreign = runExport(package().packageURL, foreignCode, destination());
  EXPECT_EQ(foreign.exitStatus, 4);
  EXPECT_EQ(foreign.standardOutput, "");
  EXPECT_EQ(foreign.standardError, snapshotMessage);

  const auto code = currentSelectionCode(package().packageURL);
  const ProgramRun missingParent =
      runExport(package().packageURL, code, parent() / "absent" / "Recovered Photos");
  EXPECT_EQ(missingParent.exitStatus, 5);
  EXPECT_EQ(missingParent.standardOutput, "");
  EXPECT_EQ(missingParent.standardError, destinationUnavailableMessage);
  EXPECT_THAT(entriesOf(parent()), IsEmpty());
}

TEST_F(ExportProgram, DeletedPackCostsOnlyItsResources) {
  const auto copy = packageCopy();
  const auto code = currentSelectionCode(copy);
  damageTestPackage(copy, package().resource("beach.jpg").files.at(0),
                    TestPackageDamage::deleteFile);
  const ProgramRun run = runExport(copy, code, destination());
  ASSERT_EQ(run.exitStatus, 0) << run.standardError;
  const auto document = parseJSON(run.standardOutput);
  EXPECT_EQ(document["status"], "completed-with-issues");
  EXPECT_EQ(document["failedResourceCount"], 3);
  EXPECT_EQ(document["recoveredResourceCount"], 3);
  EXPECT_EQ(document["recoveredItemCount"], 2);
  // In plan order, which the exporter's own tests check; here only what was reported.
  EXPECT_THAT(reportedFailures(),
              UnorderedElementsAre(std::pair("beach.jpg", "missing-payload"),
                                   std::pair("beach-edit.jpg", "missing-payload"),
                                   std::pair("dunes.heic", "missing-payload")));
  EXPECT_EQ(fileDigests(destination() / "All Items"),
            originals({"harbour.heic", "harbour.mov", "waves.mov"}));
}

TEST_F(ExportProgram, FlippedChunkByteCostsOnlyItsResource) {
  const auto copy = packageCopy();
  const auto code = currentSelectionCode(copy);
  damageTestPackage(copy, package().resource("harbour.mov").files.at(1),
                    TestPackageDamage::flipByte, 64);
  const ProgramRun run = runExport(copy, code, destination());
  ASSERT_EQ(run.exitStatus, 0) << run.standardError;
  EXPECT_EQ(parseJSON(run.standardOutput)["failedResourceCount"], 1);
  EXPECT_THAT(reportedFailures(),
              ElementsAre(std::pair("harbour.mov", "payload-integrity-failure")));
  EXPECT_EQ(fileDigests(destination() / "All Items"),
            originals({"beach.jpg", "beach-edit.jpg", "dunes.heic", "harbour.heic", "waves.mov"}));
}

// Payload files are examined and resources restored by one worker per processor the program may
// use. On one processor, on two and on all of them, a package with damaged payloads gives the
// same inspection document, the same export document, and the same mapping, report and restored
// files, byte for byte.
TEST_F(ExportProgram, EveryNumberOfProcessorsGivesTheSameDocumentsAndFiles) {
  const auto copy = packageCopy();
  damageTestPackage(copy, package().resource("beach.jpg").files.at(0),
                    TestPackageDamage::deleteFile);
  damageTestPackage(copy, package().resource("harbour.mov").files.at(1),
                    TestPackageDamage::flipByte, 64);
  damageTestPackage(copy, package().resource("waves.mov").files.at(2), TestPackageDamage::truncate);
  struct Observed {
    std::string inspection;
    std::string exportDocument;
    std::map<std::string, std::string> exportTree;

    bool operator==(const Observed&) const = default;
  };
  std::optional<Observed> first;
  const std::optional<std::size_t> processorCounts[] = {1, 2, std::nullopt};
  for (const auto& processorCount : processorCounts) {
    const std::string name = processorCount ? std::to_string(*processorCount) : "all";
    SCOPED_TRACE(name + " processors");
    ProgramSetup setup{.standardInput = passphrase + "\n"};
    setup.processorCount = processorCount;
    const ProgramRun inspection =
        runProgram({"inspect", copy.string(), "--backup-passphrase", "--credential-stdin"}, setup);
    ASSERT_EQ(inspection.exitStatus, 0) << inspection.standardError;
    const std::string code =
        parseJSON(inspection.standardOutput)["preservedBranches"][0]["tipSelectionCode"];
    const auto restored = parent() / ("restored on " + name);
    const ProgramRun exported =
        runProgram({"export", copy.string(), "--snapshot", code, "--destination", restored.string(),
                    "--backup-passphrase", "--credential-stdin"},
                   setup);
    ASSERT_EQ(exported.exitStatus, 0) << exported.standardError;
    const Observed observed{inspection.standardOutput, exported.standardOutput, treeOf(restored)};
    if (!first) {
      first = observed;
      EXPECT_EQ(parseJSON(observed.exportDocument)["failedResourceCount"], 5);
      continue;
    }
    EXPECT_EQ(observed.inspection, first->inspection);
    EXPECT_EQ(observed.exportDocument, first->exportDocument);
    EXPECT_EQ(observed.exportTree, first->exportTree);
  }
}

// An export into the package would change what it reads, and leave a package that no longer
// opens (an inspection running meanwhile would fail too). The package itself and every place
// beneath it are refused before anything is created.
TEST_F(ExportProgram, RefusesADestinationInsideThePackage) {
  const auto copy = packageCopy();
  const auto code = currentSelectionCode(copy);
  const auto inspect = [&] {
    return runProgram({"inspect", copy.string(), "--backup-passphrase", "--credential-stdin"},
                      {.standardInput = passphrase + "\n"});
  };
  const ProgramRun inspectionBefore = inspect();
  ASSERT_EQ(inspectionBefore.exitStatus, 0);
  const auto treeBefore = treeOf(copy);
  const std::vector<std::pair<std::string, Path>> destinations{
      {"the package itself", copy},
      {"its root", copy / "Recovered Photos"},
      {"a directory of it", copy / "packs" / "Recovered Photos"},
  };
  for (const auto& [name, destination] : destinations) {
    SCOPED_TRACE(name);
    const ProgramRun run = runExport(copy, code, destination);
    EXPECT_EQ(run.exitStatus, 5);
    EXPECT_EQ(run.standardOutput, "");
    EXPECT_EQ(run.standardError, destinationUnavailableMessage);
  }
  EXPECT_EQ(treeOf(copy), treeBefore);
  const ProgramRun inspectionAfter = inspect();
  EXPECT_EQ(inspectionAfter.exitStatus, 0);
  EXPECT_EQ(inspectionAfter.standardOutput, inspectionBefore.standardOutput);
}

// A name whose first character alone is longer than the 180 bytes a stem may have: the cut
// leaves nothing, and the item is named as an item without a name would be, rather than
// failing the whole export.
TEST(ExportProgramNames, AnItemWhoseFirstCharacterOutgrowsTheStemIsNamedByItsKind) {
  const TemporaryDirectory work;
  std::string grapheme = "a";
  for (int mark = 0; mark < 100; ++mark) {
    grapheme += "\u0301";
  }
  ASSERT_EQ(grapheme.size(), 201U);
  auto described = nlohmann::json::parse(R"({
    "seed": "one long grapheme",
    "items": [{"id": "long", "resources": [{"id": "long.jpg", "size": 3000}]},
              {"id": "plain", "originalFilename": "IMG_0002.JPG",
               "resources": [{"id": "plain.jpg", "size": 2000}]}],
    "snapshots": [{"id": "all"}]
  })");
  described["passphrase"] = passphrase;
  described["items"][0]["originalFilename"] = grapheme + ".JPG";
  const auto package = writeTestPackage(described, work.path() / "names.vorlaken");
  const auto inspection = parseJSON(runProgram({"inspect", package.packageURL.string(),
                                                "--backup-passphrase", "--credential-stdin"},
                                               {.standardInput = passphrase + "\n"})
                                        .standardOutput);
  const std::string code = inspection["snapshots"][0]["selectionCode"];
  const auto destination = work.path() / "restored";
  const ProgramRun run =
      runProgram({"export", package.packageURL.string(), "--snapshot", code, "--destination",
                  destination.string(), "--backup-passphrase", "--credential-stdin"},
                 {.standardInput = passphrase + "\n"});
  ASSERT_EQ(run.exitStatus, 0) << run.standardError;
  EXPECT_EQ(parseJSON(run.standardOutput)["status"], "completed");
  EXPECT_THAT(entriesOf(destination / "All Items"), ElementsAre("IMG_0002.jpg", "Photo.jpg"));
  EXPECT_EQ(lowercaseHex(VorlakenSHA256::digest(readFile(destination / "All Items" / "Photo.jpg"))),
            lowercaseHex(package.resource("long.jpg").sha256));
  const auto mappingBytes = readFile(destination / "library-mapping.json");
  const auto mapping = parseJSON(std::string(mappingBytes.begin(), mappingBytes.end()));
  std::size_t named = 0;
  for (const auto& item : mapping["items"]) {
    if (item["originalFilename"] == grapheme + ".JPG") {
      ++named;
      EXPECT_EQ(item["resources"][0]["plannedRelativePath"], "All Items/Photo.jpg");
      EXPECT_EQ(item["status"], "recovered");
    }
  }
  EXPECT_EQ(named, 1U);
}

// What a shell prints running `script` with /bin/sh.
std::string shellOutput(const std::string& script) {
  FILE* pipe = ::popen(script.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "popen";
    return {};
  }
  std::string output;
  char block[4096];
  std::size_t count = 0;
  while ((count = std::fread(block, 1, sizeof block, pipe)) > 0) {
    output.append(block, count);
  }
  ::pclose(pipe);
  return output;
}

std::string quoted(const Path& path) { return "'" + path.string() + "'"; }

// One snapshot of `count` videos of `byteCount` bytes each, stored in chunks of `chunkByteCount`.
nlohmann::json videosDescription(int count, std::uint64_t byteCount, std::uint64_t chunkByteCount) {
  auto videos = nlohmann::json::parse(
      R"({"seed": "large export", "items": [], "snapshots": [{"id": "all"}]})");
  videos["passphrase"] = passphrase;
  for (int index = 0; index < count; ++index) {
    const auto id = "video-" + std::to_string(index);
    videos["items"].push_back({{"id", id},
                               {"kind", "video"},
                               {"resources",
                                {{{"id", id + ".mov"},
                                  {"size", byteCount},
                                  {"storage", "chunks"},
                                  {"chunkSize", chunkByteCount}}}}});
  }
  return videos;
}

// The selection code of the only snapshot of `packageURL`.
std::string onlySelectionCode(const Path& packageURL) {
  const ProgramRun inspection =
      runProgram({"inspect", packageURL.string(), "--backup-passphrase", "--credential-stdin"},
                 {.standardInput = passphrase + "\n"});
  EXPECT_EQ(inspection.exitStatus, 0) << inspection.standardError;
  return parseJSON(inspection.standardOutput)["snapshots"][0]["selectionCode"];
}

// The desktop program cancels an export with SIGTERM. Stopped while it restores, the export
// removes its staging directory full of decrypted photos, then dies of the same signal.
TEST(ExportProgramSignals, TerminationInTheMiddleLeavesNothingBehind) {
  const TemporaryDirectory work;
  const auto package =
      writeTestPackage(videosDescription(48, 1'048'576, 262'144), work.path() / "large.vorlaken");
  const std::string code = onlySelectionCode(package.packageURL);
  const auto parent = work.path() / "parent";
  std::filesystem::create_directory(parent);
  const auto credential = work.path() / "credential";
  writeFile(credential, bytesOf(passphrase + "\n"));

  // Wait until the first restored file appears in the staging directory, then cancel as the
  // desktop program (SIGTERM) or a closed terminal (SIGHUP) does. The shell's own notice of the
  // killed job goes to /dev/null. (A shell starts background jobs with SIGINT ignored, so Ctrl-C
  // cannot be tried this way.)
  for (const auto& [name, status] : {std::pair("TERM", 143), std::pair("HUP", 129)}) {
    SCOPED_TRACE(name);
    const std::string script =
        "exec 2>/dev/null\n"
        "'" +
        std::string(programPath()) + "' export " + quoted(package.packageURL) + " --snapshot " +
        code + " --destination " + quoted(parent / "restored") +
        " --backup-passphrase --credential-stdin < " + quoted(credential) +
        " > /dev/null &\n"
        "pid=$!\n"
        "tries=0\n"
        "until [ -n \"$(find " +
        quoted(parent) +
        " -path '*/.vorlaken-recovery-*.tmp/All Items/*' -print | head -n 1)\" ]; do\n"
        "  tries=$((tries + 1))\n"
        "  if [ $tries -gt 3000 ] || ! kill -0 $pid; then break; fi\n"
        "  sleep 0.01\n"
        "done\n"
        "kill -0 $pid && echo 'staging in use'\n"
        "kill -" +
        name +
        " $pid\n"
        "wait $pid\n"
        "echo \"status $?\"\n";
    EXPECT_EQ(shellOutput(script), "staging in use\nstatus " + std::to_string(status) + "\n");
    EXPECT_THAT(entriesOf(parent), IsEmpty());
  }
}

// Reports the entries created in one directory, as they are created.
class CreationWatch {
 public:
  explicit CreationWatch(const Path& directory)
      : descriptor_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    EXPECT_TRUE(descriptor_.isOpen());
    EXPECT_GE(::inotify_add_watch(descriptor_.get(), directory.c_str(), IN_CREATE), 0);
  }

  // The name of the next entry created whose name begins with `prefix`; nothing when the process
  // `creator` ends first or none is created within `deadline`.
  std::optional<std::string> awaitCreated(std::string_view prefix, pid_t creator,
                                          std::chrono::milliseconds deadline) {
    const UniqueFileDescriptor process(static_cast<int>(::syscall(SYS_pidfd_open, creator, 0U)));
    EXPECT_TRUE(process.isOpen());
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (remaining.count() <= 0) {
        return std::nullopt;
      }
      pollfd ready[2] = {{descriptor_.get(), POLLIN, 0}, {process.get(), POLLIN, 0}};
      if (::poll(ready, 2, static_cast<int>(remaining.count())) <= 0) {
        continue;
      }
      if (ready[0].revents == 0) {
        return std::nullopt;
      }
      char events[4096];
      const ssize_t count = ::read(descriptor_.get(), events, sizeof events);
      for (ssize_t at = 0; count > 0 && at + ssize_t{sizeof(inotify_event)} <= count;) {
        inotify_event event{};
        std::memcpy(&event, events + at, sizeof event);
        const char* name = events + at + sizeof event;
        const std::string created(name, ::strnlen(name, event.len));
        if (created.starts_with(prefix)) {
          return created;
        }
        at += static_cast<ssize_t>(sizeof event + event.len);
      }
    }
  }

 private:
  UniqueFileDescriptor descriptor_;
};

std::size_t entryCount(const Path& directory) {
  std::size_t count = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator entry(directory, error), end; !error && entry != end;
       entry.increment(error)) {
    ++count;
  }
  return count;
}

// A package can go while its export runs: a disk unplugged, a folder moved. The export is stopped
// as soon as its staging directory appears, the package is renamed away, and the export is let go
// on. A package that is gone cannot hold the destination, so the destination is no reason to
// fail: what could no longer be read becomes issues of the report, as a deleted payload file's do,
// and the rest is published. The run is tried again when the export got past its last resource
// before it could be stopped.
TEST(ExportProgramPackageGone, ARenamedPackageCostsOnlyWhatWasNotYetRead) {
  const TemporaryDirectory work;
  constexpr int videoCount = 16;
  const auto package = writeTestPackage(videosDescription(videoCount, 262'144, 65'536),
                                        work.path() / "videos.vorlaken");
  const std::string code = onlySelectionCode(package.packageURL);
  const auto treeBefore = treeOf(package.packageURL);
  std::map<std::string, std::string> originalDigests;
  for (const auto& resource : package.resources) {
    originalDigests[lowercaseHex(resource.identifier)] = lowercaseHex(resource.sha256);
  }
  const auto parent = work.path() / "parent";
  std::filesystem::create_directory(parent);
  const auto destination = parent / "Recovered Photos";
  const auto moved = work.path() / "moved.vorlaken";
  constexpr auto deadline = std::chrono::seconds(120);
  constexpr int maximumAttempts = 5;

  for (int attempt = 0; attempt < maximumAttempts; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    CreationWatch watch(parent);
    bool renamed = false;
    std::size_t startedWhenStopped = 0;
    ProgramSetup setup{.standardInput = passphrase + "\n"};
    setup.whileRunning = [&](pid_t pid) {
      const auto staging = watch.awaitCreated(".vorlaken-recovery-", pid, deadline);
      if (!staging || ::kill(pid, SIGSTOP) != 0) {
        return;
      }
      // WNOWAIT: an export that ended meanwhile is still there for the runner to collect.
      siginfo_t stopped{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &stopped, WSTOPPED | WEXITED | WNOWAIT) == 0 &&
          stopped.si_code == CLD_STOPPED) {
        // A resource whose file is not there yet has not read its payload yet.
        startedWhenStopped = entryCount(parent / *staging / "All Items");
        if (std::filesystem::exists(parent / *staging) &&
            startedWhenStopped < static_cast<std::size_t>(videoCount)) {
          std::filesystem::rename(package.packageURL, moved);
          renamed = true;
        }
      }
      ::kill(pid, SIGCONT);
    };
    const ProgramRun run = runExport(package.packageURL, code, destination, setup);
    ASSERT_EQ(run.exitStatus, 0) << run.standardError;
    EXPECT_EQ(run.standardError, "");
    if (!renamed) {
      std::filesystem::remove_all(destination);
      continue;
    }

    const auto document = parseJSON(run.standardOutput);
    EXPECT_EQ(document["status"], "completed-with-issues");
    EXPECT_EQ(document["totalResourceCount"], videoCount);
    const int failed = document["failedResourceCount"];
    EXPECT_GE(failed, videoCount - static_cast<int>(startedWhenStopped));
    EXPECT_EQ(document["recoveredResourceCount"], videoCount - failed);

    // Nothing but the export beside the destination; in it, every video either restored whole or
    // reported, never both.
    EXPECT_THAT(entriesOf(parent), ElementsAre("Recovered Photos"));
    const auto reportBytes = readFile(destination / "recovery-report.json");
    const auto report = parseJSON(std::string(reportBytes.begin(), reportBytes.end()));
    std::set<std::string> reported;
    for (const auto& failure : report["failures"]) {
      reported.insert(failure["resourceIdentifier"].get<std::string>());
    }
    EXPECT_EQ(reported.size(), static_cast<std::size_t>(failed));
    std::multiset<std::string> notReported;
    for (const auto& [identifier, digest] : originalDigests) {
      if (!reported.contains(identifier)) {
        notReported.insert(digest);
      }
    }
    EXPECT_EQ(fileDigests(destination / "All Items"), notReported);

    // The export wrote nothing into the package, wherever it is now.
    EXPECT_EQ(treeOf(moved), treeBefore);
    return;
  }
  FAIL() << "every export got past its last resource before it was stopped";
}

}  // namespace
}  // namespace vorlaken::testkit
