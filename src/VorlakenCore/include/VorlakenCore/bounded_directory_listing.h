#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "VorlakenCore/system_calls.h"
#include "VorlakenCryptoSupport/vorlaken_error.h"

namespace vorlaken {

enum class VorlakenBoundedDirectoryListingErrorCode : std::uint8_t {
  limitExceeded,  // value: the maximum count the caller passed
  invalidMaximumCount,
  directoryUnavailable,
  invalidEntryName,
};

// The underlying errno is deliberately not reported: callers map every case into their own
// error.
class VorlakenBoundedDirectoryListingError final
    : public VorlakenCodedError<VorlakenBoundedDirectoryListingError,
                                VorlakenBoundedDirectoryListingErrorCode> {
 public:
  using VorlakenCodedError::VorlakenCodedError;
  static const char* nameOf(Code code) noexcept;
};

// Lists one directory of an untrusted package with a hard bound, so that a directory stuffed
// with entries cannot make a reader allocate or work without limit.
namespace VorlakenBoundedDirectoryListing {

inline constexpr std::size_t maximumEntryNameByteCount = 1'024;
// The most names reserved up front, however large the maximum count.
inline constexpr std::size_t maximumInitialReservation = 256;

// The names in `directory` that begin with one of `prefixes` (byte-wise; the first matching prefix
// counts the name once), in the order the directory yields them, without "." and "..". The
// directory is opened without following a symbolic link. Never truncates. Throws, in this order:
// invalidMaximumCount for a negative maximum (before the directory is touched);
// directoryUnavailable when it cannot be opened as a directory or reading it fails;
// invalidEntryName for any entry (matching or not) whose name is empty, longer than 1,024 bytes
// or not UTF-8; limitExceeded(maximumCount) when more than `maximumCount` names match.
std::vector<std::string> names(const std::filesystem::path& directory, std::int64_t maximumCount,
                               const std::vector<std::string>& prefixes);
// Every entry counts (the single prefix "").
std::vector<std::string> names(const std::filesystem::path& directory, std::int64_t maximumCount);

std::vector<std::string> names(const std::filesystem::path& directory, std::int64_t maximumCount,
                               const std::vector<std::string>& prefixes,
                               const VorlakenSystemCalls& calls);

}  // namespace VorlakenBoundedDirectoryListing

}  // namespace vorlaken
