// The large package of the window tests, shared by the tests that must catch a restore under way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "VorlakenTestKit/test_bytes.h"
#include "VorlakenTestKit/test_package.h"

namespace vorlaken {

inline const std::string largeLibraryPassphrase = "harbour lantern orbit velvet canyon maple";

// "Large Library.vorlaken": two videos of 64 MiB in chunks of 1 MiB, so that a restore of its one
// snapshot runs for seconds even on many processors. Written once per test program, when it is
// first asked for, and removed when the program ends.
inline const std::filesystem::path& largeLibraryPackage() {
  struct Package {
    testkit::TemporaryDirectory directory;
    std::filesystem::path url;
  };
  static const std::unique_ptr<Package> package = [] {
    auto written = std::make_unique<Package>();
    nlohmann::json items = nlohmann::json::array();
    for (const char* id : {"harbour", "dunes"}) {
      items.push_back({{"id", id},
                       {"kind", "video"},
                       {"originalFilename", std::string(id) + ".MOV"},
                       {"resources",
                        {{{"id", std::string(id) + ".mov"},
                          {"size", std::uint64_t{64} << 20},
                          {"storage", "chunks"},
                          {"chunkSize", std::uint64_t{1} << 20}}}}});
    }
    written->url = testkit::writeTestPackage({{"seed", "desktop-program-ending"},
                                              {"passphrase", largeLibraryPassphrase},
                                              {"items", items},
                                              {"snapshots", {{{"id", "current"}}}}},
                                             written->directory.path() / "Large Library.vorlaken")
                       .packageURL;
    return written;
  }();
  return package->url;
}

}  // namespace vorlaken
