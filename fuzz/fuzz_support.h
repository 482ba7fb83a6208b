#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

// What the harnesses and the seed generator share: the cutting of one input into several byte
// strings, a scratch directory for readers that take files, and the one way a harness reports a
// broken property.
//
// A harness catches VorlakenError and nothing else: a reader refuses damaged or forged bytes with
// its own closed error, so any other exception escaping it is a finding, as is a crash, a
// sanitizer report, a leak or a broken property.
namespace vorlaken::fuzz {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// A reader that takes several byte strings (a key, the associated data and a frame; the files of
// a package) gets them from one input cut at every separator. A separator survives the fuzzer's
// insertions and deletions, where a length prefix would shift every later part. 0xF7 never starts
// a value of the deterministic CBOR profile, and eight bytes of it rarely occur by chance.
inline constexpr std::string_view partSeparator = "\xF7\xF7VRPT\xF7\xF7";

inline std::vector<ByteView> splitParts(ByteView input) {
  const auto separator =
      std::span(reinterpret_cast<const std::uint8_t*>(partSeparator.data()), partSeparator.size());
  std::vector<ByteView> parts;
  auto rest = input;
  while (true) {
    const auto found = std::search(rest.begin(), rest.end(), separator.begin(), separator.end());
    const auto length = static_cast<std::size_t>(found - rest.begin());
    parts.push_back(rest.first(length));
    if (found == rest.end()) {
      return parts;
    }
    rest = rest.subspan(length + separator.size());
  }
}

inline Bytes joinParts(std::span<const Bytes> parts) {
  Bytes joined;
  for (std::size_t index = 0; index < parts.size(); ++index) {
    if (index > 0) {
      joined.insert(joined.end(), partSeparator.begin(), partSeparator.end());
    }
    joined.insert(joined.end(), parts[index].begin(), parts[index].end());
  }
  return joined;
}

// Integers in parts are 8 bytes, most significant first, as the format writes its own.
inline std::uint64_t bigEndianValue(ByteView bytes) {
  std::uint64_t value = 0;
  for (const auto byte : bytes) {
    value = (value << 8U) | byte;
  }
  return value;
}

inline Bytes bigEndianBytes(std::uint64_t value) {
  Bytes bytes(8);
  for (std::size_t index = 0; index < bytes.size(); ++index) {
    bytes[bytes.size() - 1 - index] = static_cast<std::uint8_t>(value >> (8 * index));
  }
  return bytes;
}

// A harness's answer to an input that breaks a property the reader promises (a decoded value
// that does not re-encode to its input, a result that depends on the order of its inputs):
// libFuzzer keeps the input as a crash and stops.
[[noreturn]] inline void propertyBroken(const char* property) {
  std::fprintf(stderr, "fuzz property broken: %s\n", property);
  std::fflush(stderr);
  std::abort();
}

// A private directory under the system temporary directory, removed with its content when the
// harness process ends normally (libFuzzer exits through exit()).
class ScratchDirectory {
 public:
  ScratchDirectory() {
    auto pattern = (std::filesystem::temp_directory_path() / "vorlaken-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      propertyBroken("a scratch directory can be created");
    }
    path_ = pattern;
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  ~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

// Replaces the file's content; the harness's own setup, so a failure stops the run.
inline void writeFile(const std::filesystem::path& path, ByteView bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) {
    propertyBroken("the harness can write its scratch files");
  }
}

}  // namespace vorlaken::fuzz
