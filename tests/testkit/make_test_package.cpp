// make-test-package: writes a backup package from a JSON description for tests, benchmarks and
// demonstrations, or damages one.
//
//   make-test-package <description.json> <output.vorlaken>
//       writes the package and prints a JSON summary of what it wrote on standard output
//   make-test-package damage <package> <flip|delete|symlink|truncate> <relative-path> [offset]
//       flips the byte at offset (default 0), deletes the entry, replaces the file by a symbolic
//       link to its moved original, or truncates the file to offset bytes (default: one byte
//       shorter)
//
// The description format is documented in VorlakenTestKit/test_package.h. Exit status 0 on
// success, 1 when writing or damaging fails, 2 for a usage error.

#include <charconv>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "VorlakenTestKit/test_package.h"

namespace {

using vorlaken::testkit::TestPackageDamage;

constexpr int exitFailure = 1;
constexpr int exitUsage = 2;

constexpr std::string_view usage =
    "usage: make-test-package <description.json> <output.vorlaken>\n"
    "       make-test-package damage <package> <flip|delete|symlink|truncate> <relative-path> "
    "[offset]\n";

int usageError() {
  std::cerr << usage;
  return exitUsage;
}

std::optional<TestPackageDamage> damageNamed(std::string_view name) {
  if (name == "flip") {
    return TestPackageDamage::flipByte;
  }
  if (name == "delete") {
    return TestPackageDamage::deleteFile;
  }
  if (name == "symlink") {
    return TestPackageDamage::replaceBySymbolicLink;
  }
  if (name == "truncate") {
    return TestPackageDamage::truncate;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> offsetNamed(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

int damage(int argumentCount, char** arguments) {
  if (argumentCount != 5 && argumentCount != 6) {
    return usageError();
  }
  const std::optional<TestPackageDamage> kind = damageNamed(arguments[3]);
  if (!kind) {
    return usageError();
  }
  std::optional<std::uint64_t> offset;
  if (argumentCount == 6) {
    offset = offsetNamed(arguments[5]);
    if (!offset) {
      return usageError();
    }
  }
  vorlaken::testkit::damageTestPackage(arguments[2], arguments[4], *kind, offset);
  return EXIT_SUCCESS;
}

int write(const char* descriptionPath, const char* packagePath) {
  std::ifstream input(descriptionPath, std::ios::binary);
  if (!input) {
    std::cerr << "make-test-package: cannot read " << descriptionPath << "\n";
    return exitFailure;
  }
  std::stringstream text;
  text << input.rdbuf();
  const nlohmann::json description = nlohmann::json::parse(text.str());
  const vorlaken::testkit::TestPackage package =
      vorlaken::testkit::writeTestPackage(description, packagePath);
  std::cout << vorlaken::testkit::testPackageSummary(package).dump(2) << "\n";
  return EXIT_SUCCESS;
}

}  // namespace

int main(int argumentCount, char** arguments) {
  try {
    if (argumentCount >= 2 && std::string_view(arguments[1]) == "damage") {
      return damage(argumentCount, arguments);
    }
    if (argumentCount != 3) {
      return usageError();
    }
    return write(arguments[1], arguments[2]);
  } catch (const std::exception& error) {
    std::cerr << "make-test-package: " << error.what() << "\n";
    return exitFailure;
  }
}
