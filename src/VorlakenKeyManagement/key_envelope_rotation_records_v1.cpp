/*
 * Turns candidate, activation and retirement records into deterministic CBOR and back, and holds
 * the state a store is in: active, forked or empty. Writing goes from a record's encoded() through
 * the codec, which adds schema and version. Reading goes the other way: the codec checks the map's
 * form, key set, schema and version, decode() then takes the fields one at a time, and the
 * record's constructor checks lengths again. The order of these steps decides which error a record
 * with several faults reports, so moving a line can change the result callers see. The graph does
 * no checking of its own; it keeps what its factories are given and answers lookups from it.
 */
#include "key_envelope_rotation_records_v1.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <string>

#include "VorlakenCore/hex.h"
#include "VorlakenCryptoPrimitives/sha256.h"

namespace vorlaken {

namespace {

using Store = VorlakenKeyEnvelopeRotationStoreV1;
using Error = VorlakenKeyEnvelopeRotationStoreV1Error;
using Codec = Store::RecordCodec;
using Value = VorlakenCBORValue;
using Map = VorlakenCBORValue::Map;
using Bytes = std::vector<std::uint8_t>;
using Target = VorlakenKeyEnvelopeRotationTargetV1;
using Evidence = VorlakenKeyEnvelopeRetirementEvidenceV1;

// The length of a SHA-256 digest.
constexpr std::size_t digestByteCount = 32;
// Keep these lists ascending: Codec::decode compares them position by position with the ordered
// map. A record's list, its encoded() and its decode() must change together, or decode() refuses
// what encoded() wrote.
constexpr std::array<std::uint64_t, 8> candidateKeys{0, 1, 2, 3, 4, 5, 6, 7};
// Key 7 is listed although a parent is optional, because a missing parent is written as null and
// the key stays in the map.
constexpr std::array<std::uint64_t, 9> activationKeys{0, 1, 2, 3, 4, 5, 6, 7, 8};
constexpr std::array<std::uint64_t, 8> retirementKeys{0, 1, 2, 3, 4, 5, 6, 7};

void requireIdentifier(std::span<const std::uint8_t> identifier) {
  Store::validateIdentifier(identifier);
}

// The field at `key` of a map whose key set has already been checked.
const Value& field(const Map& map, std::uint64_t key) { return map.at(key); }

// The result refers into `map`, so each decode() keeps the map in a local for as long as it uses
// the field.
const Bytes& byteStringField(const Map& map, std::uint64_t key) {
  const Bytes* bytes = field(map, key).byteStringValue();
  if (bytes == nullptr) {
    throw Error::invalidRecordFieldType(key);
  }
  return *bytes;
}

const std::string& textField(const Map& map, std::uint64_t key) {
  const std::string* text = field(map, key).textStringValue();
  if (text == nullptr) {
    throw Error::invalidRecordFieldType(key);
  }
  return *text;
}

std::uint64_t unsignedField(const Map& map, std::uint64_t key) {
  const auto value = field(map, key).unsignedValue();
  // Tests for presence, not for zero: a stored 0 passes and is returned.
  if (!value) {
    throw Error::invalidRecordFieldType(key);
  }
  return *value;
}

// Key 2: text, else invalidRecordFieldType(2); a known target, else unsupportedRecord.
Target targetField(const Map& map) {
  const auto target = keyEnvelopeRotationTargetV1FromRawValue(textField(map, 2));
  if (!target) {
    throw Error::unsupportedRecord();
  }
  return *target;
}

// The type is tested before the length: text here gives invalidRecordFieldType(key), a 31-byte
// string gives malformedRecord.
const Bytes& digestField(const Map& map, std::uint64_t key) {
  const Bytes& digest = byteStringField(map, key);
  if (digest.size() != digestByteCount) {
    throw Error::malformedRecord();
  }
  return digest;
}

// Copies the view into a string of its own, so the value does not depend on the lifetime of what
// was passed.
Value text(std::string_view value) { return Value::textString(std::string(value)); }

}  // namespace

void Store::validateIdentifier(std::span<const std::uint8_t> identifier) {
  // Length is the whole test; the contents may be anything. An empty identifier reports (16, 0).
  if (identifier.size() != identifierByteCount) {
    throw Error::invalidIdentifierByteCount(static_cast<std::int64_t>(identifierByteCount),
                                            static_cast<std::int64_t>(identifier.size()));
  }
}

Bytes Codec::encode(std::string_view schema, Map fields) {
  // These two are set last so that they win over the caller's entries. `fields` is a by-value
  // parameter, so the caller's own map is untouched.
  fields.insert_or_assign(0, text(schema));
  fields.insert_or_assign(1, Value::unsignedInteger(1));
  // The same limits as in decode; changing them for one direction alone would let records be
  // written that cannot be read back.
  return VorlakenDeterministicCBOR::encode(Value::map(std::move(fields)), limits);
}

Map Codec::decode(std::span<const std::uint8_t> bytes, std::string_view schema,
                  std::span<const std::uint64_t> fieldKeys) {
  // Declared outside the try block because `map` below points into it. The null is a placeholder
  // until decoding succeeds.
  Value value = Value::null();
  try {
    value = VorlakenDeterministicCBOR::decode(bytes, limits);
  } catch (const VorlakenCBORError&) {
    throw Error::malformedRecord();
  }
  const Map* map = value.mapValue();
  if (map == nullptr) {
    throw Error::malformedRecord();
  }
  // Map keys are unique and ordered, as are the expected keys.
  if (!std::equal(map->begin(), map->end(), fieldKeys.begin(), fieldKeys.end(),
                  [](const auto& entry, std::uint64_t key) { return entry.first == key; })) {
    // std::equal with both end iterators also compares lengths, so a missing key and an extra one
    // both end here. This must come before the field reads below, which use at() and rely on the
    // keys being there.
    throw Error::invalidRecordFieldSet();
  }
  // Needed even after the key check: a retirement record has the same keys 0 to 7 as a candidate
  // and is told apart only here. An activation record given to the candidate decoder has key 8 too
  // and has already failed with invalidRecordFieldSet.
  if (textField(*map, 0) != schema) {
    throw Error::unsupportedRecord();
  }
  // A version 2 record with the same keys gives unsupportedRecord; one with an added key has
  // already failed on the key set.
  if (unsignedField(*map, 1) != 1) {
    throw Error::unsupportedRecord();
  }
  // Returns a copy, since `map` points into `value`, which ends with this call.
  return *map;
}

Bytes Codec::identifier(std::uint64_t key, const Map& map) {
  // Uses find() rather than field(), so a map whose keys were not checked gives a record error
  // instead of the exception from at().
  const auto entry = map.find(key);
  if (entry == map.end()) {
    throw Error::invalidRecordFieldSet();
  }
  const Bytes* bytes = entry->second.byteStringValue();
  if (bytes == nullptr) {
    throw Error::invalidRecordFieldType(key);
  }
  requireIdentifier(*bytes);
  return *bytes;
}

Bytes Codec::fromHexIdentifier(std::string_view text) {
  // The length is tested first, so whatever is decoded has the size of an identifier: 32 digits
  // make 16 bytes, while 30 digits are refused without being decoded.
  auto bytes = text.size() == 2 * identifierByteCount ? decodeHex(text) : std::nullopt;
  if (!bytes) {
    throw Error::malformedRecord();
  }
  return std::move(*bytes);
}

Store::CandidateRecord::CandidateRecord(Target target, Bytes slotIdentifier, Bytes identifier,
                                        std::uint64_t generation, Bytes envelope,
                                        Bytes envelopeDigest)
    : target_(target),
      slotIdentifier_(std::move(slotIdentifier)),
      identifier_(std::move(identifier)),
      generation_(generation),
      envelope_(std::move(envelope)),
      envelopeDigest_(std::move(envelopeDigest)) {
  // The checks read the members, not the parameters, which have been moved from by now.
  requireIdentifier(slotIdentifier_);
  requireIdentifier(identifier_);
  if (envelope_.empty() || envelope_.size() > maximumEnvelopeByteCount) {
    throw Error::invalidEnvelope();
  }
  // Comparing vectors also compares their lengths, so a digest of the wrong size fails here
  // without a separate test.
  if (envelopeDigest_ != VorlakenSHA256::digest(envelope_)) {
    throw Error::malformedRecord();
  }
}

Store::CandidateRecord Store::CandidateRecord::withEnvelope(Target target, Bytes slotIdentifier,
                                                            Bytes identifier,
                                                            std::uint64_t generation,
                                                            Bytes envelope) {
  // Computed in a statement of its own, before the envelope is moved. Inside the call below, the
  // order of the arguments is not fixed and the hash could be taken of an already emptied vector.
  // An empty envelope is hashed too, then refused by the constructor with invalidEnvelope.
  auto digest = VorlakenSHA256::digest(envelope);
  return CandidateRecord(target, std::move(slotIdentifier), std::move(identifier), generation,
                         std::move(envelope), std::move(digest));
}

Bytes Store::CandidateRecord::encoded() const {
  return Codec::encode(schema, {{2, text(rawValue(target_))},
                                {3, Value::byteString(slotIdentifier_)},
                                {4, Value::byteString(identifier_)},
                                {5, Value::unsignedInteger(generation_)},
                                {6, Value::byteString(envelope_)},
                                {7, Value::byteString(envelopeDigest_)}});
}

Store::CandidateRecord Store::CandidateRecord::decode(std::span<const std::uint8_t> bytes) {
  const Map map = Codec::decode(bytes, schema, candidateKeys);
  const Bytes& envelope = byteStringField(map, 6);
  const Bytes& digest = byteStringField(map, 7);
  // An empty envelope is caught here so that a bad record reports malformedRecord; the constructor
  // would throw invalidEnvelope.
  if (envelope.empty() || digest.size() != digestByteCount ||
      digest != VorlakenSHA256::digest(envelope)) {
    throw Error::malformedRecord();
  }
  // Read after the digest check, so a record with both a damaged envelope and an unknown target
  // reports malformedRecord, not unsupportedRecord.
  const Target target = targetField(map);
  auto slotIdentifier = Codec::identifier(3, map);
  auto identifier = Codec::identifier(4, map);
  const std::uint64_t generation = unsignedField(map, 5);
  // `envelope` and `digest` refer into the const map and are copied here. The constructor then
  // hashes the envelope a second time.
  return CandidateRecord(target, std::move(slotIdentifier), std::move(identifier), generation,
                         envelope, digest);
}

Store::ActivationRecord::ActivationRecord(Target target, Bytes slotIdentifier, Bytes identifier,
                                          Bytes candidateIdentifier, std::uint64_t generation,
                                          std::optional<Bytes> parentIdentifier,
                                          Bytes candidateRecordDigest)
    : target_(target),
      slotIdentifier_(std::move(slotIdentifier)),
      identifier_(std::move(identifier)),
      candidateIdentifier_(std::move(candidateIdentifier)),
      generation_(generation),
      parentIdentifier_(std::move(parentIdentifier)),
      candidateRecordDigest_(std::move(candidateRecordDigest)) {
  requireIdentifier(slotIdentifier_);
  requireIdentifier(identifier_);
  requireIdentifier(candidateIdentifier_);
  // A parent that is present but empty is not the same as none: it fails with (16, 0). Leaving it
  // out is accepted whatever the generation.
  if (parentIdentifier_) {
    requireIdentifier(*parentIdentifier_);
  }
  // Only the length can be tested, as the candidate record that was hashed is not among the
  // arguments.
  if (candidateRecordDigest_.size() != digestByteCount) {
    throw Error::malformedRecord();
  }
}

VorlakenKeyEnvelopeRotationActiveV1 Store::ActivationRecord::publicView() const {
  // Filled by position, and the first two are both byte vectors, so take care not to swap them.
  return {identifier_, candidateIdentifier_, generation_};
}

Bytes Store::ActivationRecord::encoded() const {
  return Codec::encode(
      schema, {{2, text(rawValue(target_))},
               {3, Value::byteString(slotIdentifier_)},
               {4, Value::byteString(identifier_)},
               {5, Value::byteString(candidateIdentifier_)},
               {6, Value::unsignedInteger(generation_)},
               {7, parentIdentifier_ ? Value::byteString(*parentIdentifier_) : Value::null()},
               {8, Value::byteString(candidateRecordDigest_)}});
}

Store::ActivationRecord Store::ActivationRecord::decode(std::span<const std::uint8_t> bytes) {
  const Map map = Codec::decode(bytes, schema, activationKeys);
  std::optional<Bytes> parentIdentifier;
  // The key set is already checked, so at() finds key 7. Null leaves the optional empty; anything
  // else must pass as an identifier.
  if (!field(map, 7).isNull()) {
    parentIdentifier = Codec::identifier(7, map);
  }
  const Bytes& candidateRecordDigest = digestField(map, 8);
  const Target target = targetField(map);
  auto slotIdentifier = Codec::identifier(3, map);
  auto identifier = Codec::identifier(4, map);
  auto candidateIdentifier = Codec::identifier(5, map);
  const std::uint64_t generation = unsignedField(map, 6);
  return ActivationRecord(target, std::move(slotIdentifier), std::move(identifier),
                          std::move(candidateIdentifier), generation, std::move(parentIdentifier),
                          candidateRecordDigest);
}

Store::RetirementRecord::RetirementRecord(Target target, Bytes slotIdentifier,
                                          Bytes candidateIdentifier, Bytes candidateRecordDigest,
                                          Bytes authorizingActivationIdentifier, Evidence evidence)
    : target_(target),
      slotIdentifier_(std::move(slotIdentifier)),
      candidateIdentifier_(std::move(candidateIdentifier)),
      candidateRecordDigest_(std::move(candidateRecordDigest)),
      authorizingActivationIdentifier_(std::move(authorizingActivationIdentifier)),
      evidence_(evidence) {
  // Checks shape only. Whether the digest and the activation match real records cannot be told
  // from these arguments.
  requireIdentifier(slotIdentifier_);
  requireIdentifier(candidateIdentifier_);
  requireIdentifier(authorizingActivationIdentifier_);
  if (candidateRecordDigest_.size() != digestByteCount) {
    throw Error::malformedRecord();
  }
}

Bytes Store::RetirementRecord::encoded() const {
  return Codec::encode(schema, {{2, text(rawValue(target_))},
                                {3, Value::byteString(slotIdentifier_)},
                                {4, Value::byteString(candidateIdentifier_)},
                                {5, Value::byteString(candidateRecordDigest_)},
                                {6, Value::byteString(authorizingActivationIdentifier_)},
                                {7, text(rawValue(evidence_))}});
}

Store::RetirementRecord Store::RetirementRecord::decode(std::span<const std::uint8_t> bytes) {
  const Map map = Codec::decode(bytes, schema, retirementKeys);
  const Bytes& candidateRecordDigest = digestField(map, 5);
  const auto evidence = keyEnvelopeRetirementEvidenceV1FromRawValue(textField(map, 7));
  // Unlike an unknown target, which gives unsupportedRecord, unknown evidence text counts as
  // malformedRecord.
  if (!evidence) {
    throw Error::malformedRecord();
  }
  const Target target = targetField(map);
  auto slotIdentifier = Codec::identifier(3, map);
  auto candidateIdentifier = Codec::identifier(4, map);
  auto authorizingActivationIdentifier = Codec::identifier(6, map);
  return RetirementRecord(target, std::move(slotIdentifier), std::move(candidateIdentifier),
                          candidateRecordDigest, std::move(authorizingActivationIdentifier),
                          *evidence);
}

Store::Graph Store::Graph::active(ActivationRecord tip, CandidateRecord candidate,
                                  std::map<Bytes, ActivationRecord> activations) {
  // Built with push_back because a braced list would copy the record instead of moving it. The one
  // element is what tip() relies on.
  std::vector<ActivationRecord> tips;
  tips.push_back(std::move(tip));
  return Graph(Kind::active, std::move(tips), std::move(candidate), std::move(activations));
}

Store::Graph Store::Graph::forked(std::vector<ActivationRecord> tips) {
  // The tips stay in the order given, and publicStatus() passes that order on. No candidate or
  // activation is kept, so the lookups below have nothing to work with.
  return Graph(Kind::forked, std::move(tips), std::nullopt);
}

Store::Graph Store::Graph::empty() { return Graph(Kind::empty, {}, std::nullopt); }

const Store::ActivationRecord& Store::Graph::tip() const noexcept {
  // Callers must check kind() first. With NDEBUG the assert is gone: a forked graph would then
  // return its first tip, and an empty one would be undefined behaviour.
  assert(kind_ == Kind::active);
  return tips_.front();
}

const Store::CandidateRecord& Store::Graph::candidate() const noexcept {
  assert(kind_ == Kind::active);
  // Of the three factories only active() fills the optional; dereferencing it for another kind is
  // undefined.
  return *candidate_;
}

const Store::ActivationRecord* Store::Graph::activation(
    std::span<const std::uint8_t> identifier) const {
  assert(kind_ == Kind::active);
  // The map is keyed by vectors, so the span is copied into a temporary key. The returned pointer
  // refers into this graph and must not outlive it.
  const auto found = activations_.find(Bytes(identifier.begin(), identifier.end()));
  return found == activations_.end() ? nullptr : &found->second;
}

const Store::ActivationRecord* Store::Graph::activationNaming(
    std::span<const std::uint8_t> candidateIdentifier) const {
  assert(kind_ == Kind::active);
  // A linear scan, because the map is keyed by the activation's identifier, not the candidate's.
  // Were two activations to name one candidate, the one with the lower identifier would be
  // returned. The comparison covers length, so a shorter identifier does not match as a prefix.
  for (const auto& [identifier, activation] : activations_) {
    if (std::equal(candidateIdentifier.begin(), candidateIdentifier.end(),
                   activation.candidateIdentifier().begin(),
                   activation.candidateIdentifier().end())) {
      return &activation;
    }
  }
  return nullptr;
}

VorlakenKeyEnvelopeRotationStatusV1 Store::Graph::publicStatus() const {
  // There is no default label, which lets a compiler warn when a new kind is not handled.
  switch (kind_) {
    case Kind::active:
      return VorlakenKeyEnvelopeRotationStatusV1::active(tip().publicView());
    case Kind::forked: {
      std::vector<VorlakenKeyEnvelopeRotationActiveV1> views;
      views.reserve(tips_.size());
      for (const auto& activation : tips_) {
        views.push_back(activation.publicView());
      }
      return VorlakenKeyEnvelopeRotationStatusV1::forked(std::move(views));
    }
    case Kind::empty:
      return VorlakenKeyEnvelopeRotationStatusV1::empty();
  }
  // Reached only if kind_ holds a value outside the cases above; running off the end of the
  // function would be undefined.
  return VorlakenKeyEnvelopeRotationStatusV1::empty();
}

}  // namespace vorlaken
