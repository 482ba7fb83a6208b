/*
 * Seals a master key into portable envelopes, opens them again, and checks the exact error code
 * for bad input, under both a backup passphrase (Argon2id) and a recovery key (HKDF). Damaged
 * envelopes are made from valid ones: the CBOR map is decoded, one or a few keys are changed, and
 * it is encoded again, so the fault under test is the one that gets reported. Many cases carry two
 * faults at once, which pins the order of the checks as well as their results. The suite shares
 * one passphrase envelope, while recovery-key envelopes are sealed afresh on each call. Fixed
 * vectors and the module's internal functions cover the derivation inputs that a round trip alone
 * could not check.
 */
#include "VorlakenPortableKeyEnvelope/portable_key_envelope_v1.h"

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenCore/hex.h"
#include "VorlakenCryptoPrimitives/aes_gcm_frame_v1.h"
#include "VorlakenCryptoPrimitives/sha256.h"
#include "VorlakenCryptoSupport/argon2id.h"
#include "VorlakenTestKit/test_bytes.h"

#include "portable_key_envelope_v1_internal.h"

namespace vorlaken {
namespace {

namespace Envelope = VorlakenPortableKeyEnvelopeV1;
using Code = VorlakenPortableKeyEnvelopeV1ErrorCode;
using Error = VorlakenPortableKeyEnvelopeV1Error;
using Value = VorlakenCBORValue;
using testing::Eq;
using testing::Throws;
using testkit::bytesOf;
using testkit::sequentialBytes;

using Bytes = std::vector<std::uint8_t>;

// Three passes is the lower end of the 3 to 12 range that the profile's own error reports, and
// 67,108,864 bytes is 64 MiB. This keeps each Argon2id run as cheap as the format lets it be.
const VorlakenBackupPassphraseKDFProfileV1 smallestProfile(3, 67'108'864);
const Bytes masterKey = sequentialBytes(0xA0, 32);
const Bytes recoveryKey(32, 0x42);
const Bytes passphrase = bytesOf("correct horse battery staple");

// The defaults are the context that the shared envelope is sealed under. The derivation vector
// repeats 0x20 and 0x30 by hand, so changing a default here breaks that test too. Arguments are
// positional: to move only the key slot, a caller repeats the three values before it.
VorlakenPortableKeyEnvelopeContextV1 makeContext(std::uint8_t packageFirst = 0x00,
                                                 std::uint8_t libraryFirst = 0x10,
                                                 std::uint8_t artifactFirst = 0x20,
                                                 std::uint8_t keySlotFirst = 0x30,
                                                 std::uint64_t generation = 0) {
  return VorlakenPortableKeyEnvelopeContextV1(
      VorlakenBackupFormatHeaderV1(sequentialBytes(packageFirst, 16)),
      sequentialBytes(libraryFirst, 16), sequentialBytes(artifactFirst, 16),
      sequentialBytes(keySlotFirst, 16), generation);
}

// Copies the secret into an ordinary vector so that gtest can compare and print it. Only for test
// keys, since the copy is a plain vector and no longer a SecretKey32.
Bytes plain(const SecretKey32& key) { return Bytes(key.bytes().begin(), key.bytes().end()); }

// Matches the code and the number that goes with it. For invalidFieldType the number is the map
// key at fault, so throwsError(Code::invalidFieldType, 7) does not accept a complaint about key 5.
// Codes without a number compare equal with 0.
auto throwsError(Code code, std::uint64_t value = 0) {
  return Throws<Error>(Eq(Error(code, value)));
}

// Decodes an envelope, lets the caller change its map, and re-encodes it under generous limits
// so that forms the envelope limits would refuse can be written too.
Bytes rewritten(const Bytes& envelope, const std::function<void(Value::Map&)>& change) {
  // The input must itself be a valid envelope within the envelope limits; an already oversized one
  // cannot be passed through here a second time.
  const auto decoded = VorlakenDeterministicCBOR::decode(envelope, Envelope::envelopeLimits);
  // Dereferenced without a check, so the decoded item has to be a map. It is copied because the
  // callback needs a map it can change.
  Value::Map map = *decoded.mapValue();
  change(map);
  return VorlakenDeterministicCBOR::encode(Value::map(std::move(map)),
                                           VorlakenCBORLimits{65536, 4096, 256, 32, 64, 4});
}

// Tests may read the shared passphrase envelope but not change it; those that need a damaged one
// build it with rewritten(), which returns new bytes.
class PortableKeyEnvelopeTest : public testing::Test {
 protected:
  // Argon2id is the slow part; one passphrase envelope serves every test of the suite.
  static void SetUpTestSuite() {
    // Built here and not as a global, so the slow derivation runs only when a test of this suite
    // is to run.
    passphraseEnvelope_ = new Bytes(
        Envelope::sealWithBackupPassphrase(masterKey, passphrase, smallestProfile, makeContext()));
  }
  static void TearDownTestSuite() {
    // Cleared after the delete so that no dangling pointer remains if the suite is set up again in
    // the same process, as with --gtest_repeat.
    delete passphraseEnvelope_;
    passphraseEnvelope_ = nullptr;
  }

  // Valid only between the suite's set-up and tear-down, because the pointer is null outside them.
  static const Bytes& passphraseEnvelope() { return *passphraseEnvelope_; }
  // Two calls give two different envelopes. A test that compares or rewrites one envelope several
  // times has to keep the result in a local.
  static Bytes recoveryEnvelope() {
    return Envelope::sealWithRecoveryKey(masterKey, recoveryKey, makeContext());
  }

 private:
  static inline Bytes* passphraseEnvelope_ = nullptr;
};

TEST_F(PortableKeyEnvelopeTest, SealedKeysOpenWithTheSameCredentialAndContext) {
  EXPECT_EQ(
      plain(Envelope::openWithBackupPassphrase(passphraseEnvelope(), passphrase, makeContext())),
      masterKey);
  const auto envelope = recoveryEnvelope();
  EXPECT_EQ(plain(Envelope::openWithRecoveryKey(envelope, recoveryKey, makeContext())), masterKey);
  EXPECT_NE(recoveryEnvelope(), envelope) << "every seal draws a fresh salt and nonce";

  // Metadata is read from the envelope alone, with no credential, so these values are what anyone
  // holding the bytes can see. The limits come from smallestProfile and the identifiers from
  // makeContext().
  const auto metadata = Envelope::metadata(passphraseEnvelope());
  EXPECT_EQ(metadata.factor(), VorlakenPortableKeyFactorV1::backupPassphrase);
  EXPECT_EQ(metadata.derivation(), VorlakenPortableKeyDerivationV1::argon2idV13);
  EXPECT_EQ(metadata.operationsLimit(), 3U);
  EXPECT_EQ(metadata.memoryLimitBytes(), 67'108'864);
  EXPECT_EQ(metadata.artifactIdentifier(), sequentialBytes(0x20, 16));
  EXPECT_EQ(metadata.keySlotIdentifier(), sequentialBytes(0x30, 16));
  EXPECT_EQ(metadata.generation(), 0U);
  EXPECT_EQ(Envelope::metadata(envelope).derivation(), VorlakenPortableKeyDerivationV1::hkdfSHA256);
}

// Computed independently from the format's description of the HKDF info array.
TEST_F(PortableKeyEnvelopeTest, RecoveryKeyDerivationMatchesTheCrossCheckVector) {
  const auto context = makeContext();
  // Built by hand so that the salt is fixed and the result can be compared with constants. Both
  // Argon2id limits are 0, as the recovery-key factor requires: the parser refuses such an
  // envelope with an operations limit of 1.
  const VorlakenPortableKeyEnvelopeMetadataV1 metadata(
      VorlakenPortableKeyFactorV1::recoveryKey, VorlakenPortableKeyDerivationV1::hkdfSHA256,
      Bytes(16, 0x01), 0, 0, sequentialBytes(0x20, 16), sequentialBytes(0x30, 16), 0);
  const auto info = Envelope::internal::hkdfInfo(metadata, context);
  // In CBOR, 0x89 is an array of 9 items, and 0x78 0x29 opens a text string of 41 bytes. Checking
  // the prefix apart from the digest tells a wrong array shape from a wrong value further in.
  EXPECT_EQ(lowercaseHex(Bytes(info.begin(), info.begin() + 3)), "897829");
  // The digest pins every byte of the info array. If it matches and the key below does not, the
  // fault lies in the HKDF step and not in the encoding.
  EXPECT_EQ(lowercaseHex(VorlakenSHA256::digest(info)),
            "16c5e491a5bd81b6a5e12becabd2a46f012485ca11659ad98d82cdb43b655704");
  EXPECT_EQ(
      lowercaseHex(Envelope::internal::deriveRecoveryKey(recoveryKey, metadata, context).bytes()),
      "abf9deadb28cb5be8f3e7ff7b28cb03cec78e9a6eeff7ee753840b5733702d14");
  const auto parameters = Envelope::internal::kdfParameterArray(metadata);
  // 0x8a is an array of 10 items, 0x78 0x24 opens a text string of 36 bytes, and 0x63 is its first
  // letter, "c".
  EXPECT_EQ(lowercaseHex(Bytes(parameters.begin(), parameters.begin() + 4)), "8a782463");
}

TEST_F(PortableKeyEnvelopeTest, FixtureSealsAreReproducible) {
  const auto context = makeContext();
  // The fixture sealer takes the 16-byte salt and 12-byte nonce that the ordinary sealer draws
  // itself. With both fixed, equal inputs have to give equal bytes.
  const auto first = Envelope::sealWithRecoveryKeyDeterministicFixture(
      masterKey, recoveryKey, context, Bytes(16, 0x01), Bytes(12, 0x02));
  EXPECT_EQ(first, Envelope::sealWithRecoveryKeyDeterministicFixture(
                       masterKey, recoveryKey, context, Bytes(16, 0x01), Bytes(12, 0x02)));
  // The ordinary opener is given neither salt nor nonce, so this also shows that the envelope
  // carries both.
  EXPECT_EQ(plain(Envelope::openWithRecoveryKey(first, recoveryKey, context)), masterKey);
}

TEST_F(PortableKeyEnvelopeTest, OpenersRefuseWrongCredentialsFactorsAndContexts) {
  const auto passphraseEnvelopeBytes = passphraseEnvelope();
  const auto recoveryEnvelopeBytes = recoveryEnvelope();
  // Pairs a bad credential with bytes that cannot be parsed. Getting the credential's error and
  // not malformedEnvelope proves that the credential is checked before the envelope is decoded.
  const Bytes notAnEnvelope = bytesOf("not an envelope");
  struct Case {
    const char* name;
    std::function<void()> open;
    Code expected;
  };
  // The artifact, key slot and generation are stored in the envelope, so a difference is reported
  // as contextMismatch. The library domain and the header are not among its metadata; they only
  // enter the cryptography, so a difference there cannot be told from a wrong key and gives
  // authenticationFailed.
  const Case cases[] = {
      {"empty passphrase, even for bytes that are not an envelope",
       [&] { Envelope::openWithBackupPassphrase(notAnEnvelope, {}, makeContext()); },
       Code::invalidCredential},
      {"31-byte recovery key, even for bytes that are not an envelope",
       [&] { Envelope::openWithRecoveryKey(notAnEnvelope, Bytes(31, 0x42), makeContext()); },
       Code::invalidRecoveryKeyByteCount},
      {"recovery-key envelope to the passphrase opener",
       [&] {
         Envelope::openWithBackupPassphrase(recoveryEnvelopeBytes, passphrase, makeContext());
       },
       Code::unexpectedFactor},
      {"passphrase envelope to the recovery-key opener",
       [&] { Envelope::openWithRecoveryKey(passphraseEnvelopeBytes, recoveryKey, makeContext()); },
       Code::unexpectedFactor},
      {"wrong recovery key",
       [&] {
         // The right length with the wrong content, so the key passes the byte count check and
         // fails only at authentication.
         Envelope::openWithRecoveryKey(recoveryEnvelopeBytes, Bytes(32, 0x43), makeContext());
       },
       Code::authenticationFailed},
      {"recovery key, other library domain",
       [&] {
         Envelope::openWithRecoveryKey(recoveryEnvelopeBytes, recoveryKey, makeContext(0x00, 0x11));
       },
       Code::authenticationFailed},
      {"recovery key, other header",
       [&] {
         Envelope::openWithRecoveryKey(recoveryEnvelopeBytes, recoveryKey, makeContext(0x01));
       },
       Code::authenticationFailed},
      {"other artifact identifier",
       [&] {
         Envelope::openWithRecoveryKey(recoveryEnvelopeBytes, recoveryKey,
                                       makeContext(0x00, 0x10, 0x21));
       },
       Code::contextMismatch},
      {"other key slot",
       [&] {
         Envelope::openWithBackupPassphrase(passphraseEnvelopeBytes, passphrase,
                                            makeContext(0x00, 0x10, 0x20, 0x31));
       },
       Code::contextMismatch},
      {"other generation",
       [&] {
         Envelope::openWithRecoveryKey(recoveryEnvelopeBytes, recoveryKey,
                                       makeContext(0x00, 0x10, 0x20, 0x30, 1));
       },
       Code::contextMismatch},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, since each one fails on the same line below.
    SCOPED_TRACE(c.name);
    EXPECT_THAT(c.open, throwsError(c.expected));
  }
}

// The passphrase's own refusals need a derivation each, so they are kept to the ones that
// matter: a wrong passphrase, a canonically equivalent one, and a moved envelope.
TEST_F(PortableKeyEnvelopeTest, PassphraseOpenerAuthenticatesEverythingBound) {
  // Both strings display alike but differ in bytes: the composed é is C3 A9 in UTF-8, while e
  // followed by U+0301 is 65 CC 81. The refusal below shows that passphrases are used as given,
  // without Unicode normalization, so a caller who wants the two to match has to normalize first.
  const auto composed = bytesOf("caf\u00E9 cr\u00E8me br\u00FBl\u00E9e");
  const auto decomposed = bytesOf("cafe\u0301 cre\u0300me bru\u0302le\u0301e");
  const auto envelope =
      Envelope::sealWithBackupPassphrase(masterKey, composed, smallestProfile, makeContext());
  EXPECT_THAT([&] { Envelope::openWithBackupPassphrase(envelope, decomposed, makeContext()); },
              throwsError(Code::authenticationFailed));
  EXPECT_THAT(
      [&] {
        // A true prefix of the real passphrase, so a derivation that ignored the end of its input
        // would be caught.
        Envelope::openWithBackupPassphrase(passphraseEnvelope(), bytesOf("correct horse battery"),
                                           makeContext());
      },
      throwsError(Code::authenticationFailed));
  EXPECT_THAT(
      [&] {
        // The passphrase is right and only the library domain has moved, from 0x10 to 0x11.
        Envelope::openWithBackupPassphrase(passphraseEnvelope(), passphrase,
                                           makeContext(0x00, 0x11));
      },
      throwsError(Code::authenticationFailed));
}

// The cases show the order: CBOR form, then the set of keys, then the fields from key 0 upwards,
// except that key 7 is judged before keys 5 and 6. Reordering the parser's checks changes which
// error a doubly damaged envelope gives.
TEST_F(PortableKeyEnvelopeTest, MetadataParseReportsTheFirstFaultInKeyOrder) {
  const auto passphraseBytes = passphraseEnvelope();
  const auto recoveryBytes = recoveryEnvelope();
  const auto setKey = [](std::uint64_t key, Value value) {
    // Captures by value because the returned function outlives setKey's parameters.
    return [key, value](Value::Map& map) { map.insert_or_assign(key, value); };
  };
  struct Case {
    const char* name;
    Bytes envelope;
    Code expected;
    // The number expected with the code: the map key for invalidFieldType, otherwise 0.
    std::uint64_t value = 0;
  };
  const Case cases[] = {
      {"not CBOR", bytesOf("\xff"), Code::malformedEnvelope},
      {"trailing bytes",
       [&] {
         // Works on a copy, since the later cases still need recoveryBytes intact.
         auto bytes = recoveryBytes;
         bytes.push_back(0);
         return bytes;
       }(),
       Code::malformedEnvelope},
      {"an array",
       VorlakenDeterministicCBOR::encode(Value::array({Value::unsignedInteger(1)}),
                                         Envelope::envelopeLimits),
       Code::malformedEnvelope},
      {"key 12 added", rewritten(recoveryBytes, setKey(12, Value::unsignedInteger(0))),
       Code::invalidFieldSet},
      {"key 11 missing", rewritten(recoveryBytes, [](Value::Map& map) { map.erase(11); }),
       Code::invalidFieldSet},
      {"schema not text", rewritten(recoveryBytes, setKey(0, Value::unsignedInteger(0))),
       Code::invalidFieldType, 0},
      {"other schema",
       rewritten(recoveryBytes,
                 setKey(0, Value::textString("com.vorlaken.backup.bpmk-envelope.v2"))),
       Code::unsupportedSchema},
      {"version as text", rewritten(recoveryBytes, setKey(1, Value::textString("1"))),
       Code::invalidFieldType, 1},
      {"version 2", rewritten(recoveryBytes, setKey(1, Value::unsignedInteger(2))),
       Code::unsupportedVersion},
      {"algorithm as bytes", rewritten(recoveryBytes, setKey(2, Value::byteString(Bytes{1}))),
       Code::invalidFieldType, 2},
      {"other algorithm", rewritten(recoveryBytes, setKey(2, Value::textString("aes-128-gcm"))),
       Code::unsupportedAlgorithm},
      {"unknown factor", rewritten(recoveryBytes, setKey(3, Value::textString("passkey"))),
       Code::unsupportedFactor},
      {"factor as number", rewritten(recoveryBytes, setKey(3, Value::unsignedInteger(1))),
       Code::invalidFieldType, 3},
      {"unknown derivation", rewritten(recoveryBytes, setKey(4, Value::textString("scrypt"))),
       Code::unsupportedDerivation},
      {"memory limit 2^63 before wrongly typed keys 5 and 6",
       rewritten(recoveryBytes,
                 [](Value::Map& map) {
                   map.insert_or_assign(5, Value::textString("salt"));
                   map.insert_or_assign(6, Value::textString("ops"));
                   // 2^63 is one more than a signed 64-bit integer can hold. It is still an
                   // unsigned CBOR integer, so the refusal is about the profile and not the type,
                   // and it comes before the text values in keys 5 and 6 are noticed.
                   map.insert_or_assign(7, Value::unsignedInteger(std::uint64_t{1} << 63));
                 }),
       Code::invalidDerivationProfile},
      {"keys 5 and 7 wrongly typed",
       rewritten(recoveryBytes,
                 [](Value::Map& map) {
                   // Both fields have the wrong type, and the error names 7, not 5.
                   map.insert_or_assign(5, Value::textString("salt"));
                   map.insert_or_assign(7, Value::textString("memory"));
                 }),
       Code::invalidFieldType, 7},
      {"negative memory limit", rewritten(recoveryBytes, setKey(7, Value::negative(0))),
       Code::invalidFieldType, 7},
      {"salt as text", rewritten(recoveryBytes, setKey(5, Value::textString("salt"))),
       Code::invalidFieldType, 5},
      {"operations as text", rewritten(recoveryBytes, setKey(6, Value::textString("3"))),
       Code::invalidFieldType, 6},
      {"artifact as text", rewritten(recoveryBytes, setKey(8, Value::textString("a"))),
       Code::invalidFieldType, 8},
      {"key slot as text", rewritten(recoveryBytes, setKey(9, Value::textString("k"))),
       Code::invalidFieldType, 9},
      {"generation as bytes", rewritten(recoveryBytes, setKey(10, Value::byteString(Bytes{0}))),
       Code::invalidFieldType, 10},
      {"15-byte salt", rewritten(recoveryBytes, setKey(5, Value::byteString(Bytes(15, 1)))),
       Code::invalidSaltByteCount},
      {"15-byte artifact identifier",
       rewritten(recoveryBytes, setKey(8, Value::byteString(Bytes(15, 1)))),
       Code::invalidArtifactIdentifier},
      {"17-byte key slot identifier",
       rewritten(recoveryBytes, setKey(9, Value::byteString(Bytes(17, 1)))),
       Code::invalidKeySlotIdentifier},
      {"recovery key with operations limit 1",
       rewritten(recoveryBytes, setKey(6, Value::unsignedInteger(1))),
       Code::invalidDerivationProfile},
      {"recovery key derived by Argon2id",
       rewritten(recoveryBytes, setKey(4, Value::textString("argon2id-v1.3"))),
       Code::invalidDerivationProfile},
      {"passphrase derived by HKDF",
       rewritten(passphraseBytes, setKey(4, Value::textString("hkdf-sha-256"))),
       Code::invalidDerivationProfile},
      {"passphrase with two passes",
       rewritten(passphraseBytes, setKey(6, Value::unsignedInteger(2))),
       Code::invalidDerivationProfile},
      {"passphrase with 32 MiB",
       rewritten(passphraseBytes, setKey(7, Value::unsignedInteger(33'554'432))),
       Code::invalidDerivationProfile},
      {"oversized envelope",
       rewritten(recoveryBytes, setKey(11, Value::byteString(Bytes(2100, 0)))),
       Code::malformedEnvelope},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For each case only the metadata reader runs, so these faults are found without a credential
    // or a key derivation.
    EXPECT_THAT([&] { Envelope::metadata(c.envelope); }, throwsError(c.expected, c.value));
  }
}

TEST_F(PortableKeyEnvelopeTest, SealedMasterKeyIsExaminedOnlyWhenOpening) {
  // Key 11 holds the sealed frame. Reading the metadata requires the key to be present, as the
  // "key 11 missing" case shows, but does not look at its type; the opener does.
  const auto textKey11 = rewritten(recoveryEnvelope(), [](Value::Map& map) {
    map.insert_or_assign(11, Value::textString("frame"));
  });
  EXPECT_EQ(Envelope::metadata(textKey11).factor(), VorlakenPortableKeyFactorV1::recoveryKey);
  EXPECT_THAT([&] { Envelope::openWithRecoveryKey(textKey11, recoveryKey, makeContext()); },
              throwsError(Code::invalidFieldType, 11));

  // A frame that authenticates but holds 16 bytes instead of a 32-byte key.
  const auto context = makeContext();
  // Kept in a local because the key and associated data below must belong to this very envelope;
  // another call would draw another salt.
  const auto envelope = recoveryEnvelope();
  const auto metadata = Envelope::metadata(envelope);
  const auto key = Envelope::internal::deriveRecoveryKey(recoveryKey, metadata, context);
  // Seals 16 bytes under the same key and associated data that the opener will compute, so the
  // frame authenticates and the opener gets as far as checking the length of what is inside.
  const auto shortFrame = VorlakenAESGCMFrameV1::sealDeterministicFixture(
      Bytes(16, 0x77), key.bytes(), Envelope::internal::authenticatedData(metadata, context), 32,
      Bytes(12, 0x01));
  const auto shortKey = rewritten(
      envelope, [&](Value::Map& map) { map.insert_or_assign(11, Value::byteString(shortFrame)); });
  EXPECT_THAT([&] { Envelope::openWithRecoveryKey(shortKey, recoveryKey, context); },
              throwsError(Code::invalidBackupPackageMasterKeyByteCount));

  // Two bytes cannot even hold the 12-byte nonce. The opener gives the same error as for a wrong
  // key, so callers cannot tell a garbled frame from a failed authentication.
  const auto garbledFrame = rewritten(envelope, [](Value::Map& map) {
    map.insert_or_assign(11, Value::byteString(Bytes{0x01, 0x02}));
  });
  EXPECT_THAT([&] { Envelope::openWithRecoveryKey(garbledFrame, recoveryKey, context); },
              throwsError(Code::authenticationFailed));
}

TEST_F(PortableKeyEnvelopeTest, SealersCheckKeysCredentialsSaltAndNonce) {
  const auto context = makeContext();
  struct Case {
    const char* name;
    std::function<void()> seal;
    Code expected;
  };
  const Case cases[] = {
      {"31-byte master key, passphrase",
       [&] {
         // The passphrase is too short as well, so this also shows that the master key's length is
         // checked first.
         Envelope::sealWithBackupPassphrase(Bytes(31, 1), bytesOf("short"), smallestProfile,
                                            context);
       },
       Code::invalidBackupPackageMasterKeyByteCount},
      {"seven-character passphrase",
       [&] {
         Envelope::sealWithBackupPassphrase(masterKey, bytesOf("abcdefg"), smallestProfile,
                                            context);
       },
       Code::invalidCredential},
      {"passphrase that is not UTF-8",
       [&] {
         // 0xC3 starts a two-byte UTF-8 sequence and nothing follows it. The text before it is
         // longer than the seven-character case, so it is the encoding that is refused.
         Envelope::sealWithBackupPassphrase(masterKey, bytesOf("correct horse\xC3"),
                                            smallestProfile, context);
       },
       Code::invalidCredential},
      {"15-byte salt, passphrase",
       [&] {
         // A wrong salt or nonce length can only be passed in through the fixture sealers, because
         // the ordinary ones take neither as an argument.
         Envelope::sealWithBackupPassphraseDeterministicFixture(
             masterKey, passphrase, smallestProfile, context, Bytes(15, 1), Bytes(12, 2));
       },
       Code::invalidSaltByteCount},
      {"33-byte master key before a 31-byte recovery key",
       [&] { Envelope::sealWithRecoveryKey(Bytes(33, 1), Bytes(31, 1), context); },
       Code::invalidBackupPackageMasterKeyByteCount},
      {"31-byte recovery key",
       [&] { Envelope::sealWithRecoveryKey(masterKey, Bytes(31, 1), context); },
       Code::invalidRecoveryKeyByteCount},
      {"17-byte salt, recovery key",
       [&] {
         Envelope::sealWithRecoveryKeyDeterministicFixture(masterKey, recoveryKey, context,
                                                           Bytes(17, 1), Bytes(12, 2));
       },
       Code::invalidSaltByteCount},
      {"11-byte nonce",
       [&] {
         // The salt has its proper 16 bytes here, so that the nonce is the only fault.
         Envelope::sealWithRecoveryKeyDeterministicFixture(masterKey, recoveryKey, context,
                                                           Bytes(16, 1), Bytes(11, 2));
       },
       Code::invalidNonceByteCount},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(c.seal, throwsError(c.expected));
  }
}

// Uses TEST and not the fixture, so these value checks do not wait for the suite's Argon2id seal.
TEST(PortableKeyEnvelopeValues, ContextAndProfileValidateOnConstruction) {
  const VorlakenBackupFormatHeaderV1 header(sequentialBytes(0, 16));
  const Bytes good(16, 1);
  const Bytes bad(15, 1);
  // Starts with three bad identifiers and mends one per step, which pins the order: library
  // domain, artifact, key slot.
  EXPECT_THAT([&] { VorlakenPortableKeyEnvelopeContextV1(header, bad, bad, bad, 0); },
              throwsError(Code::invalidLibraryDomainIdentifier));
  EXPECT_THAT([&] { VorlakenPortableKeyEnvelopeContextV1(header, good, bad, bad, 0); },
              throwsError(Code::invalidArtifactIdentifier));
  EXPECT_THAT([&] { VorlakenPortableKeyEnvelopeContextV1(header, good, good, bad, 0); },
              throwsError(Code::invalidKeySlotIdentifier));

  // The error carries the lower bound, the upper bound and the value given: 3, 12 and 13.
  EXPECT_THAT([] { VorlakenBackupPassphraseKDFProfileV1(13, 67'108'864); },
              Throws<VorlakenArgon2idError>(
                  Eq(VorlakenArgon2idError::operationsLimitOutOfRange(3, 12, 13))));
  // 67,108,865 is 65,536 x 1,024 + 1, one byte past a whole number of KiB.
  EXPECT_THAT([] { VorlakenBackupPassphraseKDFProfileV1(3, 67'108'865); },
              Throws<VorlakenArgon2idError>(
                  Eq(VorlakenArgon2idError::memoryLimitMustBeKiBAligned(67'108'865))));

  const VorlakenBackupPassphraseKDFProfileV1 profile(4, 134'217'728);
  const nlohmann::json json = profile;
  // nlohmann::json keeps object keys sorted by default, so memoryLimitBytes comes first whatever
  // order the conversion writes them in.
  EXPECT_EQ(json.dump(), R"({"memoryLimitBytes":134217728,"operationsLimit":4})");
  EXPECT_EQ(backupPassphraseKDFProfileV1FromJSON(json), profile);
  EXPECT_THAT(
      [] {
        // Reading JSON applies the same range check as the constructor, so a stored profile cannot
        // bring in weaker limits. Two passes give an Argon2id error here, but
        // invalidDerivationProfile when found in an envelope.
        backupPassphraseKDFProfileV1FromJSON(
            nlohmann::json::parse(R"({"operationsLimit":2,"memoryLimitBytes":67108864})"));
      },
      Throws<VorlakenArgon2idError>(
          Eq(VorlakenArgon2idError::operationsLimitOutOfRange(3, 12, 2))));
}

// These strings are stored in envelopes under keys 3 and 4. Changing one would make envelopes
// already written unreadable.
TEST(PortableKeyEnvelopeValues, RawValuesAreTheFormatsNames) {
  EXPECT_EQ(rawValue(VorlakenPortableKeyFactorV1::backupPassphrase), "backup-passphrase");
  EXPECT_EQ(rawValue(VorlakenPortableKeyFactorV1::recoveryKey), "recovery-key");
  EXPECT_EQ(rawValue(VorlakenPortableKeyDerivationV1::argon2idV13), "argon2id-v1.3");
  EXPECT_EQ(rawValue(VorlakenPortableKeyDerivationV1::hkdfSHA256), "hkdf-sha-256");
  // The lookup is case-sensitive and returns nothing for an unknown name instead of throwing; the
  // envelope parser reports such a name as unsupportedFactor.
  EXPECT_EQ(portableKeyFactorV1FromRawValue("Recovery-Key"), std::nullopt);
}

}  // namespace
}  // namespace vorlaken
