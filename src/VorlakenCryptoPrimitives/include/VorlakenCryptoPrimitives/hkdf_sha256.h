#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "VorlakenCryptoSupport/secure_memory.h"
#include "VorlakenCryptoSupport/vorlaken_error.h"

namespace vorlaken {

enum class VorlakenHKDFSHA256ErrorCode : std::uint8_t {
  invalidOutputByteCount,  // value: the requested count
  derivationFailed,
};

class VorlakenHKDFSHA256Error final
    : public VorlakenCodedError<VorlakenHKDFSHA256Error, VorlakenHKDFSHA256ErrorCode> {
 public:
  using VorlakenCodedError::VorlakenCodedError;
  static const char* nameOf(Code code) noexcept;
};

// HKDF over SHA-256 (RFC 5869): extract with `salt`, then expand with `info`.
namespace VorlakenHKDFSHA256 {

// RFC 5869 allows at most 255 blocks of output.
inline constexpr std::size_t maximumOutputByteCount = 255 * 32;

// Throws invalidOutputByteCount for 0 or more than 8,160 bytes, derivationFailed when the
// library refuses. The output belongs to the caller; nothing else keeps a copy.
SecretBytes deriveKey(std::span<const std::uint8_t> inputKeyMaterial,
                      std::span<const std::uint8_t> salt, std::span<const std::uint8_t> info,
                      std::size_t outputByteCount);

}  // namespace VorlakenHKDFSHA256

}  // namespace vorlaken
