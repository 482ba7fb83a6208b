/*
 * Tests the fault points, the staged write, the refusal of unfit files by the readers and the size
 * limits of backup payloads. The write tests run the pack writer and the chunk writer through the
 * same call and use the fault injector as a hook into the middle of a write, where it records
 * steps, throws, or changes what is on disk. Afterwards they compare the error and the names left
 * in the directory, since a staging file that stays behind is as much a failure as a wrong error.
 */
#include "VorlakenCryptoPrimitives/backup_payload_v1.h"

#include <cerrno>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenCryptoPrimitives/backup_payload_v1_internal.h"
#include "VorlakenTestKit/test_bytes.h"

#include "payload_test_support.h"
#include <sys/stat.h>

namespace vorlaken {
namespace {

using namespace payloadtest;
using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::Throws;
using testkit::readFile;
using testkit::sequentialBytes;
using testkit::TemporaryDirectory;
using testkit::writeFile;
namespace Payload = VorlakenBackupPayloadV1;
namespace fs = std::filesystem;

// The two payload writers behind one face, so every staged-write behaviour is shown for both.
struct PayloadWriter {
  // Shown in traces and also compared with "chunk" to pick the writer that has no index step, so
  // renaming it changes what the tests expect.
  const char* name;
  // Built by the same functions that name real artifacts; the destination must carry this name for
  // the file to be accepted.
  std::string fileName;
  std::function<void(const fs::path& destination, const Payload::FaultInjector&)> write;
  // Reads a published file back with the public reader.
  std::function<void(const fs::path& file)> read;
};

std::vector<PayloadWriter> payloadWriters() {
  return {
      {"pack", Payload::packSegmentFileName(segmentIdentifier),
       [](const fs::path& destination, const Payload::FaultInjector& injector) {
         Payload::writePackSegment(destination, packageIdentifier, libraryDomainIdentifier,
                                   segmentIdentifier, payloadKey, sampleEntries(), fixtureNonce,
                                   injector);
       },
       [](const fs::path& file) {
         Payload::verifyPackSegment(file, packageIdentifier, libraryDomainIdentifier, payloadKey);
       }},
      {"chunk", Payload::resourceChunkFileName(chunkIdentifier),
       [](const fs::path& destination, const Payload::FaultInjector& injector) {
         Payload::writeResourceChunk(destination, packageIdentifier, libraryDomainIdentifier,
                                     chunkIdentifier, sampleChunkOrdinal, payloadKey,
                                     sampleChunkPlaintext(), sampleChunkNonce, injector);
       },
       [](const fs::path& file) {
         // Fixed nonces: a second write gives the same descriptor.
         TemporaryDirectory other;
         // Opening a chunk needs its descriptor, which the write function above drops. Writing the
         // same sample into another directory yields an equal one.
         Payload::openResourceChunk(file, writeSampleChunk(other.path()), packageIdentifier,
                                    libraryDomainIdentifier, payloadKey);
       }},
  };
}

bool holdsStagingFile(const fs::path& directory) {
  const auto names = directoryNames(directory);
  // Looks at the suffix alone, so a leftover counts whatever destination it was meant for.
  return std::any_of(names.begin(), names.end(),
                     [](const std::string& name) { return name.ends_with(".partial"); });
}

TEST(PayloadFaultPoint, RawValuesAreTheCaseNamesInTableOrder) {
  std::vector<std::string_view> names;
  for (const auto point : allPayloadFaultPointsV1) {
    names.push_back(rawValue(point));
    // The round trip shows that each listed point can be found again by its own text.
    EXPECT_EQ(payloadFaultPointV1FromRawValue(rawValue(point)), point);
  }
  // Pins both the spelling and the order of the table; the tests below rely on that order when
  // they compare the steps of a write.
  EXPECT_THAT(names,
              ElementsAre("afterStagingCreation", "afterPayloadWrite", "afterIndexWrite",
                          "afterStagingSync", "afterStagingVerification", "afterFinalRename"));
  EXPECT_EQ(payloadFaultPointV1FromRawValue("afterIndexWrite"), FaultPoint::afterIndexWrite);
  // Near misses: another case, a trailing space and empty text must not be matched.
  EXPECT_EQ(payloadFaultPointV1FromRawValue("AfterIndexWrite"), std::nullopt);
  EXPECT_EQ(payloadFaultPointV1FromRawValue("afterIndexWrite "), std::nullopt);
  EXPECT_EQ(payloadFaultPointV1FromRawValue(""), std::nullopt);

  const auto fault = Error::injectedFault(FaultPoint::afterFinalRename);
  EXPECT_EQ(fault.code(), ErrorCode::injectedFault);
  EXPECT_STREQ(fault.what(), "VorlakenBackupPayloadV1Error.injectedFault");
  // Two injected faults with the same code differ when their points differ. The fault test below
  // needs this to tell that the write stopped at the intended point and not at another.
  EXPECT_NE(fault, Error::injectedFault(FaultPoint::afterStagingSync));
}

TEST(StagedPayloadWrite, InjectorSeesEachStepOnceInOrder) {
  for (const auto& writer : payloadWriters()) {
    SCOPED_TRACE(writer.name);
    TemporaryDirectory directory;
    std::vector<FaultPoint> seen;
    // This injector only records, so the write runs to its end and passes all of its points.
    writer.write(directory.path() / writer.fileName,
                 [&](FaultPoint point) { seen.push_back(point); });
    std::vector<FaultPoint> expected(allPayloadFaultPointsV1.begin(),
                                     allPayloadFaultPointsV1.end());
    if (std::string_view(writer.name) == "chunk") {
      // A chunk file has no index.
      std::erase(expected, FaultPoint::afterIndexWrite);
    }
    // Compares order and number, so a step that is missing, repeated or swapped fails: six points
    // for a pack, five for a chunk.
    EXPECT_THAT(seen, ElementsAreArray(expected));
  }
}

TEST(StagedPayloadWrite, AFaultLeavesNoStagingFileAndADestinationOnlyAfterTheMove) {
  for (const auto& writer : payloadWriters()) {
    for (const auto point : allPayloadFaultPointsV1) {
      SCOPED_TRACE(std::string(writer.name) + " " + std::string(rawValue(point)));
      TemporaryDirectory directory;
      const auto destination = directory.path() / writer.fileName;
      // Throws at the chosen point only; the points reached before it pass undisturbed.
      const auto injector = [point](FaultPoint reached) {
        if (reached == point) {
          throw Error::injectedFault(reached);
        }
      };
      // The chunk writer never reports this point, so the injector has nothing to throw at and the
      // write must succeed as usual.
      const bool chunkWithoutIndex =
          std::string_view(writer.name) == "chunk" && point == FaultPoint::afterIndexWrite;
      if (chunkWithoutIndex) {
        EXPECT_NO_THROW(writer.write(destination, injector));
      } else {
        EXPECT_THAT([&] { writer.write(destination, injector); },
                    Throws<Error>(testing::Eq(Error::injectedFault(point))));
      }
      EXPECT_FALSE(holdsStagingFile(directory.path()));
      // After the move the file has its final name, and the fault must not take it away again.
      // Reading it back shows that what stays is a complete payload, not merely a name.
      if (point == FaultPoint::afterFinalRename || chunkWithoutIndex) {
        EXPECT_THAT(directoryNames(directory.path()), ElementsAre(writer.fileName));
        EXPECT_NO_THROW(writer.read(destination));
      } else {
        EXPECT_TRUE(directoryNames(directory.path()).empty());
      }
    }
  }
}

TEST(StagedPayloadWrite, StagingFileChangedBeforeVerificationIsNeverPublished) {
  for (const auto& writer : payloadWriters()) {
    SCOPED_TRACE(writer.name);
    TemporaryDirectory directory;
    const auto tamper = [&](FaultPoint point) {
      // The last hook before the staging file is verified. A change made here comes after the
      // content was written and flushed, so only the verification can notice it.
      if (point != FaultPoint::afterStagingSync) {
        return;
      }
      const auto names = directoryNames(directory.path());
      // The staging file must be the only entry, or names[0] below could be something else. A
      // failing ASSERT returns from this lambda only, not from the whole test.
      ASSERT_EQ(names.size(), 1U);
      const auto staging = directory.path() / names[0];
      // The staging name: "." + final name + "." + a lowercase UUID + ".partial".
      EXPECT_EQ(names[0].size(), 1 + writer.fileName.size() + 1 + 36 + 8);
      EXPECT_TRUE(names[0].starts_with("." + writer.fileName + "."));
      EXPECT_TRUE(names[0].ends_with(".partial"));
      auto bytes = readFile(staging);
      // Flips a single bit and keeps the length, so a check of the file's size would not be enough
      // to catch it.
      bytes[bytes.size() - 20] ^= 0x01;
      writeFile(staging, bytes);
    };
    EXPECT_THAT([&] { writer.write(directory.path() / writer.fileName, tamper); },
                Throws<Error>(isPayloadError(ErrorCode::verificationFailed)));
    // Neither the changed staging file nor a destination may remain.
    EXPECT_TRUE(directoryNames(directory.path()).empty());
  }
}

// The destination's directory replaced by a link to itself while the write runs: its
// synchronisation refuses the link, which is the parent's fault. Before the move the staging
// file goes; after it the published file stays.
TEST(StagedPayloadWrite, DirectoryThatCannotBeSynchronisedIsTheParentsFault) {
  for (const auto& writer : payloadWriters()) {
    // One point lies before the first flush of the directory, the other between the move and the
    // second flush, so both calls are made to fail.
    for (const auto point : {FaultPoint::afterStagingCreation, FaultPoint::afterFinalRename}) {
      SCOPED_TRACE(std::string(writer.name) + " " + std::string(rawValue(point)));
      TemporaryDirectory root;
      const auto parent = root.path() / "parent";
      const auto moved = root.path() / "moved";
      fs::create_directory(parent);
      const auto swapForLink = [&](FaultPoint reached) {
        if (reached == point) {
          // The old path still leads to the same directory through the link, and the open
          // descriptor still refers to the same file. Writing, moving and removing therefore go on
          // working, and only the step that refuses a linked directory fails.
          fs::rename(parent, moved);
          fs::create_directory_symlink(moved, parent);
        }
      };
      EXPECT_THAT([&] { writer.write(parent / writer.fileName, swapForLink); },
                  Throws<Error>(isPayloadError(ErrorCode::invalidParentDirectory)));
      if (point == FaultPoint::afterFinalRename) {
        EXPECT_THAT(directoryNames(moved), ElementsAre(writer.fileName));
        // Read through the real directory, to show that the failed flush did not harm the
        // published file.
        EXPECT_NO_THROW(writer.read(moved / writer.fileName));
      } else {
        EXPECT_TRUE(directoryNames(moved).empty());
      }
    }
  }
}

TEST(StagedPayloadWrite, DestinationAppearingBeforeTheMoveIsNeverReplaced) {
  for (const auto& writer : payloadWriters()) {
    SCOPED_TRACE(writer.name);
    TemporaryDirectory directory;
    const auto destination = directory.path() / writer.fileName;
    const Bytes foreign = testkit::bytesOf("another writer's file");
    const auto race = [&](FaultPoint point) {
      // The last hook before the move. The file that appears here was not there when stagingPath
      // looked, so the check made just before the move has to find it.
      if (point == FaultPoint::afterStagingVerification) {
        writeFile(destination, foreign);
      }
    };
    EXPECT_THAT([&] { writer.write(destination, race); },
                Throws<Error>(isPayloadError(ErrorCode::destinationAlreadyExists)));
    EXPECT_THAT(directoryNames(directory.path()), ElementsAre(writer.fileName));
    // The other writer's bytes must be untouched; a matching name alone would not show that.
    EXPECT_EQ(readFile(destination), foreign);
  }
}

TEST(StagedPayloadWrite, DestinationThatExistsOrParentThatCannotHoldItIsRefused) {
  struct Case {
    const char* name;
    // Prepares the scene in `root` and returns the destination's directory.
    std::function<fs::path(const fs::path& root, const std::string& fileName)> prepare;
    ErrorCode expected;
  };
  const std::vector<Case> cases{
      {"file",
       [](const fs::path& root, const std::string& fileName) {
         writeFile(root / fileName, testkit::bytesOf("x"));
         return root;
       },
       ErrorCode::destinationAlreadyExists},
      {"directory",
       [](const fs::path& root, const std::string& fileName) {
         fs::create_directory(root / fileName);
         return root;
       },
       ErrorCode::destinationAlreadyExists},
      {"dangling symbolic link",
       [](const fs::path& root, const std::string& fileName) {
         // Following the link would find nothing and let the write go on, so this case passes only
         // if the link itself is looked at.
         fs::create_symlink(root / "nowhere", root / fileName);
         return root;
       },
       ErrorCode::destinationAlreadyExists},
      {"FIFO",
       [](const fs::path& root, const std::string& fileName) {
         EXPECT_EQ(::mkfifo((root / fileName).c_str(), 0600), 0);
         return root;
       },
       ErrorCode::destinationAlreadyExists},
      {"file under a parent that is a link to a directory",
       [](const fs::path& root, const std::string& fileName) {
         fs::create_directory(root / "real");
         // The same linked parent as in the next case, but with a file behind it. The pair shows
         // which of the two errors wins when both would apply.
         writeFile(root / "real" / fileName, testkit::bytesOf("x"));
         fs::create_directory_symlink(root / "real", root / "linked");
         return root / "linked";
       },
       ErrorCode::destinationAlreadyExists},
      {"nothing under a parent that is a link to a directory",
       [](const fs::path& root, const std::string&) {
         fs::create_directory(root / "real");
         fs::create_directory_symlink(root / "real", root / "linked");
         return root / "linked";
       },
       ErrorCode::invalidParentDirectory},
      {"missing parent", [](const fs::path& root, const std::string&) { return root / "missing"; },
       ErrorCode::invalidParentDirectory},
      {"parent that is a file",
       [](const fs::path& root, const std::string&) {
         writeFile(root / "file", testkit::bytesOf("x"));
         return root / "file";
       },
       ErrorCode::invalidParentDirectory},
  };
  for (const auto& writer : payloadWriters()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(writer.name) + ": " + c.name);
      TemporaryDirectory root;
      const auto parent = c.prepare(root.path(), writer.fileName);
      const auto before = directoryNames(root.path());
      // The time limit turns a call that blocks, as opening a FIFO can, into a failed test. The
      // values are captured by copy, so the closure does not depend on the variables of this loop.
      expectFinishesWithin(5s, [parent, writer, expected = c.expected] {
        EXPECT_THAT([&] { writer.write(parent / writer.fileName, {}); },
                    Throws<Error>(isPayloadError(expected)));
      });
      // Compares names directly under the root, so a refused write must neither add nor remove an
      // entry there.
      EXPECT_EQ(directoryNames(root.path()), before);
      // The comparison above does not look inside subdirectories, and a staging file made through
      // the link would land in "real".
      if (fs::is_directory(root.path() / "real")) {
        EXPECT_FALSE(holdsStagingFile(root.path() / "real"));
      }
    }
  }
}

TEST(PayloadReaders, LinkFIFODirectoryOrNothingWherePayloadFileBelongsIsRefusedPromptly) {
  struct Reader {
    const char* name;
    std::string fileName;
    std::function<void(const fs::path& file)> read;
  };
  TemporaryDirectory sources;
  // The valid files stay in their own directory. The chunk reader needs this descriptor, and the
  // link case needs a valid file to point to.
  const auto chunk = writeSampleChunk(sources.path());
  writeSamplePack(sources.path());
  const auto entry = sampleEntries()[0].identifier;
  const std::vector<Reader> readers{
      {"inspectPackSegment", Payload::packSegmentFileName(segmentIdentifier),
       [](const fs::path& file) {
         Payload::inspectPackSegment(file, packageIdentifier, libraryDomainIdentifier, payloadKey);
       }},
      {"openPackEntry", Payload::packSegmentFileName(segmentIdentifier),
       [entry](const fs::path& file) {
         Payload::openPackEntry(entry, file, packageIdentifier, libraryDomainIdentifier,
                                payloadKey);
       }},
      {"verifyPackSegment", Payload::packSegmentFileName(segmentIdentifier),
       [](const fs::path& file) {
         Payload::verifyPackSegment(file, packageIdentifier, libraryDomainIdentifier, payloadKey);
       }},
      {"openResourceChunk", Payload::resourceChunkFileName(chunkIdentifier),
       [chunk](const fs::path& file) {
         Payload::openResourceChunk(file, chunk, packageIdentifier, libraryDomainIdentifier,
                                    payloadKey);
       }},
  };
  // The refusal carries the system's error number where the file could not even be opened.
  struct Kind {
    const char* name;
    std::function<void(const fs::path& file, const fs::path& validFile)> make;
    // Zero stands for a path that is refused for its type, without a system error to report; ELOOP
    // and ENOENT are the errors of the open itself. This is the split that openBoundedRegularFile
    // makes.
    std::uint64_t errnoValue;
  };
  const std::vector<Kind> kinds{
      {"symbolic link to the valid file",
       [](const fs::path& file, const fs::path& validFile) { fs::create_symlink(validFile, file); },
       ELOOP},
      {"FIFO",
       [](const fs::path& file, const fs::path&) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       0},
      {"directory", [](const fs::path& file, const fs::path&) { fs::create_directory(file); }, 0},
      {"missing", [](const fs::path&, const fs::path&) {}, ENOENT},
  };
  for (const auto& reader : readers) {
    for (const auto& kind : kinds) {
      SCOPED_TRACE(std::string(reader.name) + ": " + kind.name);
      TemporaryDirectory directory;
      const auto file = directory.path() / reader.fileName;
      // The unfit entry gets the name the reader expects, so the refusal cannot come from the
      // name.
      kind.make(file, sources.path() / reader.fileName);
      expectFinishesWithin(5s, [file, read = reader.read, errnoValue = kind.errnoValue] {
        EXPECT_THAT([&] { read(file); },
                    Throws<Error>(isPayloadError(ErrorCode::invalidArtifact, errnoValue)));
      });
    }
  }
}

// The one test near the 16 MiB limits: a full entry and a full chunk are written and read back,
// and one byte more is refused before anything is sealed or created.
TEST(PayloadLimits, SixteenMebibytesFitAnEntryAndAChunkAndOneByteMoreDoesNot) {
  constexpr std::size_t limit = 16'777'216;
  TemporaryDirectory directory;
  Bytes plaintext(limit, 0x5A);
  // A last byte unlike the others makes a lost or misplaced end show up in the comparison.
  plaintext.back() = 0xA5;

  const auto chunk = Payload::writeResourceChunk(chunkPath(directory.path()), packageIdentifier,
                                                 libraryDomainIdentifier, chunkIdentifier, 0,
                                                 payloadKey, plaintext);
  EXPECT_EQ(
      asBytes(Payload::openResourceChunk(chunkPath(directory.path()), chunk, packageIdentifier,
                                         libraryDomainIdentifier, payloadKey)),
      plaintext);
  const std::vector<VorlakenBackupPackEntryInputV1> full{{sequentialBytes(0xA0, 16), plaintext}};
  const auto pack =
      Payload::writePackSegment(packPath(directory.path()), packageIdentifier,
                                libraryDomainIdentifier, segmentIdentifier, payloadKey, full);
  // One entry alone fills the total, so it must equal the 16 MiB exactly.
  EXPECT_EQ(pack.totalPlaintextByteCount, limit);
  // 16'778'240 is 16'777'216 + 1'024, so the frame may add at most 1 KiB to a full entry.
  EXPECT_LE(pack.entries.at(0).frameByteCount, 16'778'240U);

  TemporaryDirectory refused;
  // One byte over the limit, for both writers below. The chunk writer calls this
  // plaintextLimitExceeded, while the pack writer reports the same excess as invalidEntrySet.
  plaintext.push_back(0);
  EXPECT_THAT(
      [&] {
        Payload::writeResourceChunk(chunkPath(refused.path()), packageIdentifier,
                                    libraryDomainIdentifier, chunkIdentifier, 0, payloadKey,
                                    plaintext);
      },
      Throws<Error>(isPayloadError(ErrorCode::plaintextLimitExceeded)));
  const std::vector<VorlakenBackupPackEntryInputV1> oversized{
      {sequentialBytes(0xA0, 16), Bytes{}}, {sequentialBytes(0xB0, 16), plaintext}};
  EXPECT_THAT(
      [&] {
        Payload::writePackSegment(packPath(refused.path()), packageIdentifier,
                                  libraryDomainIdentifier, segmentIdentifier, payloadKey,
                                  oversized);
      },
      Throws<Error>(isPayloadError(ErrorCode::invalidEntrySet)));
  // Each entry within its own limit, together one byte over the segment's 64 MiB.
  plaintext.pop_back();
  std::vector<VorlakenBackupPackEntryInputV1> segment;
  for (std::uint8_t i = 0; i < 4; ++i) {
    // Four entries of 16'777'216 bytes make 67'108'864, the full 64 MiB, and the single byte added
    // after the loop goes over it. The identifiers are filled with 0 to 4 and so differ, which
    // keeps duplicates from being the reason for the refusal.
    segment.push_back({Bytes(16, i), plaintext});
  }
  segment.push_back({Bytes(16, 4), Bytes(1, 0)});
  EXPECT_THAT(
      [&] {
        Payload::writePackSegment(packPath(refused.path()), packageIdentifier,
                                  libraryDomainIdentifier, segmentIdentifier, payloadKey, segment);
      },
      Throws<Error>(isPayloadError(ErrorCode::segmentLimitExceeded)));
  // Covers the three refused writes above together: none of them may leave a destination or a
  // staging file.
  EXPECT_TRUE(directoryNames(refused.path()).empty());
}

}  // namespace
}  // namespace vorlaken
