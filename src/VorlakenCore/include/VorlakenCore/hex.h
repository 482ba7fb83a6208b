#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace vorlaken {

// Two lowercase hexadecimal digits per byte, no separators: how identifiers and digests appear in
// file names and documents.
std::string lowercaseHex(std::span<const std::uint8_t> bytes);

// `randomBytes` as a version-4 UUID: the version and variant bits are set, the rest kept, and
// the result is the 36-character hyphenated form in lowercase.
std::string version4UUIDText(std::array<std::uint8_t, 16> randomBytes);

}  // namespace vorlaken
