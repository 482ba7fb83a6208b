// The fixture index and the files it lists, through verifyFixtureIndex in a scratch directory.
// Input parts: the index, then one part per file beside it, each its plain file name, a NUL byte
// and its content. A name that is not a plain file name is left out (the harness writes nowhere
// else); the directory is emptied before every run.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "VorlakenRecoveryCore/recovery_fixture_verifier.h"

#include "fuzz_support.h"

using namespace vorlaken;

namespace {

constexpr std::size_t maximumFileNameByteCount = 255;

bool isPlainFileName(const std::string& name) {
  return !name.empty() && name.size() <= maximumFileNameByteCount && name != "." && name != ".." &&
         name.find('/') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz::ScratchDirectory scratch;
  for (const auto& entry : std::filesystem::directory_iterator(scratch.path())) {
    std::filesystem::remove_all(entry.path());
  }
  const auto parts = fuzz::splitParts(std::span(data, size));
  const auto index = scratch.path() / "index.json";
  fuzz::writeFile(index, parts[0]);
  for (std::size_t position = 1; position < parts.size(); ++position) {
    const auto part = parts[position];
    const auto nul = std::find(part.begin(), part.end(), std::uint8_t{0});
    const std::string name(part.begin(), nul);
    if (nul == part.end() || !isPlainFileName(name)) {
      continue;
    }
    fuzz::writeFile(scratch.path() / name, std::span(nul + 1, part.end()));
  }
  try {
    (void)VorlakenRecoveryFixtureVerifier::verifyFixtureIndex(index);
  } catch (const VorlakenError&) {
  }
  return 0;
}
