#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture_test_support.h"

namespace vorlaken {
namespace {

namespace Fixtures = testkit::CompatibilityFixtures;
namespace Verifier = VorlakenRecoveryFixtureVerifier;

std::filesystem::path committedFixtureDirectory() {
  return testkit::sourcePath("tests/fixtures/compatibility");
}

// The committed files are exactly what the writer produces today. When a writer changes on
// purpose, rewrite them with vorlaken-write-compatibility-fixtures.
TEST(CompatibilityFixtureSet, CommittedFilesRegenerateByteForByte) {
  const auto directory = committedFixtureDirectory();
  for (const auto& [name, bytes] : Fixtures::compatibilityFixtureSet()) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(std::filesystem::is_regular_file(directory / name));
    EXPECT_TRUE(testkit::readFile(directory / name) == bytes);
  }
}

TEST(CompatibilityFixtureSet, CommittedIndexVerifies) {
  const fixturetest::IsolatedTemporaryDirectory temporary;
  const auto directory = committedFixtureDirectory();
  // Five fixtures; 3 golden vectors, 2 envelopes, 2 pack entries and the chunk, 3 resources.
  EXPECT_EQ(Verifier::verifyFixtureIndex(directory / "index.json"),
            VorlakenRecoveryFixtureVerificationResult(5, 11));
  EXPECT_EQ(Verifier::verifyGoldenFixture(directory / "golden.json"), 3);
  EXPECT_THAT(temporary.entries(), testing::IsEmpty());
}

}  // namespace
}  // namespace vorlaken
