#include "VorlakenKeyManagement/key_envelope_rotation_store_v1.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "VorlakenCryptoPrimitives/sha256.h"

#include "key_envelope_rotation_records_v1.h"

namespace vorlaken {

namespace {

namespace fs = std::filesystem;
using Store = VorlakenKeyEnvelopeRotationStoreV1;
using Error = VorlakenKeyEnvelopeRotationStoreV1Error;
using Bytes = std::vector<std::uint8_t>;
using FaultPoint = VorlakenKeyEnvelopeRotationFaultPointV1;
using Kind = VorlakenKeyEnvelopeRotationStatusV1::Kind;

constexpr std::uint64_t largestGeneration = std::numeric_limits<std::uint64_t>::max();

bool sameBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

Bytes copyOf(std::span<const std::uint8_t> bytes) { return Bytes(bytes.begin(), bytes.end()); }

}  // namespace

Store::Graph Store::graph() const {
  validateOwnedRoot();
  std::map<Bytes, ActivationRecord> activations;
  for (const fs::path& url : recordURLs(activationDirectoryURL_)) {
    ActivationRecord activation = ActivationRecord::decode(readBounded(url));
    validateRecordContext(activation.target(), activation.slotIdentifier());
    Bytes named = RecordCodec::fromHexIdentifier(url.stem().native());
    if (named != activation.identifier() || activations.contains(named)) {
      throw Error::duplicateRecord();
    }
    activations.emplace(std::move(named), std::move(activation));
  }
  if (activations.empty()) {
    // A pointer names a tip, so it cannot outlive every activation.
    if (entryExists(activePointerURL_)) {
      throw Error::corruptGraph();
    }
    return Graph::empty();
  }

  std::set<Bytes> candidates;
  std::set<Bytes> parents;
  for (const auto& [identifier, activation] : activations) {
    if (!candidates.insert(activation.candidateIdentifier()).second) {
      throw Error::corruptGraph();
    }
    const auto& parentIdentifier = activation.parentIdentifier();
    if (!parentIdentifier) {
      if (activation.generation() != 1) {
        throw Error::corruptGraph();
      }
    } else {
      const auto parent = activations.find(*parentIdentifier);
      if (parent == activations.end() || parent->second.generation() == largestGeneration ||
          activation.generation() != parent->second.generation() + 1) {
        throw Error::corruptGraph();
      }
      parents.insert(*parentIdentifier);
    }
    validateCandidateOrRetirement(activation, activations);
  }

  // The map is ordered by unsigned byte comparison of the identifiers, the order of the tips.
  std::vector<ActivationRecord> tips;
  for (const auto& [identifier, activation] : activations) {
    if (!parents.contains(identifier)) {
      tips.push_back(activation);
    }
  }
  if (tips.empty()) {
    throw Error::corruptGraph();
  }
  if (tips.size() > 1) {
    return Graph::forked(std::move(tips));
  }
  const ActivationRecord& tip = tips.front();
  CandidateRecord candidate =
      readCandidate(recordURL(envelopeDirectoryURL_, tip.candidateIdentifier()));
  if (candidate.identifier() != tip.candidateIdentifier() ||
      candidate.generation() != tip.generation() ||
      VorlakenSHA256::digest(candidate.encoded()) != tip.candidateRecordDigest()) {
    throw Error::corruptGraph();
  }
  return Graph::active(tip, std::move(candidate), std::move(activations));
}

void Store::validateCandidateOrRetirement(
    const ActivationRecord& activation,
    const std::map<Bytes, ActivationRecord>& knownActivations) const {
  const fs::path candidateURL = recordURL(envelopeDirectoryURL_, activation.candidateIdentifier());
  if (entryExists(candidateURL)) {
    const CandidateRecord candidate = readCandidate(candidateURL);
    if (candidate.identifier() != activation.candidateIdentifier() ||
        candidate.generation() != activation.generation() ||
        VorlakenSHA256::digest(candidate.encoded()) != activation.candidateRecordDigest()) {
      throw Error::corruptGraph();
    }
    return;
  }
  const fs::path retirementURL =
      recordURL(retirementDirectoryURL_, activation.candidateIdentifier());
  if (!entryExists(retirementURL)) {
    throw Error::missingRecord();
  }
  const RetirementRecord retirement = RetirementRecord::decode(readBounded(retirementURL));
  validateRecordContext(retirement.target(), retirement.slotIdentifier());
  // Only a later generation, which no longer needs this envelope, may have authorised it.
  const auto authorizing = knownActivations.find(retirement.authorizingActivationIdentifier());
  if (retirement.candidateIdentifier() != activation.candidateIdentifier() ||
      retirement.candidateRecordDigest() != activation.candidateRecordDigest() ||
      RecordCodec::fromHexIdentifier(retirementURL.stem().native()) !=
          retirement.candidateIdentifier() ||
      authorizing == knownActivations.end() ||
      authorizing->second.generation() <= activation.generation()) {
    throw Error::corruptGraph();
  }
}

VorlakenKeyEnvelopeRotationStatusV1 Store::status() const {
  const UniqueFileDescriptor lock = lockForReading();
  return graph().publicStatus();
}

std::optional<Bytes> Store::activeEnvelope() const {
  const UniqueFileDescriptor lock = lockForReading();
  const Graph current = graph();
  switch (current.kind()) {
    case Kind::empty:
      return std::nullopt;
    case Kind::forked:
      throw Error::forkDetected();
    case Kind::active:
      break;
  }
  if (current.tip().candidateIdentifier() != current.candidate().identifier()) {
    throw Error::corruptGraph();
  }
  return current.candidate().envelope();
}

void Store::requireExpectedTip(std::optional<std::span<const std::uint8_t>> expected) const {
  const Graph current = graph();
  switch (current.kind()) {
    case Kind::forked:
      throw Error::forkDetected();
    case Kind::empty:
      if (expected) {
        throw Error::activeExpectationMismatch();
      }
      return;
    case Kind::active:
      if (!expected || !sameBytes(*expected, current.tip().identifier())) {
        throw Error::activeExpectationMismatch();
      }
      return;
  }
}

VorlakenKeyEnvelopeRotationReceiptV1 Store::rotate(
    std::optional<std::span<const std::uint8_t>> expectedActiveActivationIdentifier,
    std::span<const std::uint8_t> candidateIdentifier, std::span<const std::uint8_t> envelope,
    const EnvelopeVerifier& verifyEnvelope) const {
  return rotate(expectedActiveActivationIdentifier, candidateIdentifier, envelope, FaultInjector(),
                verifyEnvelope);
}

VorlakenKeyEnvelopeRotationReceiptV1 Store::rotate(
    std::optional<std::span<const std::uint8_t>> expectedActiveActivationIdentifier,
    std::span<const std::uint8_t> candidateIdentifier, std::span<const std::uint8_t> envelope,
    const FaultInjector& faultInjector, const EnvelopeVerifier& verifyEnvelope) const {
  const auto reached = [&faultInjector](FaultPoint point) {
    if (faultInjector) {
      faultInjector(point);
    }
  };
  validateIdentifier(candidateIdentifier);
  if (envelope.empty() || envelope.size() > maximumEnvelopeByteCount) {
    throw Error::invalidEnvelope();
  }

  // The candidate is staged, published and read back under the exclusive lock, so that the next
  // writer may clear "temporary"; the lock is let go before the caller's closure runs.
  auto lock = lockForWriting();
  const Graph current = graph();
  std::optional<ActivationRecord> previous;
  std::uint64_t generation = 1;
  switch (current.kind()) {
    case Kind::forked:
      throw Error::forkDetected();
    case Kind::active:
      if (!expectedActiveActivationIdentifier ||
          !sameBytes(*expectedActiveActivationIdentifier, current.tip().identifier())) {
        throw Error::activeExpectationMismatch();
      }
      if (current.tip().generation() == largestGeneration) {
        throw Error::generationOverflow();
      }
      generation = current.tip().generation() + 1;
      previous = current.tip();
      break;
    case Kind::empty:
      if (expectedActiveActivationIdentifier) {
        throw Error::activeExpectationMismatch();
      }
      break;
  }
  // The chain of an active store is one path from generation 1 to its tip, so the new generation
  // is the number of activation files once this rotation is done. Of the store's other listings,
  // the root's never holds more than its six names and "temporary" is emptied by every writer;
  // candidates and retirements are reached by name, never listed. Only the activations can
  // outgrow their listing, and a store whose activations could no longer be listed could no
  // longer be read.
  if (generation > maximumActivationCount) {
    throw Error::storeFull(maximumActivationCount);
  }

  const CandidateRecord candidate = CandidateRecord::withEnvelope(
      target_, slotIdentifier_, copyOf(candidateIdentifier), generation, copyOf(envelope));
  const Bytes encodedCandidate = candidate.encoded();
  // An identifier that was retired is never published again: its new candidate file would
  // contradict the activation that named the old one, and reconstruction would fail for good.
  if (entryExists(recordURL(retirementDirectoryURL_, candidateIdentifier))) {
    throw Error::duplicateRecord();
  }
  const fs::path candidateURL = recordURL(envelopeDirectoryURL_, candidateIdentifier);
  writeImmutable(encodedCandidate, candidateURL);
  reached(FaultPoint::afterCandidatePublished);

  const CandidateRecord readBack = readCandidate(candidateURL);
  if (readBack != candidate) {
    throw Error::corruptGraph();
  }
  reached(FaultPoint::afterCandidateReadBack);
  lock = UniqueFileDescriptor();

  // The closure sees the envelope as stored, never the caller's buffer, and runs without the
  // store's lock; the tip is checked again once it returns.
  try {
    verifyEnvelope(readBack.envelope());
  } catch (...) {
    throw Error::verificationFailed();
  }
  reached(FaultPoint::afterEnvelopeVerified);

  // Drawn before the lock, so that no caller-supplied function runs while it is held.
  Bytes activationIdentifier = checkedRandomIdentifier();
  lock = lockForWriting();
  std::optional<std::span<const std::uint8_t>> expectedTip;
  if (previous) {
    expectedTip = previous->identifier();
  }
  requireExpectedTip(expectedTip);
  // While the closure ran, the candidate was an orphan to everyone else, and a retirement may
  // have taken it. An activation of a retired candidate would be authorised by an older
  // activation than itself, which reconstruction rightly refuses: the store would never read
  // again. So a candidate that a retirement record names is never activated, and the file the
  // activation will vouch for must still be the one this rotation published.
  if (entryExists(recordURL(retirementDirectoryURL_, candidateIdentifier))) {
    throw Error::duplicateRecord();
  }
  if (!entryExists(candidateURL) || readCandidate(candidateURL) != candidate) {
    throw Error::corruptGraph();
  }

  const fs::path activationURL = recordURL(activationDirectoryURL_, activationIdentifier);
  const ActivationRecord activation(
      target_, slotIdentifier_, std::move(activationIdentifier), copyOf(candidateIdentifier),
      generation, previous ? std::optional<Bytes>(previous->identifier()) : std::nullopt,
      VorlakenSHA256::digest(encodedCandidate));
  const Bytes encodedActivation = activation.encoded();
  // The activation names the tip as its parent. A rotation that died between moving the tip into
  // place and flushing "activations" left it there, not yet durable; it is made so before
  // anything on disk names it.
  if (previous) {
    synchronizeDirectory(activationDirectoryURL_);
  }
  writeImmutable(encodedActivation, activationURL);
  reached(FaultPoint::afterActivationPublished);

  const auto requireNewTip = [&] {
    const Graph after = graph();
    if (after.kind() != Kind::active || after.tip() != activation) {
      throw Error::forkDetected();
    }
  };
  requireNewTip();
  atomicReplacePointer(encodedActivation);
  reached(FaultPoint::afterPointerSwitched);
  requireNewTip();

  return VorlakenKeyEnvelopeRotationReceiptV1{
      previous ? std::optional(previous->publicView()) : std::nullopt, activation.publicView()};
}

VorlakenKeyEnvelopeRotationStatusV1 Store::reconcilePointer() const {
  const UniqueFileDescriptor lock = lockForWriting();
  const Graph current = graph();
  if (current.kind() == Kind::active) {
    // A pointer that outlasts every activation marks the store corrupt for good, and the tip may
    // be one whose rotation died before flushing "activations".
    synchronizeDirectory(activationDirectoryURL_);
    atomicReplacePointer(current.tip().encoded());
  }
  return current.publicStatus();
}

}  // namespace vorlaken
