#include "payload_file_check.h"

#include <algorithm>
#include <cerrno>

#include "VorlakenCryptoPrimitives/sha256.h"
#include "VorlakenCryptoSupport/posix_file.h"

#include <sys/stat.h>
#include <unistd.h>

namespace vorlaken {

namespace {

bool sameFile(const struct stat& before, const struct stat& after) noexcept {
  return before.st_dev == after.st_dev && before.st_ino == after.st_ino &&
         before.st_size == after.st_size && before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
         before.st_mtim.tv_nsec == after.st_mtim.tv_nsec;
}

}  // namespace

VorlakenWorkerPool payloadFilePool(std::size_t workerCount) {
  return VorlakenWorkerPool(workerCount, payloadFileReadByteCount,
                            payloadPartMemoryBudgetByteCount);
}

VorlakenPayloadFileVerdict checkPayloadFile(const std::filesystem::path& path,
                                            std::uint64_t expectedByteCount,
                                            std::span<const std::uint8_t> expectedSHA256,
                                            std::span<std::uint8_t> buffer,
                                            const std::function<void()>& afterEachRead) {
  using Verdict = VorlakenPayloadFileVerdict;
  struct stat linkStatus {};
  if (::lstat(path.c_str(), &linkStatus) != 0) {
    return errno == ENOENT ? Verdict::missing : Verdict::unopenable;
  }
  // Never follows a symbolic link (a link to a correct copy is still not the package's file) and
  // never blocks on a FIFO or device.
  VorlakenOpenedRegularFile opened;
  try {
    opened = openRegularFileForReading(path);
  } catch (const VorlakenFileSystemError& error) {
    return error.code() == VorlakenFileSystemErrorCode::open ? Verdict::unopenable
                                                             : Verdict::notRegularFile;
  }
  struct stat before {};
  if (::fstat(opened.descriptor.get(), &before) != 0 || !S_ISREG(before.st_mode)) {
    return Verdict::notRegularFile;
  }
  if (before.st_size < 1 || static_cast<std::uint64_t>(before.st_size) != expectedByteCount) {
    // A file of the wrong size is never read.
    return Verdict::wrongSize;
  }

  VorlakenSHA256::Hasher hasher;
  std::uint64_t hashedByteCount = 0;
  // Reading stops at the end of the file, or once it has yielded more than its size: such a
  // file changed while read, whatever its remaining bytes.
  while (hashedByteCount <= expectedByteCount) {
    const ssize_t count = ::read(opened.descriptor.get(), buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Verdict::unreadable;
    }
    if (count == 0) {
      break;
    }
    const auto readByteCount = static_cast<std::size_t>(count);
    hasher.update(std::span<const std::uint8_t>(buffer.data(), readByteCount));
    hashedByteCount += readByteCount;
    if (afterEachRead) {
      afterEachRead();
    }
  }

  // Another process may have replaced or rewritten the file while it was hashed.
  struct stat after {};
  if (::fstat(opened.descriptor.get(), &after) != 0 || hashedByteCount != expectedByteCount ||
      !sameFile(before, after)) {
    return Verdict::unreadable;
  }
  const auto digest = hasher.finalize();
  return std::equal(digest.begin(), digest.end(), expectedSHA256.begin(), expectedSHA256.end())
             ? Verdict::matching
             : Verdict::wrongDigest;
}

}  // namespace vorlaken
