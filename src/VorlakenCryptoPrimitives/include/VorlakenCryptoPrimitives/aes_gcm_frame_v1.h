#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "VorlakenCore/backup_format_v1.h"
#include "VorlakenCryptoSupport/secure_memory.h"
#include "VorlakenCryptoSupport/vorlaken_error.h"

namespace vorlaken {

enum class VorlakenAESGCMFrameV1ErrorCode : std::uint8_t {
  invalidFrameFieldType,  // value: the key
  invalidKeyByteCount,
  invalidNonceByteCount,
  emptyAuthenticatedData,
  invalidPlaintextLimit,
  plaintextLimitExceeded,
  malformedFrame,
  invalidFrameFieldSet,
  unsupportedFrameSchema,
  unsupportedAlgorithm,
  plaintextLengthMismatch,
  authenticationFailed,
};

class VorlakenAESGCMFrameV1Error final
    : public VorlakenCodedError<VorlakenAESGCMFrameV1Error, VorlakenAESGCMFrameV1ErrorCode> {
 public:
  using VorlakenCodedError::VorlakenCodedError;
  static const char* nameOf(Code code) noexcept;
};

// The sealed frame of every encrypted object: a CBOR map {0: schema, 1: "aes-256-gcm",
// 2: nonce, 3: ciphertext, 4: tag, 5: plaintext length}, AES-256-GCM under a 32-byte key. The
// associated data is bound through the tag only, never stored.
namespace VorlakenAESGCMFrameV1 {

inline constexpr std::size_t keyByteCount = 32;
inline constexpr std::size_t nonceByteCount = 12;
inline constexpr std::size_t tagByteCount = 16;
inline constexpr std::string_view schemaIdentifier =
    VorlakenBackupFormatV1::sealedFrameSchemaIdentifier;
inline constexpr std::string_view algorithmName = "aes-256-gcm";
inline constexpr std::int64_t maximumPlaintextLimitByteCount = 16'777'216;

// Seals under a fresh random nonce. Throws VorlakenAESGCMFrameV1Error (invalidKeyByteCount,
// emptyAuthenticatedData, invalidPlaintextLimit, plaintextLimitExceeded, authenticationFailed
// for a cipher failure) or a VorlakenCBORError from the encoder.
std::vector<std::uint8_t> seal(std::span<const std::uint8_t> plaintext,
                               std::span<const std::uint8_t> key,
                               std::span<const std::uint8_t> authenticatedData,
                               std::int64_t maximumPlaintextByteCount);

// The same under a caller-supplied nonce (invalidNonceByteCount unless 12 bytes). Reusing a nonce
// under one key destroys GCM's security: this is for reproducible test fixtures, and for writers
// that draw their own random nonce.
std::vector<std::uint8_t> sealDeterministicFixture(std::span<const std::uint8_t> plaintext,
                                                   std::span<const std::uint8_t> key,
                                                   std::span<const std::uint8_t> authenticatedData,
                                                   std::int64_t maximumPlaintextByteCount,
                                                   std::span<const std::uint8_t> nonce);

// Opens a frame. Throws VorlakenAESGCMFrameV1Error in the order: argument checks, malformedFrame,
// invalidFrameFieldSet, schema and algorithm, field types, nonce and tag sizes,
// plaintextLengthMismatch, authenticationFailed. No partial plaintext is ever returned.
SecretBytes open(std::span<const std::uint8_t> frame, std::span<const std::uint8_t> key,
                 std::span<const std::uint8_t> authenticatedData,
                 std::int64_t maximumPlaintextByteCount);

}  // namespace VorlakenAESGCMFrameV1

}  // namespace vorlaken
