/*
 * Checks that a backup's damage turns into the right issue for the right file, and that a restore
 * which fails leaves nothing of its own behind. One package is built for the whole suite; each
 * test works on its own copy, whose records are read while it is still intact. From there
 * payloadAvailability judges the payload files and recover opens the parts and writes the output.
 * When the damage is done therefore matters: before the first call the file check must find it,
 * between the two calls only the opening of the part can. Damage is expected as a returned
 * outcome, contradictory input and output trouble as a thrown error.
 */
#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenCore/hex.h"
#include "VorlakenRecoveryCore/recovery_package_inspector_v1.h"
#include "VorlakenTestKit/failing_drive.h"

#include "recovery_exporter_test_package.h"
#include "recovery_exporter_v1_internal.h"

namespace vorlaken::exportertest {
namespace {

using namespace VorlakenRecoveryExporterV1;
using testing::ElementsAre;
using testing::Eq;
using testing::IsEmpty;
using testing::Throws;
using testkit::TestPackageDamage;
using Reason = ResourceFailureReason;
using Container = VorlakenBackupPayloadContainerKindV1;

// Matches only an exception of type Error that equals one built from `code`: another type, or
// another code, fails the expectation.
auto throwsError(ErrorCode code) { return Throws<Error>(Eq(Error(code))); }

// Plans and restores resources one at a time, with plans built here by hand rather than by the
// exporter's planner, on a copy of the shared package that a test may damage.
class ResourceRecovery : public testing::Test {
 protected:
  // Runs once, before the first test. Tests reach this package only to read it or copy from it, so
  // they do not depend on the order they run in.
  static void SetUpTestSuite() {
    auto description = standardDescription();
    // A resource of three chunks, for issues in part order.
    description["items"].push_back(nlohmann::json::parse(R"(
      {"id": "long", "kind": "video", "originalFilename": "long.mov",
       "resources": [{"id": "long.mov", "size": 9000, "storage": "chunks", "chunkSize": 3000}]})"));
    shared_ = new SharedPackage(description);
  }
  // The null pointer keeps a stale address from outliving the suite; SetUpTestSuite assigns a new
  // package if the suite is run again.
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }

  // Reads the records before the test body can damage the copy, so they go on describing the
  // intact files: later checks compare damaged files with the sizes and digests held here.
  ResourceRecovery()
      : packageURL_(shared_->copyTo(copies_.path() / "copy.vorlaken")),
        reader_(VorlakenRecoveryPackageInspectorV1::openEnvelopeReader(packageURL_)),
        records_(VorlakenRecoveryPackageInspectorV1::authenticatedSnapshot(
                     package().commit("commit-current").identifier, reader_, bpmk())
                     .records()),
        payloadKeys_(exportModel(records_).payloadKeys) {}

  static const testkit::TestPackage& package() { return shared_->package(); }
  // A view into the shared package, valid until TearDownTestSuite deletes it.
  static std::span<const std::uint8_t, 32> bpmk() {
    return package().backupPackageMasterKey.bytes();
  }
  const VorlakenBackupPackageV1& opened() const { return reader_.package(); }
  const Path& output() const { return output_.path(); }
  const std::vector<const VorlakenBackupPayloadKeyRecordV1*>& payloadKeys() const {
    return payloadKeys_;
  }

  const Path& packageURL() const { return packageURL_; }
  // Undoes every damage.
  void restoreCopy() const {
    // Removed as a whole first, since a test may have put a directory, a link or a FIFO where a
    // file belongs. The copy returns under the same path, so the package already opened finds the
    // fresh files.
    std::filesystem::remove_all(packageURL_);
    shared_->copyTo(packageURL_);
  }

  void damage(const std::string& relativePath, TestPackageDamage kind,
              std::optional<std::uint64_t> offset = std::nullopt) const {
    testkit::damageTestPackage(packageURL_, relativePath, kind, offset);
  }

  // The resource `id` of the snapshot, as the file `name` directly in the output directory.
  PlannedResource planned(const std::string& id, const std::string& name = "restored") const {
    // Two passes over the records: the first finds the resource by its identifier, the second the
    // item that the resource names. `id` must belong to the commit-current snapshot, as the second
    // pass reads the resource found by the first. The plan holds pointers into records_ and must
    // not outlive the fixture.
    const auto& identifier = package().resource(id).identifier;
    const VorlakenBackupMediaResourceRecordV1* resource = nullptr;
    for (const auto& record : records_) {
      if (record.resource() != nullptr && record.resource()->identifier() == identifier) {
        resource = record.resource();
      }
    }
    for (const auto& record : records_) {
      if (record.item() != nullptr && record.item()->identifier() == resource->itemIdentifier()) {
        return PlannedResource{record.item(), resource, name};
      }
    }
    // ADD_FAILURE marks the test as failed but does not leave the function, so a value must still
    // be returned.
    ADD_FAILURE() << "no item for " << id;
    return PlannedResource{records_.at(0).item(), resource, name};
  }

  ResourceOutcome recoverNow(const PlannedResource& plannedResource) const {
    // Judges the files as they are at this moment, so damage done before the call is found by the
    // check. Tests that need a file to change after its check call the two functions themselves.
    const auto availability = payloadAvailability({plannedResource}, opened());
    return recover(plannedResource, output(), opened(),
                   reader_.envelopeSet().libraryDomainIdentifier(), bpmk(), payloadKeys_,
                   availability);
  }

  // The expected issue for a payload file given by its path in the package: outcomes name files by
  // artifact identifier, so the path is looked up in the package's description.
  ResourceIssue issue(const std::string& payloadFile, Reason reason) const {
    for (const auto& file : package().payloadFiles) {
      if (file.path == payloadFile) {
        return ResourceIssue{file.identifier, reason};
      }
    }
    ADD_FAILURE() << "no payload file " << payloadFile;
    return ResourceIssue{std::nullopt, reason};
  }

 private:
  static SharedPackage* shared_;
  // The order of these members is the order of their construction: the directory exists before the
  // copy is made in it, the copy before the reader opens it, the reader before the records are
  // read, and the records before the keys are picked from them.
  testkit::TemporaryDirectory copies_;
  testkit::TemporaryDirectory output_;
  Path packageURL_;
  VorlakenBackupKeyEnvelopeSetReaderV1 reader_;
  // Must not change once built, or the pointers in payloadKeys_ and in plans made by planned()
  // would dangle.
  std::vector<VorlakenBackupManifestRecordV1> records_;
  // Points into records_.
  std::vector<const VorlakenBackupPayloadKeyRecordV1*> payloadKeys_;
};

SharedPackage* ResourceRecovery::shared_ = nullptr;

// A resource rebuilt with one part changed by `change`; its digest may be replaced too.
VorlakenBackupMediaResourceRecordV1 withPart(const VorlakenBackupMediaResourceRecordV1& resource,
                                             std::size_t index,
                                             const std::function<VorlakenBackupPayloadPartRecordV1(
                                                 const VorlakenBackupPayloadPartRecordV1&)>& change,
                                             std::optional<Bytes> plaintextSHA256 = std::nullopt) {
  // Works on a copy of the parts, so the snapshot's record stays as it was. An `index` out of
  // range throws from at().
  auto parts = resource.parts();
  parts.at(index) = change(parts.at(index));
  return VorlakenBackupMediaResourceRecordV1(
      resource.identifier(), resource.itemIdentifier(), resource.role(), resource.originalUTI(),
      resource.plaintextByteCount(), resource.pixelWidth(), resource.pixelHeight(),
      resource.durationIEEE754Bits(), plaintextSHA256.value_or(resource.plaintextSHA256()),
      resource.payloadKeyIdentifier(), std::move(parts));
}

TEST_F(ResourceRecovery, RestoresPackedAndChunkedResources) {
  for (const auto& id : {"beach.jpg", "harbour.mov", "long.mov"}) {
    SCOPED_TRACE(id);
    const auto name = std::string(id);
    const auto outcome = recoverNow(planned(id, name));
    const auto& expected = package().resource(id).sha256;
    // Stops here on failure, because the next line dereferences the digest that only a recovered
    // outcome holds.
    ASSERT_TRUE(outcome.isRecovered());
    // Two separate proofs: the digest recover reports, and one computed here from the bytes on
    // disk. A right digest reported for a wrongly written file would fail the second.
    EXPECT_EQ(Bytes(outcome.recoveredSHA256->begin(), outcome.recoveredSHA256->end()), expected);
    EXPECT_EQ(VorlakenSHA256::digest(testkit::readFile(output() / name)), expected);
    // Restored plaintext may be read and written by its owner only.
    EXPECT_EQ(permissions(output() / name), 0600U);
  }
}

// Each payload file is judged once, by the first part naming it; two resources in one missing
// pack both lose it, and neither file is created.
TEST_F(ResourceRecovery, SharedMissingPackFailsBothResources) {
  const auto& pack = package().resource("beach.jpg").files.at(0);
  damage(pack, TestPackageDamage::deleteFile);
  const std::vector<PlannedResource> plan{planned("beach.jpg", "a"),
                                          planned("beach-edit.jpg", "b")};
  const auto availability = payloadAvailability(plan, opened());
  // Both parts carry the pack's identifier, so the second emplace in payloadAvailability inserts
  // nothing: two parts, one entry, one file check.
  EXPECT_EQ(availability.size(), 1U);
  for (const auto& p : plan) {
    const auto outcome = recover(p, output(), opened(), package().libraryDomainIdentifier, bpmk(),
                                 payloadKeys(), availability);
    EXPECT_EQ(outcome, (ResourceOutcome{std::nullopt, {issue(pack, Reason::missingPayload)}}));
  }
  // recover returns its issues before it constructs the output file, so there is nothing to clean
  // up.
  EXPECT_THAT(entriesOf(output()), IsEmpty());
}

TEST_F(ResourceRecovery, EveryUnusableChunkIsOneIssueInPartOrder) {
  const auto& chunks = package().resource("long.mov").files;
  // Chunk 0 stays intact and adds no issue. Chunk 1 is missing and chunk 2 no longer has its
  // recorded content, so two issues with different reasons are due: recover must not stop at the
  // first.
  damage(chunks.at(1), TestPackageDamage::deleteFile);
  damage(chunks.at(2), TestPackageDamage::truncate);
  EXPECT_EQ(recoverNow(planned("long.mov")),
            (ResourceOutcome{std::nullopt,
                             {issue(chunks.at(1), Reason::missingPayload),
                              issue(chunks.at(2), Reason::payloadIntegrityFailure)}}));
  EXPECT_THAT(entriesOf(output()), IsEmpty());
}

TEST_F(ResourceRecovery, PayloadFileVerdicts) {
  const auto& chunk = package().resource("waves.mov").files.at(0);
  const auto file = [&] { return packageURL() / chunk; };
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::optional<Reason> reason;
  };
  // The reason separates what can not be read as a regular file from what was read and is wrong.
  // An empty file fails by its size; a flipped byte keeps the size, so only the digest can tell.
  // The link is refused even though it leads to the right bytes.
  const std::vector<Case> cases{
      {"intact", [] {}, std::nullopt},
      {"symbolic link to the right bytes",
       [&] { damage(chunk, TestPackageDamage::replaceBySymbolicLink); }, Reason::unreadablePayload},
      {"directory",
       [&] {
         std::filesystem::remove(file());
         std::filesystem::create_directory(file());
       },
       Reason::unreadablePayload},
      {"FIFO",
       [&] {
         // Opening a FIFO for reading normally waits for a writer, and none comes here: a check
         // that opened it that way would hang instead of returning a reason.
         std::filesystem::remove(file());
         // ASSERT_EQ leaves only this lambda; if mkfifo fails, the failure is recorded and the
         // loop still goes on to the check.
         ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
       },
       Reason::unreadablePayload},
      {"empty", [&] { damage(chunk, TestPackageDamage::truncate, 0); },
       Reason::payloadIntegrityFailure},
      {"one byte flipped", [&] { damage(chunk, TestPackageDamage::flipByte, 7); },
       Reason::payloadIntegrityFailure},
      {"missing", [&] { damage(chunk, TestPackageDamage::deleteFile); }, Reason::missingPayload},
  };
  // Taken from the records in memory, so it stays valid while the files are replaced between
  // cases.
  const auto part = planned("waves.mov").resource->parts().at(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from intact files; otherwise the damage of one would hide that of the next.
    restoreCopy();
    c.damage();
    EXPECT_EQ(payloadFileFailure(part, opened()), c.reason);
  }
}

// A payload file that matched its check but can not be used when its part is opened: a file the
// system could not open or read (a backup drive that went away or fails, with an error number to
// say so) is unreadable, and may restore once the drive is back; bytes that fail authentication
// are the backup's own damage.
TEST_F(ResourceRecovery, APartTheSystemCanNotReadIsUnreadableAndDamagedBytesAreNot) {
  const auto& chunk = package().resource("long.mov").files.at(1);
  const auto& pack = package().resource("beach-edit.jpg").files.at(0);
  struct Case {
    std::string name;
    std::string resource;
    std::string file;
    std::function<void(const Path& file)> change;
    Reason reason;
  };
  // The directory gets another reason here than in PayloadFileVerdicts. There the file check names
  // it unreadable; here the failure comes from opening the part, and partFailureReason takes it
  // for damage unless it is a file system error or an invalid artifact with a nonzero error
  // number.
  const std::vector<Case> cases{
      {"its chunk file gone", "long.mov", chunk,
       [](const Path& file) { std::filesystem::remove(file); }, Reason::unreadablePayload},
      {"its pack file gone", "beach-edit.jpg", pack,
       [](const Path& file) { std::filesystem::remove(file); }, Reason::unreadablePayload},
      {"its chunk file a directory now", "long.mov", chunk,
       [](const Path& file) {
         std::filesystem::remove(file);
         std::filesystem::create_directory(file);
       },
       Reason::payloadIntegrityFailure},
      {"a byte of its chunk file flipped", "long.mov", chunk,
       [&](const Path&) { damage(chunk, TestPackageDamage::flipByte, 100); },
       Reason::payloadIntegrityFailure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restoreCopy();
    const auto p = planned(c.resource);
    // The check must see the intact file and the change must come after it, or recover would
    // return the check's issue without opening any part.
    const auto availability = payloadAvailability({p}, opened());
    c.change(packageURL() / c.file);
    EXPECT_EQ(recover(p, output(), opened(), package().libraryDomainIdentifier, bpmk(),
                      payloadKeys(), availability),
              (ResourceOutcome{std::nullopt, {issue(c.file, c.reason)}}));
    // For long.mov the failing chunk is the second, so 3000 of its 9000 bytes were already
    // written: abort() has to remove a file that was begun.
    EXPECT_THAT(entriesOf(output()), IsEmpty());
  }

  // Reads that fail with an error number, from a drive that fails while the part is read.
  restoreCopy();
  // Destroyed in reverse order at the end of the test: the reader on the drive first, then the
  // drive, then this directory.
  const testkit::TemporaryDirectory work;
  const testkit::FailingDrive drive(FAILING_DRIVE_PATH, packageURL().parent_path(), work.path());
  if (!drive.mounted()) {
    // Ends the test here; the cases above have already run, and their failures still count.
    GTEST_SKIP() << "no failing drive: it takes root and /dev/fuse";
  }
  // Opened through the mount point, so that the payload paths built from this package lead through
  // the drive. The records of the plain copy still apply, as the files are the same.
  const auto onDrive = VorlakenRecoveryPackageInspectorV1::openEnvelopeReader(
      drive.mountPoint() / packageURL().filename());
  for (const auto& [resource, file] :
       {std::pair{"long.mov", chunk}, std::pair{"beach-edit.jpg", pack}}) {
    SCOPED_TRACE(file);
    const auto p = planned(resource);
    const auto availability = payloadAvailability({p}, onDrive.package());
    // Reads fail only from here on, after the check has found the file matching.
    drive.failReadsOf({Path(file).filename().string()});
    EXPECT_EQ(recover(p, output(), onDrive.package(), package().libraryDomainIdentifier, bpmk(),
                      payloadKeys(), availability),
              (ResourceOutcome{std::nullopt, {issue(file, Reason::unreadablePayload)}}));
    EXPECT_THAT(entriesOf(output()), IsEmpty());
    // Lets reads succeed again, so that the next round's check passes.
    drive.failReadsOf({});
  }
}

// What the pack holds for the resource must be what the part record says, entry by entry.
TEST_F(ResourceRecovery, PackEntryMustMatchItsPart) {
  const auto original = planned("beach-edit.jpg");
  const auto& pack = package().resource("beach-edit.jpg").files.at(0);
  const auto& part = original.resource->parts().at(0);
  auto otherDigest = part.plaintextSHA256();
  // One bit is enough. The resource has a single part, so its own digest covers the same bytes and
  // is replaced along with the part's.
  otherDigest[0] ^= 0x01;
  struct Case {
    std::string name;
    VorlakenBackupMediaResourceRecordV1 resource;
  };
  const std::vector<Case> cases{
      {"another ordinal", withPart(*original.resource, 0,
                                   [](const auto& p) {
                                     return VorlakenBackupPayloadPartRecordV1(
                                         p.ordinal(), p.plaintextOffset(), p.plaintextByteCount(),
                                         p.plaintextSHA256(), p.container(), p.artifactIdentifier(),
                                         p.artifactOrdinal() + 1, p.artifactFileByteCount(),
                                         p.artifactFileSHA256());
                                   })},
      {"another plaintext digest", withPart(
                                       *original.resource, 0,
                                       [&](const auto& p) {
                                         return VorlakenBackupPayloadPartRecordV1(
                                             p.ordinal(), p.plaintextOffset(),
                                             p.plaintextByteCount(), otherDigest, p.container(),
                                             p.artifactIdentifier(), p.artifactOrdinal(),
                                             p.artifactFileByteCount(), p.artifactFileSHA256());
                                       },
                                       otherDigest)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PlannedResource changed{original.item, &c.resource, "changed"};
    // Only the record differs: the pack file still has its recorded size and digest and passes the
    // check. The mismatch shows when openPayloadPart compares the pack's entry with the part, and
    // recover turns that error into an issue naming the pack.
    EXPECT_EQ(recoverNow(changed),
              (ResourceOutcome{std::nullopt, {issue(pack, Reason::payloadIntegrityFailure)}}));
    EXPECT_THAT(entriesOf(output()), IsEmpty());
  }
}

// Every part opens and verifies, but the whole is not the resource the record describes.
TEST_F(ResourceRecovery, WholeResourceDigestMismatchLeavesNoFile) {
  const auto original = planned("long.mov");
  auto otherDigest = original.resource->plaintextSHA256();
  // Changes the last of the digest's 32 bytes, which a comparison that stopped early would miss.
  otherDigest[31] ^= 0x80;
  const auto resource = withPart(
      *original.resource, 0, [](const auto& p) { return p; }, otherDigest);
  const PlannedResource changed{original.item, &resource, "changed"};
  // All three chunks are opened and written before finish() refuses the whole. No single payload
  // file is to blame, so the issue names none.
  EXPECT_EQ(recoverNow(changed),
            (ResourceOutcome{std::nullopt,
                             {ResourceIssue{std::nullopt, Reason::payloadIntegrityFailure}}}));
  EXPECT_THAT(entriesOf(output()), IsEmpty());
}

TEST_F(ResourceRecovery, PayloadKeyThatDoesNotUnwrapIsAnIssue) {
  const auto p = planned("sunset.jpg");
  const auto& key = *findPayloadKey(payloadKeys(), p.resource->payloadKeyIdentifier());
  auto frame = key.wrappedKeyFrame();
  // The record keeps its identifier, so the key is still found and the failure comes from
  // unwrapping it. A key not found at all would be a thrown error instead.
  frame.back() ^= 0x01;
  const VorlakenBackupPayloadKeyRecordV1 damaged(key.identifier(), key.scope(),
                                                 key.boundIdentifier(), frame);
  auto keys = payloadKeys();
  // Compares addresses, not contents: the one pointer to the intact record is exchanged, in a copy
  // of the list, and payloadKeys_ stays as it was.
  std::replace(keys.begin(), keys.end(), &key, &damaged);
  const auto availability = payloadAvailability({p}, opened());
  EXPECT_EQ(
      recover(p, output(), opened(), package().libraryDomainIdentifier, bpmk(), keys, availability),
      (ResourceOutcome{std::nullopt,
                       {ResourceIssue{std::nullopt, Reason::payloadIntegrityFailure}}}));
  EXPECT_THAT(entriesOf(output()), IsEmpty());
}

TEST_F(ResourceRecovery, InconsistentInputsAndWriteFailuresAreErrors) {
  const auto p = planned("sunset.jpg", "existing");
  const auto availability = payloadAvailability({p}, opened());
  const auto libraryDomain = package().libraryDomainIdentifier;
  // A missing key record, or below a part without an availability entry, means that the arguments
  // contradict each other. That says nothing about a payload file, so it is thrown and not
  // returned as an issue.
  EXPECT_THAT([&] { recover(p, output(), opened(), libraryDomain, bpmk(), {}, availability); },
              throwsError(ErrorCode::integrityFailure));
  EXPECT_THAT([&] { recover(p, output(), opened(), libraryDomain, bpmk(), payloadKeys(), {}); },
              throwsError(ErrorCode::integrityFailure));

  // Written only now, after the check, so that recover meets a file already at its output path. It
  // must neither overwrite that file nor remove it while cleaning up.
  testkit::writeFile(output() / "existing", testkit::bytesOf("mine"));
  EXPECT_THAT(
      [&] { recover(p, output(), opened(), libraryDomain, bpmk(), payloadKeys(), availability); },
      throwsError(ErrorCode::outputWriteFailed));
  EXPECT_EQ(testkit::readFile(output() / "existing"), testkit::bytesOf("mine"));
}

TEST_F(ResourceRecovery, InterruptionStopsBetweenReadsAndParts) {
  VorlakenRecoveryExportInterruption interruption;
  // Requested before any work starts, so each call below must stop at the first point where it
  // looks.
  interruption.request(SIGINT);
  const auto p = planned("long.mov");
  EXPECT_THAT([&] { payloadAvailability({p}, opened(), &interruption); },
              throwsError(ErrorCode::outputWriteFailed));
  // Made without the interruption, so that recover gets a complete map and is stopped by its own
  // test before the first part.
  const auto availability = payloadAvailability({p}, opened());
  EXPECT_THAT(
      [&] {
        recover(p, output(), opened(), package().libraryDomainIdentifier, bpmk(), payloadKeys(),
                availability, &interruption);
      },
      throwsError(ErrorCode::outputWriteFailed));
  // The output file is constructed before that test, so it has to be removed as the error unwinds.
  EXPECT_THAT(entriesOf(output()), IsEmpty());
}

}  // namespace
}  // namespace vorlaken::exportertest
