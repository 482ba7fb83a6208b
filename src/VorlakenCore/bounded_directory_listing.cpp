/*
 * Lists the entry names of one directory that start with one of the given prefixes, and throws
 * rather than return a shortened list when more match than the caller allows. The longest names
 * overload does the work: it checks the maximum, opens the directory through the supplied system
 * calls, hands the descriptor to a DirectoryStream and reads until readdir returns null. The
 * shorter overloads fill in defaults and forward. Names come back in readdir order, so a caller
 * that needs them sorted must sort them.
 */
#include "VorlakenCore/bounded_directory_listing.h"

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "VorlakenCore/unicode_text.h"

#include "file_system_support.h"
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace vorlaken {

namespace {

using Error = VorlakenBoundedDirectoryListingError;
using Code = VorlakenBoundedDirectoryListingErrorCode;

// Closes the stream, and with it the descriptor, on every path.
class DirectoryStream {
 public:
  explicit DirectoryStream(DIR* stream) noexcept : stream_(stream) {}
  DirectoryStream(const DirectoryStream&) = delete;
  DirectoryStream& operator=(const DirectoryStream&) = delete;
  ~DirectoryStream() { ::closedir(stream_); }

  DIR* get() const noexcept { return stream_; }

 private:
  DIR* stream_;
};

}  // namespace

const char* VorlakenBoundedDirectoryListingError::nameOf(Code code) noexcept {
  switch (code) {
    case Code::limitExceeded:
      return "VorlakenBoundedDirectoryListingError.limitExceeded";
    case Code::invalidMaximumCount:
      return "VorlakenBoundedDirectoryListingError.invalidMaximumCount";
    case Code::directoryUnavailable:
      return "VorlakenBoundedDirectoryListingError.directoryUnavailable";
    case Code::invalidEntryName:
      return "VorlakenBoundedDirectoryListingError.invalidEntryName";
  }
  return "VorlakenBoundedDirectoryListingError";
}

std::vector<std::string> VorlakenBoundedDirectoryListing::names(
    const std::filesystem::path& directory, std::int64_t maximumCount,
    const std::vector<std::string>& prefixes, const VorlakenSystemCalls& calls) {
  if (maximumCount < 0) {
    throw Error(Code::invalidMaximumCount);
  }
  const auto maximum = static_cast<std::uint64_t>(maximumCount);
  const int descriptor = VorlakenFileSystemSupport::openAt(
      calls, AT_FDCWD, directory.native(), VorlakenFileSystemSupport::directoryOpenFlags());
  if (descriptor < 0) {
    throw Error(Code::directoryUnavailable);
  }
  DIR* rawStream = ::fdopendir(descriptor);
  // A failed fdopendir leaves the descriptor with the caller, so it is closed here; on success the
  // stream owns it.
  if (rawStream == nullptr) {
    ::close(descriptor);
    throw Error(Code::directoryUnavailable);
  }
  const DirectoryStream stream(rawStream);

  std::vector<std::string> collected;
  // The maximum may be as large as 2^63-1, so the reservation is capped and the vector grows past
  // it on demand.
  collected.reserve(
      static_cast<std::size_t>(std::min<std::uint64_t>(maximum, maximumInitialReservation)));
  for (;;) {
    // readdir returns null both at the end and on failure; clearing errno first lets the check
    // after the loop tell them apart.
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) {
      break;
    }
    const std::string_view name = entry->d_name;
    // Tested before the prefix filter, so one malformed name fails the listing even when no prefix
    // matches it.
    if (name.empty() || name.size() > maximumEntryNameByteCount ||
        !VorlakenUnicodeText::isWellFormedUTF8(name)) {
      throw Error(Code::invalidEntryName);
    }
    if (name == "." || name == "..") {
      continue;
    }
    const bool matches = std::any_of(prefixes.begin(), prefixes.end(),
                                     [&](const std::string& p) { return name.starts_with(p); });
    if (!matches) {
      continue;
    }
    // Tested before adding: with a maximum of 3, the fourth match throws and the error carries 3.
    if (collected.size() >= maximum) {
      throw Error(Code::limitExceeded, maximum);
    }
    collected.emplace_back(name);
  }
  if (errno != 0) {
    throw Error(Code::directoryUnavailable);
  }
  return collected;
}

std::vector<std::string> VorlakenBoundedDirectoryListing::names(
    const std::filesystem::path& directory, std::int64_t maximumCount,
    const std::vector<std::string>& prefixes) {
  return names(directory, maximumCount, prefixes, VorlakenSystemCalls::posix());
}

std::vector<std::string> VorlakenBoundedDirectoryListing::names(
    const std::filesystem::path& directory, std::int64_t maximumCount) {
  return names(directory, maximumCount, {std::string()}, VorlakenSystemCalls::posix());
}

}  // namespace vorlaken
