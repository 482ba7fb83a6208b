/*
 * Checks a set of backup commits and heads as a graph, then works out which published commits are
 * its tips and whether writing may go on from one of them. The scan runs in a fixed order: size
 * limits, duplicate identifiers, references, cycles, lineage, then tips and access state. Later
 * stages rely on what earlier ones proved, and the first failure throws. Commits are handled by
 * their position in the input, through one identifier index and one parent forest built per scan.
 * The index keys point into the input's identifiers, so the input must stay in place until the
 * scan ends.
 */
#include "VorlakenCryptoPrimitives/backup_commit_graph_v1.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace vorlaken {

const char* VorlakenBackupCommitGraphV1Error::nameOf(Code code) noexcept {
  // There is no default case, so a compiler can warn when a new code has no name. The return after
  // the switch serves a value outside the enumeration.
  switch (code) {
    case Code::duplicateIdentifier:
      return "VorlakenBackupCommitGraphV1Error.duplicateIdentifier";
    case Code::invalidAuthenticatedRecord:
      return "VorlakenBackupCommitGraphV1Error.invalidAuthenticatedRecord";
    case Code::recordLimitExceeded:
      return "VorlakenBackupCommitGraphV1Error.recordLimitExceeded";
    case Code::missingReference:
      return "VorlakenBackupCommitGraphV1Error.missingReference";
    case Code::invalidLineage:
      return "VorlakenBackupCommitGraphV1Error.invalidLineage";
    case Code::cyclicGraph:
      return "VorlakenBackupCommitGraphV1Error.cyclicGraph";
  }
  return "VorlakenBackupCommitGraphV1Error";
}

VorlakenAuthenticatedBackupCommitV1::VorlakenAuthenticatedBackupCommitV1(
    VorlakenBackupArtifactReferenceV1 reference, VorlakenBackupCommitV1 commit)
    : reference_(std::move(reference)), commit_(std::move(commit)) {
  // The members are compared because both parameters have already been moved from. Only the
  // identifier is matched here; the reference's counts and digests are not held against the
  // commit.
  if (reference_.identifier() != commit_.identifier()) {
    throw VorlakenBackupCommitGraphV1Error(
        VorlakenBackupCommitGraphV1ErrorCode::invalidAuthenticatedRecord);
  }
}

VorlakenAuthenticatedBackupHeadV1::VorlakenAuthenticatedBackupHeadV1(
    VorlakenBackupArtifactReferenceV1 reference, VorlakenBackupHeadV1 head)
    : reference_(std::move(reference)), head_(std::move(head)) {
  if (reference_.identifier() != head_.identifier()) {
    throw VorlakenBackupCommitGraphV1Error(
        VorlakenBackupCommitGraphV1ErrorCode::invalidAuthenticatedRecord);
  }
}

namespace {

using ErrorCode = VorlakenBackupCommitGraphV1ErrorCode;
using Bytes = std::vector<std::uint8_t>;
using Commits = std::span<const VorlakenAuthenticatedBackupCommitV1>;
using Heads = std::span<const VorlakenAuthenticatedBackupHeadV1>;

// Stands for "no parent". It cannot clash with a real position, since positions are always below
// commits.size().
constexpr std::size_t noCommit = std::numeric_limits<std::size_t>::max();

[[noreturn]] void fail(ErrorCode code) { throw VorlakenBackupCommitGraphV1Error(code); }

void require(bool condition, ErrorCode code) {
  if (!condition) {
    fail(code);
  }
}

// Identifiers as hash keys without copying them; the inputs outlive the scan.
std::string_view keyOf(const Bytes& identifier) noexcept {
  // The length is passed along because an identifier may contain zero bytes, which would cut a
  // plain C string short.
  return {reinterpret_cast<const char*>(identifier.data()), identifier.size()};
}

// Commit identifier to the commit's position in the input.
using CommitIndex = std::unordered_map<std::string_view, std::size_t>;

// emplace leaves an existing entry alone and reports false, so the second commit with the same
// identifier throws instead of replacing the first.
CommitIndex uniqueCommits(Commits commits) {
  CommitIndex index;
  index.reserve(commits.size());
  for (std::size_t i = 0; i < commits.size(); ++i) {
    require(index.emplace(keyOf(commits[i].reference().identifier()), i).second,
            ErrorCode::duplicateIdentifier);
  }
  return index;
}

// The index is dropped on return, since nothing looks a head up by identifier. Being separate from
// the commit index, it lets a head share an identifier with a commit.
void uniqueHeads(Heads heads) {
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(heads.size());
  for (std::size_t i = 0; i < heads.size(); ++i) {
    require(index.emplace(keyOf(heads[i].reference().identifier()), i).second,
            ErrorCode::duplicateIdentifier);
  }
}

// The position of the commit that `reference` names exactly, in all five fields.
std::size_t resolve(const VorlakenBackupArtifactReferenceV1& reference, Commits commits,
                    const CommitIndex& index) {
  const auto found = index.find(keyOf(reference.identifier()));
  // The iterator is compared with end() before it is used. A known identifier with another count
  // or digest is reported as missing, just like an unknown one.
  require(found != index.end() && commits[found->second].reference() == reference,
          ErrorCode::missingReference);
  return found->second;
}

// The parent position of every commit (noCommit for a root), once every reference resolves.
std::vector<std::size_t> validateReferences(Commits commits, Heads heads,
                                            const CommitIndex& index) {
  std::vector<std::size_t> parents(commits.size(), noCommit);
  for (std::size_t i = 0; i < commits.size(); ++i) {
    const auto& commit = commits[i].commit();
    if (commit.parent()) {
      parents[i] = resolve(*commit.parent(), commits, index);
    }
    for (const auto& tip : commit.acknowledgedAlternateTips()) {
      // The position is not needed; the call is made because it throws. Thanks to it, later stages
      // can look up tips and head targets with index.at and find them.
      resolve(tip, commits, index);
    }
  }
  for (const auto& head : heads) {
    resolve(head.head().commit(), commits, index);
  }
  return parents;
}

// The forest of parent links, numbered by one depth-first walk from every root in ascending
// identifier order: a commit is a proper ancestor of another exactly when the walk entered it
// earlier and left it later. Built once per scan.
class Ancestry {
 public:
  // The commits are read only during construction, to sort by identifier; the object keeps
  // positions and no link to the input.
  Ancestry(Commits commits, std::vector<std::size_t> parents)
      : parents_(std::move(parents)),
        children_(commits.size()),
        entryOrder_(commits.size(), 0),
        exitOrder_(commits.size(), 0) {
    const auto byIdentifier = [&commits](std::size_t a, std::size_t b) {
      return commits[a].reference().identifier() < commits[b].reference().identifier();
    };
    std::vector<std::size_t> roots;
    for (std::size_t i = 0; i < commits.size(); ++i) {
      if (parents_[i] == noCommit) {
        roots.push_back(i);
      } else {
        children_[parents_[i]].push_back(i);
      }
    }
    // Sorting the roots, and the children below, makes the walk follow identifiers and not the
    // order in which the commits were supplied.
    std::sort(roots.begin(), roots.end(), byIdentifier);
    for (auto& children : children_) {
      std::sort(children.begin(), children.end(), byIdentifier);
    }
    walk(roots);
  }

  std::size_t parent(std::size_t commit) const noexcept { return parents_[commit]; }
  const std::vector<std::size_t>& children(std::size_t commit) const noexcept {
    return children_[commit];
  }
  // Every commit, each after all of its descendants.
  const std::vector<std::size_t>& exitSequence() const noexcept { return exitSequence_; }

  // Answers in constant time from nested intervals. In a chain 1, 2, 3 the walk gives entry and
  // exit numbers 0 and 5, 1 and 4, 2 and 3, so 1 is an ancestor of 3 because 0 < 2 and 3 < 5. Two
  // siblings get separate intervals such as 1 to 2 and 3 to 4, which fail the exit comparison.
  bool isProperAncestor(std::size_t a, std::size_t b) const noexcept {
    return a != b && entryOrder_[a] < entryOrder_[b] && exitOrder_[b] < exitOrder_[a];
  }

 private:
  enum class State : std::uint8_t { unvisited, visiting, visited };

  // A commit goes on the stack first to be entered and then, with exiting set, to be closed after
  // its whole subtree.
  struct StackEntry {
    std::size_t commit;
    bool exiting;
  };

  // An explicit stack, so that a chain of any length needs no deep call stack.
  void walk(const std::vector<std::size_t>& roots) {
    std::vector<State> states(parents_.size(), State::unvisited);
    // Entries and exits draw from the same counter, so all the numbers are distinct and can be
    // compared as nested intervals.
    std::uint64_t counter = 0;
    std::vector<StackEntry> stack;
    for (const auto root : roots) {
      stack.push_back({root, false});
      while (!stack.empty()) {
        // This is a copy because the pop and the pushes below would invalidate a reference into
        // the stack.
        const StackEntry entry = stack.back();
        stack.pop_back();
        if (entry.exiting) {
          states[entry.commit] = State::visited;
          exitOrder_[entry.commit] = counter++;
          exitSequence_.push_back(entry.commit);
          continue;
        }
        // A commit may be entered only once; a second entry would overwrite its numbers and spoil
        // the ancestor test.
        require(states[entry.commit] == State::unvisited, ErrorCode::cyclicGraph);
        states[entry.commit] = State::visiting;
        entryOrder_[entry.commit] = counter++;
        // Pushed before the children, so it lies beneath them and is popped only when all of them
        // have been closed.
        stack.push_back({entry.commit, true});
        const auto& children = children_[entry.commit];
        // Pushed last to first, so that they are entered in ascending order.
        for (auto child = children.rbegin(); child != children.rend(); ++child) {
          stack.push_back({*child, false});
        }
      }
    }
    // A commit on a cycle of parent links has no root to be reached from.
    require(exitSequence_.size() == parents_.size(), ErrorCode::cyclicGraph);
  }

  std::vector<std::size_t> parents_;
  std::vector<std::vector<std::size_t>> children_;
  std::vector<std::uint64_t> entryOrder_;
  std::vector<std::uint64_t> exitOrder_;
  std::vector<std::size_t> exitSequence_;
};

// Matching the identifier alone is enough: by now every reference has been resolved against the
// commits in all fields, so two with the same identifier are equal.
bool containsIdentifier(const std::vector<VorlakenBackupArtifactReferenceV1>& sortedTips,
                        const Bytes& identifier) {
  // Acknowledged tips are strictly ascending by identifier (the commit's constructor checks).
  const auto found = std::lower_bound(sortedTips.begin(), sortedTips.end(), identifier,
                                      [](const VorlakenBackupArtifactReferenceV1& tip,
                                         const Bytes& id) { return tip.identifier() < id; });
  // lower_bound gives the first tip not below the identifier, which may be a different one, so
  // equality still has to be tested.
  return found != sortedTips.end() && found->identifier() == identifier;
}

// Generation counts commits since the writer epoch last rose; epochs never fall along a branch;
// acknowledgements are taken up only when the epoch rises, keep all of the parent's, name only
// commits of lower epochs and never the commit's own line.
void validateLineage(Commits commits, const CommitIndex& index, const Ancestry& ancestry) {
  for (std::size_t c = 0; c < commits.size(); ++c) {
    const auto& commit = commits[c].commit();
    const auto& tips = commit.acknowledgedAlternateTips();
    const std::size_t p = ancestry.parent(c);
    // The continue also keeps noCommit from being used as a subscript below. A root's writer epoch
    // is not restricted here.
    if (p == noCommit) {
      require(commit.generation() == 0 && tips.empty(), ErrorCode::invalidLineage);
      continue;
    }
    const auto& parent = commits[p].commit();
    if (commit.writerEpoch() == parent.writerEpoch()) {
      // The maximum is ruled out first because adding 1 to it would wrap to 0, and a child of
      // generation 0 would then pass as its successor.
      require(parent.generation() != std::numeric_limits<std::uint64_t>::max() &&
                  parent.generation() + 1 == commit.generation(),
              ErrorCode::invalidLineage);
      // Whole lists are compared, so within an epoch a tip can be neither added, dropped nor
      // swapped.
      require(tips == parent.acknowledgedAlternateTips(), ErrorCode::invalidLineage);
    } else {
      require(commit.writerEpoch() > parent.writerEpoch(), ErrorCode::invalidLineage);
      // The count restarts at 1 and not at 0, which is kept for roots. A child in epoch 2 of a
      // parent with epoch 1 and generation 5 has generation 1.
      require(commit.generation() == 1, ErrorCode::invalidLineage);
      // The new list may grow but not shrink: after a parent with {5}, the list {5, 6} passes and
      // {6} fails.
      for (const auto& inherited : parent.acknowledgedAlternateTips()) {
        require(containsIdentifier(tips, inherited.identifier()), ErrorCode::invalidLineage);
      }
      for (const auto& tip : tips) {
        const auto found = index.find(keyOf(tip.identifier()));
        require(found != index.end() &&
                    commits[found->second].commit().writerEpoch() < commit.writerEpoch(),
                ErrorCode::invalidLineage);
      }
    }
    // Applies to inherited tips as well as new ones. The test is made against the parent, so it
    // refuses the parent itself, its ancestors and all its descendants, which include this commit
    // and its siblings. If 2 and 5 are children of 1, a child of 2 may acknowledge 5 but neither 1
    // nor 2.
    for (const auto& tip : tips) {
      const std::size_t a = index.at(keyOf(tip.identifier()));
      require(a != p && !ancestry.isProperAncestor(a, p) && !ancestry.isProperAncestor(p, a),
              ErrorCode::invalidLineage);
    }
  }
}

// The published commits that no other published commit descends from, in ascending identifier
// order. Every commit is seen once, after all of its descendants (the walk's exit order serves
// where a sort by descending depth would: children always come before their parent).
std::vector<VorlakenBackupCommitGraphTipV1> retainedTips(Commits commits, Heads heads,
                                                         const CommitIndex& index,
                                                         const Ancestry& ancestry) {
  std::vector<bool> published(commits.size(), false);
  for (const auto& head : heads) {
    // Several heads on one commit set the same flag, so the commit can appear only once among the
    // tips.
    published[index.at(keyOf(head.head().commit().identifier()))] = true;
  }
  std::vector<bool> subtreeHoldsPublished(commits.size(), false);
  std::vector<std::size_t> maximal;
  for (const auto commit : ancestry.exitSequence()) {
    bool below = false;
    for (const auto child : ancestry.children(commit)) {
      below = below || subtreeHoldsPublished[child];
    }
    // Take a chain 1, 2, 3 with heads on 1 and 3. The walk leaves 3 first and keeps it; 2 has no
    // head but passes the flag upwards, so 1 is left out.
    if (published[commit] && !below) {
      maximal.push_back(commit);
    }
    subtreeHoldsPublished[commit] = published[commit] || below;
  }
  // Exit order follows the shape of the forest, so the tips have to be sorted to come out by
  // identifier.
  std::sort(maximal.begin(), maximal.end(), [&commits](std::size_t a, std::size_t b) {
    return commits[a].reference().identifier() < commits[b].reference().identifier();
  });
  std::vector<VorlakenBackupCommitGraphTipV1> tips;
  tips.reserve(maximal.size());
  for (const auto commit : maximal) {
    tips.emplace_back(commits[commit]);
  }
  return tips;
}

// No tips means writable with nothing to continue from, and a single tip is continued directly.
// With several, exactly one must acknowledge all the others. Tips 3 and 4 are writable on 4 if 4
// acknowledges 3; a further tip 5 that 4 does not acknowledge turns them into a fork.
VorlakenBackupCommitGraphAccessStateV1 accessState(
    const std::vector<VorlakenBackupCommitGraphTipV1>& tips) {
  if (tips.empty()) {
    return VorlakenBackupCommitGraphAccessStateV1::writable(std::nullopt);
  }
  if (tips.size() == 1) {
    return VorlakenBackupCommitGraphAccessStateV1::writable(tips.front());
  }
  std::size_t candidateCount = 0;
  // Points into tips, which must not change until the candidate has been used.
  const VorlakenBackupCommitGraphTipV1* candidate = nullptr;
  for (const auto& tip : tips) {
    const auto& acknowledged = tip.commit().acknowledgedAlternateTips();
    const bool acknowledgesAllOthers =
        std::all_of(tips.begin(), tips.end(), [&](const VorlakenBackupCommitGraphTipV1& other) {
          return &other == &tip || containsIdentifier(acknowledged, other.reference().identifier());
        });
    if (acknowledgesAllOthers) {
      ++candidateCount;
      candidate = &tip;
    }
  }
  if (candidateCount == 1) {
    return VorlakenBackupCommitGraphAccessStateV1::writable(*candidate);
  }
  return VorlakenBackupCommitGraphAccessStateV1::readOnlyFork(tips);
}

}  // namespace

VorlakenBackupCommitGraphScanV1 VorlakenBackupCommitGraphV1::scan(Commits commits, Heads heads) {
  // Checked before any index is built, so oversized input costs no further work. Sizes equal to
  // the limits are accepted.
  require(commits.size() <= static_cast<std::size_t>(maximumCommitCount) &&
              heads.size() <= static_cast<std::size_t>(maximumHeadCount),
          ErrorCode::recordLimitExceeded);
  const CommitIndex index = uniqueCommits(commits);
  uniqueHeads(heads);
  // The references are validated while the argument is evaluated, so a missing one is reported
  // before the constructor looks for cycles.
  const Ancestry ancestry(commits, validateReferences(commits, heads, index));
  validateLineage(commits, index, ancestry);

  auto tips = retainedTips(commits, heads, index, ancestry);
  std::uint64_t maximumWriterEpoch = 0;
  std::set<Bytes> validCommitIdentifiers;
  // Takes in every commit, published or not. With no commits the maximum epoch stays 0.
  for (const auto& commit : commits) {
    maximumWriterEpoch = std::max(maximumWriterEpoch, commit.commit().writerEpoch());
    validCommitIdentifiers.insert(commit.reference().identifier());
  }
  // Worked out in its own statement, before the tips are moved into the result.
  auto state = accessState(tips);
  return VorlakenBackupCommitGraphScanV1(std::move(state), std::move(tips),
                                         std::move(validCommitIdentifiers), maximumWriterEpoch);
}

}  // namespace vorlaken
