/*
 * Builds packages on disk and checks that authenticateContent accepts an intact chain from commit
 * to records, and refuses one that is broken, oversized or over the caller's limits.
 * ContentFixture writes one snapshot and a commit naming it, and keeps one SnapshotCache for all
 * its calls, so a test that wants the files read again must clear the cache first. Failures are
 * told apart by error code: several tests remove files or put sockets in their place, so that a
 * read made too early would show up as a different code.
 */
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenTestKit/test_bytes.h"

#include "recovery_inspector_test_package.h"
#include "recovery_package_inspector_v1_internal.h"

namespace vorlaken {
namespace {

namespace Inspector = VorlakenRecoveryPackageInspectorV1;
using Limits = VorlakenRecoveryInspectionLimitsV1;
using Reference = VorlakenBackupArtifactReferenceV1;
using inspectortest::Bytes;
using inspectortest::Commit;
using inspectortest::ErrorCode;
using inspectortest::identifier;
using inspectortest::Path;
using inspectortest::Records;
using inspectortest::SnapshotFields;
using inspectortest::TestPackage;
using inspectortest::throwsError;
using inspectortest::WrittenSnapshot;
using testkit::TemporaryDirectory;

// Two calls with the same arguments give equal references, and the defaults let a test change
// exactly one field. The number n selects the identifier, under which the budget remembers a
// charge.
Reference reference(std::uint8_t n, std::uint64_t plaintextByteCount,
                    std::uint64_t frameByteCount = 500, std::uint8_t frameDigest = 0xF1,
                    std::uint8_t plaintextDigest = 0xF2) {
  return Reference(identifier(0x50, n), frameByteCount, Bytes(32, frameDigest), plaintextByteCount,
                   Bytes(32, plaintextDigest));
}

TEST(AuthenticationBudget, ChargesEachArtifactOnceUpToTheLimits) {
  Inspector::AuthenticationBudget budget(Limits(1000, 10));
  budget.reserve(reference(1, 400), 4);
  // The repeat must leave the totals at 400 bytes and 4 records, not double them.
  budget.reserve(reference(1, 400), 4);
  EXPECT_EQ(budget.chargedPlaintextByteCount(), 400U);
  EXPECT_EQ(budget.chargedRecordCount(), 4U);

  // The same identifier under another reference, whichever field differs, charges nothing.
  const Reference differing[] = {
      reference(1, 401),
      reference(1, 400, 501),
      reference(1, 400, 500, 0xF3),
      reference(1, 400, 500, 0xF1, 0xF3),
  };
  for (const auto& other : differing) {
    EXPECT_THAT([&] { budget.reserve(other, 4); }, throwsError(ErrorCode::integrityFailure));
  }
  EXPECT_EQ(budget.chargedPlaintextByteCount(), 400U);

  // One limit is crossed at a time: 400 + 601 bytes is one over 1,000 with no records added, and
  // below 4 + 7 records is one over 10 with bytes to spare.
  EXPECT_THAT([&] { budget.reserve(reference(2, 601), 0); },
              throwsError(ErrorCode::resourceLimitExceeded));
  EXPECT_THAT([&] { budget.reserve(reference(2, 1), 7); },
              throwsError(ErrorCode::resourceLimitExceeded));
  EXPECT_EQ(budget.chargedPlaintextByteCount(), 400U);
  EXPECT_EQ(budget.chargedRecordCount(), 4U);
  // Refused reservations are not remembered: the identifier can still be charged.
  budget.reserve(reference(2, 600), 6);
  // 400 + 600 and 4 + 6 land exactly on the limits, which must still be accepted.
  EXPECT_EQ(budget.chargedPlaintextByteCount(), 1000U);
  EXPECT_EQ(budget.chargedRecordCount(), 10U);
}

TEST(AuthenticationBudget, SumsThatOverflowAreOverTheLimit) {
  constexpr auto maximum = std::numeric_limits<std::uint64_t>::max();
  // With both limits at the largest value no sum can exceed them, so only the overflow check can
  // refuse.
  Inspector::AuthenticationBudget budget(Limits(maximum, maximum));
  // Leaves room for exactly one more byte and one more record. Adding 2 to either total would wrap
  // to 0 and look far below the limit.
  budget.reserve(reference(1, maximum - 1), maximum - 1);
  EXPECT_THAT([&] { budget.reserve(reference(2, 2), 0); },
              throwsError(ErrorCode::resourceLimitExceeded));
  EXPECT_THAT([&] { budget.reserve(reference(2, 1), 2); },
              throwsError(ErrorCode::resourceLimitExceeded));
  // The last free unit of each total can still be used, so the check does not refuse one too
  // early.
  budget.reserve(reference(2, 1), 1);
  EXPECT_EQ(budget.chargedPlaintextByteCount(), maximum);
}

// One package with a snapshot of two packed items and one chunked item, and a commit naming it.
class ContentFixture {
 public:
  // The order matters: the snapshot is written from the complete record list, and the commit from
  // the written snapshot.
  ContentFixture() {
    records_ = package_.packedItems(1, 1, 2);
    const auto chunked = package_.chunkedItem(9);
    records_.insert(records_.end(), chunked.begin(), chunked.end());
    snapshot_ = package_.writeSnapshot(1, records_);
    commit_ = package_.writeCommit(1, *snapshot_);
  }

  // Uses a new budget for each call, so charges do not add up between calls. Tests that follow the
  // charges across commits pass their own budget to the overload below.
  Inspector::AuthenticatedContent authenticate(const Commit& commit, bool retainRecords = false,
                                               Limits limits = Limits::production) {
    Inspector::AuthenticationBudget budget(limits);
    return authenticate(commit, retainRecords, budget);
  }
  Inspector::AuthenticatedContent authenticate(const Commit& commit, bool retainRecords,
                                               Inspector::AuthenticationBudget& budget) {
    return Inspector::authenticateContent(commit, package_.package(),
                                          package_.libraryDomainIdentifier(), package_.bpmk(),
                                          retainRecords, cache_, budget);
  }

  // A commit over the same records in a snapshot written with `change`.
  Commit commitOver(std::uint8_t n, const std::function<void(SnapshotFields&)>& change) {
    // The change is made to the fields a snapshot is written from, not to the bytes of a finished
    // file, so that a test can reach the comparisons between levels.
    const auto snapshot = package_.writeSnapshot(n, records_, 1'700'000'000'000, change);
    return package_.writeCommit(n, snapshot);
  }

  // The whole manifest: root and sections, plaintext bytes and declared records.
  std::pair<std::uint64_t, std::uint64_t> manifestSize() const {
    // Starts with the root, since the budget charges it as well. The snapshot file is left out
    // because it is never charged.
    std::uint64_t bytes = snapshot_->snapshot.manifest().plaintextByteCount();
    std::uint64_t records = 0;
    for (const auto& section : snapshot_->sections) {
      bytes += section.artifact().plaintextByteCount();
      records += section.recordCount();
    }
    return {bytes, records};
  }

  // Leaves the root in place: authentication has to read it to learn what the sections would cost.
  void removeSectionFiles() {
    for (const auto& section : snapshot_->sections) {
      std::filesystem::remove(package_.manifestFile(section.artifact().identifier()));
    }
  }

 public:
  // Declared before package_, whose initializer uses its path. Members are destroyed in reverse
  // order, so the directory also outlives the package.
  TemporaryDirectory directory_;
  TestPackage package_{directory_.path()};
  Records records_;
  // Optional, like the commit below, because both can only be made in the constructor body, once
  // the records exist.
  std::optional<WrittenSnapshot> snapshot_;
  std::optional<Commit> commit_;
  Inspector::SnapshotCache cache_;
};

// The fixture is a class of its own, apart from testing::Test, so that the table test at the end
// can create a new one for each case.
class SnapshotContentTest : public testing::Test, protected ContentFixture {};

TEST_F(SnapshotContentTest, AuthenticatesTheChainAndKeepsRecordsOnlyWhenAsked) {
  const auto content = authenticate(*commit_, /*retainRecords=*/true);
  EXPECT_EQ(content.authenticatedCommit, *commit_);
  EXPECT_EQ(content.snapshot, snapshot_->snapshot);
  ASSERT_NE(content.retainedRecords, nullptr);
  EXPECT_EQ(*content.retainedRecords, snapshot_->records);
  // Three items give only two payload expectations, so the list does not hold one entry per item.
  EXPECT_EQ(content.payloadExpectations->size(), 2U);
  ASSERT_EQ(cache_.size(), 1U);
  EXPECT_EQ(cache_.begin()->first, snapshot_->snapshot.identifier());

  // Without this the next call would be served from the entry that has records. Clearing makes it
  // write a new entry without them, which the last check needs.
  cache_.clear();
  EXPECT_EQ(authenticate(*commit_).retainedRecords, nullptr);
  // An entry made without records cannot serve a caller that retains them.
  EXPECT_THAT([&] { authenticate(*commit_, /*retainRecords=*/true); },
              throwsError(ErrorCode::integrityFailure));
}

TEST_F(SnapshotContentTest, ASnapshotNamedAgainIsServedFromTheCacheWithoutCharge) {
  const auto [bytes, records] = manifestSize();
  // The limits are exactly the size of the manifest, so the first call uses them up and leaves
  // nothing for a further charge.
  Inspector::AuthenticationBudget budget(Limits(bytes, records));
  authenticate(*commit_, false, budget);
  const auto second = package_.writeCommit(2, *snapshot_, {.parent = &*commit_, .generation = 1});
  // Nothing is read again: the files may be gone.
  std::filesystem::remove(package_.snapshotFile(snapshot_->snapshot.identifier()));
  removeSectionFiles();
  // Succeeds although the snapshot and section files are gone, which shows that the cache alone
  // answered.
  const auto content = authenticate(second, false, budget);
  EXPECT_EQ(content.snapshot, snapshot_->snapshot);
  EXPECT_EQ(budget.chargedPlaintextByteCount(), bytes);
  EXPECT_EQ(budget.chargedRecordCount(), records);

  // Yet the commit must still agree with the cached snapshot.
  const Commit later = package_.writeCommit(
      3, *snapshot_, {.parent = &*commit_, .generation = 1, .createdAtUTCMilliseconds = 1});
  EXPECT_THAT([&] { authenticate(later, false, budget); },
              throwsError(ErrorCode::integrityFailure));
  // The identifier stays the same, so the lookup finds the entry; one more frame byte then makes
  // the references unequal.
  auto otherReference = snapshot_->reference;
  otherReference = Reference(otherReference.identifier(), otherReference.frameByteCount() + 1,
                             otherReference.frameSHA256(), otherReference.plaintextByteCount(),
                             otherReference.plaintextSHA256());
  const Commit misnaming =
      package_.writeCommit(4, *snapshot_, {.snapshotReference = otherReference});
  EXPECT_THAT([&] { authenticate(misnaming, false, budget); },
              throwsError(ErrorCode::integrityFailure));
}

TEST_F(SnapshotContentTest, LimitsOfExactlyTheManifestSucceedAndOneLessFailsBeforeTheSections) {
  const auto [bytes, records] = manifestSize();
  EXPECT_NO_THROW(authenticate(*commit_, false, Limits(bytes, records)));
  // A cached snapshot would be returned without any charge, and the limits below would never be
  // tested.
  cache_.clear();
  removeSectionFiles();
  // Were a section read, its absence would be an integrity failure.
  for (const auto limits : {Limits(bytes - 1, records), Limits(bytes, records - 1), Limits(0, 0)}) {
    EXPECT_THAT([&] { authenticate(*commit_, false, limits); },
                throwsError(ErrorCode::resourceLimitExceeded));
  }
}

TEST_F(SnapshotContentTest, ReferencesOverTheirLevelsCeilingAreRefusedUnread) {
  // Every file named below is a socket, which reading would report as packageUnavailable.
  const Reference oversizedSnapshot(identifier(0x40, 7), 1000, Bytes(32, 1), 65'537, Bytes(32, 2));
  inspectortest::makeSocket(package_.snapshotFile(oversizedSnapshot.identifier()));
  const Commit namingOversizedSnapshot =
      package_.writeCommit(2, *snapshot_, {.snapshotReference = oversizedSnapshot});
  EXPECT_THAT([&] { authenticate(namingOversizedSnapshot); },
              throwsError(ErrorCode::integrityFailure));

  const Commit namingOversizedRoot = commitOver(3, [&](SnapshotFields& fields) {
    fields.rootReference = [&](const Reference& sealed) {
      inspectortest::makeSocket(package_.manifestFile(identifier(0x50, 0xEE)));
      // The new identifier leads to the socket and not to the root that was really written. The
      // plaintext count is unchanged, so the budget accepts the reference and the refusal comes
      // from the level's ceiling.
      return Reference(identifier(0x50, 0xEE), 2'098'177, sealed.frameSHA256(),
                       sealed.plaintextByteCount(), sealed.plaintextSHA256());
    };
  });
  EXPECT_THAT([&] { authenticate(namingOversizedRoot); }, throwsError(ErrorCode::integrityFailure));

  // A section reference cannot declare more plaintext than a section may hold; its frame can.
  const Commit namingOversizedSection = commitOver(4, [&](SnapshotFields& fields) {
    // Only the last section is replaced, and only in its identifier and frame size. Those before
    // it are intact and open normally, so the loop does get as far as this one.
    const auto& sealed = fields.sections.back();
    const auto& artifact = sealed.artifact();
    fields.sections.back() = VorlakenBackupManifestSectionReferenceV1(
        Reference(identifier(0x51, 0xEE), 8'389'633, artifact.frameSHA256(),
                  artifact.plaintextByteCount(), artifact.plaintextSHA256()),
        sealed.ordinal(), sealed.kind(), sealed.compression(), sealed.recordCount(),
        sealed.firstSortKey(), sealed.lastSortKey(), sealed.decodedPlaintextByteCount(),
        sealed.decodedPlaintextSHA256());
    inspectortest::makeSocket(package_.manifestFile(identifier(0x51, 0xEE)));
  });
  EXPECT_THAT([&] { authenticate(namingOversizedSection); },
              throwsError(ErrorCode::integrityFailure));
}

// Each row breaks one statement or one file and leaves the others as they were, so that a
// different comparison is responsible for each refusal. The rows run roughly down the chain, from
// the commit to the section files.
TEST(SnapshotContent, EveryBrokenLinkOrFileIsAnIntegrityFailure) {
  using Fixture = ContentFixture;
  struct Case {
    const char* name;
    std::function<Commit(Fixture&)> make;
  };
  const Case cases[] = {
      {"commit and snapshot created at different times",
       [](Fixture& f) {
         return f.package_.writeCommit(2, *f.snapshot_,
                                       {.createdAtUTCMilliseconds = 1'700'000'000'001});
       }},
      {"commit naming another manifest",
       [](Fixture& f) {
         // Changes a copy of what was written: the commit then names a manifest that the snapshot
         // does not.
         auto other = *f.snapshot_;
         other.manifestIdentifier = identifier(0x50, 0xEF);
         return f.package_.writeCommit(2, other);
       }},
      {"snapshot and root naming different snapshots",
       [](Fixture& f) {
         return f.commitOver(
             2, [](SnapshotFields& s) { s.rootSnapshotIdentifier = identifier(0x40, 9); });
       }},
      {"root created at another time",
       [](Fixture& f) {
         return f.commitOver(2, [](SnapshotFields& s) { s.rootCreatedAtUTCMilliseconds += 1; });
       }},
      {"root and snapshot of different logical sizes",
       [](Fixture& f) {
         return f.commitOver(2, [](SnapshotFields& s) { s.rootLogicalPlaintextByteCount += 1; });
       }},
      {"root and snapshot of different required payload sets",
       [](Fixture& f) {
         return f.commitOver(2, [](SnapshotFields& s) { s.rootRequiredPayloadSetSHA256[0] ^= 1; });
       }},
      {"snapshot and root agreeing on a logical size the records contradict",
       [](Fixture& f) {
         // Raising both by one keeps the snapshot and root in agreement, so their comparison
         // passes and only the sum over the records can reveal the difference.
         return f.commitOver(2, [](SnapshotFields& s) {
           s.logicalPlaintextByteCount += 1;
           s.rootLogicalPlaintextByteCount += 1;
         });
       }},
      {"snapshot declaring another encrypted payload size",
       [](Fixture& f) {
         // The root is not compared on this value, so the refusal has to come from the summary of
         // the records.
         return f.commitOver(2, [](SnapshotFields& s) { s.encryptedPayloadByteCount += 1; });
       }},
      {"snapshot file missing",
       [](Fixture& f) {
         std::filesystem::remove(f.package_.snapshotFile(f.snapshot_->snapshot.identifier()));
         return *f.commit_;
       }},
      {"section file one byte longer than its frame",
       [](Fixture& f) {
         const auto file =
             f.package_.manifestFile(f.snapshot_->sections.front().artifact().identifier());
         auto bytes = testkit::readFile(file);
         // The reference still states the old frame size, so the file is refused for its length
         // even though its original bytes are all there.
         bytes.push_back(0);
         testkit::writeFile(file, bytes);
         return *f.commit_;
       }},
      {"section file replaced by a symbolic link to itself",
       [](Fixture& f) {
         const auto file =
             f.package_.manifestFile(f.snapshot_->sections.back().artifact().identifier());
         std::filesystem::rename(file, f.directory_.path() / "copy");
         // The link leads to an unchanged copy of the section, so the bytes behind it are right
         // and it is the link itself that must be refused.
         std::filesystem::create_symlink(f.directory_.path() / "copy", file);
         return *f.commit_;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case brings an empty cache and an undamaged package; several cases
    // remove or alter files that the next one needs.
    Fixture fixture;
    const Commit commit = c.make(fixture);
    EXPECT_THAT([&] { fixture.authenticate(commit); }, throwsError(ErrorCode::integrityFailure));
  }
}

}  // namespace
}  // namespace vorlaken
