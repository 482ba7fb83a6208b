/*
 * Converts between bytes and hexadecimal text and lays out 16 bytes as a UUID. Both public
 * decoders run one shared loop and differ solely in whether A to F count as digits. Encoding
 * writes lowercase, so its output passes either decoder, and the UUID text is built from it.
 */
#include "VorlakenCore/hex.h"

namespace vorlaken {

namespace {

enum class LetterCase : std::uint8_t { lowercaseOnly, either };

// The value of one hexadecimal digit, or -1.
int digitValue(char c, LetterCase letters) noexcept {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (letters == LetterCase::either && c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view hex, LetterCase letters) {
  // Refusing odd lengths first keeps hex[i + 1] below in range. Empty text passes and gives an
  // empty vector, not nullopt.
  if (hex.size() % 2 != 0) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = digitValue(hex[i], letters);
    const int low = digitValue(hex[i + 1], letters);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return bytes;
}

}  // namespace

std::string lowercaseHex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const auto byte : bytes) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0x0F]);
  }
  return text;
}

std::optional<std::vector<std::uint8_t>> decodeHex(std::string_view hex) {
  return decode(hex, LetterCase::either);
}

std::optional<std::vector<std::uint8_t>> decodeLowercaseHex(std::string_view hex) {
  return decode(hex, LetterCase::lowercaseOnly);
}

std::string version4UUIDText(std::array<std::uint8_t, 16> randomBytes) {
  randomBytes[6] = static_cast<std::uint8_t>((randomBytes[6] & 0x0F) | 0x40);
  // The top two bits become 10 and the other six stay, so this digit is 8, 9, a or b: 0x5A gives
  // 0x1A, then 0x9A.
  randomBytes[8] = static_cast<std::uint8_t>((randomBytes[8] & 0x3F) | 0x80);
  const std::string hex = lowercaseHex(randomBytes);
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < hex.size(); ++i) {
    // i counts digits of hex, not characters of text, so hyphens already added do not shift the
    // later groups.
    if (i == 8 || i == 12 || i == 16 || i == 20) {
      text.push_back('-');
    }
    text.push_back(hex[i]);
  }
  return text;
}

}  // namespace vorlaken
