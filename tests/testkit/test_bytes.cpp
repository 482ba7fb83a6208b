/*
 * Small helpers that tests use for bytes, files and environment variables. Two classes undo their
 * effect when they leave scope: one removes a temporary directory tree, the other restores an
 * environment variable. The directory helpers build on each other, with treeOf hashing what
 * readFile returns and entryWithIdentity walking the sorted names from directoryNames. Most
 * failures throw, but malformed hex aborts the process and cleanup in the destructor ignores
 * errors.
 */
#include "VorlakenTestKit/test_bytes.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "VorlakenCore/hex.h"
#include "VorlakenCryptoPrimitives/sha256.h"

namespace vorlaken::testkit {

// Spaces are dropped first so that literals can be grouped: "01 ff" decodes as "01ff" to the bytes
// 1 and 255.
std::vector<std::uint8_t> fromHex(std::string_view hex) {
  std::string digits;
  for (const char c : hex) {
    if (c != ' ') {
      digits.push_back(c);
    }
  }
  auto bytes = decodeHex(digits);
  // A bad literal is a mistake in the test itself, so the process stops here instead of throwing.
  if (!bytes) {
    std::abort();
  }
  return std::move(*bytes);
}

std::vector<std::uint8_t> bytesOf(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Values wrap at 256: first 254 with count 4 gives 254, 255, 0, 1.
std::vector<std::uint8_t> sequentialBytes(std::uint8_t first, std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  for (std::size_t i = 0; i < count; ++i) {
    bytes[i] = static_cast<std::uint8_t>(first + i);
  }
  return bytes;
}

TemporaryDirectory::TemporaryDirectory() {
  // mkdtemp replaces the six X characters in place, so the pattern must be a writable string and
  // holds the real name afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "vorlaken-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
  // A destructor must not throw, so the filesystem calls take this error code.
  std::error_code ignored;
  // Tests may leave read-only directories behind; make them writable so removal succeeds.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // Changing permissions follows links, so a symlink is skipped to leave a directory outside
    // this tree untouched.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path sourcePath(const std::filesystem::path& relative) {
  const char* root = std::getenv("VORLAKEN_SOURCE_DIR");
  if (root == nullptr) {
    throw std::runtime_error("VORLAKEN_SOURCE_DIR is not set");
  }
  return std::filesystem::path(root) / relative;
}

std::vector<std::string> directoryNames(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no defined order; sorting lets tests compare the list directly.
  std::sort(names.begin(), names.end());
  return names;
}

void writeFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

std::vector<std::uint8_t> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot read " + path.string());
  }
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>());
}

// Maps each relative path to the hash of its content, so two trees compare with one equality
// check. Whatever is not a regular file is recorded as "directory".
std::map<std::string, std::string> treeOf(const std::filesystem::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const auto relative = std::filesystem::relative(entry.path(), root).string();
    tree[relative] = entry.is_regular_file()
                         ? lowercaseHex(VorlakenSHA256::digest(readFile(entry.path())))
                         : std::string("directory");
  }
  return tree;
}

// Finds an entry by device and inode, which still match after a rename. With several hard links
// the first name in sorted order wins.
std::optional<std::filesystem::path> entryWithIdentity(const std::filesystem::path& directory,
                                                       const struct stat& identity) {
  for (const auto& name : directoryNames(directory)) {
    struct stat status {};
    if (::lstat((directory / name).c_str(), &status) == 0 && status.st_dev == identity.st_dev &&
        status.st_ino == identity.st_ino) {
      return directory / name;
    }
  }
  return std::nullopt;
}

namespace {

void setVariable(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), /*overwrite=*/1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

ScopedVariable::ScopedVariable(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  // The old value is copied before the change, since setenv may invalidate the pointer. An unset
  // variable leaves previous_ empty, and the destructor then unsets it again.
  if (const char* previous = std::getenv(name_.c_str())) {
    previous_ = previous;
  }
  setVariable(name_, value);
}

ScopedVariable::~ScopedVariable() { setVariable(name_, previous_); }

void ScopedVariable::set(const std::optional<std::string>& value) const {
  setVariable(name_, value);
}

std::vector<std::pair<std::string, std::string>> stagingExchangeEnvironment(
    const std::string& library, const std::filesystem::path& folder, const std::string& moment) {
  // The sanitizer runtime of a sanitizer build expects to be loaded first; the preloaded library
  // comes before it.
  const char* sanitizerOptions = std::getenv("ASAN_OPTIONS");
  // Existing sanitizer options are kept and extended: "a=1" becomes
  // "a=1:verify_asan_link_order=0".
  return {{"LD_PRELOAD", library},
          {"ASAN_OPTIONS",
           std::string(sanitizerOptions ? sanitizerOptions : "") + ":verify_asan_link_order=0"},
          {"VORLAKEN_TEST_EXCHANGE_WITH", folder.string()},
          {"VORLAKEN_TEST_EXCHANGE_AT", moment}};
}

}  // namespace vorlaken::testkit
