/*
 * Converts the record of failed attempts to a deterministic CBOR map with eight integer keys, and
 * back. Both directions run validate, so encode refuses to write a record that breaks the rules
 * decode applies. Decoding checks the set of keys first, then schema and version, then each
 * field's type, and last the rules between fields. A broken record is reported as
 * invalidPersistedState, while errors of the CBOR layer pass through unchanged.
 */
#include "VorlakenKeyManagement/local_attempt_record_v1.h"

#include "VorlakenKeyManagement/local_credential_policy.h"

namespace vorlaken {

const char* VorlakenLocalAuthenticationAttemptError::nameOf(Code code) noexcept {
  switch (code) {
    case Code::bootSessionUnavailable:
      return "VorlakenLocalAuthenticationAttemptError.bootSessionUnavailable";
    case Code::randomIdentifierHasWrongByteCount:
      return "VorlakenLocalAuthenticationAttemptError.randomIdentifierHasWrongByteCount";
    case Code::persistenceFailure:
      return "VorlakenLocalAuthenticationAttemptError.persistenceFailure";
    case Code::invalidPersistedState:
      return "VorlakenLocalAuthenticationAttemptError.invalidPersistedState";
    case Code::invalidClock:
      return "VorlakenLocalAuthenticationAttemptError.invalidClock";
    case Code::staleAttemptPermit:
      return "VorlakenLocalAuthenticationAttemptError.staleAttemptPermit";
    case Code::concurrentStateMutation:
      return "VorlakenLocalAuthenticationAttemptError.concurrentStateMutation";
  }
  return "VorlakenLocalAuthenticationAttemptError";
}

namespace {

using Record = VorlakenLocalAttemptRecordV1;
using Value = VorlakenCBORValue;
using Error = VorlakenLocalAuthenticationAttemptError;
namespace Configuration = VorlakenLocalAttemptStateConfiguration;
namespace Codec = VorlakenLocalAttemptRecordV1Codec;

// These numbers are the stored format. They must stay contiguous from 0 with bootSessionKey the
// highest, because decode proves that all keys are present from the count and the last key alone.
// A new key changes fieldCount and that test too.
enum Key : std::uint64_t {
  schemaKey = 0,
  versionKey = 1,
  countKey = 2,
  pendingKey = 3,
  delayKey = 4,
  wallAnchorKey = 5,
  continuousAnchorKey = 6,
  bootSessionKey = 7,
};
constexpr std::size_t fieldCount = 8;

// Being noreturn, it lets callers use a value right after the check that guards it.
[[noreturn]] void invalid() { throw Error(Error::Code::invalidPersistedState); }

void validate(const Record& record) {
  // A count of zero is valid only while an attempt is pending.
  if (record.failedAttemptCount == 0 && !record.pendingAttemptIdentifier) {
    invalid();
  }
  if (record.pendingAttemptIdentifier &&
      record.pendingAttemptIdentifier->size() != Record::attemptIdentifierByteCount) {
    invalid();
  }
  // The length is counted in bytes, not characters; the maximum itself is accepted.
  if (record.bootSessionIdentifier.empty() ||
      record.bootSessionIdentifier.size() > Record::maximumBootSessionIdentifierByteCount) {
    invalid();
  }
  // The stored delay must equal what the policy gives for the count: six failures need 5000 ms,
  // thirteen need 900000 ms. Changing the schedule therefore makes stored records whose delay
  // differs from the new one undecodable.
  const auto scheduled =
      VorlakenAuthenticationDelayPolicy::delayAfterFailedAttempts(record.failedAttemptCount);
  if (record.delayMilliseconds != static_cast<std::uint64_t>(scheduled.count())) {
    invalid();
  }
}

// The key must be present, as at() throws its own exception for a missing one; decode checks the
// keys before calling this.
std::uint64_t unsignedField(const Value::Map& map, Key key) {
  const auto value = map.at(key).unsignedValue();
  if (!value) {
    invalid();
  }
  return *value;
}

}  // namespace

std::vector<std::uint8_t> VorlakenLocalAttemptRecordV1Codec::encode(const Record& record) {
  validate(record);
  Value::Map map;
  map.emplace(schemaKey, Value::textString(std::string(Configuration::schemaIdentifier)));
  map.emplace(versionKey, Value::unsignedInteger(Configuration::schemaVersion));
  map.emplace(countKey, Value::unsignedInteger(record.failedAttemptCount));
  // An absent identifier is written as null instead of being left out, because decode insists on
  // all eight keys.
  map.emplace(pendingKey, record.pendingAttemptIdentifier
                              ? Value::byteString(*record.pendingAttemptIdentifier)
                              : Value::null());
  map.emplace(delayKey, Value::unsignedInteger(record.delayMilliseconds));
  map.emplace(wallAnchorKey, Value::unsignedInteger(record.wallAnchorMilliseconds));
  map.emplace(continuousAnchorKey, Value::unsignedInteger(record.continuousAnchorMilliseconds));
  map.emplace(bootSessionKey, Value::textString(record.bootSessionIdentifier));
  return VorlakenDeterministicCBOR::encode(Value::map(std::move(map)), Codec::limits);
}

Record VorlakenLocalAttemptRecordV1Codec::decode(std::span<const std::uint8_t> bytes) {
  const Value value = VorlakenDeterministicCBOR::decode(bytes, Codec::limits);
  const auto* map = value.mapValue();
  // Keys are unique and ascending: eight keys ending in 7 are exactly 0...7.
  if (map == nullptr || map->size() != fieldCount || map->rbegin()->first != bootSessionKey) {
    invalid();
  }
  // With the keys proven, at() cannot miss from here on. Schema and version come before the other
  // fields, so a record of another format is refused before its values are interpreted.
  const auto* schema = map->at(schemaKey).textStringValue();
  if (schema == nullptr || *schema != Configuration::schemaIdentifier) {
    invalid();
  }
  if (unsignedField(*map, versionKey) != Configuration::schemaVersion) {
    invalid();
  }
  Record record;
  record.failedAttemptCount = unsignedField(*map, countKey);
  record.delayMilliseconds = unsignedField(*map, delayKey);
  record.wallAnchorMilliseconds = unsignedField(*map, wallAnchorKey);
  record.continuousAnchorMilliseconds = unsignedField(*map, continuousAnchorKey);
  const auto* bootSession = map->at(bootSessionKey).textStringValue();
  if (bootSession == nullptr) {
    invalid();
  }
  record.bootSessionIdentifier = *bootSession;
  // Either a byte string or null is accepted. An empty byte string passes this step and is refused
  // by validate for its length.
  const Value& pending = map->at(pendingKey);
  if (const auto* identifier = pending.byteStringValue()) {
    record.pendingAttemptIdentifier = *identifier;
  } else if (!pending.isNull()) {
    invalid();
  }
  // The types are right by now; this catches values that do not fit together, such as a delay that
  // does not belong to the count.
  validate(record);
  return record;
}

}  // namespace vorlaken
