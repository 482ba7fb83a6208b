#include "VorlakenCryptoPrimitives/secure_random.h"

#include <limits>

#include <openssl/rand.h>

namespace vorlaken {

const char* VorlakenSecureRandomError::nameOf(Code code) noexcept {
  switch (code) {
    case Code::generatorFailed:
      return "VorlakenSecureRandomError.generatorFailed";
  }
  return "VorlakenSecureRandomError";
}

void VorlakenSecureRandom::fill(std::span<std::uint8_t> bytes) {
  if (bytes.empty()) {
    return;
  }
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw VorlakenSecureRandomError(VorlakenSecureRandomErrorCode::generatorFailed);
  }
}

std::vector<std::uint8_t> VorlakenSecureRandom::bytes(std::size_t count) {
  std::vector<std::uint8_t> result(count);
  fill(result);
  return result;
}

}  // namespace vorlaken
