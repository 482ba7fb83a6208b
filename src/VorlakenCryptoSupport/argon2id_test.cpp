/*
 * Tests Argon2id key derivation from its cost limits to the finished key. Tables of named cases
 * drive the parameter constructor, the JSON decoder and the derivation's argument checks, with
 * some rows wrong in two ways to fix which error wins. The later tests run real derivations
 * through one hex helper, comparing a key with a known answer and then with keys from slightly
 * changed inputs. Expected errors are compared as whole values, so a right code with wrong bounds
 * still fails.
 */
#include "VorlakenCryptoSupport/argon2id.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenCryptoSupport/strict_json.h"
#include "VorlakenTestKit/test_bytes.h"

namespace vorlaken {
namespace {

using testing::Eq;
using testing::Throws;
using testkit::bytesOf;
using Error = VorlakenArgon2idError;
using Parameters = VorlakenArgon2idParameters;

constexpr std::uint64_t fewestPasses = 3;
// 64 MiB, that is 64 * 1024 * 1024, and below it 256 MiB. The limits are written out here instead
// of taken from the header's constants, so a changed limit there makes these tests fail.
constexpr std::int64_t leastMemory = 67'108'864;
constexpr std::int64_t mostMemory = 268'435'456;

Error operationsOutOfRange(std::uint64_t actual) {
  return Error::operationsLimitOutOfRange(3, 12, actual);
}
// Takes a signed value because the table goes below zero. The error keeps its numbers in unsigned
// fields, so -1024 is held as 2^64 - 1024 in both the expected and the thrown error, and the two
// still compare equal.
Error memoryOutOfRange(std::int64_t actual) {
  return Error::memoryLimitOutOfRange(leastMemory, mostMemory, actual);
}

// The order is passes, then memory range, then alignment. 67'109'000 is 136 bytes above the
// minimum, so it passes the range check and fails only as no multiple of 1024; 1 byte breaks both
// memory rules and reports the range.
TEST(Argon2idParameters, AcceptsOnlyTheirRangeInWholeKiB) {
  const struct {
    const char* name;
    std::uint64_t operations;
    std::int64_t memory;
    std::optional<Error> error;
  } cases[] = {
      {"fewest passes, least memory", 3, leastMemory, std::nullopt},
      {"most passes, most memory", 12, mostMemory, std::nullopt},
      {"fewest passes, most memory", 3, mostMemory, std::nullopt},
      {"least memory plus 1 KiB", 3, 67'109'888, std::nullopt},
      {"2 passes", 2, leastMemory, operationsOutOfRange(2)},
      {"13 passes", 13, leastMemory, operationsOutOfRange(13)},
      {"0 passes", 0, leastMemory, operationsOutOfRange(0)},
      {"2^64-1 passes", std::numeric_limits<std::uint64_t>::max(), leastMemory,
       operationsOutOfRange(std::numeric_limits<std::uint64_t>::max())},
      {"13 passes and 1 byte: passes first", 13, 1, operationsOutOfRange(13)},
      {"2 passes and unaligned memory", 2, 67'109'000, operationsOutOfRange(2)},
      {"unaligned memory", 3, 67'109'000, Error::memoryLimitMustBeKiBAligned(67'109'000)},
      {"unaligned by one byte below the top", 12, mostMemory - 1,
       Error::memoryLimitMustBeKiBAligned(mostMemory - 1)},
      {"aligned but below the minimum", 3, 67'107'840, memoryOutOfRange(67'107'840)},
      {"above the maximum by 1 KiB", 3, 268'436'480, memoryOutOfRange(268'436'480)},
      {"1 byte, below and unaligned: range first", 3, 1, memoryOutOfRange(1)},
      {"negative", 3, -1024, memoryOutOfRange(-1024)},
      {"most negative", 3, std::numeric_limits<std::int64_t>::min(),
       memoryOutOfRange(std::numeric_limits<std::int64_t>::min())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A row without an error expects the constructor to accept the pair and hand both numbers back
    // unchanged.
    if (c.error) {
      EXPECT_THAT([&] { Parameters(c.operations, c.memory); }, Throws<Error>(Eq(*c.error)));
    } else {
      const Parameters parameters(c.operations, c.memory);
      EXPECT_EQ(parameters.operationsLimit(), c.operations);
      EXPECT_EQ(parameters.memoryLimitBytes(), c.memory);
    }
  }
}

TEST(Argon2idParameters, JSONCodingWithTwoKeys) {
  // 102,400,000 bytes: a multiple of 1024 inside the limits, and different from both bounds, so a
  // coder that fell back to a limit would be noticed.
  const Parameters parameters(4, 100'000 * 1024);
  const nlohmann::json json = parameters;
  // nlohmann::json keeps object keys sorted by default, so memoryLimitBytes comes first whatever
  // order the encoder adds them in.
  EXPECT_EQ(json.dump(), R"({"memoryLimitBytes":102400000,"operationsLimit":4})");
  EXPECT_EQ(argon2idParametersFromJSON(json), parameters);
}

// Each row sets exactly one of the two errors. Keys are read passes first, so text for passes wins
// over a missing memory key. A negative memory is still a valid signed number and gets as far as
// the range check, while -3 passes cannot be unsigned and 9223372036854775808 is 2^63, one more
// than a signed 64-bit number holds; both are wrong types.
TEST(Argon2idParameters, JSONDecodingChecksShapeThenRange) {
  const struct {
    const char* name;
    const char* json;
    std::optional<VorlakenJSONDecodingError> shapeError;
    std::optional<Error> rangeError;
  } cases[] = {
      {"2 passes", R"({"operationsLimit": 2, "memoryLimitBytes": 67108864})", std::nullopt,
       operationsOutOfRange(2)},
      {"unaligned memory", R"({"operationsLimit": 3, "memoryLimitBytes": 67109000})", std::nullopt,
       Error::memoryLimitMustBeKiBAligned(67'109'000)},
      {"negative memory", R"({"operationsLimit": 3, "memoryLimitBytes": -67108864})", std::nullopt,
       memoryOutOfRange(-67'108'864)},
      {"memory missing", R"({"operationsLimit": 3})",
       VorlakenJSONDecodingError(VorlakenJSONDecodingErrorCode::missingKey), std::nullopt},
      {"passes missing, memory of the wrong type", R"({"memoryLimitBytes": "x"})",
       VorlakenJSONDecodingError(VorlakenJSONDecodingErrorCode::missingKey), std::nullopt},
      {"passes as text, memory missing", R"({"operationsLimit": "3"})",
       VorlakenJSONDecodingError(VorlakenJSONDecodingErrorCode::wrongType), std::nullopt},
      {"negative passes", R"({"operationsLimit": -3, "memoryLimitBytes": 67108864})",
       VorlakenJSONDecodingError(VorlakenJSONDecodingErrorCode::wrongType), std::nullopt},
      {"passes 3.0", R"({"operationsLimit": 3.0, "memoryLimitBytes": 67108864})",
       VorlakenJSONDecodingError(VorlakenJSONDecodingErrorCode::wrongType), std::nullopt},
      {"memory null", R"({"operationsLimit": 3, "memoryLimitBytes": null})",
       VorlakenJSONDecodingError(VorlakenJSONDecodingErrorCode::wrongType), std::nullopt},
      {"memory past signed 64 bits",
       R"({"operationsLimit": 3, "memoryLimitBytes": 9223372036854775808})",
       VorlakenJSONDecodingError(VorlakenJSONDecodingErrorCode::wrongType), std::nullopt},
      {"not an object", "[3, 67108864]",
       VorlakenJSONDecodingError(VorlakenJSONDecodingErrorCode::notAnObject), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsed outside the lambda, so a syntax error in a row's text cannot pass for a decoding
    // error. The parser keeps 3.0 as a floating-point number, which is what the "passes 3.0" row
    // relies on.
    const auto json = nlohmann::json::parse(c.json);
    if (c.shapeError) {
      EXPECT_THAT([&] { argon2idParametersFromJSON(json); },
                  Throws<VorlakenJSONDecodingError>(Eq(*c.shapeError)));
    } else {
      // A row with no shape error must set rangeError, since it is dereferenced here without a
      // check.
      EXPECT_THAT([&] { argon2idParametersFromJSON(json); }, Throws<Error>(Eq(*c.rangeError)));
    }
  }
}

// A view, not a copy: the string must outlive the span. The length comes from size(), so NUL bytes
// inside the string are kept.
std::span<const std::uint8_t> asBytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The first row is wrong in both arguments and must report the passphrase. The salt rows sit one
// byte either side of 16, plus empty, and the error carries the expected length before the actual
// one.
TEST(Argon2id, DeriveKeyChecksPassphraseThenSalt) {
  const Parameters parameters(fewestPasses, leastMemory);
  const struct {
    const char* name;
    std::string passphrase;
    std::size_t saltByteCount;
    Error error;
  } cases[] = {
      {"empty passphrase and a 15-byte salt", "", 15, Error::emptyPassphrase()},
      {"empty passphrase and a good salt", "", 16, Error::emptyPassphrase()},
      {"15-byte salt", "p", 15, Error::invalidSaltLength(16, 15)},
      {"17-byte salt", "p", 17, Error::invalidSaltLength(16, 17)},
      {"empty salt", "p", 0, Error::invalidSaltLength(16, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The parentheses select the count-and-value constructor: 15 gives fifteen bytes of 0x5A, and
    // 0 gives an empty salt.
    const std::vector<std::uint8_t> salt(c.saltByteCount, 0x5A);
    EXPECT_THAT([&] { VorlakenArgon2id::deriveKey(asBytes(c.passphrase), salt, parameters); },
                Throws<Error>(Eq(c.error)));
  }
}

std::string derivedHex(const std::string& passphrase, const std::string& salt,
                       const Parameters& parameters) {
  // The key needs a name because bytes() returns a view into it; a temporary key could be
  // destroyed before the loop read it.
  const auto key = VorlakenArgon2id::deriveKey(asBytes(passphrase), asBytes(salt), parameters);
  std::string hex;
  for (const auto byte : key.bytes()) {
    constexpr char digits[] = "0123456789abcdef";
    // High half first, so the byte 0x64 becomes "64" and a 32-byte key gives 64 digits.
    hex += digits[byte >> 4];
    hex += digits[byte & 0x0F];
  }
  return hex;
}

// The passphrase goes in as it is: a NUL is a byte like any other, not its end. The answer was
// computed with the independent `argon2` program (-id -t 3 -m 16 -p 1 -l 32).
TEST(Argon2id, PassphraseBytesGoInUnchanged) {
  // The explicit length 4 keeps the bytes 61 00 62 FF; without it the string would end at the NUL
  // and hold only "a". The program's -m 16 means 2^16 KiB, which equals leastMemory.
  EXPECT_EQ(derivedHex(std::string("a\0b\xFF", 4), "0123456789abcdef",
                       Parameters(fewestPasses, leastMemory)),
            "6450b751bc4dd32312d9c6d9b9bee6002e8d6a9900d9a5db49c7543b571cb736");
}

TEST(Argon2id, EveryInputChangesTheKey) {
  const Parameters least(fewestPasses, leastMemory);
  const std::string passphrase = "correct horse battery";
  const std::string salt = "0123456789abcdef";
  const auto key = derivedHex(passphrase, salt, least);
  // Equal inputs must repeat the key first; otherwise the inequalities below would also hold for a
  // derivation that gave random output.
  EXPECT_EQ(derivedHex(passphrase, salt, least), key);
  EXPECT_NE(derivedHex("correct horse batterz", salt, least), key);
  EXPECT_NE(derivedHex(passphrase, "0123456789abcdeg", least), key);
  EXPECT_NE(derivedHex(passphrase, salt, Parameters(fewestPasses + 1, leastMemory)), key);
  // One KiB is the smallest step that stays aligned; adding a single byte would throw instead of
  // deriving a key.
  EXPECT_NE(derivedHex(passphrase, salt, Parameters(fewestPasses, leastMemory + 1024)), key);
}

TEST(SodiumRuntime, InitialisesRepeatedly) {
  EXPECT_NO_THROW(VorlakenSodiumRuntime::initialize());
  // sodium_init returns 1 when the library is already set up, and only a negative result counts as
  // failure, so the second call must not throw.
  EXPECT_NO_THROW(VorlakenSodiumRuntime::initialize());
  EXPECT_FALSE(VorlakenSodiumRuntime::versionString().empty());
}

}  // namespace
}  // namespace vorlaken
