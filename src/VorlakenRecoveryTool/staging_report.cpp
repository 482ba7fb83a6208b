#include "staging_report.h"

#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorlaken {

namespace {

// A line the reader accepts: two numbers of at most 20 digits, the name's 60 characters, two
// spaces and a line feed, well within what a pipe writes at once.
constexpr std::size_t maximumReportBytes = 128;
static_assert(maximumReportBytes <= PIPE_BUF);

// True when `descriptor` is a pipe's write end, made non-blocking. The flag belongs to the open
// pipe, which every copy of the descriptor shares; a pipe handed over for the report alone is
// ours to change.
bool acceptPipeWriteEnd(int descriptor) {
  struct stat status {};
  if (::fstat(descriptor, &status) != 0 || !S_ISFIFO(status.st_mode)) {
    return false;
  }
  const int flags = ::fcntl(descriptor, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) == O_WRONLY &&
         ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

StagingReportChannel StagingReportChannel::fromEnvironment() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read once, before the export starts its workers.
  return fromText(std::getenv(std::string(environmentVariable).c_str()));
}

StagingReportChannel StagingReportChannel::fromText(const char* text) {
  if (text == nullptr) {
    return StagingReportChannel(-1);
  }
  const std::string_view digits(text);
  int descriptor = -1;
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), descriptor);
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
      digits.front() == '+' || descriptor <= STDERR_FILENO || !acceptPipeWriteEnd(descriptor)) {
    return StagingReportChannel(-1);
  }
  return StagingReportChannel(descriptor);
}

StagingReportChannel::StagingReportChannel(StagingReportChannel&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)) {}

StagingReportChannel::~StagingReportChannel() {
  if (descriptor_ >= 0) {
    ::close(descriptor_);
  }
}

void StagingReportChannel::report(VorlakenFileIdentity identity, std::string_view name) noexcept {
  if (descriptor_ < 0) {
    return;
  }
  std::array<char, maximumReportBytes> line{};
  char* at = line.data();
  char* const end = line.data() + line.size();
  const auto number = [&at, end](std::uint64_t value) {
    const auto result = std::to_chars(at, end, value);
    at = result.ec == std::errc() ? result.ptr : end;
  };
  number(static_cast<std::uint64_t>(identity.device));
  if (at < end) {
    *at++ = ' ';
  }
  number(static_cast<std::uint64_t>(identity.inode));
  // The name, a space before it and the line feed after it must fit.
  if (static_cast<std::size_t>(end - at) >= name.size() + 2) {
    *at++ = ' ';
    std::memcpy(at, name.data(), name.size());
    at += name.size();
    *at++ = '\n';
    // SIGPIPE is ignored by the program: a reader that has gone makes this fail, nothing more. A
    // reader that does not read must not hold up the export either: the write does not wait, and
    // a pipe without room for the whole line takes none of it.
    [[maybe_unused]] const ssize_t written =
        ::write(descriptor_, line.data(), static_cast<std::size_t>(at - line.data()));
  }
  ::close(std::exchange(descriptor_, -1));
}

}  // namespace vorlaken
