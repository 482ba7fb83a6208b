#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "VorlakenCore/deterministic_cbor.h"

// The strict reading that the device-local records share: a CBOR map with exactly the keys 0 to
// n - 1, key 0 the schema identifier, key 1 the version 1, and in the envelopes key 2 the
// algorithm. `Error` is the record's own error, whose Code names the cases used here alike.
namespace vorlaken::VorlakenLocalRecordFields {

using Value = VorlakenCBORValue;

inline constexpr std::uint64_t schemaKey = 0;
inline constexpr std::uint64_t versionKey = 1;
inline constexpr std::uint64_t algorithmKey = 2;
inline constexpr std::uint64_t recordVersion = 1;
inline constexpr std::string_view algorithmIdentifier = "aes-256-gcm";

// The first three entries of an envelope: schema identifier, version 1, algorithm.
inline Value::Map envelopeHeader(std::string_view schemaIdentifier) {
  Value::Map map;
  map.emplace(schemaKey, Value::textString(std::string(schemaIdentifier)));
  map.emplace(versionKey, Value::unsignedInteger(recordVersion));
  map.emplace(algorithmKey, Value::textString(std::string(algorithmIdentifier)));
  return map;
}

// Whether `value` is a map of exactly the keys 0 to fieldCount - 1. Keys are unique and
// ascending, so n keys ending in n - 1 are exactly those.
inline bool hasExactFields(const Value& value, std::size_t fieldCount) noexcept {
  const auto* map = value.mapValue();
  return map != nullptr && map->size() == fieldCount && fieldCount > 0 &&
         map->rbegin()->first == fieldCount - 1;
}

// The decoded map; a CBOR error is `malformed`, a value other than such a map invalidFieldSet.
template <typename Error>
Value decodeMap(std::span<const std::uint8_t> bytes, const VorlakenCBORLimits& limits,
                std::size_t fieldCount, typename Error::Code malformed) {
  Value value = Value::null();
  try {
    value = VorlakenDeterministicCBOR::decode(bytes, limits);
  } catch (const VorlakenCBORError&) {
    throw Error(malformed);
  }
  if (!hasExactFields(value, fieldCount)) {
    throw Error(Error::Code::invalidFieldSet);
  }
  return value;
}

template <typename Error>
const std::string& text(const Value::Map& map, std::uint64_t key) {
  const auto* text = map.at(key).textStringValue();
  if (text == nullptr) {
    throw Error(Error::Code::invalidFieldType, key);
  }
  return *text;
}

template <typename Error>
std::uint64_t unsignedInteger(const Value::Map& map, std::uint64_t key) {
  const auto value = map.at(key).unsignedValue();
  if (!value) {
    throw Error(Error::Code::invalidFieldType, key);
  }
  return *value;
}

template <typename Error>
const Value::Bytes& bytes(const Value::Map& map, std::uint64_t key) {
  const auto* bytes = map.at(key).byteStringValue();
  if (bytes == nullptr) {
    throw Error(Error::Code::invalidFieldType, key);
  }
  return *bytes;
}

// The byte string at `key`, which must be `size` bytes long (else `wrongSize`).
template <typename Error>
const Value::Bytes& sizedBytes(const Value::Map& map, std::uint64_t key, std::size_t size,
                               typename Error::Code wrongSize) {
  const auto& found = bytes<Error>(map, key);
  if (found.size() != size) {
    throw Error(wrongSize);
  }
  return found;
}

template <typename Error>
void requireSchemaAndVersion(const Value::Map& map, std::string_view schemaIdentifier) {
  if (text<Error>(map, schemaKey) != schemaIdentifier) {
    throw Error(Error::Code::unsupportedSchema);
  }
  if (unsignedInteger<Error>(map, versionKey) != recordVersion) {
    throw Error(Error::Code::unsupportedVersion);
  }
}

template <typename Error>
void requireAlgorithm(const Value::Map& map) {
  if (text<Error>(map, algorithmKey) != algorithmIdentifier) {
    throw Error(Error::Code::unsupportedAlgorithm);
  }
}

// Runs the cipher and what follows it. Every failure other than the record's own checks (and,
// when sealing, the encoder's limits) is reported as one authenticationFailed: a wrong key, a
// changed envelope and another context must look alike.
template <typename Error, typename Operation>
decltype(auto) authenticated(Operation&& operation, bool passCBORErrors) {
  try {
    return std::forward<Operation>(operation)();
  } catch (const Error&) {
    throw;
  } catch (const VorlakenCBORError&) {
    if (passCBORErrors) {
      throw;
    }
    throw Error(Error::Code::authenticationFailed);
  } catch (...) {
    throw Error(Error::Code::authenticationFailed);
  }
}

}  // namespace vorlaken::VorlakenLocalRecordFields
