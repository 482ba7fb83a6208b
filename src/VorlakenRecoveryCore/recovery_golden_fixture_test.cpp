/*
 * Exercises the golden fixture verifier through JSON files in a temporary directory, starting from
 * one accepted document and applying mutations to copies of it. The expected outcomes pin the kind
 * of error as well as the refusal, and thereby the order of the verifier's checks: where a
 * document has two defects, the one tested first decides. Malformed text is written directly,
 * since a JSON value cannot hold a truncated document or a repeated key. The last tests sweep the
 * digits of the frames and probe both sides of the size limit.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenCore/backup_authenticated_data_v1.h"
#include "VorlakenCore/deterministic_cbor.h"
#include "VorlakenCore/hex.h"
#include "VorlakenCryptoPrimitives/aes_gcm_frame_v1.h"
#include "VorlakenCryptoPrimitives/sha256.h"
#include "VorlakenCryptoSupport/strict_json.h"
#include "VorlakenRecoveryCore/recovery_fixture_verifier.h"

#include "fixture_test_support.h"

namespace vorlaken {
namespace {

using namespace fixturetest;  // NOLINT(google-build-using-namespace)
using nlohmann::json;
namespace Verifier = VorlakenRecoveryFixtureVerifier;

// Vectors of the written fixture by position.
constexpr std::size_t resourceChunk = 0;
// These positions must follow the order in which Fixtures::goldenFixture lists its vectors, since
// the mutations address vectors by index while the verifier goes by name.
constexpr std::size_t packEntry = 1;
constexpr std::size_t recoveryEnvelope = 2;

// GoogleTest builds a new instance for each test, so tests do not share the directory or its
// golden.json.
class GoldenFixture : public testing::Test {
 protected:
  // Goes through the file entry point, so reading is covered along with verification. Calls within
  // one test use the same file name, golden.json.
  std::int64_t verify(const json& document) {
    return Verifier::verifyGoldenFixture(writeDocument(directory_.path(), "golden.json", document));
  }

  testkit::TemporaryDirectory directory_;
  // Constant so that a test has to copy it before changing it, which keeps one case from leaking
  // into the next.
  const json golden_ = Fixtures::goldenFixture();
};

TEST_F(GoldenFixture, VerifiesThreeVectorsInAnyOrder) {
  EXPECT_EQ(verify(golden_), 3);
  json reversed = golden_;
  // Puts the recovery envelope first, where the verifier must still find it by name to check its
  // header digest.
  std::reverse(reversed["vectors"].begin(), reversed["vectors"].end());
  EXPECT_EQ(verify(reversed), 3);
  // Keys the fixture does not define are ignored; a null binding is no binding.
  EXPECT_EQ(verify(mutated(golden_,
                           [](json& d) {
                             // Shows that strict parsing does not mean a closed set of keys.
                             d["comment"] = "ignored";
                             // The pack entry's domain takes no binding, so this passes only if
                             // null is read as absent.
                             d["vectors"][packEntry]["envelopeBinding"] = nullptr;
                           })),
            3);
}

TEST_F(GoldenFixture, RefusesEachFaultWithItsOwnError) {
  using AADError = VorlakenBackupAuthenticatedDataV1Error;
  using AADCode = VorlakenBackupAuthenticatedDataV1ErrorCode;
  using FrameError = VorlakenAESGCMFrameV1Error;
  using FrameCode = VorlakenAESGCMFrameV1ErrorCode;
  using JSONError = VorlakenJSONDecodingError;
  using JSONCode = VorlakenJSONDecodingErrorCode;

  // A frame of the pack-entry vector sealed under a key of another seed text.
  const json& entry = golden_["vectors"][packEntry];
  // Uses the plaintext and associated data that the verifier expects for the pack entry, but the
  // seed text it pairs with the resource chunk. The associated data check therefore passes and the
  // refusal comes from authentication.
  const std::string otherKeyFrame = lowercaseHex(VorlakenAESGCMFrameV1::sealDeterministicFixture(
      testkit::bytesOf("Synthetic packed entry."),
      VorlakenSHA256::digest(testkit::bytesOf("Kestrel Q4 fabricated granule piece sample token")),
      testkit::fromHex(entry["aadHex"].get<std::string>()), 16'777'216,
      Fixtures::fixtureNonce("other key")));

  // Outcome is a matcher over a callable, so a case can expect an error from whichever layer
  // should refuse the document.
  struct Case {
    const char* name;
    Mutation mutation;
    Outcome outcome;
  };
  // Several values sit right beside a boundary. The pack entry plaintext has 23 bytes, so a limit
  // of 22 is one too few, and 16'777'217 is one more than the largest limit used for sealing
  // above. The repeated name keeps the count at three, so only the comparison of name sets can
  // catch it.
  const Case cases[] = {
      {"four vectors", [](json& d) { d["vectors"].push_back(d["vectors"][0]); },
       throwsVerificationError(VerificationCode::invalidFixture)},
      {"two vectors", [](json& d) { d["vectors"].erase(1); },
       throwsVerificationError(VerificationCode::invalidFixture)},
      {"a repeated name", [](json& d) { d["vectors"][packEntry] = d["vectors"][resourceChunk]; },
       throwsVerificationError(VerificationCode::invalidFixture)},
      {"an unknown name", [](json& d) { d["vectors"][packEntry]["name"] = "pack-entries"; },
       throwsVerificationError(VerificationCode::invalidFixture)},
      // Both are tested before any hexadecimal field is decoded.
      {"schema version 2",
       [](json& d) {
         // The unreadable header makes the order visible: decoding it first would give invalidHex
         // instead of invalidFixture.
         d["fixtureSchemaVersion"] = 2;
         d["headerHex"] = "zz";
       },
       throwsVerificationError(VerificationCode::invalidFixture)},
      {"another format",
       [](json& d) {
         // Paired with an unreadable header for the same reason as the schema version case.
         d["formatIdentifier"] = "com.vorlaken.backup.v2";
         d["headerHex"] = "zz";
       },
       throwsVerificationError(VerificationCode::invalidFixture)},
      {"malformed header hex", [](json& d) { d["headerHex"] = "ac0"; },
       throwsVerificationError(VerificationCode::invalidHex)},
      // The strict header decoder refuses what is not its canonical form before any comparison.
      {"header with a non-shortest integer",
       [](json& d) {
         std::string header = d["headerHex"];
         // Rewrites the first 01 as 18 01, the two-byte CBOR form of the integer 1, so 03 01 04 01
         // becomes 03 18 01 04 01. The pattern must occur in the header; otherwise find returns
         // npos and replace throws out_of_range.
         header.replace(header.find("03010401"), 8, "0318010401");
         d["headerHex"] = header;
       },
       throwsError(VorlakenCBORError(VorlakenCBORErrorCode::nonMinimalIntegerOrLength))},
      {"package identifier other than the header's",
       [](json& d) { d["packageIdentifierHex"] = std::string(32, 'a'); },
       throwsVerificationError(VerificationCode::invalidFixture)},
      {"recovery envelope without a binding",
       [](json& d) { d["vectors"][recoveryEnvelope].erase("envelopeBinding"); },
       throwsVerificationError(VerificationCode::invalidFixture)},
      {"recovery envelope with a null binding",
       [](json& d) { d["vectors"][recoveryEnvelope]["envelopeBinding"] = nullptr; },
       throwsVerificationError(VerificationCode::invalidFixture)},
      {"binding digest of other bytes",
       [](json& d) {
         // Sixty-four digits make a well-formed 32-byte digest, so the refusal comes from the
         // comparison and not from decoding or a length check.
         d["vectors"][recoveryEnvelope]["envelopeBinding"]["headerDigestHex"] =
             std::string(64, '0');
       },
       throwsVerificationError(VerificationCode::invalidFixture)},
      {"binding on a resource chunk",
       [](json& d) {
         // The copied binding is valid where it came from, so the resource chunk's domain is the
         // reason for the refusal. The envelope keeps its own binding, and the earlier header
         // check still passes.
         d["vectors"][resourceChunk]["envelopeBinding"] =
             d["vectors"][recoveryEnvelope]["envelopeBinding"];
       },
       throwsError(AADError(AADCode::envelopeBindingNotAllowed))},
      {"recovery envelope in another domain",
       [](json& d) { d["vectors"][recoveryEnvelope]["domain"] = "vorlaken/backup/pack-entry/v1"; },
       throwsError(AADError(AADCode::envelopeBindingNotAllowed))},
      {"a domain that names no domain",
       [](json& d) { d["vectors"][resourceChunk]["domain"] = "vorlaken/backup/chunk/v1"; },
       throwsVerificationError(VerificationCode::invalidFixture)},
      {"a key slot of 15 bytes",
       [](json& d) {
         // Thirty digits decode to 15 bytes, so the hexadecimal is well formed and the length is
         // what gets refused.
         d["vectors"][recoveryEnvelope]["envelopeBinding"]["keySlotIdentifierHex"] =
             std::string(30, 'a');
       },
       throwsError(AADError(AADCode::invalidKeySlotIdentifier))},
      {"an artifact identifier of 15 bytes",
       [](json& d) { d["vectors"][packEntry]["artifactIdentifierHex"] = std::string(30, 'a'); },
       throwsError(AADError(AADCode::invalidArtifactIdentifier))},
      {"associated data differing in one byte",
       [](json& d) {
         // Counting from zero, digit 20 is the first half of byte 10. The stored text no longer
         // equals the associated data rebuilt from the fields, and this is noticed before the
         // frame is opened.
         d["vectors"][packEntry]["aadHex"] =
             withAlteredDigit(d["vectors"][packEntry]["aadHex"], 20);
       },
       throwsVerificationError(VerificationCode::invalidFixture)},
      {"another ordinal than the associated data's",
       [](json& d) { d["vectors"][packEntry]["ordinal"] = 2; },
       throwsVerificationError(VerificationCode::invalidFixture)},
      {"a frame under another key",
       [&](json& d) { d["vectors"][packEntry]["frameHex"] = otherKeyFrame; },
       throwsError(FrameError(FrameCode::authenticationFailed))},
      // The frame's CBOR limits follow the plaintext limit, so its ciphertext is refused first.
      {"a plaintext limit below the plaintext",
       [](json& d) { d["vectors"][packEntry]["maximumPlaintextByteCount"] = 22; },
       throwsError(FrameError(FrameCode::malformedFrame))},
      {"a plaintext limit beyond the frame's",
       [](json& d) { d["vectors"][packEntry]["maximumPlaintextByteCount"] = 16'777'217; },
       throwsError(FrameError(FrameCode::invalidPlaintextLimit))},
      {"a wrong plaintext digest",
       [](json& d) { d["vectors"][packEntry]["plaintextDigestHex"] = std::string(64, 'f'); },
       throwsVerificationError(VerificationCode::invalidFixture)},
      {"malformed frame hex", [](json& d) { d["vectors"][packEntry]["frameHex"] = "a60"; },
       throwsVerificationError(VerificationCode::invalidHex)},
      {"malformed plaintext digest hex",
       [](json& d) { d["vectors"][packEntry]["plaintextDigestHex"] = "xy"; },
       throwsVerificationError(VerificationCode::invalidHex)},
      // The document's shape is the JSON decoder's to refuse.
      {"a vector without an ordinal", [](json& d) { d["vectors"][packEntry].erase("ordinal"); },
       throwsError(JSONError(JSONCode::missingKey))},
      {"a negative ordinal", [](json& d) { d["vectors"][packEntry]["ordinal"] = -1; },
       throwsError(JSONError(JSONCode::wrongType))},
      {"an ordinal of 1.0", [](json& d) { d["vectors"][packEntry]["ordinal"] = 1.0; },
       throwsError(JSONError(JSONCode::wrongType))},
      {"a null name", [](json& d) { d["vectors"][packEntry]["name"] = nullptr; },
       throwsError(JSONError(JSONCode::wrongType))},
      {"a binding that is text",
       [](json& d) { d["vectors"][recoveryEnvelope]["envelopeBinding"] = "none"; },
       throwsError(JSONError(JSONCode::wrongType))},
      {"vectors as an object", [](json& d) { d["vectors"] = json::object(); },
       throwsError(JSONError(JSONCode::wrongType))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the unchanged document, so the cases are independent of their order.
    const json document = mutated(golden_, c.mutation);
    EXPECT_THAT([&] { verify(document); }, c.outcome);
  }
}

TEST_F(GoldenFixture, RefusesMalformedTextAndRepeatedKeys) {
  const auto path = directory_.path() / "golden.json";
  const std::string text = golden_.dump();
  struct Case {
    const char* name;
    std::string text;
    VorlakenJSONDecodingErrorCode code;
  };
  // The truncated text lacks its closing brace. The repeated key is put in front of the original
  // one with the value 2, which would also fail the version check, so duplicateKey shows that
  // parsing comes first. The brackets turn a valid document into an array.
  const Case cases[] = {
      {"truncated", text.substr(0, text.size() - 1),
       VorlakenJSONDecodingErrorCode::malformedDocument},
      {"repeated key", "{\"fixtureSchemaVersion\": 2, " + text.substr(1),
       VorlakenJSONDecodingErrorCode::duplicateKey},
      {"not an object", "[" + text + "]", VorlakenJSONDecodingErrorCode::notAnObject},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written as raw bytes because these texts do not survive a round trip through a JSON value.
    testkit::writeFile(path, testkit::bytesOf(c.text));
    EXPECT_THAT([&] { Verifier::verifyGoldenFixture(path); },
                throwsError(VorlakenJSONDecodingError(c.code)));
  }
}

// One hexadecimal digit is half a byte, so the sweep touches both halves of each frame byte,
// whether structure or sealed content.
TEST_F(GoldenFixture, RefusesEveryAlteredFrameDigit) {
  for (std::size_t v = 0; v < 3; ++v) {
    const std::string frame = golden_["vectors"][v]["frameHex"];
    for (std::size_t position = 0; position < frame.size(); ++position) {
      const json document = mutated(golden_, [&](json& d) {
        d["vectors"][v]["frameHex"] = withAlteredDigit(frame, position);
      });
      // The error depends on which part of the frame was hit, so the test asks only for a refusal
      // and prints the vector and digit to locate a miss.
      EXPECT_ANY_THROW(verify(document)) << "vector " << v << ", digit " << position;
    }
  }
}

TEST_F(GoldenFixture, ReadsAtMostItsByteLimit) {
  const auto path = directory_.path() / "golden.json";
  // Exactly 1 MiB must still verify, which shows that the limit is inclusive.
  testkit::writeFile(path, paddedDocument(golden_, 1'048'576));
  EXPECT_EQ(Verifier::verifyGoldenFixture(path), 3);
  // One byte more is refused although the document inside is the same, so the size is the only
  // difference between the two runs.
  testkit::writeFile(path, paddedDocument(golden_, 1'048'577));
  EXPECT_THAT([&] { Verifier::verifyGoldenFixture(path); },
              verificationError(VerificationCode::invalidFixture));
}

}  // namespace
}  // namespace vorlaken
