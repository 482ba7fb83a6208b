/*
 * Writes small backup packages from JSON descriptions into temporary directories and checks both
 * the writer and the damage helper. The integration test reads a written package back through
 * authenticating readers and compares commits, snapshots and payload counts with what the writer
 * reported; another test writes one description twice and compares the resulting files. The
 * remaining tests cover descriptions that must be refused with an exact message, and
 * damageTestPackage, which alters, removes or relocates one file. No test depends on another,
 * since each works below a TemporaryDirectory of its own.
 */
#include "VorlakenTestKit/test_package.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenCore/hex.h"
#include "VorlakenCryptoPrimitives/backup_commit_graph_v1.h"
#include "VorlakenCryptoPrimitives/sha256.h"
#include "VorlakenRecoveryCore/recovery_package_inspector_v1.h"
#include "VorlakenTestKit/test_bytes.h"

#include "package_reader_test_support.h"

namespace vorlaken::testkit {
namespace {

using nlohmann::json;
using testing::ElementsAre;

// Must stay equal to the passphrase in integrationDescription: that one stands inside a raw string
// literal, which can not refer to this constant, and the inspector opens the written package with
// this one.
constexpr std::string_view integrationPassphrase = "correct horse battery staple orbit lantern";

// Two snapshots on a commit graph that forked (two devices committed on the same parent) and was
// made canonical again (a commit of a higher writer epoch acknowledging the other branch); both
// factors; resources in two packs and in chunks, two of them split over several chunks; folders,
// albums, a tombstone, an item in the trash, a live photo; two records per manifest section.
json integrationDescription() {
  // The counts expected by the integration test are worked out by hand from this text, so a change
  // to a size, chunk size, pack, album or item list means redoing them. The second snapshot drops
  // dunes, leaves a tombstone for it and gains sunset. Commits stand after their parents, because
  // a parent has to be listed already when a commit names it.
  return json::parse(R"({
    "seed": "integration",
    "passphrase": "correct horse battery staple orbit lantern",
    "recoveryKey": true,
    "sectionRecordLimit": 2,
    "items": [
      {"id": "beach", "originalFilename": "IMG_0001.JPG", "favorite": true,
       "timeZoneSeconds": 3600, "dateSource": "embedded",
       "resources": [
         {"id": "beach.jpg", "size": 20000, "pixelWidth": 400, "pixelHeight": 300, "pack": "first"},
         {"id": "beach-edit.jpg", "role": "rendered", "size": 5000, "pack": "first"}]},
      {"id": "dunes", "originalFilename": "IMG_0002.HEIC",
       "resources": [{"id": "dunes.heic", "type": "public.heic", "content": "dunes",
                      "pack": "first"}]},
      {"id": "harbour", "kind": "livePhoto", "originalFilename": "IMG_0003.HEIC",
       "resources": [
         {"id": "harbour.heic", "type": "public.heic", "size": 3000, "pack": "second"},
         {"id": "harbour.mov", "role": "pairedVideo", "size": 9000, "storage": "chunks",
          "chunkSize": 4096}]},
      {"id": "waves", "kind": "video", "originalFilename": "waves.mov",
       "resources": [{"id": "waves.mov", "size": 10000, "storage": "chunks", "chunkSize": 3000,
                      "durationSeconds": 2.5}]},
      {"id": "receipt", "sourceType": "files", "originalFilename": "receipt.png",
       "trashDate": 1700000900000,
       "resources": [{"id": "receipt.png", "type": "public.png", "contentHex": "89504e470d0a1a0a",
                      "pack": "second"}]},
      {"id": "sunset", "originalFilename": "IMG_0004.JPG",
       "resources": [{"id": "sunset.jpg", "size": 7000, "pack": "second"}]}
    ],
    "folders": [{"id": "trips", "name": "Trips"},
                {"id": "coast", "name": "Coast", "parent": "trips", "position": 1}],
    "albums": [
      {"id": "summer", "name": "Summer", "folder": "coast", "cover": "dunes", "manualOrder": true,
       "items": ["beach", "dunes", "harbour"]},
      {"id": "everything", "name": "Everything", "sortMode": "displayDateDescending",
       "items": ["beach", "dunes", "harbour", "waves", "receipt", "sunset"]}
    ],
    "snapshots": [
      {"id": "first", "items": ["beach", "dunes", "harbour", "waves", "receipt"]},
      {"id": "second", "items": ["beach", "harbour", "waves", "receipt", "sunset"],
       "tombstones": [{"item": "dunes"}]}
    ],
    "commits": [
      {"id": "root", "snapshot": "first", "device": "laptop"},
      {"id": "laptop", "snapshot": "second", "parent": "root", "device": "laptop"},
      {"id": "phone", "snapshot": "second", "parent": "root", "device": "phone"},
      {"id": "merged", "snapshot": "second", "parent": "phone", "epoch": 2, "device": "phone",
       "acknowledges": ["laptop"]}
    ],
    "heads": [{"id": "laptop-head", "commit": "laptop"},
              {"id": "phone-head", "commit": "phone"},
              {"id": "merged-head", "commit": "merged"}]
  })");
}

// Reduces a tip to plain bytes, which can be compared with the identifiers the writer reported.
std::vector<std::uint8_t> commitIdentifier(const VorlakenBackupCommitGraphTipV1& tip) {
  return tip.commit().identifier();
}

// Every file of a package by relative path, with its bytes.
std::map<std::string, std::vector<std::uint8_t>> packageFiles(const std::filesystem::path& root) {
  std::map<std::string, std::vector<std::uint8_t>> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string path = std::filesystem::relative(entry.path(), root).string();
    // A directory gets an entry without bytes, so one that exists in only one of two packages
    // still shows as a difference. The map orders by path, which makes the order of the directory
    // walk irrelevant.
    files[path] = entry.is_regular_file() ? readFile(entry.path()) : std::vector<std::uint8_t>{};
  }
  return files;
}

// Holds two views of one package against each other: `written` is what the writer says it made,
// `read` is what the readers found in the files. The ASSERT checks come before the code that
// dereferences the optional scan and tip, so a failed read ends the test there.
TEST(TestPackage, IntegrationPackageAuthenticatesThroughTheSystemReaders) {
  const TemporaryDirectory directory;
  const TestPackage written =
      writeTestPackage(integrationDescription(), directory.path() / "integration.vorlaken");

  ReadPackage read;
  // A fatal assertion inside a helper leaves only that helper; the macro ends this test too, so a
  // half-filled `read` is not examined further.
  ASSERT_NO_FATAL_FAILURE(readWrittenPackage(reportedPackage(written), read));

  // Made canonical again: the epoch-2 commit acknowledges the laptop's branch.
  ASSERT_TRUE(read.scan.has_value());
  const VorlakenBackupCommitGraphAccessStateV1& state = read.scan->accessState();
  ASSERT_EQ(state.kind(), VorlakenBackupCommitGraphAccessStateV1::Kind::writable);
  ASSERT_TRUE(state.canonicalTip().has_value());
  EXPECT_EQ(state.canonicalTip()->commit().identifier(), written.commit("merged").identifier);
  std::vector<std::vector<std::uint8_t>> tips;
  std::ranges::transform(read.scan->retainedTips(), std::back_inserter(tips), commitIdentifier);
  // The phone's commit is missing here because merged has it as parent. The laptop's commit has no
  // child: merged only acknowledges it, so it stays a retained tip beside the canonical one.
  std::vector<std::vector<std::uint8_t>> expectedTips{written.commit("laptop").identifier,
                                                      written.commit("merged").identifier};
  // Only the expected list is sorted, so the comparison also requires the scan to return its tips
  // in ascending order of identifier.
  std::ranges::sort(expectedTips);
  EXPECT_EQ(tips, expectedTips);
  EXPECT_EQ(read.scan->maximumWriterEpoch(), 2u);
  EXPECT_EQ(read.scan->validCommitIdentifiers().size(), 4u);

  // Before the acknowledgement, the same graph was a fork of the two devices' commits.
  std::vector<VorlakenAuthenticatedBackupCommitV1> commitsBefore;
  // Rebuilds the graph as it stood before merged by leaving out that commit and, below, its head.
  // Both have to go, or a head would name a commit that is not in the list.
  std::ranges::copy_if(read.commits, std::back_inserter(commitsBefore), [&](const auto& commit) {
    return commit.commit().identifier() != written.commit("merged").identifier;
  });
  std::vector<VorlakenAuthenticatedBackupHeadV1> headsBefore;
  std::ranges::copy_if(read.heads, std::back_inserter(headsBefore), [&](const auto& head) {
    return head.head().identifier() != written.head("merged-head").identifier;
  });
  const VorlakenBackupCommitGraphScanV1 fork =
      VorlakenBackupCommitGraphV1::scan(commitsBefore, headsBefore);
  // Laptop and phone are now two children of root with nothing that acknowledges either, hence two
  // tips and a fork that can only be read.
  EXPECT_EQ(fork.accessState().kind(), VorlakenBackupCommitGraphAccessStateV1::Kind::readOnlyFork);
  EXPECT_EQ(fork.accessState().tips().size(), 2u);

  // Record counts in section-kind order: payload keys, items, resources, folders, albums,
  // memberships, tombstones.
  ASSERT_EQ(read.snapshots.size(), 2u);
  // Traced for the first snapshot: two packs and two chunked resources give 4 payload keys; beach
  // and harbour have two resources each and the other three items one, which makes 7; summer keeps
  // 3 members and everything keeps 5 of its 6, as sunset is not in this snapshot, which makes 8.
  // In the second, summer loses dunes, so there are 2 + 5 = 7 memberships, and one tombstone.
  EXPECT_THAT(written.snapshot("first").counts, ElementsAre(4, 5, 7, 2, 2, 8, 0));
  EXPECT_THAT(written.snapshot("second").counts, ElementsAre(4, 5, 7, 2, 2, 7, 1));
  for (const TestPackageSnapshot& snapshot : written.snapshots) {
    // Looked up by identifier, so the order in which the readers met the snapshots does not
    // matter. A snapshot that was not read makes at() throw, which fails the test.
    const ReadSnapshot& found = read.snapshots.at(snapshot.identifier);
    EXPECT_EQ(found.snapshot.counts().itemCount(), snapshot.counts[1]);
    EXPECT_EQ(found.snapshot.logicalPlaintextByteCount(), snapshot.logicalPlaintextByteCount);
    EXPECT_EQ(found.snapshot.encryptedPayloadByteCount(), snapshot.encryptedPayloadByteCount);
    EXPECT_EQ(found.snapshot.requiredPayloadSetSHA256(), snapshot.requiredPayloadSetSHA256);
  }
  // Two records per section: every kind of the first snapshot spans several sections but one.
  EXPECT_EQ(read.sectionCount, 2u + 3 + 4 + 1 + 1 + 4 + 0 + 2 + 3 + 4 + 1 + 1 + 4 + 1);

  // harbour.mov in 3 chunks of at most 4,096 bytes, waves.mov in 4 of at most 3,000; two packs
  // of three entries each.
  EXPECT_EQ(written.resource("harbour.mov").files.size(), 3u);
  EXPECT_EQ(written.resource("waves.mov").files.size(), 4u);
  EXPECT_EQ(read.chunkCount, 7u);
  EXPECT_EQ(read.packEntryCount, 6u);
  // A pack is one file however many entries it has, while each chunk is a file of its own.
  EXPECT_EQ(written.payloadFiles.size(), 2u + 7u);

  // The system's package inspector agrees: every commit's content authenticated, every payload
  // file present, the branches canonicalised on the epoch-2 commit.
  const VorlakenRecoveryPackageInspectionV1 inspection =
      VorlakenRecoveryPackageInspectorV1::inspectWithBackupPassphrase(
          written.packageURL, bytesOf(integrationPassphrase));
  EXPECT_EQ(inspection.branchDisposition(),
            VorlakenRecoveryBranchDispositionV1::canonicalizedBranches(
                written.commit("merged").identifier));
  // Four and not two, because the count follows the commits: root carries the first snapshot, and
  // the other three commits all carry the second.
  EXPECT_EQ(inspection.authenticatedSnapshots().size(), 4u);
  for (const VorlakenRecoverySnapshotPreflightV1& snapshot : inspection.authenticatedSnapshots()) {
    EXPECT_TRUE(snapshot.payloadFileEvidence().isComplete());
  }

  // Given content is stored as given.
  EXPECT_EQ(written.resource("dunes.heic").sha256, VorlakenSHA256::digest(bytesOf("dunes")));
  // contentHex is decoded before it is stored, so the 16 digits become 8 bytes and the digest is
  // taken over those.
  EXPECT_EQ(written.resource("receipt.png").sha256,
            VorlakenSHA256::digest(fromHex("89504e470d0a1a0a")));
}

// The two packages go to different paths, so equal files also show that the destination does not
// get into what is written. The recovery key stays in the description, since one without any
// credential is refused.
TEST(TestPackage, SameDescriptionWritesTheSameBytes) {
  const TemporaryDirectory directory;
  json description = integrationDescription();
  description.erase("passphrase");  // the recovery key alone keeps Argon2id out of this test
  const TestPackage first = writeTestPackage(description, directory.path() / "a.vorlaken");
  const TestPackage second = writeTestPackage(description, directory.path() / "b.vorlaken");
  EXPECT_EQ(testPackageSummary(first).erase("package"),
            testPackageSummary(second).erase("package"));
  const auto firstFiles = packageFiles(first.packageURL);
  EXPECT_EQ(firstFiles, packageFiles(second.packageURL));
  // Two empty listings would be equal as well; the lower bound makes sure the comparison covered a
  // real package.
  EXPECT_GT(firstFiles.size(), 40u);

  // The seed drives the identifiers and the generated bytes. beach.jpg gives only a size, so its
  // content changes with the seed; dunes.heic gives its content, so its digest stays the same.
  description["seed"] = "another seed";
  const TestPackage other = writeTestPackage(description, directory.path() / "c.vorlaken");
  EXPECT_NE(other.packageIdentifier, first.packageIdentifier);
  EXPECT_NE(other.resource("beach.jpg").sha256, first.resource("beach.jpg").sha256);
  EXPECT_EQ(other.resource("dunes.heic").sha256, first.resource("dunes.heic").sha256);
}

TEST(TestPackage, RefusesMalformedDescriptions) {
  // Starts each case from a fresh, minimal description and applies one change to it, so the
  // refusal can be put down to that change alone.
  const auto with = [](const std::function<void(json&)>& change) {
    json description = json::parse(R"({
      "seed": "s", "recoveryKey": true,
      "items": [{"id": "a", "resources": [{"id": "a.jpg", "size": 10}]}],
      "snapshots": [{"id": "one"}]
    })");
    change(description);
    return description;
  };
  struct Case {
    const char* name;
    json description;
    const char* message;
  };
  // The expected messages carry the path to the offending value, with array indexes from zero, so
  // these cases also fix how the writer reports a location.
  const Case cases[] = {
      {"misspelt key", with([](json& d) { d["snapshot"] = json::array(); }),
       "description.snapshot: unknown key"},
      {"no seed", with([](json& d) { d.erase("seed"); }), "description.seed: missing"},
      {"no credential", with([](json& d) { d.erase("recoveryKey"); }),
       "description: a passphrase or a recovery key is required"},
      {"short recovery key", with([](json& d) { d["recoveryKey"] = "00ff"; }),
       "description.recoveryKey: expected 64 hexadecimal digits"},
      {"two contents", with([](json& d) { d["items"][0]["resources"][0]["content"] = "x"; }),
       "description.items[0].resources[0]: exactly one of size, content and contentHex is "
       "required"},
      {"unknown role", with([](json& d) { d["items"][0]["resources"][0]["role"] = "cover"; }),
       "description.items[0].resources[0].role: unknown value \"cover\""},
      {"negative size", with([](json& d) { d["items"][0]["resources"][0]["size"] = -1; }),
       "description.items[0].resources[0].size: expected an unsigned integer"},
      {"unknown snapshot item",
       with([](json& d) { d["snapshots"][0]["items"] = json::array({"b"}); }),
       "description.snapshots[0].items[0]: no item has the id \"b\""},
      {"repeated item id", with([](json& d) { d["items"].push_back(d["items"][0]); }),
       "description.items[1].id: a second item with the id \"a\""},
      {"parent listed later", with([](json& d) {
         // c2 does exist, but after c1. Parents are looked up among the commits already listed,
         // which also keeps a chain of parents from running in a circle.
         d["commits"] = json::parse(R"([{"id": "c1", "snapshot": "one", "parent": "c2"},
                                        {"id": "c2", "snapshot": "one"}])");
       }),
       "description.commits[0].parent: no commit has the id \"c2\""},
  };
  const TemporaryDirectory directory;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both the exception type and the whole message have to match; a message that merely contains
    // the expected text fails.
    EXPECT_THAT([&] { writeTestPackage(c.description, directory.path() / "x.vorlaken"); },
                testing::ThrowsMessage<TestPackageDescriptionError>(testing::StrEq(c.message)));
    // A refused description must leave nothing behind. The cases share this path, so remains of
    // one would show up in the later ones too.
    EXPECT_FALSE(std::filesystem::exists(directory.path() / "x.vorlaken"));
  }
}

TEST(TestPackage, DamagesOneFile) {
  const std::vector<std::uint8_t> original = sequentialBytes(0x10, 8);
  struct Case {
    const char* name;
    TestPackageDamage damage;
    // The position of the byte for flipByte, the new size for truncate. Absent is not the same as
    // 0: truncate without an offset drops the last byte, while truncate to 0 empties the file.
    std::optional<std::uint64_t> offset;
    std::optional<std::vector<std::uint8_t>> expected;  // absent: the file is gone
  };
  // Flipping inverts all eight bits of the byte: 0x10 becomes 0xef, and 0x15 at offset 5 becomes
  // 0xea.
  const Case cases[] = {
      {"flip first byte", TestPackageDamage::flipByte, std::nullopt,
       fromHex("ef 11 12 13 14 15 16 17")},
      {"flip byte 5", TestPackageDamage::flipByte, 5, fromHex("10 11 12 13 14 ea 16 17")},
      {"truncate by one byte", TestPackageDamage::truncate, std::nullopt,
       fromHex("10 11 12 13 14 15 16")},
      {"truncate to 3 bytes", TestPackageDamage::truncate, 3, fromHex("10 11 12")},
      {"truncate to nothing", TestPackageDamage::truncate, 0, std::vector<std::uint8_t>{}},
      {"delete", TestPackageDamage::deleteFile, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Damage changes the file in place, so every case gets a new directory with an undamaged file.
    const TemporaryDirectory directory;
    const std::filesystem::path package = directory.path() / "p.vorlaken";
    std::filesystem::create_directories(package / "packs");
    writeFile(package / "packs" / "a.pack", original);
    damageTestPackage(package, "packs/a.pack", c.damage, c.offset);
    if (c.expected) {
      EXPECT_EQ(readFile(package / "packs" / "a.pack"), *c.expected);
    } else {
      // symlink_status does not follow links, so even a dangling link left under the name would
      // count as existing and fail the check.
      EXPECT_FALSE(
          std::filesystem::exists(std::filesystem::symlink_status(package / "packs/a.pack")));
    }
  }
}

// The link's target lies beside the package, in a directory named after it, under the same
// relative path. The file's bytes therefore stay readable through the link, although the package
// itself no longer holds a regular file there.
TEST(TestPackage, ReplacesAFileByALinkToItsOriginal) {
  const TemporaryDirectory directory;
  const std::filesystem::path package = directory.path() / "p.vorlaken";
  std::filesystem::create_directories(package / "objects");
  writeFile(package / "objects" / "c.chunk", bytesOf("chunk"));
  damageTestPackage(package, "objects/c.chunk", TestPackageDamage::replaceBySymbolicLink);
  EXPECT_TRUE(std::filesystem::is_symlink(package / "objects" / "c.chunk"));
  const std::filesystem::path target = std::filesystem::read_symlink(package / "objects/c.chunk");
  EXPECT_EQ(target, directory.path() / "p.vorlaken.link-targets" / "objects" / "c.chunk");
  EXPECT_EQ(readFile(target), bytesOf("chunk"));
}

// Each case must throw std::invalid_argument and leave both files as they were.
TEST(TestPackage, RefusesDamageOutsideThePackageOrBeyondAFile) {
  const TemporaryDirectory directory;
  const std::filesystem::path package = directory.path() / "p.vorlaken";
  std::filesystem::create_directories(package);
  writeFile(package / "HEAD", bytesOf("ab"));
  // Exists on purpose: the first two cases must be refused for where the path leads, not because
  // there is no file.
  writeFile(directory.path() / "outside", bytesOf("ab"));
  struct Case {
    const char* name;
    std::filesystem::path path;
    TestPackageDamage damage;
    std::optional<std::uint64_t> offset;
  };
  // An absolute path needs its own case because joining it to the package path with `/` yields the
  // absolute path alone. HEAD has 2 bytes, so offset 2 is the first one past its end, and
  // truncating to 3 would make it grow.
  const Case cases[] = {
      {"parent directory", "../outside", TestPackageDamage::deleteFile, std::nullopt},
      {"absolute path", directory.path() / "outside", TestPackageDamage::flipByte, std::nullopt},
      {"flip past the end", "HEAD", TestPackageDamage::flipByte, 2},
      {"truncate to a larger size", "HEAD", TestPackageDamage::truncate, 3},
      {"missing file", "tmp", TestPackageDamage::deleteFile, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(damageTestPackage(package, c.path, c.damage, c.offset), std::invalid_argument);
  }
  // Checked once after the loop, since the cases share one directory and a change made by any of
  // them would still be visible here.
  EXPECT_EQ(readFile(package / "HEAD"), bytesOf("ab"));
  EXPECT_EQ(readFile(directory.path() / "outside"), bytesOf("ab"));
}

}  // namespace
}  // namespace vorlaken::testkit
