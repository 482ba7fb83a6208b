/*
 * Tests the graph scan on small graphs written as compact shapes, checking the tips, the access
 * state or the exact error code. Commits are named by numbers, which the helpers turn into
 * identifiers and references, so the same number always names the same commit. The other commit
 * fields are held constant, which leaves parent, epoch, generation and tips to decide each
 * outcome. Since the scan stops at its first failure, inputs that break several rules also pin
 * down the order of its checks.
 */
#include "VorlakenCryptoPrimitives/backup_commit_graph_v1.h"

#include <algorithm>
#include <limits>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup_graph_test_support.h"

namespace vorlaken {
namespace {

using namespace graphtest;
namespace CommitGraph = VorlakenBackupCommitGraphV1;
using ScanError = VorlakenBackupCommitGraphV1Error;
using ScanCode = VorlakenBackupCommitGraphV1ErrorCode;
using AccessKind = VorlakenBackupCommitGraphAccessStateV1::Kind;
using Commits = std::vector<VorlakenAuthenticatedBackupCommitV1>;
using Heads = std::vector<VorlakenAuthenticatedBackupHeadV1>;

// Commit n's identifier; its reference differs from every other commit's only there.
Bytes commitId(std::uint32_t n) {
  // The number is written with its highest byte first, so that identifiers sort as the numbers do:
  // 256 starts 00 00 01 00 and comes after 255, which starts 00 00 00 FF. With the lowest byte
  // first, ascending numbers would no longer give ascending tips.
  Bytes id(16, 0xC0);
  id[0] = static_cast<std::uint8_t>(n >> 24);
  id[1] = static_cast<std::uint8_t>(n >> 16);
  id[2] = static_cast<std::uint8_t>(n >> 8);
  id[3] = static_cast<std::uint8_t>(n);
  return id;
}

VorlakenBackupArtifactReferenceV1 commitRef(std::uint32_t n) { return reference(commitId(n)); }

// Describes a commit by numbers. No parent makes a root. A parent or tip need not exist in the
// graph, which is how the tests produce missing references.
struct Shape {
  std::uint32_t id;
  std::optional<std::uint32_t> parent;
  std::uint64_t epoch;
  std::uint64_t generation;
  std::vector<std::uint32_t> tips = {};  // ascending
};

// The commit's own reference, its parent and its tips all come from commitRef, so a number given
// as parent or tip matches the commit with that number in every field.
VorlakenAuthenticatedBackupCommitV1 makeCommit(const Shape& shape) {
  std::optional<VorlakenBackupArtifactReferenceV1> parent;
  if (shape.parent) {
    parent = commitRef(*shape.parent);
  }
  std::vector<VorlakenBackupArtifactReferenceV1> tips;
  for (const auto tip : shape.tips) {
    tips.push_back(commitRef(tip));
  }
  return VorlakenAuthenticatedBackupCommitV1(
      commitRef(shape.id),
      VorlakenBackupCommitV1(commitId(shape.id), identifier(0x10), std::move(parent),
                             reference(identifier(0x20)), identifier(0x30), identifier(0x40),
                             shape.epoch, shape.generation, 0, filled(0xD0, 32), std::move(tips)));
}

Commits makeCommits(const std::vector<Shape>& shapes) {
  Commits commits;
  for (const auto& shape : shapes) {
    commits.push_back(makeCommit(shape));
  }
  return commits;
}

// The target is a full reference and not a number, so that a test can pass one that agrees with a
// commit in the identifier only.
VorlakenAuthenticatedBackupHeadV1 headOn(std::uint32_t headNumber,
                                         const VorlakenBackupArtifactReferenceV1& target) {
  Bytes id = commitId(headNumber);
  // Sets a head's identifier apart from that of the commit with the same number, whose last byte
  // is 0xC0.
  id[15] = 0xE0;
  return VorlakenAuthenticatedBackupHeadV1(reference(id),
                                           VorlakenBackupHeadV1(id, identifier(0x10), target, 0));
}

// Heads are numbered by position, so repeated targets do not give duplicate heads: {2, 2} makes
// heads 0 and 1, both on commit 2.
Heads headsOn(const std::vector<std::uint32_t>& targets) {
  Heads heads;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    heads.push_back(headOn(static_cast<std::uint32_t>(i), commitRef(targets[i])));
  }
  return heads;
}

// The order is kept, so comparing the result also checks that the tips come out ascending.
std::vector<Bytes> identifiersOf(const std::vector<VorlakenBackupCommitGraphTipV1>& tips) {
  std::vector<Bytes> ids;
  for (const auto& tip : tips) {
    ids.push_back(tip.reference().identifier());
  }
  return ids;
}

std::vector<Bytes> commitIds(std::initializer_list<std::uint32_t> numbers) {
  std::vector<Bytes> ids;
  for (const auto n : numbers) {
    ids.push_back(commitId(n));
  }
  return ids;
}

// Checks the code as well as the type; a scan that fails for some other reason does not pass.
void expectScanError(const Commits& commits, const Heads& heads, ScanCode expected) {
  EXPECT_THAT([&] { CommitGraph::scan(commits, heads); },
              testing::Throws<ScanError>(testing::Eq(ScanError(expected))));
}

TEST(BackupCommitGraphV1, NothingGivenIsWritableWithoutATip) {
  const auto scan = CommitGraph::scan({}, {});
  EXPECT_EQ(scan.accessState(), VorlakenBackupCommitGraphAccessStateV1::writable(std::nullopt));
  EXPECT_TRUE(scan.retainedTips().empty());
  EXPECT_TRUE(scan.validCommitIdentifiers().empty());
  EXPECT_EQ(scan.maximumWriterEpoch(), 0u);
}

TEST(BackupCommitGraphV1, CommitsWithoutHeadsHaveNoTip) {
  // Commit 3 moves from epoch 4 to 9, so its generation restarts at 1. The identifiers and the
  // maximum epoch are still reported although no head publishes anything.
  const auto commits = makeCommits({{1, {}, 4, 0}, {2, 1, 4, 1}, {3, 2, 9, 1}});
  const auto scan = CommitGraph::scan(commits, {});
  EXPECT_EQ(scan.accessState(), VorlakenBackupCommitGraphAccessStateV1::writable(std::nullopt));
  EXPECT_TRUE(scan.retainedTips().empty());
  EXPECT_EQ(scan.validCommitIdentifiers(),
            (std::set<Bytes>{commitId(1), commitId(2), commitId(3)}));
  EXPECT_EQ(scan.maximumWriterEpoch(), 9u);
}

TEST(BackupCommitGraphV1, LimitsAreCheckedBeforeAnythingElse) {
  // Copies of one record, which would otherwise be duplicates naming nothing.
  const Heads tooManyHeads(20'001, headOn(1, commitRef(1)));
  expectScanError({}, tooManyHeads, ScanCode::recordLimitExceeded);
  // The parent, commit 2, is absent, so a later limit check would give a duplicate or missing
  // reference error instead.
  const Commits tooManyCommits(20'001, makeCommit({1, 2, 1, 1}));
  expectScanError(tooManyCommits, {}, ScanCode::recordLimitExceeded);
}

// The largest input: a chain as deep as the commit limit, with a head on every commit. The walk
// must not recurse, so this also runs under AddressSanitizer's larger frames.
TEST(BackupCommitGraphV1, LongestChainWithAHeadOnEveryCommit) {
  constexpr std::uint32_t length = 20'000;
  Commits commits;
  std::vector<std::uint32_t> targets;
  commits.reserve(length);
  commits.push_back(makeCommit({0, {}, 1, 0}));
  targets.push_back(0);
  for (std::uint32_t n = 1; n < length; ++n) {
    // The chain stays in epoch 1 and starts at generation 0, so generation and number are the
    // same.
    commits.push_back(makeCommit({n, n - 1, 1, n}));
    targets.push_back(n);
  }
  const auto scan = CommitGraph::scan(commits, headsOn(targets));
  ASSERT_EQ(scan.retainedTips().size(), 1u);
  // All the commits are published, but only the last has no published descendant.
  EXPECT_EQ(scan.retainedTips().front().reference(), commitRef(length - 1));
  EXPECT_EQ(scan.accessState().canonicalTip(), scan.retainedTips().front());
  EXPECT_EQ(scan.validCommitIdentifiers().size(), length);
}

TEST(BackupCommitGraphV1, IdentifiersAreUniqueAmongCommitsAndAmongHeads) {
  const auto commits = makeCommits({{1, {}, 1, 0}});
  expectScanError({commits[0], commits[0]}, {}, ScanCode::duplicateIdentifier);
  const auto head = headOn(7, commitRef(1));
  expectScanError(commits, {head, head}, ScanCode::duplicateIdentifier);
  // Duplicate commits are found before duplicate heads and before any reference is resolved.
  expectScanError({commits[0], commits[0]}, {headOn(7, commitRef(9)), headOn(7, commitRef(9))},
                  ScanCode::duplicateIdentifier);

  // Commits and heads have separate indexes: a head may carry a commit's identifier.
  const VorlakenAuthenticatedBackupHeadV1 sharing(
      commitRef(1), VorlakenBackupHeadV1(commitId(1), identifier(0x10), commitRef(2), 0));
  const auto two = makeCommits({{1, {}, 1, 0}, {2, 1, 1, 1}});
  // The head carries commit 1's identifier and points at commit 2. Getting 2 shows that the target
  // is followed and not the head's own identifier.
  EXPECT_EQ(identifiersOf(CommitGraph::scan(two, Heads{sharing}).retainedTips()), commitIds({2}));
}

TEST(BackupCommitGraphV1, ReferencesMustMatchACommitExactly) {
  const auto graph = makeCommits({{1, {}, 1, 0}, {2, 1, 1, 1}});
  // Both references have commit 2's identifier and differ from its real reference in one other
  // field, the first in the frame byte count and the second in the plaintext digest.
  const auto otherCount =
      VorlakenBackupArtifactReferenceV1(commitId(2), 201, filled(0xF1, 32), 100, filled(0xF2, 32));
  const auto otherDigest =
      VorlakenBackupArtifactReferenceV1(commitId(2), 200, filled(0xF1, 32), 100, filled(0xF3, 32));
  expectScanError(graph, {headOn(1, otherCount)}, ScanCode::missingReference);
  expectScanError(graph, {headOn(1, otherDigest)}, ScanCode::missingReference);
  expectScanError(graph, headsOn({3}), ScanCode::missingReference);
  expectScanError(makeCommits({{1, {}, 1, 0}, {2, 9, 1, 1}}), {}, ScanCode::missingReference);
  // Commit 9 is absent and is named only as an acknowledged tip, which must resolve just as a
  // parent must.
  expectScanError(makeCommits({{1, {}, 1, 0}, {2, 1, 2, 1, {9}}}), {}, ScanCode::missingReference);
  // A reference check comes before the cycle and lineage checks.
  expectScanError(makeCommits({{1, 2, 1, 1}, {2, 1, 1, 5}, {3, 8, 1, 1}}), {},
                  ScanCode::missingReference);
}

TEST(BackupCommitGraphV1, CyclesAreRefused) {
  // Two commits that name each other as parent, with no root; then the same beside a valid
  // chain, and with generations that would also break the lineage rules.
  expectScanError(makeCommits({{1, 2, 1, 1}, {2, 1, 1, 1}}), {}, ScanCode::cyclicGraph);
  // Here there is a root, so the walk enters 5 and 6 and ends normally. The cycle shows only in
  // the count: 2 commits left out of 4.
  expectScanError(makeCommits({{5, {}, 1, 0}, {6, 5, 1, 1}, {1, 2, 1, 1}, {2, 1, 1, 1}}),
                  headsOn({6}), ScanCode::cyclicGraph);
  expectScanError(makeCommits({{1, 3, 1, 7}, {2, 1, 1, 1}, {3, 2, 1, 9}}), {},
                  ScanCode::cyclicGraph);
}

TEST(BackupCommitGraphV1, AuthenticatedWrappersMustAgreeOnTheIdentifier) {
  const auto commit = makeCommit({1, {}, 1, 0});
  EXPECT_THAT(
      [&] { VorlakenAuthenticatedBackupCommitV1(commitRef(2), commit.commit()); },
      testing::Throws<ScanError>(testing::Eq(ScanError(ScanCode::invalidAuthenticatedRecord))));
  // The head's identifier ends in 0xE0, so commitRef(1) does not match it even though both are
  // made from the number 1.
  const auto head = headOn(1, commitRef(1));
  EXPECT_THAT(
      [&] { VorlakenAuthenticatedBackupHeadV1(commitRef(1), head.head()); },
      testing::Throws<ScanError>(testing::Eq(ScanError(ScanCode::invalidAuthenticatedRecord))));
}

TEST(BackupCommitGraphV1, LineageRules) {
  // 1 is the root; 2, 5 and 6 are its children in epoch 1 (5 and 6 stand for other devices'
  // branches); 4 is a child of 2; 7, a child of 2 in epoch 2, acknowledges 5.
  const Shape root{1, {}, 1, 0};
  const Shape two{2, 1, 1, 1};
  const Shape five{5, 1, 1, 1};
  const Shape six{6, 1, 1, 1};
  const Shape four{4, 2, 1, 2};
  // A child of 7 in epoch 2 needs generation 2 and exactly the tips {5}. A child in a higher epoch
  // needs generation 1 and may add tips, but must keep 5.
  const Shape seven{7, 2, 2, 1, {5}};
  // Used on a child of a generation 0 root, where only 1 is accepted.
  const std::uint64_t maxGeneration = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::vector<Shape> shapes;
    bool valid;
  };
  // In the refused rows every reference resolves and no parent links form a cycle, so the lineage
  // check is the first that can fail. A new row has to include every commit it names, or it will
  // report missingReference instead.
  const std::vector<Case> cases{
      {"generations 0, 1, 2", {root, two, {3, 2, 1, 2}}, true},
      {"generations 0, 1, 3", {root, two, {3, 2, 1, 3}}, false},
      {"generation at the top of its range", {root, {2, 1, 1, maxGeneration}}, false},
      {"lower epoch than the parent", {{1, {}, 2, 0}, {2, 1, 1, 1}}, false},
      {"higher epoch, generation 2", {root, two, {3, 2, 2, 2}}, false},
      {"higher epoch, generation 1", {root, two, {3, 2, 2, 1}}, true},
      {"higher epoch acknowledging another branch", {root, two, five, {3, 2, 2, 1, {5}}}, true},
      {"root with an acknowledged tip", {{1, {}, 1, 0, {2}}, {2, {}, 0, 0}}, false},
      {"acknowledges its parent", {root, two, {3, 2, 2, 1, {2}}}, false},
      {"acknowledges its parent's ancestor", {root, two, {3, 2, 2, 1, {1}}}, false},
      {"acknowledges a descendant of its parent", {root, two, four, {3, 2, 2, 1, {4}}}, false},
      {"acknowledges a sibling", {root, two, five, {3, 1, 2, 1, {5}}}, false},
      {"acknowledges a commit of its own epoch",
       {root, two, {5, 1, 2, 1}, {3, 2, 2, 1, {5}}},
       false},
      {"acknowledges a commit of a higher epoch",
       {root, two, {5, 1, 3, 1}, {3, 2, 2, 1, {5}}},
       false},
      {"same epoch keeps the parent's acknowledgements",
       {root, two, five, seven, {3, 7, 2, 2, {5}}},
       true},
      {"same epoch drops them", {root, two, five, seven, {3, 7, 2, 2}}, false},
      // Every commit reference here differs from the others in the identifier only.
      {"same epoch names another tip", {root, two, five, six, seven, {3, 7, 2, 2, {6}}}, false},
      {"same epoch adds a tip", {root, two, five, six, seven, {3, 7, 2, 2, {5, 6}}}, false},
      {"higher epoch keeps them and adds one",
       {root, two, five, six, seven, {3, 7, 3, 1, {5, 6}}},
       true},
      {"higher epoch drops them", {root, two, five, six, seven, {3, 7, 3, 1, {6}}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto commits = makeCommits(c.shapes);
    if (c.valid) {
      // No heads are needed, because lineage is checked for every commit whether published or not.
      EXPECT_NO_THROW(CommitGraph::scan(commits, {}));
    } else {
      expectScanError(commits, {}, ScanCode::invalidLineage);
    }
  }
}

TEST(BackupCommitGraphV1, AnAcknowledgedTipChangedInOneFieldNamesNoCommit) {
  // Commit 3 copies its parent's acknowledged tip with one field changed: no commit is named by
  // the changed reference, so it cannot even resolve.
  auto commits = makeCommits({{1, {}, 1, 0}, {4, 1, 1, 1}, {5, 1, 1, 1}, {2, 4, 2, 1, {5}}});
  // Only the plaintext byte count is changed, to 101; the identifier is still that of commit 5.
  const VorlakenBackupArtifactReferenceV1 changed(commitId(5), 200, filled(0xF1, 32), 101,
                                                  filled(0xF2, 32));
  // Built by hand because a Shape can name tips only through commitRef. Commit 3 stays in its
  // parent's epoch, so the changed tip would break the lineage rules too; the expected code shows
  // that references are resolved first.
  commits.emplace_back(
      commitRef(3), VorlakenBackupCommitV1(commitId(3), identifier(0x10), commitRef(2),
                                           reference(identifier(0x20)), identifier(0x30),
                                           identifier(0x40), 2, 2, 0, filled(0xD0, 32), {changed}));
  expectScanError(commits, {}, ScanCode::missingReference);
}

TEST(BackupCommitGraphV1, TipsAreTheMaximalPublishedCommits) {
  const auto chain = makeCommits({{1, {}, 1, 0}, {2, 1, 1, 1}, {3, 2, 1, 2}});
  struct Case {
    const char* name;
    std::vector<std::uint32_t> heads;
    std::vector<Bytes> tips;
  };
  // In the first row commit 3 has no head, so 2 is the tip even though it has a child. In the
  // other rows the head on 3 hides those on its ancestors.
  const std::vector<Case> cases{
      {"two heads on one commit", {2, 2}, commitIds({2})},
      {"a head on a commit and one on its descendant", {1, 3}, commitIds({3})},
      {"heads everywhere", {3, 1, 2}, commitIds({3})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto scan = CommitGraph::scan(chain, headsOn(c.heads));
    EXPECT_EQ(identifiersOf(scan.retainedTips()), c.tips);
    EXPECT_EQ(scan.accessState().kind(), AccessKind::writable);
    // An ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(scan.accessState().canonicalTip().has_value());
    EXPECT_EQ(scan.accessState().canonicalTip()->reference().identifier(), c.tips.front());
  }
}

TEST(BackupCommitGraphV1, TwoDevicesThatForkedAreReadOnly) {
  // Devices write 3 and 2 on the same root without seeing each other.
  const auto commits = makeCommits({{1, {}, 1, 0}, {3, 1, 1, 1}, {2, 1, 1, 1}});
  const auto scan = CommitGraph::scan(commits, headsOn({3, 2}));
  // The heads were given as 3, 2, and the commits in that order too, yet the tips come back as 2,
  // 3.
  EXPECT_EQ(identifiersOf(scan.retainedTips()), commitIds({2, 3}));
  EXPECT_EQ(scan.accessState().kind(), AccessKind::readOnlyFork);
  // A fork hands over all its tips but singles none out to continue from.
  EXPECT_EQ(scan.accessState().tips(), scan.retainedTips());
  EXPECT_FALSE(scan.accessState().canonicalTip().has_value());
}

TEST(BackupCommitGraphV1, AForkAcknowledgedByAHigherEpochIsCanonicalAgain) {
  // After the fork (2 and 3), device A writes 4 in epoch 2, acknowledging device B's tip 3.
  const auto commits = makeCommits({{1, {}, 1, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}, {4, 2, 2, 1, {3}}});
  const auto scan = CommitGraph::scan(commits, headsOn({2, 3, 4}));
  // Commit 2 has a head as well, but 4 descends from it, so only 3 and 4 remain.
  EXPECT_EQ(identifiersOf(scan.retainedTips()), commitIds({3, 4}));
  // Commit 4 stands at position 1 because the tips are in ascending order.
  EXPECT_EQ(scan.accessState(),
            VorlakenBackupCommitGraphAccessStateV1::writable(scan.retainedTips()[1]));
  EXPECT_EQ(scan.maximumWriterEpoch(), 2u);

  // A third branch that 4 does not acknowledge leaves the package forked.
  auto withThird = commits;
  // Commit 5 is a valid sibling of 2 and 3. Since 4 acknowledges only 3, no tip acknowledges both
  // of the others.
  withThird.push_back(makeCommit({5, 1, 1, 1}));
  const auto forked = CommitGraph::scan(withThird, headsOn({3, 4, 5}));
  EXPECT_EQ(forked.accessState(),
            VorlakenBackupCommitGraphAccessStateV1::readOnlyFork(forked.retainedTips()));
  EXPECT_EQ(identifiersOf(forked.retainedTips()), commitIds({3, 4, 5}));
}

// A forest with two roots, a branch, an acknowledged branch and several heads.
std::vector<Shape> richGraph(bool withSecondRoot) {
  // Commits 1 to 10 form a chain in epoch 1 with generations 0 to 9.
  std::vector<Shape> shapes{{1, {}, 1, 0}};
  for (std::uint32_t n = 2; n <= 10; ++n) {
    shapes.push_back({n, n - 1, 1, n - 1});
  }
  // Branches off at commit 5, whose generation is 4, and so has generation 5. Commits 12 to 15
  // carry on with n - 6, which gives 6 to 9.
  shapes.push_back({11, 5, 1, 5});
  for (std::uint32_t n = 12; n <= 15; ++n) {
    shapes.push_back({n, n - 1, 1, n - 6});
  }
  // Raises the epoch on top of 10, so the generation restarts at 1 and the end of the side branch
  // can be acknowledged. Commit 17 stays in that epoch and has to repeat the same tip.
  shapes.push_back({16, 10, 2, 1, {15}});
  shapes.push_back({17, 16, 2, 2, {15}});
  // A separate tree with its own epoch. Nothing in it acknowledges the first tree or is
  // acknowledged by it.
  if (withSecondRoot) {
    shapes.push_back({20, {}, 7, 0});
    shapes.push_back({21, 20, 7, 1});
  }
  return shapes;
}

TEST(BackupCommitGraphV1, TheResultDoesNotDependOnTheInputOrder) {
  for (const bool withSecondRoot : {false, true}) {
    SCOPED_TRACE(withSecondRoot);
    auto commits = makeCommits(richGraph(withSecondRoot));
    // The heads on 3 and 10 are hidden by 17, and the one on 12 by 15. Commit 21 is given two
    // heads but is expected only once.
    auto heads = headsOn(withSecondRoot ? std::vector<std::uint32_t>{3, 10, 15, 17, 21, 21, 12}
                                        : std::vector<std::uint32_t>{3, 10, 15, 17, 12});
    const auto expected = CommitGraph::scan(commits, heads);
    EXPECT_EQ(identifiersOf(expected.retainedTips()),
              withSecondRoot ? commitIds({15, 17, 21}) : commitIds({15, 17}));
    // Commit 17 acknowledges 15, which makes the single tree writable. With the second root, 21 is
    // a tip that 17 does not acknowledge, so the result is a fork even though 21 has the highest
    // epoch.
    EXPECT_EQ(expected.accessState().kind(),
              withSecondRoot ? AccessKind::readOnlyFork : AccessKind::writable);
    // The seeds are fixed, so the same sequence of orderings comes up on every run with a given
    // standard library.
    std::mt19937_64 random(withSecondRoot ? 2 : 1);
    for (int ordering = 0; ordering < 100; ++ordering) {
      std::shuffle(commits.begin(), commits.end(), random);
      std::shuffle(heads.begin(), heads.end(), random);
      // Compares the whole scan result with the one from the unshuffled input and ends the test at
      // the first ordering that differs.
      ASSERT_EQ(CommitGraph::scan(commits, heads), expected) << "ordering " << ordering;
    }
  }
}

}  // namespace
}  // namespace vorlaken
