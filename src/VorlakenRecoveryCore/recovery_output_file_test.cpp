/*
 * Runs the creation of output files against a real temporary directory and looks at the disk after
 * each step. A RecoveryOutputFile creates its file on construction and takes bytes through append;
 * the file stays only if finish is given the byte count and SHA-256 of exactly those bytes.
 * Otherwise it is gone once finish returns or the object ends. writeDocument is driven by a
 * callback that emits JSON through a VorlakenJSONTextWriter, and is held to the same
 * all-or-nothing result. Both refuse a path that is already taken.
 */
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <vector>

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

// Matches on equality with an Error built from the code. An exception of another type does not
// match, so the std::bad_alloc case below needs EXPECT_THROW instead.
auto throwsError(ErrorCode code) { return Throws<Error>(Eq(Error(code))); }

std::vector<std::uint8_t> sha256(std::string_view text) {
  return VorlakenSHA256::digest(bytesOf(text));
}

mode_t permissions(const std::filesystem::path& path) {
  struct stat status {};
  // lstat describes the entry itself; stat would follow a symbolic link and report the permissions
  // of its target.
  EXPECT_EQ(::lstat(path.c_str(), &status), 0);
  // The mask drops the file type and keeps setuid, setgid and sticky next to the nine permission
  // bits, so comparing with 0600 rules those out too.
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
  // An empty append must change neither the count nor the digest: 7 + 0 + 5 bytes make the 12
  // passed to finish.
  output.append({});
  output.append(bytesOf("world"));
  const auto expected = sha256("hello, world");
  // A successful finish hands back the digest; a mismatch would give an empty optional, not an
  // exception.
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
    // The inner scope ends the object before the disk is checked, so its destructor has had the
    // chance to remove the file wrongly.
    RecoveryOutputFile output(file);
    EXPECT_TRUE(output.finish(0, sha256("")).has_value());
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(file));
  EXPECT_EQ(std::filesystem::file_size(file), 0U);
}

// A file that is not what the caller expected never remains.
TEST_F(OutputFile, DifferentCountOrDigestRemovesTheFile) {
  auto oneByteOff = sha256("abc");
  // Flipping one bit of the last byte catches a comparison that stops short of all 32.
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
    // Both cases use the same name. Since creation is exclusive, the second can only construct its
    // output if the first really removed its file.
    const auto file = path("x");
    RecoveryOutputFile output(file);
    output.append(bytesOf("abc"));
    EXPECT_EQ(output.finish(c.count, c.digest), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(file));
    // A refused output stays closed: a later append throws and does not start the file again.
    EXPECT_THAT([&] { output.append(bytesOf("d")); }, throwsError(ErrorCode::outputWriteFailed));
  }
}

TEST_F(OutputFile, UnfinishedFileIsRemovedWhenReleased) {
  const auto file = path("partial");
  {
    RecoveryOutputFile output(file);
    output.append(bytesOf("half of it"));
    // The file already stands under its final name while it is being written, so cleaning up is
    // the destructor's task.
    EXPECT_TRUE(std::filesystem::exists(file));
  }
  EXPECT_FALSE(std::filesystem::exists(file));

  // What another process put in its place meanwhile is not this object's to remove.
  {
    RecoveryOutputFile output(file);
    // The open file now lives under another name, and the old name belongs to a different file. A
    // destructor that removed by path alone would delete the newcomer.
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
  // A create that followed this link would make "nowhere", which is checked for at the end.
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
  // is_symlink looks at the link itself, while exists follows it; for a dangling link exists would
  // be false even with the link still in place.
  EXPECT_TRUE(std::filesystem::is_symlink(danglingLink));
  EXPECT_FALSE(std::filesystem::exists(path("nowhere")));
  // A missing parent directory is not created on the way; it gives the same error as a taken name.
  EXPECT_THAT([&] { RecoveryOutputFile output(path("missing") / "x"); },
              throwsError(ErrorCode::outputWriteFailed));
}

TEST_F(OutputFile, DocumentsHoldExactlyWhatTheWriterGaveAndEndAtTheBrace) {
  const auto file = path("document.json");
  // The nesting covers an object in an object, an array and a string with a slash, which must come
  // out unescaped. The expected text has two spaces per level and no newline after the last brace.
  writeDocument(file, [](VorlakenJSONTextWriter& out) {
    out.beginObject();
    out.key("alpha");
    out.beginObject();
    out.key("b");
    out.beginArray();
    out.integer(3);
    out.endArray();
    out.key("y");
    out.string("a/b");
    out.endObject();
    out.key("zeta");
    out.integer(1);
    out.endObject();
  });
  const auto bytes = readFile(file);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
            "{\n"
            "  \"alpha\": {\n"
            "    \"b\": [\n"
            "      3\n"
            "    ],\n"
            "    \"y\": \"a/b\"\n"
            "  },\n"
            "  \"zeta\": 1\n"
            "}");
  EXPECT_EQ(permissions(file), 0600U);

  // A document far larger than the writer's buffer arrives whole, in many appends.
  const auto large = path("large.json");
  // The same strings go into a second, independent serializer, whose output with an indent of 2
  // must match byte for byte. With 20,000 entries of 24 to 29 bytes a line, the text comes to
  // nearly 570,000 bytes.
  nlohmann::json expected = nlohmann::json::array();
  writeDocument(large, [&](VorlakenJSONTextWriter& out) {
    out.beginArray();
    for (int index = 0; index < 20'000; ++index) {
      out.string("All Items/IMG_" + std::to_string(index) + ".jpg");
      expected.push_back("All Items/IMG_" + std::to_string(index) + ".jpg");
    }
    out.endArray();
  });
  const auto largeBytes = readFile(large);
  EXPECT_EQ(std::string(largeBytes.begin(), largeBytes.end()), expected.dump(2));
}

// Whatever stops a document half-way, no part of it stays, and the cause is reported as it is.
TEST_F(OutputFile, DocumentFailuresLeaveNoDocument) {
  const auto file = path("document.json");
  // Writes well past the writer's buffer, so that the file exists and holds bytes, then fails.
  const auto writeUntil = [&](const std::function<void(VorlakenJSONTextWriter&)>& failure) {
    writeDocument(file, [&](VorlakenJSONTextWriter& out) {
      out.beginArray();
      for (int index = 0; index < 10'000; ++index) {
        out.string("All Items/IMG_" + std::to_string(index) + ".jpg");
      }
      // The array is still open here, so the failure strikes in the middle of a document, not
      // between two.
      failure(out);
    });
  };
  struct Case {
    const char* name;
    std::function<void(VorlakenJSONTextWriter&)> failure;
    ErrorCode code;
  };
  const Case cases[] = {
      {"a text that is not UTF-8", [](VorlakenJSONTextWriter& out) { out.string("\xff"); },
       ErrorCode::integrityFailure},
      {"an exporter error of the document's builder",
       [](VorlakenJSONTextWriter&) { fail(ErrorCode::integrityFailure); },
       ErrorCode::integrityFailure},
  };
  // The cases share one path, so a file left behind by one would also make the exclusive create of
  // the next fail.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { writeUntil(c.failure); }, throwsError(c.code));
    EXPECT_FALSE(std::filesystem::exists(file));
  }
  // Running out of memory is no verdict on the document: it passes as it is.
  EXPECT_THROW(writeUntil([](VorlakenJSONTextWriter&) { throw std::bad_alloc(); }), std::bad_alloc);
  EXPECT_FALSE(std::filesystem::exists(file));

  const auto existing = path("existing.json");
  writeFile(existing, bytesOf("{}"));
  // The cleanup after a failed document must not reach a file that this call did not create.
  EXPECT_THAT([&] { writeDocument(existing, [](VorlakenJSONTextWriter& out) { out.integer(1); }); },
              throwsError(ErrorCode::outputWriteFailed));
  EXPECT_EQ(readFile(existing), bytesOf("{}"));
}

}  // namespace
}  // namespace vorlaken::VorlakenRecoveryExporterV1
