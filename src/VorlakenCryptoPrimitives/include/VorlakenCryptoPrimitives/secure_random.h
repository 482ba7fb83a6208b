#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "VorlakenCryptoSupport/vorlaken_error.h"

namespace vorlaken {

enum class VorlakenSecureRandomErrorCode : std::uint8_t { generatorFailed };

class VorlakenSecureRandomError final
    : public VorlakenCodedError<VorlakenSecureRandomError, VorlakenSecureRandomErrorCode> {
 public:
  using VorlakenCodedError::VorlakenCodedError;
  static const char* nameOf(Code code) noexcept;
};

// Bytes from the system's secure generator. A failure is an error, never a short result.
namespace VorlakenSecureRandom {

void fill(std::span<std::uint8_t> bytes);
std::vector<std::uint8_t> bytes(std::size_t count);

// A fresh version-4 UUID in its 36-character upper-case text form, for names of hidden staging
// and temporary directories.
std::string uppercaseUUIDText();

}  // namespace VorlakenSecureRandom

}  // namespace vorlaken
