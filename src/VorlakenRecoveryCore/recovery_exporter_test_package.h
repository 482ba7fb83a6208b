#pragma once

// Packages and directory observations for the exporter's tests. Packages come from the test kit,
// written once per test suite and copied when a test damages one.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "VorlakenCore/hex.h"
#include "VorlakenCryptoPrimitives/sha256.h"
#include "VorlakenTestKit/test_bytes.h"
#include "VorlakenTestKit/test_package.h"

#include <sys/stat.h>

namespace vorlaken::exportertest {

using Bytes = std::vector<std::uint8_t>;
using Path = std::filesystem::path;

inline constexpr std::string_view passphraseText = "harbour lantern orbit velvet canyon maple";

inline Bytes passphrase() { return testkit::bytesOf(passphraseText); }

// Two snapshots: "empty" (no items), then "current" (everything). Resources in two packs, one
// of them shared by an item's two resources, and in chunks, two resources split over several.
inline nlohmann::json standardDescription() {
  auto description = nlohmann::json::parse(R"({
    "seed": "exporter",
    "recoveryKey": true,
    "sectionRecordLimit": 3,
    "items": [
      {"id": "beach", "originalFilename": "IMG_0001.JPG",
       "resources": [
         {"id": "beach.jpg", "size": 20000, "pack": "first"},
         {"id": "beach-edit.jpg", "role": "rendered", "size": 5000, "pack": "first"}]},
      {"id": "dunes", "originalFilename": "IMG_0002.HEIC",
       "resources": [{"id": "dunes.heic", "type": "public.heic", "size": 3000, "pack": "first"}]},
      {"id": "harbour", "kind": "livePhoto", "originalFilename": "IMG_0003.HEIC",
       "resources": [
         {"id": "harbour.heic", "type": "public.heic", "size": 3000, "pack": "second"},
         {"id": "harbour.mov", "role": "pairedVideo", "size": 9000, "storage": "chunks",
          "chunkSize": 4096}]},
      {"id": "waves", "kind": "video", "originalFilename": "waves.mov",
       "resources": [{"id": "waves.mov", "size": 10000, "storage": "chunks", "chunkSize": 3000,
                      "durationSeconds": 2.5}]},
      {"id": "sunset", "originalFilename": "IMG_0004.JPG",
       "resources": [{"id": "sunset.jpg", "size": 7000, "pack": "second"}]}
    ],
    "folders": [{"id": "trips", "name": "Trips"}],
    "albums": [{"id": "summer", "name": "Summer", "folder": "trips",
                "items": ["beach", "harbour", "waves"]}],
    "snapshots": [{"id": "empty", "items": [], "albums": []}, {"id": "current"}]
  })");
  description["passphrase"] = passphraseText;
  return description;
}

// A package written once and shared by the tests of a suite; tests that damage it work on a copy.
class SharedPackage {
 public:
  explicit SharedPackage(const nlohmann::json& description)
      : package_(testkit::writeTestPackage(description, directory_.path() / "shared.vorlaken")) {}

  const testkit::TestPackage& package() const noexcept { return package_; }

  // A copy of the package at `destination`.
  Path copyTo(const Path& destination) const {
    std::filesystem::copy(package_.packageURL, destination,
                          std::filesystem::copy_options::recursive);
    return destination;
  }

 private:
  testkit::TemporaryDirectory directory_;
  testkit::TestPackage package_;
};

// The names in a directory, hidden ones included (what `ls -A` shows).
inline std::set<std::string> entriesOf(const Path& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// The SHA-256 of every file in `directory`, as lowercase hex, by file name.
inline std::map<std::string, std::string> fileDigests(const Path& directory) {
  std::map<std::string, std::string> digests;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    digests[entry.path().filename().string()] =
        lowercaseHex(VorlakenSHA256::digest(testkit::readFile(entry.path())));
  }
  return digests;
}

inline std::multiset<std::string> digestsOf(const std::map<std::string, std::string>& files) {
  std::multiset<std::string> digests;
  for (const auto& [name, digest] : files) {
    digests.insert(digest);
  }
  return digests;
}

// The SHA-256 of the resources with these description ids, as the kit reported them.
inline std::multiset<std::string> originalDigests(const testkit::TestPackage& package,
                                                  const std::vector<std::string>& resourceIds) {
  std::multiset<std::string> digests;
  for (const auto& id : resourceIds) {
    digests.insert(lowercaseHex(package.resource(id).sha256));
  }
  return digests;
}

inline std::vector<std::string> allResourceIds(const testkit::TestPackage& package) {
  std::vector<std::string> ids;
  for (const auto& resource : package.resources) {
    ids.push_back(resource.id);
  }
  return ids;
}

inline mode_t permissions(const Path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0);
  return status.st_mode & 07777;
}

inline nlohmann::json readJSON(const Path& file) {
  const auto bytes = testkit::readFile(file);
  return nlohmann::json::parse(bytes.begin(), bytes.end());
}

}  // namespace vorlaken::exportertest
