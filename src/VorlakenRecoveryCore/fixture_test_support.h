#pragma once

// Helpers shared by the fixture verifiers' tests.

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>

#include "VorlakenRecoveryCore/recovery_fixture_verifier.h"
#include "VorlakenTestKit/compatibility_fixtures.h"
#include "VorlakenTestKit/test_bytes.h"

namespace vorlaken::fixturetest {

namespace Fixtures = testkit::CompatibilityFixtures;
using Bytes = std::vector<std::uint8_t>;
using VerificationCode = VorlakenRecoveryFixtureVerificationErrorCode;

// The matcher of one whole verification error.
inline auto verificationError(VerificationCode code) {
  return testing::Throws<VorlakenRecoveryFixtureVerificationError>(
      testing::Eq(VorlakenRecoveryFixtureVerificationError(code)));
}

inline std::filesystem::path writeDocument(const std::filesystem::path& directory,
                                           const std::string& name,
                                           const nlohmann::json& document) {
  const std::filesystem::path path = directory / name;
  testkit::writeFile(path, Fixtures::documentBytes(document));
  return path;
}

// The document's bytes with spaces inserted before its final line feed until it is exactly
// `byteCount` bytes long (JSON ignores the padding).
inline Bytes paddedDocument(const nlohmann::json& document, std::size_t byteCount) {
  Bytes bytes = Fixtures::documentBytes(document);
  bytes.pop_back();
  bytes.resize(byteCount - 1, ' ');
  bytes.push_back('\n');
  return bytes;
}

// Points TMPDIR at a fresh directory for the life of the object, so a test can see exactly which
// temporary directories the verifiers create and leave. Each test runs in its own process.
class IsolatedTemporaryDirectory {
 public:
  IsolatedTemporaryDirectory() {
    const char* previous = std::getenv("TMPDIR");
    if (previous != nullptr) {
      previous_ = previous;
    }
    ::setenv("TMPDIR", directory_.path().c_str(), 1);
  }
  IsolatedTemporaryDirectory(const IsolatedTemporaryDirectory&) = delete;
  IsolatedTemporaryDirectory& operator=(const IsolatedTemporaryDirectory&) = delete;
  ~IsolatedTemporaryDirectory() {
    if (previous_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", previous_.c_str(), 1);
    }
  }

  const std::filesystem::path& path() const noexcept { return directory_.path(); }

  std::vector<std::string> entries() const { return testkit::directoryNames(directory_.path()); }

 private:
  testkit::TemporaryDirectory directory_;
  std::string previous_;
};

}  // namespace vorlaken::fixturetest

namespace vorlaken::fixturetest {

// What a call must do: pass, or throw one exact error of any component.
using Outcome = testing::Matcher<std::function<void()>>;

template <typename Error>
Outcome throwsError(const Error& error) {
  return testing::Throws<Error>(testing::Eq(error));
}

inline Outcome throwsVerificationError(VerificationCode code) {
  return throwsError(VorlakenRecoveryFixtureVerificationError(code));
}

// A JSON document changed in place by a test.
using Mutation = std::function<void(nlohmann::json&)>;

inline nlohmann::json mutated(nlohmann::json document, const Mutation& mutation) {
  mutation(document);
  return document;
}

// The bytes of a hexadecimal text field.
inline Bytes hexField(const nlohmann::json& value) {
  return testkit::fromHex(value.get<std::string>());
}

// One hexadecimal digit of `text` at `position` replaced by another digit.
inline std::string withAlteredDigit(std::string text, std::size_t position) {
  char& digit = text.at(position);
  digit = digit == '0' ? '1' : '0';
  return text;
}

}  // namespace vorlaken::fixturetest
