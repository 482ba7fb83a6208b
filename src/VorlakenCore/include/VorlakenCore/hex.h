#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorlaken {

// Two lowercase hexadecimal digits per byte, no separators: how identifiers and digests appear in
// file names and documents.
std::string lowercaseHex(std::span<const std::uint8_t> bytes);

// The bytes `hex` spells with two digits per byte and no separators; nullopt for an odd length or
// any character that is not a hexadecimal digit. Letters may be of either case.
std::optional<std::vector<std::uint8_t>> decodeHex(std::string_view hex);

// The same, accepting only the lowercase letters lowercaseHex writes: for names this system made.
std::optional<std::vector<std::uint8_t>> decodeLowercaseHex(std::string_view hex);

// `randomBytes` as a version-4 UUID: the version and variant bits are set, the rest kept, and
// the result is the 36-character hyphenated form in lowercase.
std::string version4UUIDText(std::array<std::uint8_t, 16> randomBytes);

}  // namespace vorlaken
