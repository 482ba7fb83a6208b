/*
 * Runs the make-test-package program as a child process and checks its exit status, its two output
 * streams and what it leaves on disk. A test writes or picks a JSON description, passes it to the
 * program through the shell, then parses the printed summary. The tests that write a full package
 * turn that summary into a report and read the package back against it, so the program's claims
 * are checked by a second route. Every test works in its own temporary directory, which also
 * receives the captured output.
 */
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenTestKit/test_bytes.h"
#include "VorlakenTestKit/test_package.h"

#include "package_reader_test_support.h"
#include <sys/wait.h>

namespace vorlaken::testkit {
namespace {

using nlohmann::json;

struct ProgramRun {
  // Stays at -1 when no normal exit was seen, a value that cannot be mistaken for a real status of
  // 0 to 255.
  int exitStatus = -1;
  std::string standardOutput;
  std::string standardError;
};

// Makes the text one literal word for the shell, so spaces and dollar signs in a path keep no
// special meaning. A single quote cannot stand inside single quotes, so it closes the word, adds
// an escaped quote and opens the word again: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string result = "'";
  for (const char c : text) {
    result += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return result + "'";
}

// Gives an empty string for a file that is empty or cannot be opened: inserting no characters sets
// the fail bit of the string stream, but str() still works.
std::string contentsOf(const std::filesystem::path& path) {
  std::ifstream input(path, std::ios::binary);
  std::stringstream text;
  text << input.rdbuf();
  return text.str();
}

// Waits for the program to end and returns what it printed. The streams go to the files stdout and
// stderr in scratch, which must exist; each run overwrites them, so they are read before
// returning.
ProgramRun runMakeTestPackage(const std::vector<std::string>& arguments,
                              const std::filesystem::path& scratch) {
  std::string command = quoted(MAKE_TEST_PACKAGE_PATH);
  for (const std::string& argument : arguments) {
    command += " " + quoted(argument);
  }
  const std::filesystem::path output = scratch / "stdout";
  const std::filesystem::path error = scratch / "stderr";
  command += " >" + quoted(output.string()) + " 2>" + quoted(error.string());
  const int status = std::system(command.c_str());
  ProgramRun run;
  // std::system returns a wait status, not an exit code, so it has to be unpacked. A failed
  // launch, reported as -1, also ends up as -1 here.
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.standardOutput = contentsOf(output);
  run.standardError = contentsOf(error);
  return run;
}

TEST(MakeTestPackage, WritesTheDemonstrationPackage) {
  const TemporaryDirectory directory;
  const std::filesystem::path descriptionPath = sourcePath("tests/fixtures/demo-package.json");
  const std::filesystem::path package = directory.path() / "demo.vorlaken";
  const ProgramRun run =
      runMakeTestPackage({descriptionPath.string(), package.string()}, directory.path());
  // Fatal, because the rest parses standard output as a summary, which a failed run does not
  // print; the message shows what the program complained about.
  ASSERT_EQ(run.exitStatus, 0) << run.standardError;
  EXPECT_EQ(run.standardError, "");

  const json description = json::parse(contentsOf(descriptionPath));
  const json summary = json::parse(run.standardOutput);
  EXPECT_EQ(summary.at("factors"), json::parse(R"(["backup-passphrase", "recovery-key"])"));
  EXPECT_EQ(summary.at("snapshots").size(), 2u);
  EXPECT_EQ(summary.at("resources").at("IMG_2051.MOV").at("files").size(), 3u);
  ReadPackage read;
  // A fatal failure inside a helper returns from that helper alone; this wrapper ends the test
  // too, before a partly filled result is examined.
  ASSERT_NO_FATAL_FAILURE(readWrittenPackage(
      reportedPackage(summary, description.at("passphrase").get<std::string>()), read));
  EXPECT_EQ(read.snapshots.size(), 2u);
  EXPECT_EQ(read.chunkCount, 3u);
}

TEST(MakeTestPackage, DamagesAPackageFile) {
  const TemporaryDirectory directory;
  const std::filesystem::path package = directory.path() / "p.vorlaken";
  // A bare directory holding one file is enough, since damaging works on the named entry and not
  // on a readable package.
  std::filesystem::create_directories(package);
  writeFile(package / "HEAD", bytesOf("abc"));

  // The cases share one HEAD file and run in order, so expected is the state after all the cases
  // so far. Flipping byte 1 of 61 62 63 gives 61 9d 63, since 0x62 with all bits inverted is 0x9d;
  // truncating then drops the last byte, and the three refused commands must leave 61 9d.
  // Reordering the cases would change these values.
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int exitStatus;
    std::vector<std::uint8_t> expected;
  };
  const Case cases[] = {
      {"flip at an offset", {"flip", "HEAD", "1"}, 0, fromHex("61 9d 63")},
      {"truncate", {"truncate", "HEAD"}, 0, fromHex("61 9d")},
      {"offset beyond the file", {"flip", "HEAD", "7"}, 1, fromHex("61 9d")},
      {"unknown damage", {"shred", "HEAD"}, 2, fromHex("61 9d")},
      {"offset that is not a number", {"flip", "HEAD", "x"}, 2, fromHex("61 9d")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The program wants the package path before the kind of damage, so the case's first argument
    // goes here and the path and offset follow it.
    std::vector<std::string> arguments{"damage", package.string(), c.arguments[0]};
    arguments.insert(arguments.end(), c.arguments.begin() + 1, c.arguments.end());
    const ProgramRun run = runMakeTestPackage(arguments, directory.path());
    EXPECT_EQ(run.exitStatus, c.exitStatus) << run.standardError;
    EXPECT_EQ(readFile(package / "HEAD"), c.expected);
  }
}

TEST(MakeTestPackage, ReportsUsageAndDescriptionErrors) {
  const TemporaryDirectory directory;
  writeFile(directory.path() / "bad.json", bytesOf(R"({"seed": "s", "recoveryKey": true})"));
  // One argument makes the argument count 2 with the program's name, where writing needs 3, so the
  // usage text is printed before any file is opened.
  const ProgramRun usage = runMakeTestPackage({"only-one-argument"}, directory.path());
  EXPECT_EQ(usage.exitStatus, 2);
  EXPECT_THAT(usage.standardError, testing::StartsWith("usage: make-test-package"));
  const ProgramRun bad = runMakeTestPackage(
      {(directory.path() / "bad.json").string(), (directory.path() / "x.vorlaken").string()},
      directory.path());
  // Status 1 tells a refused description from a usage error. The message is the exception's text
  // behind the program's name, and standard output stays empty because the summary is printed
  // after the write has succeeded.
  EXPECT_EQ(bad.exitStatus, 1);
  EXPECT_EQ(bad.standardError,
            "make-test-package: description.snapshots: at least one snapshot is required\n");
  EXPECT_EQ(bad.standardOutput, "");
}

// A refused description leaves nothing at the destination, whether the description itself is
// refused before anything is written or a writer refuses it half-way; so the same command runs
// again once the description is corrected.
TEST(MakeTestPackage, ARefusedDescriptionLeavesNothingBehind) {
  // The starting point for every case. It has to be acceptable as it stands, so that each refusal
  // below comes from the one change made to it.
  const json valid = json::parse(R"({
      "seed": "refusals",
      "passphrase": "quarry meadow signal copper willow ember",
      "items": [{"id": "beach", "resources": [{"id": "beach.jpg", "content": "sand"}]}],
      "snapshots": [{"id": "first"}]})");
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"a passphrase the creation policy refuses", [](json& d) { d["passphrase"] = "12345678"; },
       "description.passphrase: the passphrase creation policy refuses this passphrase"},
      {"an empty resource", [](json& d) { d["items"][0]["resources"][0]["content"] = ""; },
       "description.items[0].resources[0]: a resource holds at least one byte"},
      {"an empty resource by its size",
       [](json& d) {
         // Replaces the whole resource, so no content entry is left and the size alone decides.
         d["items"][0]["resources"][0] = {{"id", "beach.jpg"}, {"size", 0}};
       },
       "description.items[0].resources[0]: a resource holds at least one byte"},
      {"an item without resources", [](json& d) { d["items"][0]["resources"] = json::array(); },
       "description.items[0].resources: expected 1 to 8 resources"},
      {"a file name the item record refuses once the payload is written",
       [](json& d) { d["items"][0]["originalFilename"] = std::string(1025, 'x'); },
       "VorlakenBackupManifestRecordV1Error.invalidValue"},
  };
  const TemporaryDirectory directory;
  // The destination gets a directory of its own because the description and the captured output
  // lie in the outer one; whatever appears here was left by the writer.
  const std::filesystem::path parent = directory.path() / "out";
  std::filesystem::create_directory(parent);
  const std::filesystem::path descriptionPath = directory.path() / "description.json";
  const std::filesystem::path package = parent / "p.vorlaken";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that one case's change does not carry over to the next.
    json description = valid;
    c.change(description);
    writeFile(descriptionPath, bytesOf(description.dump()));
    const ProgramRun run =
        runMakeTestPackage({descriptionPath.string(), package.string()}, directory.path());
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.standardError, "make-test-package: " + c.error + "\n");
    EXPECT_EQ(run.standardOutput, "");
    EXPECT_THAT(directoryNames(parent), testing::IsEmpty());
  }
  // Uses the same destination as the refused runs. An existing destination is itself refused, so
  // success shows that nothing was left, and the listing shows that no working file stays beside
  // the package.
  writeFile(descriptionPath, bytesOf(valid.dump()));
  const ProgramRun corrected =
      runMakeTestPackage({descriptionPath.string(), package.string()}, directory.path());
  EXPECT_EQ(corrected.exitStatus, 0) << corrected.standardError;
  EXPECT_EQ(directoryNames(parent), std::vector<std::string>{"p.vorlaken"});
}

// The writer removes only what it created: an entry already at the destination stays as it was.
TEST(MakeTestPackage, LeavesAnExistingDestinationAlone) {
  const TemporaryDirectory directory;
  const std::filesystem::path descriptionPath = sourcePath("tests/fixtures/demo-package.json");
  const std::filesystem::path package = directory.path() / "p.vorlaken";
  std::filesystem::create_directory(package);
  writeFile(package / "notes.txt", bytesOf("mine"));
  const ProgramRun run =
      runMakeTestPackage({descriptionPath.string(), package.string()}, directory.path());
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.standardError,
            "make-test-package: VorlakenBackupPackageV1Error.destinationAlreadyExists\n");
  // The listing catches files added or removed, the comparison below a file that was rewritten.
  EXPECT_EQ(directoryNames(package), std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(readFile(package / "notes.txt"), bytesOf("mine"));
}

// 198 photos of 100 KiB to 5 MiB and two videos of 40 MiB (each in three chunks), about 600 MB,
// in two snapshots, an album and a folder.
json twoHundredItemDescription() {
  constexpr std::uint64_t kibibyte = 1024;
  constexpr std::uint64_t smallestPhoto = 100 * kibibyte;
  constexpr std::uint64_t largestPhoto = 5 * 1024 * kibibyte;
  constexpr std::uint64_t videoSize = 40 * 1024 * kibibyte;
  json items = json::array();
  json albumItems = json::array();
  for (std::uint64_t i = 0; i < 200; ++i) {
    const std::string id = "item-" + std::to_string(i);
    const bool video = i == 50 || i == 150;
    // Sizes spread evenly over the range, in a scrambled order.
    const std::uint64_t photoSize =
        smallestPhoto + (i * 37 % 198) * (largestPhoto - smallestPhoto) / 197;
    json resource = {{"id", id + (video ? ".mov" : ".jpg")},
                     {"size", video ? videoSize : photoSize}};
    json item = {{"id", id},
                 {"originalFilename", "IMG_" + std::to_string(1000 + i) + ".JPG"},
                 {"resources", json::array({resource})}};
    if (video) {
      item["kind"] = "video";
      item["originalFilename"] = "IMG_" + std::to_string(1000 + i) + ".MOV";
    }
    items.push_back(item);
    // Takes 50 items. Neither 50 nor 150 is a multiple of 4, so the album holds photos alone.
    if (i % 4 == 0) {
      albumItems.push_back(id);
    }
  }
  json firstSnapshotItems = json::array();
  for (std::uint64_t i = 0; i < 120; ++i) {
    firstSnapshotItems.push_back("item-" + std::to_string(i));
  }
  return {{"seed", "two hundred items"},
          {"passphrase", "correct horse battery staple orbit lantern"},
          {"items", items},
          {"folders", json::parse(R"([{"id": "years", "name": "Years"}])")},
          {"albums", json::array({{{"id", "favourites"},
                                   {"name", "Favourites"},
                                   {"folder", "years"},
                                   {"items", albumItems}}})},
          {"snapshots",
           json::array({{{"id", "first"}, {"items", firstSnapshotItems}}, {{"id", "second"}}})}};
}

TEST(MakeTestPackage, WritesAndReadsBackTwoHundredItems) {
  const TemporaryDirectory directory;
  const json description = twoHundredItemDescription();
  writeFile(directory.path() / "description.json", bytesOf(description.dump()));
  const std::filesystem::path package = directory.path() / "large.vorlaken";

  const auto started = std::chrono::steady_clock::now();
  const ProgramRun run = runMakeTestPackage(
      {(directory.path() / "description.json").string(), package.string()}, directory.path());
  ASSERT_EQ(run.exitStatus, 0) << run.standardError;
  const auto written = std::chrono::steady_clock::now();

  const json summary = json::parse(run.standardOutput);
  EXPECT_EQ(summary.at("items").size(), 200u);
  ReadPackage read;
  ASSERT_NO_FATAL_FAILURE(readWrittenPackage(
      reportedPackage(summary, description.at("passphrase").get<std::string>()), read));
  const auto finished = std::chrono::steady_clock::now();

  EXPECT_EQ(read.snapshots.size(), 2u);
  // The two videos account for the six chunks, three each, and the 198 photos for the pack
  // entries.
  EXPECT_EQ(read.resourceSHA256.size(), 200u);
  EXPECT_EQ(read.chunkCount, 6u);
  EXPECT_EQ(read.packEntryCount, 198u);
  const auto seconds = [](auto duration) {
    return std::chrono::duration<double>(duration).count();
  };
  // The times go into the test report and have no limit, so a slow machine does not fail the test.
  // The write time includes starting the program, the read time includes parsing the summary.
  RecordProperty("writeSeconds", std::to_string(seconds(written - started)));
  RecordProperty("readSeconds", std::to_string(seconds(finished - written)));
}

}  // namespace
}  // namespace vorlaken::testkit
