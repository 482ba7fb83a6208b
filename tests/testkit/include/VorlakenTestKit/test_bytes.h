#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace vorlaken::testkit {

// Bytes from hexadecimal text; spaces are ignored so long vectors can be grouped. Aborts the
// test program on malformed text: a broken test vector is a bug in the test.
std::vector<std::uint8_t> fromHex(std::string_view hex);

std::vector<std::uint8_t> bytesOf(std::string_view text);

// first, first + 1, ... (wrapping), `count` bytes.
std::vector<std::uint8_t> sequentialBytes(std::uint8_t first, std::size_t count);

// A fresh, empty directory under the system temporary directory, removed with its contents when
// the object is destroyed.
class TemporaryDirectory {
 public:
  TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  ~TemporaryDirectory();

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

// `relative` beneath the source tree named by the environment variable VORLAKEN_SOURCE_DIR, which
// the build gives every test. Throws std::runtime_error when it is not set.
std::filesystem::path sourcePath(const std::filesystem::path& relative);

// The names in `directory`, sorted; hidden entries included.
std::vector<std::string> directoryNames(const std::filesystem::path& directory);

// Every entry beneath `root` with the SHA-256 of each file in hexadecimal ("directory" for a
// directory), by its path relative to `root`: what a test compares to show that a directory was
// left exactly as it was.
std::map<std::string, std::string> treeOf(const std::filesystem::path& root);

// The entry of `directory` that is the file or directory `identity` (its device and inode), under
// whatever name it has now: where a test finds a folder that someone renamed or exchanged.
std::optional<std::filesystem::path> entryWithIdentity(const std::filesystem::path& directory,
                                                       const struct stat& identity);

// Sets an environment variable (nothing: unsets it) for one scope and puts the old value back.
class ScopedVariable {
 public:
  ScopedVariable(std::string name, const std::optional<std::string>& value);
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;
  ~ScopedVariable();

  // Sets it anew (nothing: unsets it) for the rest of the scope.
  void set(const std::optional<std::string>& value) const;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// The environment that makes `vorlaken-recovery` exchange its staging directory with `folder`, as
// another member of a shared folder could, through the library `library` preloaded into it
// (tests/cli/exchange_staging.cpp): the moment the directory is made ("made") or right before it
// is reported ("reported").
std::vector<std::pair<std::string, std::string>> stagingExchangeEnvironment(
    const std::string& library, const std::filesystem::path& folder, const std::string& moment);

void writeFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> readFile(const std::filesystem::path& path);

}  // namespace vorlaken::testkit
