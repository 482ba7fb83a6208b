#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vorlaken {

// Two lowercase hexadecimal digits per byte, no separators: how identifiers and digests appear in
// file names and documents.
std::string lowercaseHex(std::span<const std::uint8_t> bytes);

}  // namespace vorlaken
