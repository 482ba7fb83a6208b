// Writes the compatibility fixture set into the directory named by its one argument (normally
// tests/fixtures/compatibility), creating that directory but not its parents. The set's own test
// regenerates it and compares byte for byte, so a change of a writer shows up as a failing test
// until the files are rewritten with this.

#include <exception>
#include <filesystem>
#include <iostream>

#include "VorlakenTestKit/compatibility_fixtures.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: vorlaken-write-compatibility-fixtures <directory>\n";
    return 2;
  }
  try {
    vorlaken::testkit::CompatibilityFixtures::writeCompatibilityFixtureSet(argv[1]);
  } catch (const std::exception& error) {
    std::cerr << "vorlaken-write-compatibility-fixtures: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
