#pragma once

// The rotation store's record files and the state rebuilt from them. Every decoder is a pure
// function of the bytes it is given: it reads no file and consults no store, so it can be fed any
// input (the store compares a record's target and slot with its own separately).

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "VorlakenCore/deterministic_cbor.h"
#include "VorlakenKeyManagement/key_envelope_rotation_store_v1.h"

namespace vorlaken {

// Every record is a deterministic CBOR map with unsigned keys: 0 the schema identifier (text),
// 1 the version (the unsigned integer 1), 2 the target's raw value (text), 3 the 16-byte slot
// identifier, and the record's own fields from key 4 on.
struct VorlakenKeyEnvelopeRotationStoreV1::RecordCodec {
  // The limits of every record's encoding and decoding.
  static constexpr VorlakenCBORLimits limits{8'192, 4'096, 128, 16, 32, 2};

  // Sets key 0 to `schema` and key 1 to 1 (over anything `fields` holds there) and encodes the
  // map. VorlakenCBORError passes through.
  static std::vector<std::uint8_t> encode(std::string_view schema, VorlakenCBORValue::Map fields);

  // The record's map, checked in this order: malformedRecord for bytes that do not decode under
  // the limits (the codec's own error is dropped) or are not a map; invalidRecordFieldSet unless
  // the keys are exactly `fieldKeys`; invalidRecordFieldType(0) or unsupportedRecord for the
  // schema; invalidRecordFieldType(1) or unsupportedRecord for the version.
  static VorlakenCBORValue::Map decode(std::span<const std::uint8_t> bytes, std::string_view schema,
                                       std::span<const std::uint64_t> fieldKeys);

  // The 16-byte identifier at `key`: invalidRecordFieldSet when missing,
  // invalidRecordFieldType(key) when not a byte string, invalidIdentifierByteCount(16, n).
  static std::vector<std::uint8_t> identifier(std::uint64_t key, const VorlakenCBORValue::Map& map);

  // A record file name without ".cbor": exactly 32 hexadecimal digits of either case, else
  // malformedRecord.
  static std::vector<std::uint8_t> fromHexIdentifier(std::string_view text);
};

// One published envelope, the candidate for an activation.
class VorlakenKeyEnvelopeRotationStoreV1::CandidateRecord {
 public:
  static constexpr std::string_view schema = "com.vorlaken.key-envelope-candidate.v1";

  // Throws invalidIdentifierByteCount (slot, then identifier), invalidEnvelope (not 1 to 4,096
  // bytes), malformedRecord (a digest that is not SHA-256 of the envelope).
  CandidateRecord(VorlakenKeyEnvelopeRotationTargetV1 target,
                  std::vector<std::uint8_t> slotIdentifier, std::vector<std::uint8_t> identifier,
                  std::uint64_t generation, std::vector<std::uint8_t> envelope,
                  std::vector<std::uint8_t> envelopeDigest);
  // The same with the envelope's digest computed here.
  static CandidateRecord withEnvelope(VorlakenKeyEnvelopeRotationTargetV1 target,
                                      std::vector<std::uint8_t> slotIdentifier,
                                      std::vector<std::uint8_t> identifier,
                                      std::uint64_t generation, std::vector<std::uint8_t> envelope);

  VorlakenKeyEnvelopeRotationTargetV1 target() const noexcept { return target_; }
  const std::vector<std::uint8_t>& slotIdentifier() const noexcept { return slotIdentifier_; }
  const std::vector<std::uint8_t>& identifier() const noexcept { return identifier_; }
  std::uint64_t generation() const noexcept { return generation_; }
  const std::vector<std::uint8_t>& envelope() const noexcept { return envelope_; }
  const std::vector<std::uint8_t>& envelopeDigest() const noexcept { return envelopeDigest_; }

  // Keys 0 to 7: schema, version, target, slot, identifier, generation, envelope, its digest.
  std::vector<std::uint8_t> encoded() const;
  // The record errors, in the order: CBOR form and key set (RecordCodec::decode),
  // invalidRecordFieldType(6) and (7), malformedRecord (empty envelope, digest not 32 bytes or
  // not SHA-256 of the envelope), invalidRecordFieldType(2), unsupportedRecord (unknown target),
  // identifiers at keys 3 and 4, invalidRecordFieldType(5).
  static CandidateRecord decode(std::span<const std::uint8_t> bytes);

  friend bool operator==(const CandidateRecord&, const CandidateRecord&) = default;

 private:
  VorlakenKeyEnvelopeRotationTargetV1 target_;
  std::vector<std::uint8_t> slotIdentifier_;
  std::vector<std::uint8_t> identifier_;
  std::uint64_t generation_;
  std::vector<std::uint8_t> envelope_;
  std::vector<std::uint8_t> envelopeDigest_;
};

// Makes one candidate active as the child of `parentIdentifier` (none for generation 1).
class VorlakenKeyEnvelopeRotationStoreV1::ActivationRecord {
 public:
  static constexpr std::string_view schema = "com.vorlaken.key-envelope-activation.v1";

  // Throws invalidIdentifierByteCount (slot, identifier, candidate, parent), malformedRecord (a
  // candidate record digest that is not 32 bytes). Generations are the graph's business.
  ActivationRecord(VorlakenKeyEnvelopeRotationTargetV1 target,
                   std::vector<std::uint8_t> slotIdentifier, std::vector<std::uint8_t> identifier,
                   std::vector<std::uint8_t> candidateIdentifier, std::uint64_t generation,
                   std::optional<std::vector<std::uint8_t>> parentIdentifier,
                   std::vector<std::uint8_t> candidateRecordDigest);

  VorlakenKeyEnvelopeRotationTargetV1 target() const noexcept { return target_; }
  const std::vector<std::uint8_t>& slotIdentifier() const noexcept { return slotIdentifier_; }
  const std::vector<std::uint8_t>& identifier() const noexcept { return identifier_; }
  const std::vector<std::uint8_t>& candidateIdentifier() const noexcept {
    return candidateIdentifier_;
  }
  std::uint64_t generation() const noexcept { return generation_; }
  const std::optional<std::vector<std::uint8_t>>& parentIdentifier() const noexcept {
    return parentIdentifier_;
  }
  // SHA-256 of the candidate record's encoding.
  const std::vector<std::uint8_t>& candidateRecordDigest() const noexcept {
    return candidateRecordDigest_;
  }

  // The public view: identifier, candidate identifier, generation.
  VorlakenKeyEnvelopeRotationActiveV1 publicView() const;

  // Keys 0 to 8; an absent parent is CBOR null at key 7.
  std::vector<std::uint8_t> encoded() const;
  // CBOR form and key set; key 7 a 16-byte string (invalidIdentifierByteCount) or null, else
  // invalidRecordFieldType(7); invalidRecordFieldType(8) or malformedRecord (not 32 bytes);
  // invalidRecordFieldType(2) or unsupportedRecord; identifiers at keys 3, 4 and 5;
  // invalidRecordFieldType(6).
  static ActivationRecord decode(std::span<const std::uint8_t> bytes);

  friend bool operator==(const ActivationRecord&, const ActivationRecord&) = default;

 private:
  VorlakenKeyEnvelopeRotationTargetV1 target_;
  std::vector<std::uint8_t> slotIdentifier_;
  std::vector<std::uint8_t> identifier_;
  std::vector<std::uint8_t> candidateIdentifier_;
  std::uint64_t generation_;
  std::optional<std::vector<std::uint8_t>> parentIdentifier_;
  std::vector<std::uint8_t> candidateRecordDigest_;
};

// Allows a superseded candidate's envelope file to be deleted.
class VorlakenKeyEnvelopeRotationStoreV1::RetirementRecord {
 public:
  static constexpr std::string_view schema = "com.vorlaken.key-envelope-retirement.v1";

  // Throws invalidIdentifierByteCount (slot, candidate, authorising activation), malformedRecord
  // (a candidate record digest that is not 32 bytes).
  RetirementRecord(VorlakenKeyEnvelopeRotationTargetV1 target,
                   std::vector<std::uint8_t> slotIdentifier,
                   std::vector<std::uint8_t> candidateIdentifier,
                   std::vector<std::uint8_t> candidateRecordDigest,
                   std::vector<std::uint8_t> authorizingActivationIdentifier,
                   VorlakenKeyEnvelopeRetirementEvidenceV1 evidence);

  VorlakenKeyEnvelopeRotationTargetV1 target() const noexcept { return target_; }
  const std::vector<std::uint8_t>& slotIdentifier() const noexcept { return slotIdentifier_; }
  const std::vector<std::uint8_t>& candidateIdentifier() const noexcept {
    return candidateIdentifier_;
  }
  const std::vector<std::uint8_t>& candidateRecordDigest() const noexcept {
    return candidateRecordDigest_;
  }
  // The tip when the retirement was authorised.
  const std::vector<std::uint8_t>& authorizingActivationIdentifier() const noexcept {
    return authorizingActivationIdentifier_;
  }
  VorlakenKeyEnvelopeRetirementEvidenceV1 evidence() const noexcept { return evidence_; }

  // Keys 0 to 7.
  std::vector<std::uint8_t> encoded() const;
  // CBOR form and key set; invalidRecordFieldType(5) or malformedRecord (not 32 bytes);
  // invalidRecordFieldType(7) or malformedRecord (unknown evidence); invalidRecordFieldType(2) or
  // unsupportedRecord (unknown target); identifiers at keys 3, 4 and 6.
  static RetirementRecord decode(std::span<const std::uint8_t> bytes);

  friend bool operator==(const RetirementRecord&, const RetirementRecord&) = default;

 private:
  VorlakenKeyEnvelopeRotationTargetV1 target_;
  std::vector<std::uint8_t> slotIdentifier_;
  std::vector<std::uint8_t> candidateIdentifier_;
  std::vector<std::uint8_t> candidateRecordDigest_;
  std::vector<std::uint8_t> authorizingActivationIdentifier_;
  VorlakenKeyEnvelopeRetirementEvidenceV1 evidence_;
};

// The state rebuilt from the activation records: the tip and its candidate, the tips of a fork
// (in ascending unsigned byte order of their identifiers), or nothing.
class VorlakenKeyEnvelopeRotationStoreV1::Graph {
 public:
  using Kind = VorlakenKeyEnvelopeRotationStatusV1::Kind;

  // `activations`: every activation of the store by identifier. An active store has one chain,
  // from generation 1 to the tip, so every one of them lies on it.
  static Graph active(ActivationRecord tip, CandidateRecord candidate,
                      std::map<std::vector<std::uint8_t>, ActivationRecord> activations);
  static Graph forked(std::vector<ActivationRecord> tips);
  static Graph empty();

  Kind kind() const noexcept { return kind_; }
  // Active only.
  const ActivationRecord& tip() const noexcept;
  const CandidateRecord& candidate() const noexcept;
  // The one tip of an active store, the tips of a forked one, none for an empty one.
  const std::vector<ActivationRecord>& tips() const noexcept { return tips_; }
  // Active only: the activation of that identifier on the chain, or nothing.
  const ActivationRecord* activation(std::span<const std::uint8_t> identifier) const;
  // Active only: the activation on the chain that names the candidate, or nothing (an orphan).
  const ActivationRecord* activationNaming(std::span<const std::uint8_t> candidateIdentifier) const;

  VorlakenKeyEnvelopeRotationStatusV1 publicStatus() const;

 private:
  Graph(Kind kind, std::vector<ActivationRecord> tips, std::optional<CandidateRecord> candidate,
        std::map<std::vector<std::uint8_t>, ActivationRecord> activations = {})
      : kind_(kind),
        tips_(std::move(tips)),
        candidate_(std::move(candidate)),
        activations_(std::move(activations)) {}

  Kind kind_;
  std::vector<ActivationRecord> tips_;
  std::optional<CandidateRecord> candidate_;
  std::map<std::vector<std::uint8_t>, ActivationRecord> activations_;
};

}  // namespace vorlaken
