#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "VorlakenCore/hex.h"
#include "VorlakenCryptoPrimitives/secure_random.h"
#include "VorlakenCryptoPrimitives/sha256.h"
#include "VorlakenCryptoSupport/posix_file.h"
#include "VorlakenCryptoSupport/strict_json.h"

#include "recovery_fixture_verifier_internal.h"
#include <sys/stat.h>

namespace vorlaken {

const char* VorlakenRecoveryFixtureVerificationError::nameOf(Code code) noexcept {
  switch (code) {
    case Code::invalidIndex:
      return "VorlakenRecoveryFixtureVerificationError.invalidIndex";
    case Code::invalidFixturePath:
      return "VorlakenRecoveryFixtureVerificationError.invalidFixturePath";
    case Code::invalidFixture:
      return "VorlakenRecoveryFixtureVerificationError.invalidFixture";
    case Code::invalidHex:
      return "VorlakenRecoveryFixtureVerificationError.invalidHex";
  }
  return "VorlakenRecoveryFixtureVerificationError";
}

namespace VorlakenRecoveryFixtureVerifier {

namespace {

using Code = VorlakenRecoveryFixtureVerificationErrorCode;

constexpr std::array<std::string_view, 5> kindRawValues{
    "production-graph-v1",   "production-golden-v1", "production-key-envelopes-v1",
    "production-payload-v1", "prototype-header-v0",
};

}  // namespace

std::string_view rawValue(FixtureKind kind) noexcept {
  return kindRawValues[static_cast<std::size_t>(kind)];
}

std::optional<FixtureKind> fixtureKindFromRawValue(std::string_view text) {
  for (std::size_t i = 0; i < kindRawValues.size(); ++i) {
    if (sameText(text, kindRawValues[i])) {
      return static_cast<FixtureKind>(i);
    }
  }
  return std::nullopt;
}

void fail(Code code) { throw VorlakenRecoveryFixtureVerificationError(code); }

std::vector<std::uint8_t> readBoundedRegularFile(const std::filesystem::path& location,
                                                 std::int64_t maximumByteCount) {
  VorlakenOpenedRegularFile file;
  try {
    file = openRegularFileForReading(location);
  } catch (const VorlakenFileSystemError& error) {
    // O_NOFOLLOW refuses a symbolic link with ELOOP; both it and a directory, FIFO, socket or
    // device are "not a bounded regular file", every other refusal is the file system's own.
    if (error.code() == VorlakenFileSystemErrorCode::notRegularFile ||
        (error.code() == VorlakenFileSystemErrorCode::open && error.errnoValue() == ELOOP)) {
      fail(Code::invalidFixture);
    }
    throw;
  }
  if (maximumByteCount < 0 || file.byteCount > static_cast<std::uint64_t>(maximumByteCount)) {
    fail(Code::invalidFixture);
  }
  std::vector<std::uint8_t> bytes =
      readAtMostOneMore(file, static_cast<std::uint64_t>(maximumByteCount));
  // More bytes than fstat reported means the file grew after it was measured: what was read is
  // then only a prefix of a file that may exceed the limit.
  if (bytes.size() > static_cast<std::uint64_t>(maximumByteCount) ||
      bytes.size() > file.byteCount) {
    fail(Code::invalidFixture);
  }
  return bytes;
}

std::vector<std::uint8_t> bytesFromHex(std::string_view text) {
  auto bytes = decodeHex(text);
  if (!bytes) {
    fail(Code::invalidHex);
  }
  return std::move(*bytes);
}

std::string canonicalText(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* decomposition = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status) || text.size() > static_cast<std::size_t>(INT32_MAX)) {
    // Without the normaliser, the bytes themselves are the only form there is.
    return std::string(text);
  }
  const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  const icu::UnicodeString decomposed = decomposition->normalize(unicode, status);
  if (U_FAILURE(status)) {
    return std::string(text);
  }
  std::string result;
  decomposed.toUTF8String(result);
  return result;
}

bool sameText(std::string_view a, std::string_view b) {
  return a == b || canonicalText(a) == canonicalText(b);
}

bool validIdentifier(std::string_view text) {
  if (text.empty() || text.size() > 128) {
    return false;
  }
  for (const char c : text) {
    if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) {
      return false;
    }
  }
  return true;
}

bool validRelativeFilename(std::string_view text) {
  if (text.empty() || text.size() > 255) {
    return false;
  }
  if (text.find('/') != std::string_view::npos || text.find('\\') != std::string_view::npos) {
    return false;
  }
  if (text == "." || text == "..") {
    return false;
  }
  // A path cannot hold a NUL byte: handed to the system, the name would end there and name
  // another file than the one the index lists.
  if (text.find('\0') != std::string_view::npos) {
    return false;
  }
  return std::filesystem::path(text).filename() == std::filesystem::path(text);
}

SecretKey32 syntheticKey(std::string_view seedText) {
  std::vector<std::uint8_t> digest = VorlakenSHA256::digest(
      std::span(reinterpret_cast<const std::uint8_t*>(seedText.data()), seedText.size()));
  SecretKey32 key(
      std::span<const std::uint8_t, SecretKey32::byteCount>(digest.data(), SecretKey32::byteCount));
  VorlakenSecureMemory::wipe(digest);
  return key;
}

const nlohmann::json& arrayMember(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json& value = strictJSONMember(object, key);
  if (!value.is_array()) {
    throw VorlakenJSONDecodingError(VorlakenJSONDecodingErrorCode::wrongType);
  }
  return value;
}

const nlohmann::json& objectMember(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json& value = strictJSONMember(object, key);
  if (!value.is_object()) {
    throw VorlakenJSONDecodingError(VorlakenJSONDecodingErrorCode::wrongType);
  }
  return value;
}

namespace {

// TMPDIR when set, else /tmp. Not std::filesystem::temp_directory_path(): that throws its own
// error for a missing directory, where the creation below reports the file system's refusal.
std::filesystem::path systemTemporaryDirectory() {
  const char* configured = std::getenv("TMPDIR");
  if (configured != nullptr && configured[0] != '\0') {
    return configured;
  }
  return "/tmp";
}

}  // namespace

FixtureTemporaryDirectory::FixtureTemporaryDirectory(std::string_view prefix)
    : path_(systemTemporaryDirectory() /
            (std::string(prefix) + VorlakenSecureRandom::uppercaseUUIDText())) {
  // Private from the start: the payload files written here are the fixture's, and nobody else's
  // process should read or replace them while they are checked.
  if (::mkdir(path_.c_str(), 0700) != 0) {
    throwFileSystemError(VorlakenFileSystemErrorCode::makeDirectory);
  }
}

FixtureTemporaryDirectory::~FixtureTemporaryDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void writeNewFile(const std::filesystem::path& directory, const std::string& name,
                  std::span<const std::uint8_t> bytes) {
  UniqueFileDescriptor file = createFileExclusively(directory / name, 0600);
  writeFully(file.get(), bytes);
  file.close();
}

}  // namespace VorlakenRecoveryFixtureVerifier

}  // namespace vorlaken
