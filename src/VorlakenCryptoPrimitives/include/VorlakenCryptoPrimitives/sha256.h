#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "VorlakenCryptoSupport/vorlaken_error.h"

namespace vorlaken {

enum class VorlakenSHA256ErrorCode : std::uint8_t { invalidReadChunkByteCount };

class VorlakenSHA256Error final
    : public VorlakenCodedError<VorlakenSHA256Error, VorlakenSHA256ErrorCode> {
 public:
  using VorlakenCodedError::VorlakenCodedError;
  static const char* nameOf(Code code) noexcept;
};

namespace VorlakenSHA256 {

inline constexpr std::size_t digestByteCount = 32;
inline constexpr std::int64_t defaultReadChunkByteCount = 1'048'576;

// An incremental SHA-256 for callers that stream their own input.
class Hasher {
 public:
  Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  ~Hasher();

  void update(std::span<const std::uint8_t> bytes);
  // The 32-byte digest; the hasher may not be used afterwards.
  std::vector<std::uint8_t> finalize();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

std::vector<std::uint8_t> digest(std::span<const std::uint8_t> bytes);

// The digest of a regular file read `readChunkByteCount` bytes at a time. Throws
// invalidReadChunkByteCount for a chunk size below 1 before touching the file; otherwise the file
// system's error (VorlakenFileSystemError): the file is opened without following a symbolic link
// and without blocking, and anything but a regular file is refused.
std::vector<std::uint8_t> digest(const std::filesystem::path& file,
                                 std::int64_t readChunkByteCount);

}  // namespace VorlakenSHA256

}  // namespace vorlaken
