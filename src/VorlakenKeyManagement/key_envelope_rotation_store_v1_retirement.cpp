#include "VorlakenCryptoPrimitives/sha256.h"
#include "VorlakenKeyManagement/key_envelope_rotation_store_v1.h"

#include "key_envelope_rotation_records_v1.h"
#include <fcntl.h>

namespace vorlaken {

namespace {

namespace fs = std::filesystem;
using Store = VorlakenKeyEnvelopeRotationStoreV1;
using Error = VorlakenKeyEnvelopeRotationStoreV1Error;
using Bytes = std::vector<std::uint8_t>;
using Kind = VorlakenKeyEnvelopeRotationStatusV1::Kind;
using RetirementRecord = Store::RetirementRecord;

// Whether `published`, a record already in "retirements", stands for `record`, the one this
// retirement would publish: the same record, or one that a retirement stopped between its record
// and its deletion published under an earlier tip. Records are immutable, so the published one
// stands, and it may stand alone once the file is gone as long as it retires the same candidate
// record with the same evidence and its authorising activation is on the chain and, for a
// candidate that an activation names, later than that activation (what reconstruction asks of
// it). The same record passes too: its authority is the tip, later than any other activation.
bool standsFor(const RetirementRecord& published, const RetirementRecord& record,
               const Store::Graph& current) {
  const auto* authorizing = current.activation(published.authorizingActivationIdentifier());
  const auto* naming = current.activationNaming(record.candidateIdentifier());
  return published.target() == record.target() &&
         published.slotIdentifier() == record.slotIdentifier() &&
         published.candidateIdentifier() == record.candidateIdentifier() &&
         published.candidateRecordDigest() == record.candidateRecordDigest() &&
         published.evidence() == record.evidence() && authorizing != nullptr &&
         (naming == nullptr || authorizing->generation() > naming->generation());
}

}  // namespace

VorlakenKeyEnvelopeRetirementAuthorizationV1 Store::authorizeRetirement(
    std::span<const std::uint8_t> priorCandidateIdentifier,
    VorlakenKeyEnvelopeRetirementEvidenceV1 evidence,
    const EnvelopeVerifier& verifyActiveEnvelope) const {
  validateIdentifier(priorCandidateIdentifier);
  auto lock = lockForReading();
  const Graph current = graph();
  if (current.kind() != Kind::active) {
    throw Error::forkDetected();
  }
  if (std::equal(priorCandidateIdentifier.begin(), priorCandidateIdentifier.end(),
                 current.candidate().identifier().begin(),
                 current.candidate().identifier().end())) {
    throw Error::retirementOfActiveEnvelope();
  }
  const CandidateRecord prior =
      readCandidate(recordURL(envelopeDirectoryURL_, priorCandidateIdentifier));
  lock = UniqueFileDescriptor();

  // Runs without the store's lock; another writer may rotate meanwhile, hence the check below.
  try {
    verifyActiveEnvelope(current.candidate().envelope());
  } catch (...) {
    throw Error::verificationFailed();
  }
  lock = lockForReading();
  const Graph after = graph();
  if (after.kind() != Kind::active || after.tip().identifier() != current.tip().identifier()) {
    throw Error::retirementAuthorizationStale();
  }
  return VorlakenKeyEnvelopeRetirementAuthorizationV1(prior.identifier(),
                                                      VorlakenSHA256::digest(prior.encoded()),
                                                      current.tip().identifier(), evidence);
}

void Store::retire(const VorlakenKeyEnvelopeRetirementAuthorizationV1& authorization) const {
  const UniqueFileDescriptor lock = lockForWriting();
  const Graph current = graph();
  if (current.kind() != Kind::active ||
      current.tip().identifier() != authorization.activeActivationIdentifier_ ||
      current.tip().candidateIdentifier() == authorization.priorCandidateIdentifier_) {
    throw Error::retirementAuthorizationStale();
  }
  const RetirementRecord record(target_, slotIdentifier_, authorization.priorCandidateIdentifier_,
                                authorization.priorCandidateDigest_, current.tip().identifier(),
                                authorization.evidence_);
  const fs::path candidateURL =
      recordURL(envelopeDirectoryURL_, authorization.priorCandidateIdentifier_);
  const fs::path retirementURL =
      recordURL(retirementDirectoryURL_, authorization.priorCandidateIdentifier_);
  // The record names the tip, and one already published an earlier activation of the chain; a
  // rotation that died between moving its activation into place and flushing "activations" may
  // have left either one there without making it durable. No record may outlast its authority.
  synchronizeDirectory(activationDirectoryURL_);

  if (entryExists(candidateURL)) {
    const CandidateRecord candidate = readCandidate(candidateURL);
    if (VorlakenSHA256::digest(candidate.encoded()) != authorization.priorCandidateDigest_) {
      throw Error::retirementAuthorizationStale();
    }
    // The record is durable before the envelope goes, so that an activation naming this
    // candidate is never left with neither.
    ensureRetirementRecord(record, retirementURL, current);
    const Graph afterRecord = graph();
    if (afterRecord.kind() != Kind::active ||
        afterRecord.tip().identifier() != current.tip().identifier()) {
      throw Error::forkDetected();
    }
    if (fileManager_.unlinkat(AT_FDCWD, candidateURL.c_str(), 0) != 0) {
      throwFileSystemError(VorlakenFileSystemErrorCode::remove);
    }
  } else {
    // Already deleted, by this retirement or one it stands for, whose caller may not have heard
    // of it (a failed flush, a process that died). The record the deletion stood on must stand
    // for this one too, and be durable before the deletion is.
    if (!entryExists(retirementURL) ||
        !standsFor(RetirementRecord::decode(readBounded(retirementURL)), record, current)) {
      throw Error::retirementAuthorizationStale();
    }
    synchronizeDirectory(retirementDirectoryURL_);
  }
  synchronizeDirectory(envelopeDirectoryURL_);
  graph();
}

void Store::ensureRetirementRecord(const RetirementRecord& record, const fs::path& url,
                                   const Graph& current) const {
  if (!entryExists(url)) {
    writeImmutable(record.encoded(), url);
    return;
  }
  if (!standsFor(RetirementRecord::decode(readBounded(url)), record, current)) {
    throw Error::corruptGraph();
  }
  // Its writer may have died between moving it into place and flushing "retirements".
  synchronizeDirectory(retirementDirectoryURL_);
}

}  // namespace vorlaken
