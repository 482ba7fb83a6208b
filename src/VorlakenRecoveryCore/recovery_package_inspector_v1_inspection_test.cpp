/*
 * Builds real backup packages in a temporary directory, runs the package inspector over them and
 * compares whole results or error codes. Files are written bottom up: payloads and manifest first,
 * then a snapshot, a commit that refers to it and a head that refers to the commit. Each step
 * needs the reference returned by the one before. The tests then damage, remove or add files and
 * inspect again, so one package often passes through several states in a fixed order. The
 * parent-chain walk is tested apart from this, on commits held in memory, because cycles and gaps
 * are easier to form there.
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
#include <fcntl.h>
#include <unistd.h>

namespace vorlaken {
namespace {

namespace Inspector = VorlakenRecoveryPackageInspectorV1;
using Disposition = VorlakenRecoveryBranchDispositionV1;
using Evidence = VorlakenRecoveryPayloadFileEvidenceV1;
using Inspection = VorlakenRecoveryPackageInspectionV1;
using Limits = VorlakenRecoveryInspectionLimitsV1;
using Preflight = VorlakenRecoverySnapshotPreflightV1;
using inspectortest::Bytes;
using inspectortest::Commit;
using inspectortest::ErrorCode;
using inspectortest::identifier;
using inspectortest::Path;
using inspectortest::Records;
using inspectortest::TestPackage;
using inspectortest::throwsError;
using inspectortest::WrittenSnapshot;
using testkit::TemporaryDirectory;

// Keeps the order of the preflights, so a comparison with the result checks the sequence as well
// as the membership.
std::vector<Bytes> commitIdentifiers(const std::vector<Preflight>& preflights) {
  std::vector<Bytes> identifiers;
  for (const auto& preflight : preflights) {
    identifiers.push_back(preflight.commitIdentifier());
  }
  return identifiers;
}

// Takes pointers so that commits can be listed in braces without being copied; they are read
// before the call returns. The list is not sorted, so a test spells out the exact order it
// expects.
std::vector<Bytes> commitIdentifiers(std::initializer_list<const Commit*> commits) {
  std::vector<Bytes> identifiers;
  for (const auto* commit : commits) {
    identifiers.push_back(commit->reference().identifier());
  }
  return identifiers;
}

// Filters the list of all authenticated snapshots, so the tips come out in that list's order,
// ascending by commit identifier, and not in the order of the heads.
std::vector<Bytes> retainedTips(const Inspection& inspection) {
  std::vector<Bytes> tips;
  for (const auto& preflight : inspection.authenticatedSnapshots()) {
    if (preflight.isRetainedTip()) {
      tips.push_back(preflight.commitIdentifier());
    }
  }
  return tips;
}

// GoogleTest constructs a new fixture for each test, so every test starts with an empty package of
// its own.
class PackageInspectionTest : public testing::Test {
 protected:
  // A snapshot of its own for every commit: item `n` in a pack of its own.
  WrittenSnapshot snapshot(std::uint8_t n) {
    // The same `n` numbers the snapshot, its pack and its item, so two calls in one test need
    // different values to give separate snapshots. The creation time differs too: `n` = 3 gives
    // 1,700,000,000,003.
    return package_.writeSnapshot(n, package_.packedItems(n, n, 1),
                                  1'700'000'000'000 + std::int64_t{n});
  }

  // Declared before `package_` because members are initialized in this order and the package needs
  // the path. Destruction runs in reverse, so the directory outlives the package object.
  TemporaryDirectory directory_;
  TestPackage package_{directory_.path()};
};

TEST_F(PackageInspectionTest, AnEmptyPackage) {
  const auto inspection = package_.inspect();
  // Having no commits and no heads is a valid state with a result of its own. Comparing the whole
  // value also pins the fields that exist before the first commit, such as the package identifier
  // and the envelope set's digest.
  EXPECT_EQ(
      inspection,
      Inspection(package_.packageIdentifier(), package_.libraryDomainIdentifier(),
                 "com.vorlaken.backup.v1", 1, VorlakenRecoveryPortableFactorV1::recoveryKey,
                 Disposition::noPublishedHead(), {}, {}, 0, 0, 0, package_.envelopeSetSHA256()));
}

TEST_F(PackageInspectionTest, ALinearHistoryWithOneHead) {
  // Three items share pack 1 and a fourth lies in chunk file 7. The root snapshot thus has four
  // items but two payload files, which is why its evidence below counts 2 files, both matching.
  auto records = package_.packedItems(1, 1, 3);
  const auto chunked = package_.chunkedItem(7);
  records.insert(records.end(), chunked.begin(), chunked.end());
  const auto first = package_.writeSnapshot(1, records, 1'700'000'000'001);
  // The commit numbers 3, 1, 2 run against the history root, middle, tip. Sorting by identifier
  // and walking by parent therefore give different orders, and the test can tell one from the
  // other.
  const auto root = package_.writeCommit(3, first);
  const auto middle = package_.writeCommit(1, snapshot(2), {.parent = &root, .generation = 1});
  const auto tip = package_.writeCommit(2, snapshot(3), {.parent = &middle, .generation = 2});
  package_.writeHead(1, tip);

  const auto inspection = package_.inspect();
  EXPECT_EQ(inspection.branchDisposition(), Disposition::singleBranch());
  EXPECT_EQ(inspection.authenticatedCommitCount(), 3);
  EXPECT_EQ(inspection.authenticatedHeadCount(), 1);
  EXPECT_EQ(inspection.maximumWriterEpoch(), 1U);
  // Ascending by identifier: middle is 1, tip is 2 and root is 3. The branch below lists the same
  // three commits from the root to the tip.
  EXPECT_EQ(commitIdentifiers(inspection.authenticatedSnapshots()),
            commitIdentifiers({&middle, &tip, &root}));
  ASSERT_EQ(inspection.preservedBranches().size(), 1U);
  const auto& branch = inspection.preservedBranches()[0];
  EXPECT_EQ(branch.tipCommitIdentifier(), tip.reference().identifier());
  EXPECT_EQ(commitIdentifiers(branch.snapshots()), commitIdentifiers({&root, &middle, &tip}));
  EXPECT_EQ(retainedTips(inspection), commitIdentifiers({&tip}));

  const auto& rootPreflight = branch.snapshots()[0];
  // The root has generation 0 and is not a retained tip, since the tip's branch runs through it.
  // Counts and byte totals must equal those recorded in the snapshot that was written.
  EXPECT_EQ(
      rootPreflight,
      Preflight(root.reference().identifier(), first.snapshot.identifier(), 1'700'000'000'001, 1, 0,
                false, first.snapshot.counts(), first.snapshot.logicalPlaintextByteCount(),
                first.snapshot.encryptedPayloadByteCount(), Evidence(2, 2, 0, 0, 0)));
  EXPECT_EQ(rootPreflight.counts(), VorlakenBackupManifestCountsV1(2, 4, 4, 0, 0, 0, 0));
  // Position and generation agree here because the whole chain stays in writer epoch 1. They need
  // not agree once a newer writer takes over: in the acknowledged fork below, the third commit of
  // a branch has generation 1.
  for (std::size_t g = 0; g < branch.snapshots().size(); ++g) {
    EXPECT_EQ(branch.snapshots()[g].generation(), g);
    EXPECT_TRUE(branch.snapshots()[g].payloadFileEvidence().isComplete());
  }
  // The same package inspected again gives the same inspection.
  EXPECT_EQ(package_.inspect(), inspection);
}

TEST_F(PackageInspectionTest, CommitsWithoutHeadsAndAHeadOnAnAncestor) {
  const auto root = package_.writeCommit(1, snapshot(1));
  auto inspection = package_.inspect();
  // A commit without a head is authenticated and listed, yet it forms no branch and is no tip.
  EXPECT_EQ(inspection.branchDisposition(), Disposition::noPublishedHead());
  EXPECT_TRUE(inspection.preservedBranches().empty());
  ASSERT_EQ(inspection.authenticatedSnapshots().size(), 1U);
  EXPECT_FALSE(inspection.authenticatedSnapshots()[0].isRetainedTip());

  const auto child = package_.writeCommit(2, snapshot(2), {.parent = &root, .generation = 1});
  // The root lies on the child's parent chain, so its head adds no second branch. Both heads still
  // count as authenticated, which gives two heads but one branch and one tip.
  package_.writeHead(1, root);
  package_.writeHead(2, child);
  inspection = package_.inspect();
  EXPECT_EQ(inspection.branchDisposition(), Disposition::singleBranch());
  EXPECT_EQ(retainedTips(inspection), commitIdentifiers({&child}));
  EXPECT_EQ(inspection.authenticatedHeadCount(), 2);
}

TEST_F(PackageInspectionTest, AnUnresolvedForkListsBothBranchesWithTheirCommonHistory) {
  const auto root = package_.writeCommit(1, snapshot(1));
  // Left is commit 3 and right is commit 2, while head 1 names left. Branches are expected in the
  // order of their tips' identifiers, so right comes first whatever the heads are numbered.
  const auto left = package_.writeCommit(3, snapshot(2), {.parent = &root, .generation = 1});
  const auto right = package_.writeCommit(2, snapshot(3), {.parent = &root, .generation = 1});
  const auto unpublished = package_.writeCommit(4, snapshot(4), {.parent = &root, .generation = 1});
  package_.writeHead(1, left);
  package_.writeHead(2, right);

  const auto inspection = package_.inspect();
  // Both tips are in the same writer epoch and neither acknowledges the other, so no branch can be
  // preferred.
  EXPECT_EQ(inspection.branchDisposition(), Disposition::unresolvedFork());
  ASSERT_EQ(inspection.preservedBranches().size(), 2U);
  // The shared root is repeated in each branch, so either one can be read from its start without
  // the other.
  EXPECT_EQ(commitIdentifiers(inspection.preservedBranches()[0].snapshots()),
            commitIdentifiers({&root, &right}));
  EXPECT_EQ(commitIdentifiers(inspection.preservedBranches()[1].snapshots()),
            commitIdentifiers({&root, &left}));
  EXPECT_EQ(retainedTips(inspection), commitIdentifiers({&right, &left}));
  // A commit on no branch is still authenticated.
  EXPECT_EQ(commitIdentifiers(inspection.authenticatedSnapshots()),
            commitIdentifiers({&root, &right, &left, &unpublished}));
}

TEST_F(PackageInspectionTest, AForkAcknowledgedByANewerWriterIsCanonicalized) {
  const auto root = package_.writeCommit(1, snapshot(1));
  const auto other = package_.writeCommit(5, snapshot(2), {.parent = &root, .generation = 1});
  const auto base = package_.writeCommit(2, snapshot(3), {.parent = &root, .generation = 1});
  // The new writer continues from `base` and lists `other` as acknowledged, which is what settles
  // the fork. Its generation is 1 although its parent's is 1 too, because it belongs to epoch 2.
  const auto canonical = package_.writeCommit(
      3, snapshot(4),
      {.parent = &base, .writerEpoch = 2, .generation = 1, .acknowledged = {&other}});
  package_.writeHead(1, other);
  package_.writeHead(2, canonical);

  const auto inspection = package_.inspect();
  EXPECT_EQ(inspection.branchDisposition(),
            Disposition::canonicalizedBranches(canonical.reference().identifier()));
  EXPECT_EQ(inspection.maximumWriterEpoch(), 2U);
  // Acknowledging a branch does not drop it: `other` is still preserved with its history. `base`
  // is an ancestor of the canonical commit and so adds no third branch.
  ASSERT_EQ(inspection.preservedBranches().size(), 2U);
  EXPECT_EQ(inspection.preservedBranches()[0].tipCommitIdentifier(),
            canonical.reference().identifier());
  EXPECT_EQ(commitIdentifiers(inspection.preservedBranches()[0].snapshots()),
            commitIdentifiers({&root, &base, &canonical}));
  EXPECT_EQ(commitIdentifiers(inspection.preservedBranches()[1].snapshots()),
            commitIdentifiers({&root, &other}));
}

TEST_F(PackageInspectionTest, CommitsSharingASnapshotShareItsFieldsAndEvidence) {
  // Written once and named by two commits, so both lead to the same snapshot and manifest.
  const auto shared = snapshot(1);
  const auto root = package_.writeCommit(1, shared);
  const auto again = package_.writeCommit(2, shared, {.parent = &root, .generation = 1});
  package_.writeHead(1, again);
  const auto inspection = package_.inspect();
  ASSERT_EQ(inspection.authenticatedSnapshots().size(), 2U);
  const auto& first = inspection.authenticatedSnapshots()[0];
  const auto& second = inspection.authenticatedSnapshots()[1];
  // Apart from the commit identifier, generation 1 and the tip flag, the second preflight is built
  // from the first one's values, so any difference in the shared fields fails the comparison.
  EXPECT_EQ(second, Preflight(again.reference().identifier(), first.snapshotIdentifier(),
                              first.createdAtUTCMilliseconds(), 1, 1, true, first.counts(),
                              first.logicalPlaintextByteCount(), first.encryptedPayloadByteCount(),
                              first.payloadFileEvidence()));
  // The shared manifest is charged once: limits of exactly one manifest suffice.
  std::uint64_t bytes = shared.snapshot.manifest().plaintextByteCount();
  std::uint64_t records = 0;
  // The plaintext charge is the manifest root plus its sections, while the record charge comes
  // from the sections alone.
  for (const auto& section : shared.sections) {
    bytes += section.artifact().plaintextByteCount();
    records += section.recordCount();
  }
  // A sum equal to its limit still fits. Had each commit been charged separately, twice these
  // amounts would be needed and this call would throw.
  EXPECT_EQ(package_.inspect(Limits(bytes, records)), inspection);
  // One byte less must fail, which shows that the sum above is the exact charge and not merely an
  // upper bound.
  EXPECT_THAT([&] { package_.inspect(Limits(bytes - 1, records)); },
              throwsError(ErrorCode::resourceLimitExceeded));
}

TEST_F(PackageInspectionTest, DamagedPayloadFilesAreEvidenceNotFailures) {
  // Snapshot 1 needs packs 1 and 2 and chunk 9; snapshot 2 needs pack 2 and chunk 9.
  auto records = package_.packedItems(1, 1, 2);
  const auto packTwo = package_.packedItems(2, 3, 1);
  const auto chunk = package_.chunkedItem(9);
  records.insert(records.end(), packTwo.begin(), packTwo.end());
  records.insert(records.end(), chunk.begin(), chunk.end());
  // Reuses the very records of the first snapshot. Both manifests must describe pack 2 and chunk 9
  // alike, or the inspection would end with integrityFailure before it reported any evidence.
  Records later = packTwo;
  later.insert(later.end(), chunk.begin(), chunk.end());
  const auto root = package_.writeCommit(1, package_.writeSnapshot(1, records));
  const auto tip =
      package_.writeCommit(2, package_.writeSnapshot(2, later), {.parent = &root, .generation = 1});
  package_.writeHead(1, tip);

  // Each file gets a different kind of damage. Pack 1 is gone, so it is missing. Pack 2 keeps its
  // size, so its digest alone reveals the flipped byte and it is mismatched. Chunk 9 becomes a
  // link to an intact copy and is unreadable, because payload files are opened without following
  // links.
  std::filesystem::remove(package_.packFile(identifier(0x70, 1)));
  inspectortest::flipByte(package_.packFile(identifier(0x70, 2)), 100);
  const auto chunkFile = package_.chunkFile(identifier(0x80, 9));
  std::filesystem::rename(chunkFile, directory_.path() / "copy");
  std::filesystem::create_symlink(directory_.path() / "copy", chunkFile);

  const auto inspection = package_.inspect();
  ASSERT_EQ(inspection.authenticatedSnapshots().size(), 2U);
  // Snapshot 1 expects three files and none matches: one is missing, one mismatched and one
  // unreadable. Snapshot 2 never used pack 1, so it expects two files and has none missing.
  EXPECT_EQ(inspection.authenticatedSnapshots()[0].payloadFileEvidence(), Evidence(3, 0, 1, 1, 1));
  EXPECT_EQ(inspection.authenticatedSnapshots()[1].payloadFileEvidence(), Evidence(2, 0, 0, 1, 1));
  // The tip is the second entry of its branch and must carry the same evidence there as in the
  // full list.
  EXPECT_EQ(inspection.preservedBranches()[0].snapshots()[1].payloadFileEvidence(),
            Evidence(2, 0, 0, 1, 1));
}

TEST_F(PackageInspectionTest, SnapshotsDisagreeingAboutAPayloadFileFailTheInspection) {
  const auto records = package_.packedItems(1, 1, 1);
  const auto root = package_.writeCommit(1, package_.writeSnapshot(1, records));
  // The same pack, described with another digest by a later manifest.
  Records altered;
  // Copies the manifest with one bit of each artifact digest changed. Identifier, container and
  // size stay equal, so the digest is the sole disagreement about the pack. Records without a
  // resource pass through as they are.
  for (const auto& record : records) {
    const auto* resource = record.resource();
    if (resource == nullptr) {
      altered.push_back(record);
      continue;
    }
    // The rebuilt resource has this one part, so the copy is faithful only for resources stored in
    // a single part.
    const auto& part = resource->parts()[0];
    auto digest = part.artifactFileSHA256();
    digest[0] ^= 1;
    altered.push_back(VorlakenBackupMediaResourceRecordV1(
        resource->identifier(), resource->itemIdentifier(), resource->role(),
        resource->originalUTI(), resource->plaintextByteCount(), resource->pixelWidth(),
        resource->pixelHeight(), resource->durationIEEE754Bits(), resource->plaintextSHA256(),
        resource->payloadKeyIdentifier(),
        {VorlakenBackupPayloadPartRecordV1(
            part.ordinal(), part.plaintextOffset(), part.plaintextByteCount(),
            part.plaintextSHA256(), part.container(), part.artifactIdentifier(),
            part.artifactOrdinal(), part.artifactFileByteCount(), digest)}));
  }
  // No head is written, yet the conflict is still found, because expectations are merged over all
  // commits and not just the published ones. Unlike a damaged payload file, it ends the
  // inspection: there is no single expected digest to check the file against.
  package_.writeCommit(2, package_.writeSnapshot(2, altered), {.parent = &root, .generation = 1});
  EXPECT_THAT([&] { package_.inspect(); }, throwsError(ErrorCode::integrityFailure));
}

TEST_F(PackageInspectionTest, EveryFailureIsMappedToTheInspectorsError) {
  const auto root = package_.writeCommit(1, snapshot(1));
  const auto tip = package_.writeCommit(2, snapshot(2), {.parent = &root, .generation = 1});
  package_.writeHead(1, tip);
  // Proves the package sound before any damage, so that a later error can be put down to the case
  // that caused it.
  ASSERT_NO_THROW(package_.inspect());
  const Path commits = package_.directory("commits");
  const Path heads = package_.directory("heads");

  // `damage` is stored and runs later, inside the loop, after the package has been saved. `name`
  // labels a failing case in the test output.
  struct Case {
    const char* name;
    std::function<void()> damage;
    ErrorCode expected;
  };
  const Case cases[] = {
      {"one flipped byte in a commit",
       [&] { inspectortest::flipByte(package_.commitFile(tip.reference().identifier()), 60); },
       ErrorCode::integrityFailure},
      {"a commit file under another commit's name",
       [&] {
         // The copied bytes are a valid commit file, so it is the mismatch between the file's name
         // and the commit inside that must be refused.
         std::filesystem::copy_file(package_.commitFile(root.reference().identifier()),
                                    package_.commitFile(identifier(0x60, 9)));
       },
       ErrorCode::integrityFailure},
      {"a head naming a commit that is gone",
       [&] { std::filesystem::remove(package_.commitFile(tip.reference().identifier())); },
       ErrorCode::integrityFailure},
      {"a parent commit that is gone",
       [&] { std::filesystem::remove(package_.commitFile(root.reference().identifier())); },
       ErrorCode::integrityFailure},
      {"a manifest section that does not open",
       [&] {
         // Damages all the files in the directory, so the case does not depend on which of them
         // the inspector opens first.
         for (const auto& entry :
              std::filesystem::directory_iterator(package_.directory("manifests"))) {
           inspectortest::flipByte(entry.path(), 70);
         }
       },
       ErrorCode::integrityFailure},
      {"a temporary file among the heads",
       [&] { testkit::writeFile(heads / ".0000.head.partial", Bytes{1}); },
       ErrorCode::integrityFailure},
      {"the heads directory replaced by a file",
       [&] {
         // The directory has to go first, since a file cannot be written over it. Listing then
         // fails altogether, which is reported as packageUnavailable and not as bad content.
         std::filesystem::remove_all(heads);
         testkit::writeFile(heads, Bytes{1});
       },
       ErrorCode::packageUnavailable},
      {"a socket in a commit's place",
       [&] {
         // Opening a socket as a file fails with an error other than ENOENT or ELOOP, hence
         // packageUnavailable. A missing file or a symbolic link in the same place would be
         // integrityFailure.
         inspectortest::replaceWithSocket(package_.commitFile(root.reference().identifier()));
       },
       ErrorCode::packageUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each case, so `saved` does not exist yet when the package is copied there.
    TemporaryDirectory scratch;
    const Path saved = scratch.path() / "saved";
    std::filesystem::copy(package_.url(), saved, std::filesystem::copy_options::recursive);
    c.damage();
    EXPECT_THAT([&] { package_.inspect(); }, throwsError(c.expected));
    // The damaged package is removed before the copy returns. Copying over it would fail on files
    // that already exist, and files added by the damage would remain.
    std::filesystem::remove_all(package_.url());
    std::filesystem::copy(saved, package_.url(), std::filesystem::copy_options::recursive);
    // Confirms the restoration. If it had failed, the following cases could pass because of
    // leftover damage.
    ASSERT_NO_THROW(package_.inspect());
  }
}

TEST_F(PackageInspectionTest, MoreThanTwentyThousandEntriesExceedTheLimit) {
  const auto root = package_.writeCommit(1, snapshot(1));
  package_.writeHead(1, root);
  // Garbage that would fail the inspection if a single file were read or judged.
  const auto fill = [](const Path& directory, int count) {
    // The files are empty and created by plain system calls, which keeps tens of thousands of them
    // cheap. O_EXCL makes a name that already exists an error, so each pass really adds one entry.
    for (int n = 0; n < count; ++n) {
      const auto name = directory / ("x" + std::to_string(n));
      const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      // A failed ASSERT returns from this lambda alone; the test itself goes on.
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
  };
  // 20,000 entries in all pass the listing, and are then refused by their names.
  fill(package_.directory("heads"), 19'999);
  // The real head and 19,999 new files make exactly 20,000 entries, which the limit still allows.
  EXPECT_THAT([&] { package_.inspect(); }, throwsError(ErrorCode::integrityFailure));
  testkit::writeFile(package_.directory("heads") / "x-last", Bytes{1});
  // Entry 20,001 changes the error although the bad names are still there, so the count is judged
  // before the names.
  EXPECT_THAT([&] { package_.inspect(); }, throwsError(ErrorCode::resourceLimitExceeded));
  // The commits are read and opened before the heads are listed.
  inspectortest::flipByte(package_.commitFile(root.reference().identifier()), 60);
  // The heads directory is still over its limit, so integrityFailure can come only from the
  // damaged commit, met first.
  EXPECT_THAT([&] { package_.inspect(); }, throwsError(ErrorCode::integrityFailure));
  // 20,001 commit entries fail before any commit file is read.
  fill(package_.directory("commits"), 20'000);
  // The real commit and 20,000 new files make 20,001. The damaged commit is still present, but the
  // count now ends the inspection before its content matters.
  EXPECT_THAT([&] { package_.inspect(); }, throwsError(ErrorCode::resourceLimitExceeded));
}

TEST_F(PackageInspectionTest, AuthenticatedSnapshotReturnsTheRecordsOfOneCommit) {
  auto records = package_.packedItems(1, 1, 2);
  const auto chunk = package_.chunkedItem(9);
  records.insert(records.end(), chunk.begin(), chunk.end());
  const auto written = package_.writeSnapshot(1, records);
  const auto root = package_.writeCommit(1, written);
  const auto tip = package_.writeCommit(2, snapshot(2), {.parent = &root, .generation = 1});
  package_.writeHead(1, tip);
  // Calls the operation without limits or an envelope digest; it needs just the commit, the
  // package, the library domain and the key.
  const auto authenticated = [&](std::span<const std::uint8_t> commitIdentifier) {
    return Inspector::authenticateSnapshot(commitIdentifier, package_.package(),
                                           package_.libraryDomainIdentifier(), package_.bpmk());
  };

  const auto result = authenticated(root.reference().identifier());
  EXPECT_EQ(result.authenticatedCommit(), root);
  EXPECT_EQ(result.snapshot(), written.snapshot);
  // Equality of the lists includes their order, so the records must come back as they were
  // written.
  EXPECT_EQ(result.records(), written.records);

  // The first identifier is well formed but names no commit. The second is the root's without its
  // last byte and must not match as a prefix. Both give the same error.
  for (const Bytes& unknown :
       {identifier(0x60, 9),
        Bytes(root.reference().identifier().begin(), root.reference().identifier().end() - 1)}) {
    EXPECT_THAT([&] { authenticated(unknown); }, throwsError(ErrorCode::integrityFailure));
  }

  // Heads are not read; every commit file is.
  testkit::writeFile(package_.headFile(identifier(0x62, 1)), Bytes{1, 2, 3});
  EXPECT_THAT([&] { package_.inspect(); }, throwsError(ErrorCode::integrityFailure));
  // The broken head that just ended the inspection does not matter to this operation.
  EXPECT_EQ(authenticated(root.reference().identifier()).records(), written.records);
  inspectortest::flipByte(package_.commitFile(tip.reference().identifier()), 60);
  // The damaged tip is a descendant of the root and not part of its history, yet the request for
  // the root fails, since all commits are authenticated before one is picked.
  EXPECT_THAT([&] { authenticated(root.reference().identifier()); },
              throwsError(ErrorCode::integrityFailure));
}

// Commits that name their parents by reference only: no file is written or read.
std::map<Bytes, Inspector::AuthenticatedContent> contents(
    const std::vector<std::pair<std::uint8_t, std::optional<std::uint8_t>>>& links) {
  // References differ in their identifier alone. The values 0xFE and 0xFF used below are not
  // commit numbers in these maps, so they cannot be taken for parents.
  const auto reference = [](std::uint8_t n) {
    return VorlakenBackupArtifactReferenceV1(identifier(0x60, n), 100, Bytes(32, 1), 50,
                                             Bytes(32, 2));
  };
  const VorlakenBackupSnapshotV1 snapshot(
      identifier(0x40, 1), identifier(0x02, 2), 0, reference(0xFF), Bytes(32, 3), Bytes(32, 4),
      VorlakenBackupManifestCountsV1(0, 0, 0, 0, 0, 0, 0), 0, 0);
  std::map<Bytes, Inspector::AuthenticatedContent> result;
  for (const auto& [n, parent] : links) {
    std::optional<VorlakenBackupArtifactReferenceV1> parentReference;
    // The parent is not looked up in `links`. That is what allows a chain with a gap, such as {2,
    // 1} alone, or a cycle.
    if (parent) {
      parentReference = reference(*parent);
    }
    // Generation is 0 for a root and 1 for any other commit. In the chain 1, 2, 3 the last commit
    // therefore has 1 and not 2, so the expected order has to come from the parent references.
    const VorlakenBackupCommitV1 commit(identifier(0x60, n), identifier(0x02, 2), parentReference,
                                        reference(0xFE), identifier(0x50, 1), identifier(0x61, 1),
                                        1, parent ? 1 : 0, 0, Bytes(32, 4), {});
    // The expectations and records are null, so code run on these entries must not dereference
    // them.
    result.emplace(
        identifier(0x60, n),
        Inspector::AuthenticatedContent{Commit(reference(n), commit), snapshot, nullptr, nullptr});
  }
  return result;
}

std::map<Bytes, Preflight> preflights(const std::map<Bytes, Inspector::AuthenticatedContent>& all) {
  std::map<Bytes, Preflight> result;
  // Gives each commit a preflight under the same key, because the walk needs both a content and a
  // preflight for every commit it meets.
  for (const auto& [identifier, content] : all) {
    result.emplace(identifier, Preflight(identifier, content.snapshot.identifier(), 0, 1,
                                         content.authenticatedCommit.commit().generation(), false,
                                         content.snapshot.counts(), 0, 0, Evidence()));
  }
  return result;
}

TEST(Lineage, WalksFromTheTipToTheRootAndRefusesCyclesAndGaps) {
  const auto linear = contents({{1, std::nullopt}, {2, 1}, {3, 2}});
  EXPECT_EQ(commitIdentifiers(Inspector::lineage(identifier(0x60, 3), linear, preflights(linear))),
            (std::vector{identifier(0x60, 1), identifier(0x60, 2), identifier(0x60, 3)}));

  // From 1 the walk goes to 2 and back to 1. It has to notice the repeated commit, since a cycle
  // has no root at which to stop.
  const auto cycle = contents({{1, 2}, {2, 1}});
  EXPECT_THAT([&] { Inspector::lineage(identifier(0x60, 1), cycle, preflights(cycle)); },
              throwsError(ErrorCode::integrityFailure));
  // Commit 2 is found but its parent 1 is not. The walk must fail and not return a shortened
  // history that starts at 2.
  const auto gap = contents({{2, 1}});
  EXPECT_THAT([&] { Inspector::lineage(identifier(0x60, 2), gap, preflights(gap)); },
              throwsError(ErrorCode::integrityFailure));
  // The contents are complete this time and the preflights are empty, so the walk already fails at
  // the tip.
  EXPECT_THAT([&] { Inspector::lineage(identifier(0x60, 2), linear, {}); },
              throwsError(ErrorCode::integrityFailure));
}

}  // namespace
}  // namespace vorlaken
