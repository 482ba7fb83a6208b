#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "VorlakenCryptoSupport/vorlaken_error.h"

namespace vorlaken {

// One value of the deterministic CBOR profile: unsigned and negative integers, byte strings,
// UTF-8 text strings, arrays, maps with unsigned-integer keys, booleans and null.
//
// `negative(n)` holds the raw CBOR argument n and stands for the integer -1 - n. Text strings are
// kept as their UTF-8 bytes and compared byte for byte: the format identifies everything by its
// bytes, so two differently normalised texts are different values.
class VorlakenCBORValue {
 public:
  enum class Kind : std::uint8_t {
    unsignedInteger,
    byteString,
    textString,
    array,
    map,
    boolean,
    negative,
    null,
  };
  using Bytes = std::vector<std::uint8_t>;
  using Array = std::vector<VorlakenCBORValue>;
  using Map = std::map<std::uint64_t, VorlakenCBORValue>;

  static VorlakenCBORValue unsignedInteger(std::uint64_t value);
  static VorlakenCBORValue negative(std::uint64_t argument);
  // unsigned(v) for v >= 0, negative(-1 - v) otherwise.
  static VorlakenCBORValue signedInteger(std::int64_t value);
  static VorlakenCBORValue byteString(Bytes bytes);
  static VorlakenCBORValue byteString(std::span<const std::uint8_t> bytes);
  static VorlakenCBORValue textString(std::string utf8);
  static VorlakenCBORValue array(Array elements);
  static VorlakenCBORValue map(Map entries);
  static VorlakenCBORValue boolean(bool value);
  static VorlakenCBORValue null();

  Kind kind() const noexcept { return static_cast<Kind>(storage_.index()); }

  // Each accessor gives the payload when the value is of that kind, and nothing otherwise.
  std::optional<std::uint64_t> unsignedValue() const noexcept;
  std::optional<std::uint64_t> negativeArgument() const noexcept;
  // The integer of an unsigned or negative value when it fits a signed 64-bit integer.
  std::optional<std::int64_t> signedValue() const noexcept;
  const Bytes* byteStringValue() const noexcept;
  const std::string* textStringValue() const noexcept;
  const Array* arrayValue() const noexcept;
  const Map* mapValue() const noexcept;
  std::optional<bool> booleanValue() const noexcept;
  bool isNull() const noexcept { return kind() == Kind::null; }

  // Zeroes every byte-string and text-string payload in place, recursively: for decoded values
  // that held key material.
  void wipe() noexcept;

  friend bool operator==(const VorlakenCBORValue& a, const VorlakenCBORValue& b) = default;

 private:
  struct Negative {
    std::uint64_t argument;
    friend bool operator==(const Negative&, const Negative&) = default;
  };
  struct Null {
    friend bool operator==(const Null&, const Null&) = default;
  };
  using Storage = std::variant<std::uint64_t, Bytes, std::string, Array, Map, bool, Negative, Null>;

  explicit VorlakenCBORValue(Storage storage) : storage_(std::move(storage)) {}

  Storage storage_;
};

// Bounds on one encode or decode. Every field must be at least its bound (`invalidLimits`).
struct VorlakenCBORLimits {
  std::int64_t maximumEncodedByteCount;     // at least 1
  std::int64_t maximumByteStringByteCount;  // at least 0
  std::int64_t maximumTextStringByteCount;  // at least 0, counted in UTF-8 bytes
  std::int64_t maximumContainerItemCount;   // at least 0: array elements, map entries
  std::int64_t maximumTotalItemCount;       // at least 1: root, elements, keys and values
  std::int64_t maximumDepth;                // at least 0: the root has depth 0

  static const VorlakenCBORLimits formatHeader;
  static const VorlakenCBORLimits authenticatedData;
  // c + 1024 / c / 256 / 8 / 16 / 2, with c = 16 for arguments up to 16, else the argument
  // capped at 16,777,216.
  static VorlakenCBORLimits sealedFrame(std::int64_t maximumCiphertextByteCount) noexcept;

  friend bool operator==(const VorlakenCBORLimits&, const VorlakenCBORLimits&) = default;
};

inline constexpr VorlakenCBORLimits VorlakenCBORLimits::formatHeader{4096, 64, 256, 32, 128, 4};
inline constexpr VorlakenCBORLimits VorlakenCBORLimits::authenticatedData{4096, 64, 256, 16, 32, 2};

enum class VorlakenCBORErrorCode : std::uint8_t {
  unsupportedMajorType,    // value: the major type (6)
  unsupportedSimpleValue,  // value: the additional information
  duplicateMapKey,         // value: the key
  invalidLimits,
  encodedByteLimitExceeded,
  byteStringLimitExceeded,
  textStringLimitExceeded,
  containerItemLimitExceeded,
  totalItemLimitExceeded,
  depthLimitExceeded,
  unexpectedEnd,
  trailingBytes,
  nonMinimalIntegerOrLength,
  indefiniteLengthNotAllowed,
  mapKeyMustBeUnsignedInteger,
  mapKeysOutOfOrder,
  invalidUTF8,
  integerOverflow,  // a string length or container count of 2^63 or more
};

class VorlakenCBORError final
    : public VorlakenCodedError<VorlakenCBORError, VorlakenCBORErrorCode> {
 public:
  using VorlakenCodedError::VorlakenCodedError;
  static const char* nameOf(Code code) noexcept;
};

// The codec of the profile: definite lengths, shortest heads, map keys unsigned and ascending,
// no floats, tags or other simple values. The decoder refuses every form the encoder would not
// produce, so re-encoding a decoded value gives back its input.
namespace VorlakenDeterministicCBOR {

// Throws VorlakenCBORError: invalidLimits, then the limit errors in the order the value is
// written (depth, total items, string and container lengths, encoded length per item), and
// invalidUTF8 for a text string whose bytes are not UTF-8 (after its length is checked).
std::vector<std::uint8_t> encode(const VorlakenCBORValue& value, const VorlakenCBORLimits& limits);

// Throws VorlakenCBORError. The input length is checked against the limits before parsing, and
// every declared length or count before anything is read or reserved for it.
VorlakenCBORValue decode(std::span<const std::uint8_t> bytes, const VorlakenCBORLimits& limits);

}  // namespace VorlakenDeterministicCBOR

}  // namespace vorlaken
