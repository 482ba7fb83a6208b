#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "VorlakenCryptoSupport/secure_memory.h"
#include "VorlakenCryptoSupport/vorlaken_error.h"

namespace vorlaken {

enum class VorlakenAES256GCMErrorCode : std::uint8_t {
  invalidKeyByteCount,    // value: the key's length
  invalidNonceByteCount,  // value: the nonce's length
  invalidTagByteCount,    // value: the tag's length
  authenticationFailed,  // a wrong key, altered bytes or altered associated data, or a cipher fault
};

class VorlakenAES256GCMError final
    : public VorlakenCodedError<VorlakenAES256GCMError, VorlakenAES256GCMErrorCode> {
 public:
  using VorlakenCodedError::VorlakenCodedError;
  static const char* nameOf(Code code) noexcept;
};

// AES-256-GCM with a 12-byte nonce and a 16-byte tag, the cipher under every sealed object. The
// caller chooses the nonce and stores it with the ciphertext and the tag in its own record.
namespace VorlakenAES256GCM {

inline constexpr std::size_t keyByteCount = 32;
inline constexpr std::size_t nonceByteCount = 12;
inline constexpr std::size_t tagByteCount = 16;

struct SealedBox {
  std::vector<std::uint8_t> ciphertext;
  std::array<std::uint8_t, tagByteCount> tag{};
};

// Throws invalidKeyByteCount, invalidNonceByteCount, then authenticationFailed when the cipher
// refuses. A nonce must never be used twice under one key.
SealedBox seal(std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> key,
               std::span<const std::uint8_t> nonce,
               std::span<const std::uint8_t> authenticatedData);

// Throws invalidKeyByteCount, invalidNonceByteCount, invalidTagByteCount, then
// authenticationFailed. No plaintext leaves a failed open: what the cipher wrote before the tag
// was checked is zeroed.
SecretBytes open(std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t> tag,
                 std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                 std::span<const std::uint8_t> authenticatedData);

}  // namespace VorlakenAES256GCM

}  // namespace vorlaken
