/*
 * Tests the SHA-256 digests of memory, of files and of the incremental Hasher against known values
 * and against each other. File tests work in a temporary directory and check that the chunk size
 * does not change the digest, that it is validated before the path is touched, and that anything
 * but a regular file is refused without blocking.
 */
#include "VorlakenCryptoPrimitives/sha256.h"

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenCore/hex.h"
#include "VorlakenCryptoSupport/posix_file.h"
#include "VorlakenTestKit/test_bytes.h"

#include <sys/stat.h>
#include <unistd.h>

namespace vorlaken {
namespace {

using testing::Eq;
using testing::Throws;
using testkit::bytesOf;
using FileError = VorlakenFileSystemError;
using FileCode = VorlakenFileSystemErrorCode;

// The digest of zero bytes, expected both for an empty string and for an empty file.
constexpr const char* emptyDigest =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(SHA256, PublishedDigests) {
  const struct {
    const char* name;
    std::string input;
    const char* digest;
  } cases[] = {
      {"empty", "", emptyDigest},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lowercaseHex(VorlakenSHA256::digest(bytesOf(c.input))), c.digest);
    // Fed one byte at a time, the incremental hash agrees.
    VorlakenSHA256::Hasher hasher;
    // For the empty input this loop makes no update at all, so finalizing straight after
    // construction is covered too.
    for (const char ch : c.input) {
      hasher.update(bytesOf(std::string(1, ch)));
    }
    EXPECT_EQ(lowercaseHex(hasher.finalize()), c.digest);
  }
}

TEST(SHA256, FileDigestDoesNotDependOnTheChunkSize) {
  testkit::TemporaryDirectory directory;
  // One byte more than 1 MiB, so chunks of 4096 and 1,048,576 both leave a final read of a single
  // byte. The 16,777,216 request exceeds the file and is cut to 1,048,578, which takes the file in
  // one read.
  const auto contents = testkit::sequentialBytes(0x21, 1'048'576 + 1);
  const auto file = directory.path() / "payload";
  testkit::writeFile(file, contents);
  const auto expected = lowercaseHex(VorlakenSHA256::digest(contents));
  for (const std::int64_t chunk :
       {std::int64_t{1}, std::int64_t{4096}, std::int64_t{1'048'576}, std::int64_t{16'777'216}}) {
    SCOPED_TRACE(chunk);
    EXPECT_EQ(lowercaseHex(VorlakenSHA256::digest(file, chunk)), expected);
  }

  const auto empty = directory.path() / "empty";
  testkit::writeFile(empty, {});
  EXPECT_EQ(lowercaseHex(VorlakenSHA256::digest(empty, VorlakenSHA256::defaultReadChunkByteCount)),
            emptyDigest);
}

TEST(SHA256, ChunkSizeIsCheckedBeforeTheFile) {
  testkit::TemporaryDirectory directory;
  const auto present = directory.path() / "present";
  testkit::writeFile(present, bytesOf("abc"));
  for (const std::int64_t chunk : {std::int64_t{0}, std::int64_t{-5}}) {
    // The existing and the absent file must give the same error; an open attempted first would
    // report the absent one differently.
    for (const auto& file : {present, directory.path() / "missing"}) {
      SCOPED_TRACE(std::to_string(chunk) + " " + file.filename().string());
      EXPECT_THAT([&] { VorlakenSHA256::digest(file, chunk); },
                  Throws<VorlakenSHA256Error>(
                      Eq(VorlakenSHA256Error(VorlakenSHA256ErrorCode::invalidReadChunkByteCount))));
    }
  }
}

// Runs `call` on a thread of its own and gives up waiting after a few seconds, so a call that
// blocks fails the test instead of hanging it. The thread is detached: a future from
// std::async would wait for it on destruction.
std::future<void> startDetached(std::function<void()> call) {
  // The thread's lambda shares ownership of the task, which keeps it alive after this function
  // returns. An exception thrown by the call is stored and comes out of the future's get().
  auto task = std::make_shared<std::packaged_task<void()>>(std::move(call));
  auto future = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  return future;
}

TEST(SHA256, FileDigestRefusesAnythingButARegularFilePromptly) {
  testkit::TemporaryDirectory directory;
  const auto regular = directory.path() / "regular";
  testkit::writeFile(regular, bytesOf("abc"));
  // A plain blocking open of a FIFO for reading waits for a writer, and none ever comes here.
  const auto fifo = directory.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto linkToFile = directory.path() / "link-to-file";
  std::filesystem::create_symlink(regular, linkToFile);
  // Reading /dev/zero never reaches an end, so a digest that followed this link would not finish.
  const auto linkToZero = directory.path() / "link-to-zero";
  std::filesystem::create_symlink("/dev/zero", linkToZero);
  const auto subdirectory = directory.path() / "directory";
  std::filesystem::create_directory(subdirectory);

  // The number in each expected error is the errno value for a failed open and the file type bits
  // for notRegularFile. Links are refused as such, even when they lead to a regular file.
  const struct {
    const char* name;
    std::filesystem::path path;
    FileError expected;
  } cases[] = {
      {"missing file", directory.path() / "missing", FileError(FileCode::open, ENOENT)},
      {"FIFO", fifo, FileError(FileCode::notRegularFile, S_IFIFO)},
      {"symbolic link to a file", linkToFile, FileError(FileCode::open, ELOOP)},
      {"symbolic link to /dev/zero", linkToZero, FileError(FileCode::open, ELOOP)},
      {"directory", subdirectory, FileError(FileCode::notRegularFile, S_IFDIR)},
      {"character device", "/dev/zero", FileError(FileCode::notRegularFile, S_IFCHR)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The path is copied into the lambda because a blocked thread can outlive this loop and the
    // table.
    auto result = startDetached([path = c.path] {
      VorlakenSHA256::digest(path, VorlakenSHA256::defaultReadChunkByteCount);
    });
    // Must be an ASSERT: going on to get() with an unfinished call would block the test.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the digest did not return";
    EXPECT_THAT([&] { result.get(); }, Throws<FileError>(Eq(c.expected)));
  }
}

}  // namespace
}  // namespace vorlaken
