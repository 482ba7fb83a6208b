/*
 * Checks how expected payload files are gathered from manifest records, how files on disk are
 * judged against them, and how the judgements are counted. The gathering and counting tests work
 * on records and maps in memory, with small numbers telling the identifiers apart. The file tests
 * write a real file of 2.5 MiB into a temporary directory, place damaged copies, links and special
 * files beside it, and compare the outcomes; one test alters the file between two reads through
 * the callback.
 */
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenCryptoPrimitives/sha256.h"
#include "VorlakenTestKit/test_bytes.h"

#include "recovery_inspector_test_package.h"
#include "recovery_package_inspector_v1_internal.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorlaken {
namespace {

namespace Inspector = VorlakenRecoveryPackageInspectorV1;
using Container = VorlakenBackupPayloadContainerKindV1;
using Expectation = Inspector::PayloadExpectation;
using Observation = Inspector::PayloadObservation;
using inspectortest::Bytes;
using inspectortest::ErrorCode;
using inspectortest::identifier;
using inspectortest::Path;
using inspectortest::Records;
using inspectortest::throwsError;
using testkit::TemporaryDirectory;
using testkit::writeFile;

// A resource record whose parts name payload files of the given containers, sizes and digests.
struct PartLayout {
  Container container;
  // Layouts with the same number name the same payload file, whichever resource they belong to.
  std::uint8_t artifact;
  std::uint64_t fileByteCount;
  // Repeated 32 times to form the expected file digest; giving another value makes two layouts of
  // one file disagree on the digest alone.
  std::uint8_t digestFill = 0xD0;
};

// The number n tells resources apart in their identifiers. Two layouts give parts with the values
// 0 and 100 and a length of 100 each, against a resource total of 200.
VorlakenBackupManifestRecordV1 resource(std::uint8_t n, const std::vector<PartLayout>& layouts) {
  std::vector<VorlakenBackupPayloadPartRecordV1> parts;
  for (std::size_t i = 0; i < layouts.size(); ++i) {
    const auto& layout = layouts[i];
    // One argument depends on the container: a chunk gets its position among the parts, a pack
    // part the number of its resource.
    parts.emplace_back(i, i * 100, 100, Bytes(32, 0xC0), layout.container,
                       identifier(0x70, layout.artifact),
                       layout.container == Container::chunk ? i : std::uint64_t{n},
                       layout.fileByteCount, Bytes(32, layout.digestFill));
  }
  // A resource of one part carries the same digest as that part (0xC0 repeated), a resource of
  // several parts a different one.
  return VorlakenBackupMediaResourceRecordV1(
      identifier(0x20, n), identifier(0x10, n), VorlakenBackupMediaResourceRoleV1::primary,
      "public.jpeg", layouts.size() * 100, std::nullopt, std::nullopt, std::nullopt,
      Bytes(32, layouts.size() == 1 ? 0xC0 : 0xC1), identifier(0x30, n), std::move(parts));
}

// Both maxima and the minimum of 1 byte are accepted. The four parts give three entries, because
// resources 1 and 2 name pack 1 with equal expectations, and the media item record adds none.
TEST(PayloadExpectations, EachFileOnceWithinItsContainersSizeRange) {
  const Records records{
      VorlakenBackupMediaItemRecordV1(identifier(0x10, 1), VorlakenBackupMediaKindV1::photo, 0,
                                      std::nullopt, VorlakenBackupMediaDateSourceV1::file, 0, "a",
                                      false, VorlakenBackupMediaLifecycleV1::active, std::nullopt,
                                      VorlakenBackupMediaSourceTypeV1::files, false,
                                      {identifier(0x20, 1)}),
      resource(1, {{Container::pack, 1, 67'305'472}}),
      resource(2, {{Container::pack, 1, 67'305'472}}),
      resource(3, {{Container::chunk, 2, 16'908'288}, {Container::chunk, 3, 1}}),
  };
  EXPECT_EQ(Inspector::collectPayloadExpectations(records),
            (Inspector::PayloadExpectations{
                {identifier(0x70, 1), {Container::pack, 67'305'472, Bytes(32, 0xD0)}},
                {identifier(0x70, 2), {Container::chunk, 16'908'288, Bytes(32, 0xD0)}},
                {identifier(0x70, 3), {Container::chunk, 1, Bytes(32, 0xD0)}},
            }));
  EXPECT_TRUE(Inspector::collectPayloadExpectations({}).empty());
}

TEST(PayloadExpectations, RefusesSizesOutOfRangeAndDisagreeingParts) {
  struct Case {
    const char* name;
    Records records;
  };
  // In the cases with two resources each part would be accepted alone, so the failure comes from
  // comparing them. The size 5000 lies within the limits of both containers, which lets the last
  // case reach that comparison.
  const Case cases[] = {
      {"a pack one byte over its maximum", {resource(1, {{Container::pack, 1, 67'305'473}})}},
      {"a chunk one byte over its maximum", {resource(1, {{Container::chunk, 1, 16'908'289}})}},
      {"one pack of two sizes",
       {resource(1, {{Container::pack, 1, 5000}}), resource(2, {{Container::pack, 1, 5001}})}},
      {"one pack of two digests",
       {resource(1, {{Container::pack, 1, 5000}}),
        resource(2, {{Container::pack, 1, 5000, 0xD1}})}},
      {"one file as pack and as chunk",
       {resource(1, {{Container::pack, 1, 5000}}), resource(2, {{Container::chunk, 1, 5000}})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { Inspector::collectPayloadExpectations(c.records); },
                throwsError(ErrorCode::integrityFailure));
  }
}

TEST(PayloadExpectations, MergingAcceptsOnlyAgreeingExpectations) {
  const Expectation pack{Container::pack, 5000, Bytes(32, 1)};
  Inspector::PayloadExpectations combined{{identifier(0x70, 1), pack}};
  // Identifier 1 repeats an equal expectation and identifier 2 is new, so the merged map grows
  // from one entry to two.
  Inspector::mergePayloadExpectations(combined,
                                      {{identifier(0x70, 1), pack}, {identifier(0x70, 2), pack}});
  EXPECT_EQ(combined.size(), 2U);
  // Same file, container and size; only the digest differs.
  const Inspector::PayloadExpectations disagreeing{
      {identifier(0x70, 1), {Container::pack, 5000, Bytes(32, 2)}}};
  EXPECT_THAT([&] { Inspector::mergePayloadExpectations(combined, disagreeing); },
              throwsError(ErrorCode::integrityFailure));
}

// Files examined against the expectation of `good`'s size and digest.
class PayloadObservationTest : public testing::Test {
 protected:
  PayloadObservationTest() { writeFile(good_, contents_); }

  Observation observe(const Path& file) const {
    return Inspector::observePayloadFile(file, expectation_);
  }

  // The members below are initialised in order of declaration and build on one another, so the
  // directory has to come first. It is also destroyed last.
  TemporaryDirectory directory_;
  const Path root_ = directory_.path();
  const Path good_ = root_ / "good";
  // Over two reads of 1 MiB.
  const Bytes contents_ = testkit::sequentialBytes(3, 2'621'440);
  const Expectation expectation_{Container::pack, contents_.size(),
                                 VorlakenSHA256::digest(contents_)};
};

TEST_F(PayloadObservationTest, EveryOutcome) {
  auto changed = contents_;
  // The second read covers bytes 1,048,576 to 2,097,151, so this change lies beyond the first
  // buffer. The size stays right, which leaves only the digest to reveal it.
  changed[1'500'000] ^= 0x80;
  writeFile(root_ / "changed", changed);
  writeFile(root_ / "short", Bytes(contents_.begin(), contents_.end() - 1));
  writeFile(root_ / "empty", Bytes{});
  // The link leads to a correct file, so an outcome other than matching shows that links are not
  // followed.
  std::filesystem::create_symlink(good_, root_ / "link");
  std::filesystem::create_symlink(root_ / "absent", root_ / "dangling");
  std::filesystem::create_directory(root_ / "directory");
  // Opening a FIFO for reading normally waits for a writer. None ever comes here, so an
  // examination that waited would hang the test.
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  inspectortest::makeSocket(root_ / "socket");

  struct Case {
    const char* name;
    const char* file;
    Observation expected;
  };
  // The two paths below something unusable differ: under a missing directory there is nothing to
  // find, while under a regular file the lookup itself fails, which does not prove the file
  // missing.
  const Case cases[] = {
      {"the expected bytes", "good", Observation::matching},
      {"nothing at the path", "absent", Observation::missing},
      {"below a missing directory", "absent/good", Observation::missing},
      {"one byte changed", "changed", Observation::mismatched},
      {"one byte short", "short", Observation::mismatched},
      {"empty", "empty", Observation::mismatched},
      {"a directory", "directory", Observation::mismatched},
      {"a FIFO, examined without blocking", "fifo", Observation::mismatched},
      {"a symbolic link to a correct copy", "link", Observation::unreadable},
      {"a dangling symbolic link", "dangling", Observation::unreadable},
      {"a socket", "socket", Observation::unreadable},
      {"below a file", "good/below", Observation::unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(observe(root_ / c.file), c.expected);
  }
}

// Each change is made after the first read, with part of the file still to come. The outcome has
// to be unreadable rather than mismatched, since a file that moves under the reader proves nothing
// about its content.
TEST_F(PayloadObservationTest, AFileChangedWhileHashedIsUnreadable) {
  Bytes buffer(Inspector::payloadReadByteCount);
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"appended to",
       [&] {
         const int fd = ::open(good_.c_str(), O_WRONLY | O_APPEND);
         // A failed assertion leaves only this lambda, not the test; the check of the observation
         // still runs afterwards.
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::write(fd, "x", 1), 1);
         ::close(fd);
       }},
      {"truncated", [&] { std::filesystem::resize_file(good_, contents_.size() - 10); }},
      {"given a new modification time",
       [&] {
         const int fd = ::open(good_.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         // Same bytes, new modification time.
         timespec times[2] = {{0, UTIME_OMIT}, {1, 0}};
         // The access time is left alone and the modification time becomes one second after the
         // epoch. The bytes still match the digest, so hashing alone would call the file matching.
         ASSERT_EQ(::futimens(fd, times), 0);
         ::close(fd);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before has altered the file, so each case starts from the expected bytes again.
    writeFile(good_, contents_);
    bool changed = false;
    const auto observation = Inspector::observePayloadFile(good_, expectation_, buffer, [&] {
      // The callback runs after every read; the flag limits the change to the first.
      if (!changed) {
        changed = true;
        c.change();
      }
    });
    // Without this check, a callback that never ran would go unnoticed as the cause of a wrong
    // outcome.
    EXPECT_TRUE(changed);
    EXPECT_EQ(observation, Observation::unreadable);
  }
  // The counterpart without a change: the same overload and buffer must find the file matching.
  writeFile(good_, contents_);
  int reads = 0;
  EXPECT_EQ(Inspector::observePayloadFile(good_, expectation_, buffer, [&] { ++reads; }),
            Observation::matching);
  // 2,621,440 bytes are two full reads of 1,048,576 and a last one of 524,288.
  EXPECT_EQ(reads, 3);
}

TEST(PayloadFileEvidence, CountsEachOfTheSnapshotsFilesUnderItsObservation) {
  const Expectation any{Container::chunk, 1, Bytes(32, 0)};
  Inspector::PayloadExpectations expectations;
  // All six share one expectation, because counting depends only on the identifiers.
  for (std::uint8_t n = 1; n <= 6; ++n) {
    expectations.emplace(identifier(0x70, n), any);
  }
  // Of the six expected files two match, one is missing and one is mismatched. Files 5 and 6 make
  // two unreadable, and 2 + 1 + 1 + 2 gives the total of 6.
  const Inspector::PayloadObservations observations{
      {identifier(0x70, 1), Observation::matching},
      {identifier(0x70, 2), Observation::matching},
      {identifier(0x70, 3), Observation::missing},
      {identifier(0x70, 4), Observation::mismatched},
      {identifier(0x70, 5), Observation::unreadable},
      // Another snapshot's file does not count here.
      {identifier(0x70, 9), Observation::missing},
  };
  // identifier 6 was never observed: unproven, so unreadable.
  EXPECT_EQ(Inspector::payloadFileEvidence(expectations, observations),
            VorlakenRecoveryPayloadFileEvidenceV1(6, 2, 1, 1, 2));
  // A snapshot that expects no files has all counts at zero and is complete, whatever was observed
  // for others.
  EXPECT_EQ(Inspector::payloadFileEvidence({}, observations),
            VorlakenRecoveryPayloadFileEvidenceV1());
  EXPECT_TRUE(Inspector::payloadFileEvidence({}, observations).isComplete());
}

}  // namespace
}  // namespace vorlaken
