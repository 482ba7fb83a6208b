/*
 * Damages one entry of a package directory on disk in a requested way. The relative path is
 * checked and joined to the package path first, then a switch inverts one byte, removes the entry,
 * swaps it for a symbolic link or shortens the file. Requests that don't fit the entry, such as a
 * missing file or an offset past the end, throw std::invalid_argument.
 */
#include <stdexcept>

#include "VorlakenCryptoSupport/posix_file.h"
#include "VorlakenTestKit/test_package.h"

#include <fcntl.h>
#include <unistd.h>

namespace vorlaken::testkit {

namespace {

// A path inside the package only: a damage request must not reach outside it.
std::filesystem::path entryPath(const std::filesystem::path& packageURL,
                                const std::filesystem::path& relativePath) {
  if (relativePath.empty() || relativePath.is_absolute()) {
    throw std::invalid_argument("the damaged path must be relative to the package");
  }
  // Whole components are compared, so "a..b" passes while "a/../b" is refused.
  for (const std::filesystem::path& component : relativePath) {
    if (component == "..") {
      throw std::invalid_argument("the damaged path may not contain \"..\"");
    }
  }
  return packageURL / relativePath;
}

std::uint64_t regularFileSize(const std::filesystem::path& path) {
  // symlink_status does not follow a final link, so links are refused here, as are directories and
  // missing files.
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path))) {
    throw std::invalid_argument(path.string() + " is not a regular file");
  }
  return std::filesystem::file_size(path);
}

void flipByte(const std::filesystem::path& path, std::uint64_t offset) {
  if (offset >= regularFileSize(path)) {
    throw std::invalid_argument("the offset lies beyond the end of " + path.string());
  }
  const UniqueFileDescriptor file(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!file.isOpen()) {
    throwFileSystemError(VorlakenFileSystemErrorCode::open);
  }
  std::uint8_t byte = 0;
  if (readFullyAt(file.get(), std::span(&byte, 1), offset) != 1) {
    throw std::invalid_argument("the offset lies beyond the end of " + path.string());
  }
  // Inverting all bits guarantees a different value: 0x0F becomes 0xF0, and a second flip restores
  // it.
  byte = static_cast<std::uint8_t>(~byte);
  writeFullyAt(file.get(), std::span(&byte, 1), offset);
}

void replaceBySymbolicLink(const std::filesystem::path& packageURL,
                           const std::filesystem::path& relativePath,
                           const std::filesystem::path& path) {
  // Called only for its exception, before any directory is created.
  regularFileSize(path);
  // The target keeps the original bytes outside the package, so that the link is the only
  // fault: a reader that followed it would find a valid file.
  std::filesystem::path targets = packageURL;
  // += adds no separator, so "pkg" becomes the sibling "pkg.link-targets".
  targets += ".link-targets";
  // A relative link target would be resolved from the link's own directory, so it must be
  // absolute.
  std::filesystem::path target = std::filesystem::absolute(targets / relativePath);
  std::filesystem::create_directories(target.parent_path());
  // Without this check, rename could silently replace an earlier target.
  if (std::filesystem::exists(std::filesystem::symlink_status(target))) {
    throw std::invalid_argument(target.string() + " exists already");
  }
  // The move comes first because create_symlink fails while the path is still occupied.
  std::filesystem::rename(path, target);
  std::filesystem::create_symlink(target, path);
}

}  // namespace

// The offset is a byte position for flipByte and the new length for truncate; the other kinds
// ignore it.
void damageTestPackage(const std::filesystem::path& packageURL,
                       const std::filesystem::path& relativePath, TestPackageDamage damage,
                       std::optional<std::uint64_t> offset) {
  const std::filesystem::path path = entryPath(packageURL, relativePath);
  switch (damage) {
    case TestPackageDamage::flipByte:
      flipByte(path, offset.value_or(0));
      return;
    case TestPackageDamage::deleteFile:
      if (std::filesystem::remove_all(path) == 0) {
        throw std::invalid_argument(path.string() + " does not exist");
      }
      return;
    case TestPackageDamage::replaceBySymbolicLink:
      replaceBySymbolicLink(packageURL, relativePath, path);
      return;
    case TestPackageDamage::truncate: {
      const std::uint64_t size = regularFileSize(path);
      if (size == 0 && !offset) {
        throw std::invalid_argument(path.string() + " is empty already");
      }
      // By default one byte is cut, so 10 bytes become 9. For an empty file size - 1 wraps around,
      // but an offset is then present and is used instead.
      const std::uint64_t length = offset.value_or(size - 1);
      if (length > size) {
        throw std::invalid_argument("the length lies beyond the end of " + path.string());
      }
      std::filesystem::resize_file(path, length);
      return;
    }
  }
}

}  // namespace vorlaken::testkit
