#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenCryptoPrimitives/sha256.h"
#include "VorlakenTestKit/test_bytes.h"

#include "recovery_exporter_v1_internal.h"
#include <sys/stat.h>

namespace vorlaken::VorlakenRecoveryExporterV1 {
namespace {

using testing::ElementsAreArray;
using testing::Eq;
using testing::Optional;
using testing::Throws;
using testkit::bytesOf;
using testkit::readFile;
using testkit::TemporaryDirectory;
using testkit::writeFile;

auto throwsError(ErrorCode code) { return Throws<Error>(Eq(Error(code))); }

std::vector<std::uint8_t> sha256(std::string_view text) {
  return VorlakenSHA256::digest(bytesOf(text));
}

mode_t permissions(const std::filesystem::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0);
  return status.st_mode & 07777;
}

class OutputFile : public testing::Test {
 protected:
  std::filesystem::path path(const std::string& name) const { return directory_.path() / name; }

 private:
  TemporaryDirectory directory_;
};

TEST_F(OutputFile, AcceptsExactlyTheAppendedBytesWithOwnerOnlyPermissions) {
  const auto file = path("photo.jpg");
  RecoveryOutputFile output(file);
  output.append(bytesOf("hello, "));
  output.append({});
  output.append(bytesOf("world"));
  const auto expected = sha256("hello, world");
  EXPECT_THAT(output.finish(12, expected), Optional(ElementsAreArray(expected)));
  EXPECT_EQ(readFile(file), bytesOf("hello, world"));
  EXPECT_EQ(permissions(file), 0600U);

  // An accepted file survives a second finish, an abort and the object's end.
  EXPECT_THAT([&] { output.finish(12, expected); }, throwsError(ErrorCode::outputWriteFailed));
  output.abort();
  EXPECT_EQ(readFile(file), bytesOf("hello, world"));
}

TEST_F(OutputFile, EmptyFileIsAccepted) {
  const auto file = path("empty");
  {
    RecoveryOutputFile output(file);
    EXPECT_TRUE(output.finish(0, sha256("")).has_value());
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(file));
  EXPECT_EQ(std::filesystem::file_size(file), 0U);
}

// A file that is not what the caller expected never remains.
TEST_F(OutputFile, DifferentCountOrDigestRemovesTheFile) {
  auto oneByteOff = sha256("abc");
  oneByteOff[31] ^= 0x01;
  struct Case {
    std::string name;
    std::uint64_t count;
    std::vector<std::uint8_t> digest;
  };
  const std::vector<Case> cases{
      {"one byte more expected", 4, sha256("abc")},
      {"digest differs in one byte", 3, oneByteOff},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = path("x");
    RecoveryOutputFile output(file);
    output.append(bytesOf("abc"));
    EXPECT_EQ(output.finish(c.count, c.digest), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_THAT([&] { output.append(bytesOf("d")); }, throwsError(ErrorCode::outputWriteFailed));
  }
}

TEST_F(OutputFile, UnfinishedFileIsRemovedWhenReleased) {
  const auto file = path("partial");
  {
    RecoveryOutputFile output(file);
    output.append(bytesOf("half of it"));
    EXPECT_TRUE(std::filesystem::exists(file));
  }
  EXPECT_FALSE(std::filesystem::exists(file));

  // What another process put in its place meanwhile is not this object's to remove.
  {
    RecoveryOutputFile output(file);
    std::filesystem::rename(file, path("moved"));
    writeFile(file, bytesOf("someone else's"));
  }
  EXPECT_EQ(readFile(file), bytesOf("someone else's"));
}

// The create is exclusive and never follows a link: whatever was there stays exactly as it was.
TEST_F(OutputFile, ExistingEntryIsRefusedAndLeftAlone) {
  const auto target = path("target");
  writeFile(target, bytesOf("someone else's"));
  const auto existingFile = path("file");
  writeFile(existingFile, bytesOf("mine"));
  const auto existingDirectory = path("directory");
  std::filesystem::create_directory(existingDirectory);
  const auto link = path("link");
  std::filesystem::create_symlink(target, link);
  const auto danglingLink = path("dangling");
  std::filesystem::create_symlink(path("nowhere"), danglingLink);

  for (const auto& entry : {existingFile, existingDirectory, link, danglingLink}) {
    SCOPED_TRACE(entry.filename().string());
    EXPECT_THAT([&] { RecoveryOutputFile output(entry); },
                throwsError(ErrorCode::outputWriteFailed));
  }
  EXPECT_EQ(readFile(existingFile), bytesOf("mine"));
  EXPECT_TRUE(std::filesystem::is_directory(existingDirectory));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(readFile(target), bytesOf("someone else's"));
  EXPECT_TRUE(std::filesystem::is_symlink(danglingLink));
  EXPECT_FALSE(std::filesystem::exists(path("nowhere")));
  EXPECT_THAT([&] { RecoveryOutputFile output(path("missing") / "x"); },
              throwsError(ErrorCode::outputWriteFailed));
}

TEST_F(OutputFile, WriteJSONSortsKeysKeepsSlashesAndEndsAtTheBrace) {
  const auto file = path("document.json");
  const auto document = nlohmann::json::parse(
      R"({"zeta": 1, "alpha": {"y": "a/b", "b": [3, {"d": 1, "c": 2}]}, "mid": null})");
  writeJSON(document, file);
  const auto bytes = readFile(file);
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_EQ(text,
            "{\n"
            "  \"alpha\": {\n"
            "    \"b\": [\n"
            "      3,\n"
            "      {\n"
            "        \"c\": 2,\n"
            "        \"d\": 1\n"
            "      }\n"
            "    ],\n"
            "    \"y\": \"a/b\"\n"
            "  },\n"
            "  \"mid\": null,\n"
            "  \"zeta\": 1\n"
            "}");
  EXPECT_EQ(permissions(file), 0600U);
}

TEST_F(OutputFile, WriteJSONFailuresLeaveNoDocument) {
  const auto unencodable = path("unencodable.json");
  EXPECT_THAT([&] { writeJSON(nlohmann::json("\xff"), unencodable); },
              throwsError(ErrorCode::integrityFailure));
  EXPECT_FALSE(std::filesystem::exists(unencodable));

  const auto existing = path("existing.json");
  writeFile(existing, bytesOf("{}"));
  EXPECT_THAT([&] { writeJSON(nlohmann::json::object(), existing); },
              throwsError(ErrorCode::outputWriteFailed));
  EXPECT_EQ(readFile(existing), bytesOf("{}"));
}

}  // namespace
}  // namespace vorlaken::VorlakenRecoveryExporterV1
