#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "VorlakenCryptoSupport/secure_memory.h"
#include "VorlakenRecoveryCore/recovery_fixture_verifier.h"

// The pieces the fixture verifiers share, and the verifiers of bytes already read, which the
// index calls so that the bytes whose digest it checked are the bytes it verifies.
namespace vorlaken::VorlakenRecoveryFixtureVerifier {

enum class FixtureKind : std::uint8_t {
  productionGraphV1,
  productionGoldenV1,
  productionKeyEnvelopesV1,
  productionPayloadV1,
  prototypeHeaderV0,
};

std::string_view rawValue(FixtureKind kind) noexcept;
// The kind whose raw value is `text`, or nothing.
std::optional<FixtureKind> fixtureKindFromRawValue(std::string_view text);

[[noreturn]] void fail(VorlakenRecoveryFixtureVerificationErrorCode code);

// The whole file, at most `maximumByteCount` bytes. The file is opened once, without following a
// symbolic link and without blocking, and its type and size come from that descriptor; the size
// is compared with the limit before any byte is read, and at most one byte more than the smaller
// of the two is read. Throws invalidFixture for a symbolic link, anything but a regular file, a
// size over the limit, or a file that grew while it was read; every other error of the file
// system (VorlakenFileSystemError) passes through.
std::vector<std::uint8_t> readBoundedRegularFile(const std::filesystem::path& location,
                                                 std::int64_t maximumByteCount);

// Bytes from text of an even number of hexadecimal digits, either case, two per byte, high digit
// first. Throws invalidHex for an odd length or any other character.
std::vector<std::uint8_t> bytesFromHex(std::string_view text);

// Texts compare as Unicode strings do: two canonically equivalent texts are the same text.
bool sameText(std::string_view a, std::string_view b);
// The text's canonical decomposition: equal exactly when the texts are the same text.
std::string canonicalText(std::string_view text);

// 1 to 128 bytes, each "-", "0"-"9" or "a"-"z".
bool validIdentifier(std::string_view text);
// A plain file name: 1 to 255 bytes, no "/" or "\", not "." or "..", and usable as a path
// component (no NUL byte).
bool validRelativeFilename(std::string_view text);

// A synthetic fixture key: the SHA-256 of the seed text's bytes.
SecretKey32 syntheticKey(std::string_view seedText);

// Strict members of JSON objects beyond the shared accessors: an array, an object.
const nlohmann::json& arrayMember(const nlohmann::json& object, std::string_view key);
const nlohmann::json& objectMember(const nlohmann::json& object, std::string_view key);

// The verifiers of one kind over the file's bytes. Each first refuses more bytes than its own
// file limit with invalidFixture, exactly as the bounded reader would.
std::int64_t verifyGoldenFixtureBytes(std::span<const std::uint8_t> bytes);
std::int64_t verifyKeyEnvelopeSetFixtureBytes(std::span<const std::uint8_t> bytes);
std::int64_t verifyPayloadFixtureBytes(std::span<const std::uint8_t> bytes);
std::int64_t verifyGraphFixtureBytes(std::span<const std::uint8_t> bytes);
void verifyPrototypeHeaderFixtureBytes(std::span<const std::uint8_t> bytes);

// A fresh directory "<prefix><UUID>" (upper-case UUID) in the system's temporary directory,
// created with mode 0700 (its parent must exist) and removed with everything in it when the
// object is destroyed, ignoring any failure of the removal. Throws
// VorlakenFileSystemError(makeDirectory), or the random generator's error.
class FixtureTemporaryDirectory {
 public:
  explicit FixtureTemporaryDirectory(std::string_view prefix);
  FixtureTemporaryDirectory(const FixtureTemporaryDirectory&) = delete;
  FixtureTemporaryDirectory& operator=(const FixtureTemporaryDirectory&) = delete;
  ~FixtureTemporaryDirectory();

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes `bytes` to a new file `name` in `directory`, refusing to replace anything there.
// Throws VorlakenFileSystemError (open, write, close).
void writeNewFile(const std::filesystem::path& directory, const std::string& name,
                  std::span<const std::uint8_t> bytes);

}  // namespace vorlaken::VorlakenRecoveryFixtureVerifier
