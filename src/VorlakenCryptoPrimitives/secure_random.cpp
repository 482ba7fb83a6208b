/*
 * Fills buffers from OpenSSL's random generator and builds uppercase UUID text from sixteen such
 * bytes. The other functions go through fill, which either fills the whole span or throws
 * generatorFailed.
 */
#include "VorlakenCryptoPrimitives/secure_random.h"

#include <array>
#include <limits>

#include <openssl/rand.h>

#include "VorlakenCore/hex.h"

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
  // RAND_bytes takes its length as an int, so a larger size is refused before the cast could
  // change it.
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

std::string VorlakenSecureRandom::uppercaseUUIDText() {
  std::array<std::uint8_t, 16> bytes{};
  fill(bytes);
  std::string text = version4UUIDText(bytes);
  // Shifts the letters a to f only, so 'b' becomes 'B'; other characters pass unchanged.
  for (char& character : text) {
    if (character >= 'a' && character <= 'f') {
      character = static_cast<char>(character - 'a' + 'A');
    }
  }
  return text;
}

}  // namespace vorlaken
