#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <string_view>

#include "VorlakenCryptoSupport/secure_memory.h"
#include "VorlakenCryptoSupport/vorlaken_error.h"
#include "VorlakenKeyManagement/secret_key_storage.h"

namespace vorlaken {

enum class VorlakenRecoveryKeyMnemonicV1ErrorCode : std::uint8_t {
  invalidEntropyByteCount,  // expected, actual
  invalidWordCount,         // expected, actual
  unknownWord,              // position: 1-based in the normalised phrase
  invalidWordList,
  checksumMismatch,
};

class VorlakenRecoveryKeyMnemonicV1Error final : public VorlakenError {
 public:
  using Code = VorlakenRecoveryKeyMnemonicV1ErrorCode;

  static VorlakenRecoveryKeyMnemonicV1Error invalidEntropyByteCount(std::int64_t expected,
                                                                    std::int64_t actual) noexcept {
    return {Code::invalidEntropyByteCount, expected, actual};
  }
  static VorlakenRecoveryKeyMnemonicV1Error invalidWordCount(std::int64_t expected,
                                                             std::int64_t actual) noexcept {
    return {Code::invalidWordCount, expected, actual};
  }
  static VorlakenRecoveryKeyMnemonicV1Error unknownWord(std::int64_t position) noexcept {
    return {Code::unknownWord, 0, position};
  }
  static VorlakenRecoveryKeyMnemonicV1Error invalidWordList() noexcept {
    return {Code::invalidWordList, 0, 0};
  }
  static VorlakenRecoveryKeyMnemonicV1Error checksumMismatch() noexcept {
    return {Code::checksumMismatch, 0, 0};
  }

  Code code() const noexcept { return code_; }
  std::int64_t expected() const noexcept { return expected_; }
  std::int64_t actual() const noexcept { return actual_; }
  std::int64_t position() const noexcept { return actual_; }
  const char* what() const noexcept override;

  friend bool operator==(const VorlakenRecoveryKeyMnemonicV1Error& a,
                         const VorlakenRecoveryKeyMnemonicV1Error& b) noexcept {
    return a.code_ == b.code_ && a.expected_ == b.expected_ && a.actual_ == b.actual_;
  }
  friend std::ostream& operator<<(std::ostream& out,
                                  const VorlakenRecoveryKeyMnemonicV1Error& error);

 private:
  VorlakenRecoveryKeyMnemonicV1Error(Code code, std::int64_t expected, std::int64_t actual) noexcept
      : code_(code), expected_(expected), actual_(actual) {}

  Code code_;
  std::int64_t expected_;
  std::int64_t actual_;
};

// The recovery key as 24 English words: BIP-39 for 256 bits of entropy, each word 11 bits, the
// last 8 bits a checksum (the first byte of the entropy's SHA-256).
//
// The word list is read, on every call, from "bip39-english-v1.txt" in the resource bundle
// directory "VorlakenCore_VorlakenKeyManagement.bundle" beside the running executable, and is
// accepted only when its SHA-256 is the pinned digest. Phrases, entropy and every working buffer
// (normalised text, word indices, packed bits) are zeroed on every path.
namespace VorlakenRecoveryKeyMnemonicV1 {

inline constexpr std::string_view formatIdentifier = "com.vorlaken.recovery-key-mnemonic.en.v1";
inline constexpr std::size_t wordCount = 24;
inline constexpr std::size_t entropyByteCount = 32;
inline constexpr std::size_t vocabularyWordCount = 2048;
inline constexpr std::string_view vocabularySHA256 =
    "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda";
inline constexpr std::string_view resourceBundleName = "VorlakenCore_VorlakenKeyManagement.bundle";
inline constexpr std::string_view vocabularyFileName = "bip39-english-v1.txt";

// The phrase (UTF-8 text) is read after compatibility decomposition (NFKD) and lowercasing,
// split at any white space; punctuation stays part of its word. Ill-formed UTF-8 reads as
// U+FFFD, which no word contains. Throws, in order: invalidWordCount(24, n) without touching
// the word list; invalidWordList (or the file system's read error); unknownWord(position) for
// the first word outside the list; checksumMismatch.
SecretKey32 entropy(std::string_view phrase);

// The same, with the entropy placed in a new storage.
VorlakenRecoveryKeyHandle recoveryKey(std::string_view phrase);

// The 24 words separated by single spaces, as UTF-8. Throws invalidEntropyByteCount(32, n), then
// the word list's errors.
SecretBytes phrase(std::span<const std::uint8_t> entropy);

// The phrase of 32 fresh random bytes; a generator failure throws
// VorlakenKeyMaterialError.randomGenerationFailed.
SecretBytes generatePhrase();

}  // namespace VorlakenRecoveryKeyMnemonicV1

}  // namespace vorlaken
