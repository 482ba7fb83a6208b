/*
 * Encodes and decodes a restricted CBOR in which a value has one accepted encoding: shortest
 * heads, definite lengths, unsigned map keys in ascending order, and no tags or floats.
 * VorlakenCBORValue is the tree that both directions share. encode checks the limits and walks the
 * tree with an Encoder; decode checks the limits and the input size, then lets a Decoder build the
 * tree in one forward pass. Both count depth and items over the whole tree and report failure by
 * throwing VorlakenCBORError, so the caller gets no partial result.
 */
#include "VorlakenCore/deterministic_cbor.h"

#include <algorithm>
#include <cstddef>
#include <limits>

#include "VorlakenCore/unicode_text.h"
#include "VorlakenCryptoSupport/secure_memory.h"

namespace vorlaken {

// The alternative is chosen by position, and unsignedValue tests for index 0 as well, so both must
// change together if the order of Storage changes.
VorlakenCBORValue VorlakenCBORValue::unsignedInteger(std::uint64_t value) {
  return VorlakenCBORValue(Storage(std::in_place_index<0>, value));
}
// The argument n stands for the value -1 - n: 0 is -1 and 99 is -100. The largest argument,
// 2^64-1, means -2^64, far below what a signed 64-bit integer holds.
VorlakenCBORValue VorlakenCBORValue::negative(std::uint64_t argument) {
  return VorlakenCBORValue(Storage(Negative{argument}));
}
// Splits by sign: 5 is stored as unsigned 5, while -5 is stored as the negative argument 4.
VorlakenCBORValue VorlakenCBORValue::signedInteger(std::int64_t value) {
  if (value >= 0) {
    return unsignedInteger(static_cast<std::uint64_t>(value));
  }
  // -1 - v without overflow: for v < 0, -(v + 1) fits.
  return negative(static_cast<std::uint64_t>(-(value + 1)));
}
VorlakenCBORValue VorlakenCBORValue::byteString(Bytes bytes) {
  return VorlakenCBORValue(Storage(std::move(bytes)));
}
VorlakenCBORValue VorlakenCBORValue::byteString(std::span<const std::uint8_t> bytes) {
  return byteString(Bytes(bytes.begin(), bytes.end()));
}
VorlakenCBORValue VorlakenCBORValue::textString(std::string utf8) {
  return VorlakenCBORValue(Storage(std::move(utf8)));
}
VorlakenCBORValue VorlakenCBORValue::array(Array elements) {
  return VorlakenCBORValue(Storage(std::move(elements)));
}
VorlakenCBORValue VorlakenCBORValue::map(Map entries) {
  return VorlakenCBORValue(Storage(std::move(entries)));
}
VorlakenCBORValue VorlakenCBORValue::boolean(bool value) {
  return VorlakenCBORValue(Storage(value));
}
VorlakenCBORValue VorlakenCBORValue::null() { return VorlakenCBORValue(Storage(Null{})); }

std::optional<std::uint64_t> VorlakenCBORValue::unsignedValue() const noexcept {
  if (storage_.index() == 0) {
    return std::get<0>(storage_);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> VorlakenCBORValue::negativeArgument() const noexcept {
  if (const auto* n = std::get_if<Negative>(&storage_)) {
    return n->argument;
  }
  return std::nullopt;
}

// Empty for other kinds and for integers outside the signed 64-bit range. An argument of at most
// 2^63-1 keeps -1 - n in range, the lowest result being exactly -2^63.
std::optional<std::int64_t> VorlakenCBORValue::signedValue() const noexcept {
  constexpr auto maximum = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (auto u = unsignedValue(); u && *u <= maximum) {
    return static_cast<std::int64_t>(*u);
  }
  if (auto n = negativeArgument(); n && *n <= maximum) {
    return -1 - static_cast<std::int64_t>(*n);
  }
  return std::nullopt;
}

// This getter and the three below return null for another kind. The pointer refers into this
// value's own storage, so it must not outlive the value or a reassignment of it.
const VorlakenCBORValue::Bytes* VorlakenCBORValue::byteStringValue() const noexcept {
  return std::get_if<Bytes>(&storage_);
}
const std::string* VorlakenCBORValue::textStringValue() const noexcept {
  return std::get_if<std::string>(&storage_);
}
const VorlakenCBORValue::Array* VorlakenCBORValue::arrayValue() const noexcept {
  return std::get_if<Array>(&storage_);
}
const VorlakenCBORValue::Map* VorlakenCBORValue::mapValue() const noexcept {
  return std::get_if<Map>(&storage_);
}
std::optional<bool> VorlakenCBORValue::booleanValue() const noexcept {
  if (const auto* b = std::get_if<bool>(&storage_)) {
    return *b;
  }
  return std::nullopt;
}

// Overwrites byte and text strings in place and descends into arrays and map values. Sizes and
// structure stay as they were; integers, booleans and map keys are left untouched.
void VorlakenCBORValue::wipe() noexcept {
  if (auto* bytes = std::get_if<Bytes>(&storage_)) {
    VorlakenSecureMemory::wipe(*bytes);
  } else if (auto* text = std::get_if<std::string>(&storage_)) {
    VorlakenSecureMemory::wipe(text->data(), text->size());
  } else if (auto* elements = std::get_if<Array>(&storage_)) {
    for (auto& element : *elements) {
      element.wipe();
    }
  } else if (auto* entries = std::get_if<Map>(&storage_)) {
    for (auto& entry : *entries) {
      entry.second.wipe();
    }
  }
}

VorlakenCBORLimits VorlakenCBORLimits::sealedFrame(
    std::int64_t maximumCiphertextByteCount) noexcept {
  constexpr std::int64_t floor = 16;
  constexpr std::int64_t ceiling = 16'777'216;
  // Clamps the argument to 16..16777216 before 1024 is added, so the sum cannot overflow even for
  // the largest input. For example, 100 gives limits of 1124 encoded bytes and 100 byte-string
  // bytes, while -1 gives 1040 and 16.
  const std::int64_t c =
      maximumCiphertextByteCount <= floor ? floor : std::min(maximumCiphertextByteCount, ceiling);
  return {c + 1024, c, 256, 8, 16, 2};
}

const char* VorlakenCBORError::nameOf(Code code) noexcept {
  switch (code) {
    case Code::unsupportedMajorType:
      return "VorlakenCBORError.unsupportedMajorType";
    case Code::unsupportedSimpleValue:
      return "VorlakenCBORError.unsupportedSimpleValue";
    case Code::duplicateMapKey:
      return "VorlakenCBORError.duplicateMapKey";
    case Code::invalidLimits:
      return "VorlakenCBORError.invalidLimits";
    case Code::encodedByteLimitExceeded:
      return "VorlakenCBORError.encodedByteLimitExceeded";
    case Code::byteStringLimitExceeded:
      return "VorlakenCBORError.byteStringLimitExceeded";
    case Code::textStringLimitExceeded:
      return "VorlakenCBORError.textStringLimitExceeded";
    case Code::containerItemLimitExceeded:
      return "VorlakenCBORError.containerItemLimitExceeded";
    case Code::totalItemLimitExceeded:
      return "VorlakenCBORError.totalItemLimitExceeded";
    case Code::depthLimitExceeded:
      return "VorlakenCBORError.depthLimitExceeded";
    case Code::unexpectedEnd:
      return "VorlakenCBORError.unexpectedEnd";
    case Code::trailingBytes:
      return "VorlakenCBORError.trailingBytes";
    case Code::nonMinimalIntegerOrLength:
      return "VorlakenCBORError.nonMinimalIntegerOrLength";
    case Code::indefiniteLengthNotAllowed:
      return "VorlakenCBORError.indefiniteLengthNotAllowed";
    case Code::mapKeyMustBeUnsignedInteger:
      return "VorlakenCBORError.mapKeyMustBeUnsignedInteger";
    case Code::mapKeysOutOfOrder:
      return "VorlakenCBORError.mapKeysOutOfOrder";
    case Code::invalidUTF8:
      return "VorlakenCBORError.invalidUTF8";
    case Code::integerOverflow:
      return "VorlakenCBORError.integerOverflow";
  }
  // Reached only by a code that is none of the enumerators above.
  return "VorlakenCBORError";
}

namespace {

using Code = VorlakenCBORErrorCode;
using Value = VorlakenCBORValue;

constexpr std::uint64_t lengthOverflowThreshold = std::uint64_t{1} << 63;

// Being noreturn, this lets value-returning functions such as decodeValue end a branch with fail
// and no return statement.
[[noreturn]] void fail(Code code, std::uint64_t value = 0) { throw VorlakenCBORError(code, value); }

// Must run before asCount is used, which would turn a limit of -1 into 2^64-1 and so switch it
// off. The encoded size and the item total start at 1 because even the smallest value takes one
// byte and counts as one item; the other limits may be 0.
void checkLimits(const VorlakenCBORLimits& limits) {
  if (limits.maximumEncodedByteCount < 1 || limits.maximumByteStringByteCount < 0 ||
      limits.maximumTextStringByteCount < 0 || limits.maximumContainerItemCount < 0 ||
      limits.maximumTotalItemCount < 1 || limits.maximumDepth < 0) {
    fail(Code::invalidLimits);
  }
}

// The limits are non-negative once checked, so they convert to unsigned without loss.
std::uint64_t asCount(std::int64_t limit) noexcept { return static_cast<std::uint64_t>(limit); }

// Writes the major type into the top three bits and the value in its shortest form: below 24 in
// the low five bits, otherwise a marker from 24 to 27 followed by 1, 2, 4 or 8 big-endian bytes.
// With major type 0, 10 becomes 0a, 24 becomes 18 18, and 500 becomes 19 01 f4.
void appendHeader(std::uint8_t majorType, std::uint64_t value, std::vector<std::uint8_t>& out) {
  const auto initial = static_cast<std::uint8_t>(majorType << 5);
  auto appendBigEndian = [&out](std::uint64_t v, int byteCount) {
    for (int shift = (byteCount - 1) * 8; shift >= 0; shift -= 8) {
      out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
  };
  if (value < 24) {
    out.push_back(static_cast<std::uint8_t>(initial | value));
  } else if (value <= 0xFF) {
    out.push_back(initial | 24);
    appendBigEndian(value, 1);
  } else if (value <= 0xFFFF) {
    out.push_back(initial | 25);
    appendBigEndian(value, 2);
  } else if (value <= 0xFFFF'FFFF) {
    out.push_back(initial | 26);
    appendBigEndian(value, 4);
  } else {
    out.push_back(initial | 27);
    appendBigEndian(value, 8);
  }
}

struct Encoder {
  const VorlakenCBORLimits& limits;
  std::vector<std::uint8_t> out;
  // Runs over the whole tree and is not reset for a nested container.
  std::uint64_t totalItemCount = 0;

  void append(const Value& value, std::uint64_t depth) {
    if (depth > asCount(limits.maximumDepth)) {
      fail(Code::depthLimitExceeded);
    }
    // Containers and map keys count too, so {0: 1} makes three items.
    if (++totalItemCount > asCount(limits.maximumTotalItemCount)) {
      fail(Code::totalItemLimitExceeded);
    }
    switch (value.kind()) {
      case Value::Kind::unsignedInteger:
        appendHeader(0, *value.unsignedValue(), out);
        break;
      case Value::Kind::negative:
        appendHeader(1, *value.negativeArgument(), out);
        break;
      case Value::Kind::byteString: {
        const auto& bytes = *value.byteStringValue();
        if (bytes.size() > asCount(limits.maximumByteStringByteCount)) {
          fail(Code::byteStringLimitExceeded);
        }
        appendHeader(2, bytes.size(), out);
        out.insert(out.end(), bytes.begin(), bytes.end());
        break;
      }
      case Value::Kind::textString: {
        const auto& text = *value.textStringValue();
        if (text.size() > asCount(limits.maximumTextStringByteCount)) {
          fail(Code::textStringLimitExceeded);
        }
        // A std::string may hold any bytes; writing them would give an encoding that no decoder
        // of the profile accepts, so the writer refuses what the reader would.
        if (!VorlakenUnicodeText::isWellFormedUTF8(text)) {
          fail(Code::invalidUTF8);
        }
        appendHeader(3, text.size(), out);
        out.insert(out.end(), text.begin(), text.end());
        break;
      }
      case Value::Kind::array: {
        const auto& elements = *value.arrayValue();
        if (elements.size() > asCount(limits.maximumContainerItemCount)) {
          fail(Code::containerItemLimitExceeded);
        }
        appendHeader(4, elements.size(), out);
        for (const auto& element : elements) {
          append(element, depth + 1);
        }
        break;
      }
      case Value::Kind::map: {
        const auto& entries = *value.mapValue();
        if (entries.size() > asCount(limits.maximumContainerItemCount)) {
          fail(Code::containerItemLimitExceeded);
        }
        appendHeader(5, entries.size(), out);
        // std::map iterates in ascending key order, which is the profile's key order.
        for (const auto& [key, entryValue] : entries) {
          // The key goes through append as an item of its own, so it is counted and depth-checked
          // just as decodeMap does when it reads one.
          append(Value::unsignedInteger(key), depth + 1);
          append(entryValue, depth + 1);
        }
        break;
      }
      case Value::Kind::boolean:
        out.push_back(*value.booleanValue() ? 0xF5 : 0xF4);
        break;
      case Value::Kind::null:
        out.push_back(0xF6);
        break;
    }
    // Tested after the item is written, so out may pass the limit by that item before the throw.
    // Nested items make the same test, which stops a large container partway through.
    if (out.size() > asCount(limits.maximumEncodedByteCount)) {
      fail(Code::encodedByteLimitExceeded);
    }
  }
};

// Shorter encodings first, then byte-wise; equal encodings are not ordered.
bool isOrdered(std::span<const std::uint8_t> previous,
               std::span<const std::uint8_t> next) noexcept {
  // Keys reach this with shortest heads, so the order equals their numeric order: 23 is 17, 24 is
  // 18 18 and 256 is 19 01 00. That is why the encoder can rely on the map's own order.
  if (previous.size() != next.size()) {
    return previous.size() < next.size();
  }
  return std::lexicographical_compare(previous.begin(), previous.end(), next.begin(), next.end());
}

// Reads from a span it does not own and keeps a reference to the limits, so both must outlive it.
// offset_ only moves forward and never passes the end of the input.
class Decoder {
 public:
  Decoder(std::span<const std::uint8_t> input, const VorlakenCBORLimits& limits)
      : input_(input), limits_(limits) {}

  std::size_t offset() const noexcept { return offset_; }

  // Depth and item count are tested before the first byte is read, so an item that is both too
  // deep and missing is reported as too deep. The root has depth 0.
  Value decodeValue(std::uint64_t depth) {
    if (depth > asCount(limits_.maximumDepth)) {
      fail(Code::depthLimitExceeded);
    }
    if (++totalItemCount_ > asCount(limits_.maximumTotalItemCount)) {
      fail(Code::totalItemLimitExceeded);
    }
    const std::uint8_t initial = readByte();
    // An initial byte of 0x82 splits into major type 4 and additional 2, an array of two elements.
    const auto majorType = static_cast<std::uint8_t>(initial >> 5);
    const auto additional = static_cast<std::uint8_t>(initial & 0x1F);
    switch (majorType) {
      case 0:
        return Value::unsignedInteger(readArgument(additional));
      case 1:
        return Value::negative(readArgument(additional));
      case 2: {
        // readLength refuses an oversized length before readData looks for the content.
        const auto length = readLength(additional, limits_.maximumByteStringByteCount,
                                       Code::byteStringLimitExceeded);
        const auto bytes = readData(length);
        return Value::byteString(bytes);
      }
      case 3: {
        const auto length = readLength(additional, limits_.maximumTextStringByteCount,
                                       Code::textStringLimitExceeded);
        const auto bytes = readData(length);
        if (!VorlakenUnicodeText::isWellFormedUTF8(
                std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {
          fail(Code::invalidUTF8);
        }
        return Value::textString(std::string(bytes.begin(), bytes.end()));
      }
      case 4: {
        const auto count = readLength(additional, limits_.maximumContainerItemCount,
                                      Code::containerItemLimitExceeded);
        Value::Array elements;
        // Every element takes at least one byte, so the input bounds what is worth reserving.
        elements.reserve(std::min(count, input_.size() - offset_));
        for (std::size_t i = 0; i < count; ++i) {
          elements.push_back(decodeValue(depth + 1));
        }
        return Value::array(std::move(elements));
      }
      case 5:
        return decodeMap(additional, depth);
      // Tags are refused on the initial byte alone; the tag number is not read, so a cut-off d8
      // still reports the tag.
      case 6:
        if (additional == 31) {
          fail(Code::indefiniteLengthNotAllowed);
        }
        fail(Code::unsupportedMajorType, 6);
      default:
        // Major type 7 is judged on its low five bits, without reading the bytes that would
        // follow. A float head f9 therefore reports 25, and ff reports 31 rather than an
        // indefinite length.
        switch (additional) {
          case 20:
            return Value::boolean(false);
          case 21:
            return Value::boolean(true);
          case 22:
            return Value::null();
          default:
            fail(Code::unsupportedSimpleValue, additional);
        }
    }
  }

 private:
  Value decodeMap(std::uint8_t additional, std::uint64_t depth) {
    const auto count =
        readLength(additional, limits_.maximumContainerItemCount, Code::containerItemLimitExceeded);
    Value::Map entries;
    std::span<const std::uint8_t> previousKey;
    for (std::size_t i = 0; i < count; ++i) {
      // The offset is kept so that the key's encoded bytes can be cut out of the input and
      // compared with the previous key's.
      const std::size_t keyStart = offset_;
      // The key is decoded as an ordinary item, so a fault inside it is reported before its type
      // or its order is judged.
      Value key = decodeValue(depth + 1);
      const auto keyValue = key.unsignedValue();
      if (!keyValue) {
        fail(Code::mapKeyMustBeUnsignedInteger);
      }
      const auto keyBytes = input_.subspan(keyStart, offset_ - keyStart);
      if (i > 0 && !isOrdered(previousKey, keyBytes)) {
        // Searches all earlier keys, not just the previous one: for keys 0, 1, 0 the third is a
        // duplicate, while for 2, 1 the second is merely out of order.
        if (entries.contains(*keyValue)) {
          fail(Code::duplicateMapKey, *keyValue);
        }
        fail(Code::mapKeysOutOfOrder);
      }
      previousKey = keyBytes;
      Value entryValue = decodeValue(depth + 1);
      // Keys are strictly ascending by now, so the end is the right hint and the insertion needs
      // no search.
      entries.emplace_hint(entries.end(), *keyValue, std::move(entryValue));
    }
    return Value::map(std::move(entries));
  }

  std::uint8_t readByte() {
    if (offset_ >= input_.size()) {
      fail(Code::unexpectedEnd);
    }
    return input_[offset_++];
  }

  std::span<const std::uint8_t> readData(std::size_t byteCount) {
    // Subtracting cannot wrap because offset_ is at most the input size, whereas offset_ +
    // byteCount could for a huge count.
    if (input_.size() - offset_ < byteCount) {
      fail(Code::unexpectedEnd);
    }
    auto data = input_.subspan(offset_, byteCount);
    offset_ += byteCount;
    return data;
  }

  std::uint64_t readInteger(std::size_t byteCount) {
    const auto data = readData(byteCount);
    std::uint64_t value = 0;
    for (const auto byte : data) {
      // Big-endian: the bytes 01 f4 give 1, then 256 + 244 = 500.
      value = (value << 8) | byte;
    }
    return value;
  }

  // Returns the number held in a head. Each longer form has the smallest value that needs it, and
  // anything below is refused: 18 17 would be 23, which fits in the initial byte, while 18 18 is a
  // proper 24.
  std::uint64_t readArgument(std::uint8_t additional) {
    struct Form {
      std::size_t byteCount;
      std::uint64_t minimum;
    };
    Form form{};
    switch (additional) {
      case 24:
        form = {1, 24};
        break;
      case 25:
        form = {2, 0x100};
        break;
      case 26:
        form = {4, 0x1'0000};
        break;
      case 27:
        form = {8, 0x1'0000'0000};
        break;
      case 28:
      case 29:
      case 30:
        fail(Code::unsupportedSimpleValue, additional);
      case 31:
        fail(Code::indefiniteLengthNotAllowed);
      default:
        return additional;
    }
    const std::uint64_t value = readInteger(form.byteCount);
    if (value < form.minimum) {
      fail(Code::nonMinimalIntegerOrLength);
    }
    return value;
  }

  // A string length or container count: below 2^63 first, then within its limit.
  std::size_t readLength(std::uint8_t additional, std::int64_t limit, Code limitError) {
    const std::uint64_t length = readArgument(additional);
    // Comes before the limit test, so a length of 2^63 reports an overflow, while 2^63-1 reports
    // the given limit error.
    if (length >= lengthOverflowThreshold) {
      fail(Code::integerOverflow);
    }
    if (length > asCount(limit)) {
      fail(limitError);
    }
    return static_cast<std::size_t>(length);
  }

  std::span<const std::uint8_t> input_;
  const VorlakenCBORLimits& limits_;
  std::size_t offset_ = 0;
  std::uint64_t totalItemCount_ = 0;
};

}  // namespace

std::vector<std::uint8_t> VorlakenDeterministicCBOR::encode(const VorlakenCBORValue& value,
                                                            const VorlakenCBORLimits& limits) {
  checkLimits(limits);
  Encoder encoder{limits, {}};
  encoder.append(value, 0);
  // out is a member, not a local variable, so without the move the return would copy it.
  return std::move(encoder.out);
}

VorlakenCBORValue VorlakenDeterministicCBOR::decode(std::span<const std::uint8_t> bytes,
                                                    const VorlakenCBORLimits& limits) {
  checkLimits(limits);
  if (bytes.size() > asCount(limits.maximumEncodedByteCount)) {
    fail(Code::encodedByteLimitExceeded);
  }
  Decoder decoder(bytes, limits);
  Value value = decoder.decodeValue(0);
  // The input must be exactly one item: 00 00 holds two and is refused.
  if (decoder.offset() != bytes.size()) {
    fail(Code::trailingBytes);
  }
  return value;
}

}  // namespace vorlaken
