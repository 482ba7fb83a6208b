/*
 * Exercises exclusive creation, positional transfers and non-replacing moves on real files. Each
 * test gets its own fixture object and so its own temporary directory, which is removed
 * afterwards. Refusals are checked twice: by the result or exact error, and by reading back what
 * was already there.
 */
#include "VorlakenCryptoSupport/posix_file.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vorlaken {
namespace {

namespace fs = std::filesystem;
using testing::Eq;
using testing::Throws;

class PosixFileTest : public testing::Test {
 protected:
  // mkdtemp replaces the X characters in place, so it needs a writable string, whose changed text
  // is then the directory's path.
  PosixFileTest() {
    std::string pattern = (fs::temp_directory_path() / "vorlaken-posix-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::abort();
    }
    directory_ = pattern;
  }
  ~PosixFileTest() override {
    // The error_code overload reports a failed removal without throwing from the destructor.
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
  }

  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // the next step.
  static void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path directory_;
};

TEST_F(PosixFileTest, ExclusiveCreateRefusesAnythingAlreadyThere) {
  const auto file = directory_ / "file";
  const auto link = directory_ / "link";
  write(file, "kept");
  // Creating through this link would make "nowhere" appear, which the test rules out below.
  fs::create_symlink(directory_ / "nowhere", link);
  for (const auto& path : {file, link}) {
    SCOPED_TRACE(path);
    EXPECT_THAT([&] { createFileExclusively(path, 0600); },
                Throws<VorlakenFileSystemError>(
                    Eq(VorlakenFileSystemError(VorlakenFileSystemErrorCode::open, EEXIST))));
  }
  EXPECT_EQ(read(file), "kept");
  EXPECT_FALSE(fs::exists(directory_ / "nowhere"));

  const auto created = directory_ / "created";
  auto descriptor = createFileExclusively(created, 0600);
  const std::string text = "written";
  writeFully(descriptor.get(),
             std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  // Offset 0 overwrites the first byte instead of appending, turning "written" into "Written".
  const std::string header = "W";
  writeFullyAt(descriptor.get(),
               std::span(reinterpret_cast<const std::uint8_t*>(header.data()), header.size()), 0);
  descriptor.close();
  EXPECT_EQ(read(created), "Written");
}

TEST_F(PosixFileTest, ReadFullyAtStopsAtTheEndOfTheFile) {
  const auto file = directory_ / "file";
  write(file, "0123456789");
  const auto opened = openRegularFileForReading(file);
  std::vector<std::uint8_t> buffer(4);
  // Of the ten bytes, offset 3 fills the buffer with "3456", offset 8 leaves only two, and offset
  // 10 is the end, which gives 0 and no error.
  EXPECT_EQ(readFullyAt(opened.descriptor.get(), buffer, 3), 4U);
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "3456");
  EXPECT_EQ(readFullyAt(opened.descriptor.get(), buffer, 8), 2U);
  EXPECT_EQ(readFullyAt(opened.descriptor.get(), buffer, 10), 0U);
}

TEST_F(PosixFileTest, MoveWithoutReplacingNeverReplacesWhatIsThere) {
  const auto source = directory_ / "source";
  write(source, "new");
  const auto file = directory_ / "file";
  const auto dangling = directory_ / "dangling";
  const auto subdirectory = directory_ / "subdirectory";
  write(file, "old");
  fs::create_symlink(directory_ / "nowhere", dangling);
  fs::create_directory(subdirectory);
  // The source must survive each refusal, as the next destination reuses it.
  for (const auto& destination : {file, dangling, subdirectory}) {
    SCOPED_TRACE(destination);
    EXPECT_FALSE(moveWithoutReplacing(source, destination));
    EXPECT_EQ(read(source), "new");
  }
  EXPECT_EQ(read(file), "old");
  EXPECT_TRUE(fs::is_symlink(dangling));

  const auto destination = directory_ / "destination";
  EXPECT_TRUE(moveWithoutReplacing(source, destination));
  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(read(destination), "new");
  // The source has been moved away by now, so ENOENT comes from its absence and must not be
  // reported as false.
  EXPECT_THAT([&] { moveWithoutReplacing(source, directory_ / "other"); },
              Throws<VorlakenFileSystemError>(
                  Eq(VorlakenFileSystemError(VorlakenFileSystemErrorCode::rename, ENOENT))));
}

}  // namespace
}  // namespace vorlaken
