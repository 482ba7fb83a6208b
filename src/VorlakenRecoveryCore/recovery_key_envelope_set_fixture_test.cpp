/*
 * Changes a known good fixture and checks which error the verifier gives. Each document is written
 * to a temporary directory and read back through the file entry point, so file reading and JSON
 * parsing take part. Where a case has two faults, the expected error proves which check runs
 * first; the last test instead covers the registry digit by digit.
 */
#include <algorithm>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenCore/hex.h"
#include "VorlakenCryptoPrimitives/sha256.h"
#include "VorlakenCryptoSupport/strict_json.h"
#include "VorlakenPortableKeyEnvelope/backup_key_envelope_set_v1.h"
#include "VorlakenRecoveryCore/recovery_fixture_verifier.h"

#include "fixture_test_support.h"

namespace vorlaken {
namespace {

using namespace fixturetest;  // NOLINT(google-build-using-namespace)
using nlohmann::json;
namespace Verifier = VorlakenRecoveryFixtureVerifier;

// A registry of `hex` together with its own digest, so only the set reader can object.
void setRegistry(json& document, const std::string& hex) {
  // The digest is taken over the decoded bytes, not over the hexadecimal text, as the verifier
  // does it.
  document["registryHex"] = hex;
  document["registrySHA256Hex"] = lowercaseHex(VorlakenSHA256::digest(testkit::fromHex(hex)));
}

class KeyEnvelopeSetFixture : public testing::Test {
 protected:
  // Writes to the same file name each time, so a test may call it repeatedly but cannot keep an
  // earlier document.
  std::int64_t verify(const json& document) {
    return Verifier::verifyKeyEnvelopeSetFixture(
        writeDocument(directory_.path(), "key-envelopes.json", document));
  }

  testkit::TemporaryDirectory directory_;
  // Const, so each test works on a copy and one mutation cannot leak into the next.
  const json fixture_ = Fixtures::keyEnvelopeSetFixture();
};

TEST_F(KeyEnvelopeSetFixture, VerifiesBothActiveEntriesInAnyOrder) {
  // The result is the number of entries in the set, not a status.
  EXPECT_EQ(verify(fixture_), 2);
  json swapped = fixture_;
  // Entries are looked up by factor, so their position in the list must not matter.
  std::swap(swapped["activeEntries"][0], swapped["activeEntries"][1]);
  EXPECT_EQ(verify(swapped), 2);
}

TEST_F(KeyEnvelopeSetFixture, RefusesEachFaultWithItsOwnError) {
  using SetError = VorlakenBackupKeyEnvelopeSetV1Error;
  using SetCode = VorlakenBackupKeyEnvelopeSetV1ErrorCode;
  using JSONError = VorlakenJSONDecodingError;
  using JSONCode = VorlakenJSONDecodingErrorCode;
  // A well-formed set that decodes without error; its single entry then fails the comparison with
  // the two the fixture lists.
  const json oneEnvelope = Fixtures::keyEnvelopeSetFixture(/*includeRecoveryEnvelope=*/false);

  // The mutation is applied to a fresh copy of the fixture, and the outcome is the matcher for the
  // exception that copy must cause.
  struct Case {
    const char* name;
    Mutation mutation;
    Outcome outcome;
  };
  const Case cases[] = {
      {"one active entry", [](json& d) { d["activeEntries"].erase(1); },
       throwsVerificationError(VerificationCode::invalidFixture)},
      {"three active entries", [](json& d) { d["activeEntries"].push_back(d["activeEntries"][0]); },
       throwsVerificationError(VerificationCode::invalidFixture)},
      // Tested before the registry is decoded, which here would fail.
      {"one factor twice",
       [](json& d) {
         // Makes both entries name the same factor. The new registry comes with a matching digest,
         // so the digest test cannot be what refuses it.
         d["activeEntries"][1]["factor"] = "backup-passphrase";
         setRegistry(d, "00");
       },
       throwsVerificationError(VerificationCode::invalidFixture)},
      // An unknown factor passes the first tests and is found after the registry is decoded.
      {"an unknown factor", [](json& d) { d["activeEntries"][1]["factor"] = "local-passphrase"; },
       throwsVerificationError(VerificationCode::invalidFixture)},
      {"an unknown factor and a registry that is no set",
       [](json& d) {
         // The byte a0 is an empty CBOR map: well-formed, but without fields, hence
         // invalidFieldSet. That this error wins over invalidFixture shows that the factor is
         // looked up only after decoding.
         d["activeEntries"][1]["factor"] = "local-passphrase";
         setRegistry(d, "a0");
       },
       throwsError(SetError(SetCode::invalidFieldSet))},
      {"a registry digest of other bytes",
       [](json& d) { d["registrySHA256Hex"] = std::string(64, '0'); },
       throwsVerificationError(VerificationCode::invalidFixture)},
      {"a registry that is no set", [](json& d) { setRegistry(d, "a0"); },
       throwsError(SetError(SetCode::invalidFieldSet))},
      {"a registry of one envelope", [&](json& d) { setRegistry(d, oneEnvelope["registryHex"]); },
       throwsVerificationError(VerificationCode::invalidFixture)},
      {"schema version 2", [](json& d) { d["fixtureSchemaVersion"] = 2; },
       throwsVerificationError(VerificationCode::invalidFixture)},
      {"another format", [](json& d) { d["formatIdentifier"] = "com.vorlaken.backup.v0"; },
       throwsVerificationError(VerificationCode::invalidFixture)},
      // The hexadecimal fields are decoded before anything else is tested.
      {"malformed registry digest and schema version 2",
       [](json& d) {
         // Either fault alone would be refused, but a single digit is not a whole byte, and the
         // hexadecimal error must come out first.
         d["fixtureSchemaVersion"] = 2;
         d["registrySHA256Hex"] = "0";
       },
       throwsVerificationError(VerificationCode::invalidHex)},
      {"another package", [](json& d) { d["packageIdentifierHex"] = std::string(32, '0'); },
       throwsVerificationError(VerificationCode::invalidFixture)},
      {"another library domain",
       [](json& d) { d["libraryDomainIdentifierHex"] = std::string(32, '0'); },
       throwsVerificationError(VerificationCode::invalidFixture)},
      {"a generation off by one",
       [](json& d) {
         // A JSON value has no arithmetic, so the number is taken out first. The result is still
         // an integer, passes the type check and fails only in the comparison.
         d["activeEntries"][1]["generation"] = d["activeEntries"][1]["generation"].get<int>() + 1;
       },
       throwsVerificationError(VerificationCode::invalidFixture)},
      {"another artifact identifier",
       [](json& d) {
         // Digit 31 is the last of a 16-byte identifier's 32 digits, while the key slot case below
         // alters the first; together they show that both ends are compared.
         d["activeEntries"][0]["artifactIdentifierHex"] =
             withAlteredDigit(d["activeEntries"][0]["artifactIdentifierHex"], 31);
       },
       throwsVerificationError(VerificationCode::invalidFixture)},
      {"another key slot",
       [](json& d) {
         d["activeEntries"][1]["keySlotIdentifierHex"] =
             withAlteredDigit(d["activeEntries"][1]["keySlotIdentifierHex"], 0);
       },
       throwsVerificationError(VerificationCode::invalidFixture)},
      {"malformed key slot hex",
       [](json& d) { d["activeEntries"][1]["keySlotIdentifierHex"] = "k"; },
       throwsVerificationError(VerificationCode::invalidHex)},
      {"a generation of 3.0", [](json& d) { d["activeEntries"][0]["generation"] = 3.0; },
       throwsError(JSONError(JSONCode::wrongType))},
      {"a negative generation", [](json& d) { d["activeEntries"][0]["generation"] = -3; },
       throwsError(JSONError(JSONCode::wrongType))},
      {"no registry", [](json& d) { d.erase("registryHex"); },
       throwsError(JSONError(JSONCode::missingKey))},
  };
  // The trace puts the case name into a failure message. EXPECT_THAT does not stop the loop, so
  // one run reports all failing cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from the untouched fixture each time, so the cases are independent of their order.
    const json document = mutated(fixture_, c.mutation);
    EXPECT_THAT([&] { verify(document); }, c.outcome);
  }
}

// No envelope is opened: the registry's digest is what pins its every byte, sealed frames
// included.
TEST_F(KeyEnvelopeSetFixture, RefusesEveryAlteredRegistryDigit) {
  // operator[] on a const document does not insert, so the key must exist; the value is then
  // converted to a string.
  const std::string registry = fixture_["registryHex"];
  // The recorded digest stays as it was, so an altered digit is caught by the digest test before
  // the set is decoded. That is why one error is expected at each position, whichever field the
  // digit belongs to.
  for (std::size_t position = 0; position < registry.size(); ++position) {
    const json document = mutated(
        fixture_, [&](json& d) { d["registryHex"] = withAlteredDigit(registry, position); });
    EXPECT_THAT([&] { verify(document); },
                throwsVerificationError(VerificationCode::invalidFixture))
        << "digit " << position;
  }
}

}  // namespace
}  // namespace vorlaken
