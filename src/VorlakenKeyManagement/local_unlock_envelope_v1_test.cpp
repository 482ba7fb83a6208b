/*
 * Checks the sealing and opening of a library master key under four kinds of credential. Fixed
 * envelopes in hex pin the format in both directions: `drawing` replaces the random generator, so
 * a seal must reproduce them byte for byte, and the openers must recover the key from them. The
 * refusal tests take one of these envelopes, alter one thing in its map with `changed` or supply
 * another credential or context, and compare the exact error. The last two tests cover the
 * passphrase profile and the stored texts of factors and derivations.
 */
#include "VorlakenKeyManagement/local_unlock_envelope_v1.h"

#include <deque>
#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenCryptoSupport/strict_json.h"
#include "VorlakenTestKit/test_bytes.h"

#include "local_unlock_envelope_v1_internal.h"

namespace vorlaken {
namespace {

using Error = VorlakenLocalUnlockEnvelopeV1Error;
using ErrorCode = VorlakenLocalUnlockEnvelopeV1ErrorCode;
using Context = VorlakenLocalUnlockEnvelopeContextV1;
using Factor = VorlakenLocalUnlockFactorV1;
using Derivation = VorlakenLocalUnlockDerivationV1;
using Profile = VorlakenLocalPassphraseKDFProfileV1;
using Value = VorlakenCBORValue;
using Bytes = std::vector<std::uint8_t>;
using testing::Eq;
using testing::Throws;
using testkit::bytesOf;
using testkit::fromHex;
using testkit::sequentialBytes;
namespace Envelope = VorlakenLocalUnlockEnvelopeV1;
namespace Internal = VorlakenLocalUnlockEnvelopeV1Internal;

// Returns an independent copy, so the result stays usable after a temporary handle passed in is
// gone.
Bytes plain(const VorlakenLibraryMasterKeyHandle& key) {
  const auto copy = key.copyKey();
  return Bytes(copy.bytes().begin(), copy.bytes().end());
}

// The smallest cost Argon2id accepts: every derivation here takes 64 MiB and three passes.
const Profile cheapest(3, 67'108'864);
// The envelopes below are bound to these two identifiers but do not contain them, so changing a
// byte here makes the known envelopes stop opening.
const Context context{VorlakenLibraryDomainIdentifier(sequentialBytes(0x10, 16)),
                      VorlakenLocalKeyIdentifier(sequentialBytes(0x30, 16))};
// Has to satisfy the creation policy as well, because the known-bytes test seals with it.
const Bytes passphrase = bytesOf("harbour lantern orbit velvet");
// Eight digits, the shortest code accepted: the same digits without the last one are refused
// further down.
const Bytes appCode = bytesOf("12345678");

// Computed once with an independent implementation (Python's AES-GCM and HKDF, the argon2
// program with -id -t 3 -m 16 -p 1, CBOR written by hand): the master key 80...9f sealed for
// library 10...1f and envelope 30...3f with salt b0...bf (the passphrase's is the text
// "vorlaken-salt-16") and nonce c0...cb; device-binding key 60...7f, biometric key 50...6f,
// recovery key 70...8f.
constexpr const char* appCodeEnvelopeHex =
    "ab007822636f6d2e766f726c616b656e2e6c6f63616c2e6c6d6b2d656e76656c6f70652e76310101026b616573"
    "2d3235362d67636d03756465766963652d626f756e642d6170702d636f646504781d686b64662d736861323536"
    "2d6465766963652d62696e64696e672d76310550b0b1b2b3b4b5b6b7b8b9babbbcbdbebf06000700084cc0c1c2"
    "c3c4c5c6c7c8c9cacb095820f324d71f4d303690f7febadc1cb573ca4acd9ab27fc48d6960c4e8822bba880c0a"
    "5020a2e9b0f5259445ad532c0ad0d4622a";
constexpr const char* recoveryEnvelopeHex =
    "ab007822636f6d2e766f726c616b656e2e6c6f63616c2e6c6d6b2d656e76656c6f70652e76310101026b616573"
    "2d3235362d67636d036c7265636f766572792d6b6579047818686b64662d7368612d3235362d7265636f766572"
    "792d76310550b0b1b2b3b4b5b6b7b8b9babbbcbdbebf06000700084cc0c1c2c3c4c5c6c7c8c9cacb095820dd1a"
    "5272c58428335d310b697e4d915d978bda1008ebe574097c5fee2ab01f950a5005ad10b8b4ccdef8325683b7aa"
    "1c515e";
constexpr const char* biometricEnvelopeHex =
    "ab007822636f6d2e766f726c616b656e2e6c6f63616c2e6c6d6b2d656e76656c6f70652e76310101026b616573"
    "2d3235362d67636d03781b63757272656e742d62696f6d657472792d6465766963652d6b657904746469726563"
    "742d6465766963652d6b65792d7631054006000700084cc0c1c2c3c4c5c6c7c8c9cacb095820c3a70869b61014"
    "1fd05f76397f9abdd5640913f6f28ef598afbd0fcb709b9df00a507f24647adc8d18461d17efc9e705fa64";
constexpr const char* passphraseEnvelopeHex =
    "ab007822636f6d2e766f726c616b656e2e6c6f63616c2e6c6d6b2d656e76656c6f70652e76310101026b616573"
    "2d3235362d67636d03706c6f63616c2d70617373706872617365046d6172676f6e3269642d76312e330550766f"
    "726c616b656e2d73616c742d31360603071a04000000084cc0c1c2c3c4c5c6c7c8c9cacb095820cb35fa2fed62"
    "0ceddcf99af86fe59f4ca913dc996146d7aedcf30b939f3aff650a500c9dda594b027b589f79cbc009088aac";

// Answers the salt, then the nonce, as the seals draw them.
VorlakenRandomBytesFunction drawing(std::deque<Bytes> answers) {
  // The queue is held through a shared pointer for two reasons: the lambda's call operator is
  // const and could not change a captured deque, and copies of the function must draw from the
  // same queue.
  auto remaining = std::make_shared<std::deque<Bytes>>(std::move(answers));
  // The requested size is ignored, which lets a test answer with a salt or nonce of the wrong
  // length.
  return [remaining](std::size_t) {
    // There is no check for an empty queue, so a test must supply as many answers as its seal
    // draws: salt and nonce, or the nonce alone for the biometric key.
    Bytes next = remaining->front();
    remaining->pop_front();
    return makeSecretBytes(next);
  };
}

// 16 and 12 bytes, the lengths the seals demand of a salt and a nonce.
const Bytes salt = sequentialBytes(0xB0, 16);
const Bytes nonce = sequentialBytes(0xC0, 12);

// Googletest builds a new fixture for each test, so the handles are not shared between tests. The
// four keys start at different bytes, so using one in place of another changes the result.
class LocalUnlockEnvelopeTest : public testing::Test {
 protected:
  const VorlakenLibraryMasterKeyHandle masterKey{sequentialBytes(0x80, 32)};
  const VorlakenDeviceBindingKeyHandle bindingKey{sequentialBytes(0x60, 32)};
  const VorlakenBiometricDeviceKeyHandle biometricKey{sequentialBytes(0x50, 32)};
  const VorlakenRecoveryKeyHandle recoveryKey{sequentialBytes(0x70, 32)};
};

// Sealing and opening are compared with the fixed bytes separately. A round trip alone would still
// pass if both sides changed the format in the same way.
TEST_F(LocalUnlockEnvelopeTest, EachFactorSealsToTheKnownBytesAndOpens) {
  EXPECT_EQ(Internal::sealWithDeviceBoundAppCode(masterKey, appCode, bindingKey, context,
                                                 drawing({salt, nonce})),
            fromHex(appCodeEnvelopeHex));
  EXPECT_EQ(Internal::sealWithRecoveryKey(masterKey, recoveryKey, context, drawing({salt, nonce})),
            fromHex(recoveryEnvelopeHex));
  // One answer suffices: this seal stores an empty salt and draws only a nonce.
  EXPECT_EQ(
      Internal::sealWithBiometricDeviceKey(masterKey, biometricKey, context, drawing({nonce})),
      fromHex(biometricEnvelopeHex));
  // The salt is a text of 16 characters, which is the length the seal requires. This call also
  // runs Argon2id in full, as does the matching open below.
  EXPECT_EQ(Internal::sealWithPassphrase(masterKey, passphrase, cheapest, context,
                                         drawing({bytesOf("vorlaken-salt-16"), nonce})),
            fromHex(passphraseEnvelopeHex));

  // The openers start from the stored hex and not from the output above, so they show that
  // envelopes written earlier stay readable.
  const Bytes key = sequentialBytes(0x80, 32);
  EXPECT_EQ(plain(Envelope::openWithDeviceBoundAppCode(fromHex(appCodeEnvelopeHex), appCode,
                                                       bindingKey, context)),
            key);
  EXPECT_EQ(
      plain(Envelope::openWithRecoveryKey(fromHex(recoveryEnvelopeHex), recoveryKey, context)),
      key);
  EXPECT_EQ(plain(Envelope::openWithBiometricDeviceKey(fromHex(biometricEnvelopeHex), biometricKey,
                                                       context)),
            key);
  EXPECT_EQ(
      plain(Envelope::openWithPassphrase(fromHex(passphraseEnvelopeHex), passphrase, context)),
      key);
}

// Uses the public operations and therefore the system generator. The inputs are identical from one
// seal to the next, so a difference can come only from the bytes drawn.
TEST_F(LocalUnlockEnvelopeTest, SealsDrawAFreshSaltAndNonce) {
  const Bytes first = Envelope::sealWithRecoveryKey(masterKey, recoveryKey, context);
  const Bytes second = Envelope::sealWithRecoveryKey(masterKey, recoveryKey, context);
  EXPECT_NE(first, second);
  // Opens the second envelope to show that the drawn salt and nonce were stored with it and not
  // merely used.
  EXPECT_EQ(plain(Envelope::openWithRecoveryKey(second, recoveryKey, context)),
            sequentialBytes(0x80, 32));
  // With no salt and an unchanged AES key, the nonce alone has to make these two envelopes differ.
  EXPECT_NE(Envelope::sealWithBiometricDeviceKey(masterKey, biometricKey, context),
            Envelope::sealWithBiometricDeviceKey(masterKey, biometricKey, context));
  // Twenty digits, to show that a code well above the minimum of eight is accepted and survives
  // the round trip.
  const Bytes longCode = bytesOf("01234567890123456789");
  const Bytes sealed =
      Envelope::sealWithDeviceBoundAppCode(masterKey, longCode, bindingKey, context);
  EXPECT_EQ(plain(Envelope::openWithDeviceBoundAppCode(sealed, longCode, bindingKey, context)),
            sequentialBytes(0x80, 32));
}

// Whatever does not match, the caller must see the same authenticationFailed. The envelopes
// themselves are intact, so decoding succeeds and the failure comes from the cipher step.
TEST_F(LocalUnlockEnvelopeTest, WrongCredentialsAndContextsFailAlike) {
  const Error failed(ErrorCode::authenticationFailed);
  const Bytes appCodeEnvelope = fromHex(appCodeEnvelopeHex);
  const Bytes recoveryEnvelope = fromHex(recoveryEnvelopeHex);
  // Differs from the shared context in the envelope identifier alone, and the next one in the
  // library alone, so each half of the context is shown to count.
  const Context otherEnvelope{context.libraryDomainIdentifier,
                              VorlakenLocalKeyIdentifier(sequentialBytes(0x31, 16))};
  const Context otherLibrary{VorlakenLibraryDomainIdentifier(sequentialBytes(0x11, 16)),
                             context.envelopeIdentifier};
  const struct {
    const char* name;
    std::function<void()> open;
  } cases[] = {
      {"another app code",
       [&] {
         // Only the last digit differs. The code is well formed, so it passes the credential check
         // and fails at authentication.
         Envelope::openWithDeviceBoundAppCode(appCodeEnvelope, bytesOf("12345679"), bindingKey,
                                              context);
       }},
      {"another device-binding key",
       [&] {
         // The app code is right and the device key wrong, which shows that the code alone does
         // not open the envelope.
         Envelope::openWithDeviceBoundAppCode(
             appCodeEnvelope, appCode, VorlakenDeviceBindingKeyHandle(sequentialBytes(0x61, 32)),
             context);
       }},
      {"another biometric key",
       [&] {
         Envelope::openWithBiometricDeviceKey(
             fromHex(biometricEnvelopeHex),
             VorlakenBiometricDeviceKeyHandle(sequentialBytes(0x51, 32)), context);
       }},
      {"another recovery key",
       [&] {
         Envelope::openWithRecoveryKey(
             recoveryEnvelope, VorlakenRecoveryKeyHandle(sequentialBytes(0x71, 32)), context);
       }},
      {"another envelope identifier",
       [&] { Envelope::openWithRecoveryKey(recoveryEnvelope, recoveryKey, otherEnvelope); }},
      {"another library",
       [&] {
         // For an app code the library identifier enters both the HKDF info and the authenticated
         // data, so another library leads to another key as well.
         Envelope::openWithDeviceBoundAppCode(appCodeEnvelope, appCode, bindingKey, otherLibrary);
       }},
      {"another passphrase",
       [&] {
         // One character more than the right passphrase. The derivation still runs in full, since
         // the opener checks just for an empty passphrase beforehand.
         Envelope::openWithPassphrase(fromHex(passphraseEnvelopeHex),
                                      bytesOf("harbour lantern orbit velvet!"), context);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(c.open, Throws<Error>(Eq(failed)));
  }
}

// A known envelope's map with one change, encoded without the envelope's limits.
Bytes changed(const char* hex, const std::function<void(Value::Map&)>& change) {
  // `auto` copies the map out of the decoded value, a temporary that is gone at the end of this
  // statement.
  auto map = *VorlakenDeterministicCBOR::decode(fromHex(hex), Envelope::limits).mapValue();
  change(map);
  // The envelope's own limits would stop the encoder at a twelfth entry or a 33-byte string, and
  // the faulty envelope would never reach the decoder under test.
  return VorlakenDeterministicCBOR::encode(Value::map(std::move(map)),
                                           VorlakenCBORLimits::formatHeader);
}

// Captures by value because the returned function outlives the arguments. insert_or_assign
// replaces an entry that exists and adds one that does not, such as key 11; emplace would leave an
// existing entry as it was.
std::function<void(Value::Map&)> set(std::uint64_t key, Value value) {
  return [key, value](Value::Map& map) { map.insert_or_assign(key, value); };
}

// The rows all go through the recovery opener, so the expected factor is the recovery key.
// Decoding stops at the first fault, so a row must change nothing that is checked earlier than the
// fault it is about.
TEST_F(LocalUnlockEnvelopeTest, DecodingRefusesEachFaultWithItsOwnError) {
  const auto text = [](const char* t) { return Value::textString(t); };
  const auto bytes = [](std::size_t n) { return Value::byteString(Bytes(n, 0)); };
  // Sizes meet two barriers. A ciphertext of 16 bytes decodes and is then refused for its length,
  // while one of 33 bytes breaks the decoder's limit and counts as malformed. The changed salt in
  // the last row has a valid length, so only authentication can notice it.
  const struct {
    const char* name;
    const char* envelope;
    // Left empty where the known envelope is to be used unchanged.
    std::function<void(Value::Map&)> change;
    // For a field of the wrong type the error also carries the key, for example 7 for the memory
    // limit.
    Error expected;
  } cases[] = {
      // Twelve entries are 25 items with the map itself, beyond the 24 the limits allow.
      {"a twelfth key", recoveryEnvelopeHex, set(11, Value::unsignedInteger(0)),
       Error(ErrorCode::malformedEnvelope)},
      {"key 10 missing", recoveryEnvelopeHex, [](Value::Map& m) { m.erase(10); },
       Error(ErrorCode::invalidFieldSet)},
      {"key 11 in place of key 10", recoveryEnvelopeHex,
       [](Value::Map& m) {
         // Copies the entry before erasing it. The map still has eleven entries, so the count
         // alone would accept it; the check that the last key is 10 is what refuses it.
         m.emplace(11, m.at(10));
         m.erase(10);
       },
       Error(ErrorCode::invalidFieldSet)},
      {"schema as a number", recoveryEnvelopeHex, set(0, Value::unsignedInteger(0)),
       Error(ErrorCode::invalidFieldType, 0)},
      {"another schema", recoveryEnvelopeHex, set(0, text("com.vorlaken.local.lmk-envelope.v2")),
       Error(ErrorCode::unsupportedSchema)},
      {"version 2", recoveryEnvelopeHex, set(1, Value::unsignedInteger(2)),
       Error(ErrorCode::unsupportedVersion)},
      {"another algorithm", recoveryEnvelopeHex, set(2, text("aes-128-gcm")),
       Error(ErrorCode::unsupportedAlgorithm)},
      {"factor as bytes", recoveryEnvelopeHex, set(3, bytes(1)),
       Error(ErrorCode::invalidFieldType, 3)},
      {"a factor not in the table", recoveryEnvelopeHex, set(3, text("face-key")),
       Error(ErrorCode::unsupportedFactor)},
      {"another factor than the opener's",
       appCodeEnvelopeHex,
       {},
       Error(ErrorCode::unexpectedFactor)},
      {"derivation as a number", recoveryEnvelopeHex, set(4, Value::unsignedInteger(4)),
       Error(ErrorCode::invalidFieldType, 4)},
      {"a derivation not in the table", recoveryEnvelopeHex, set(4, text("scrypt")),
       Error(ErrorCode::unsupportedDerivation)},
      {"another factor's derivation", recoveryEnvelopeHex, set(4, text("argon2id-v1.3")),
       Error(ErrorCode::invalidDerivationProfile)},
      {"memory limit as text", recoveryEnvelopeHex, set(7, text("0")),
       Error(ErrorCode::invalidFieldType, 7)},
      {"memory limit of 2^63", recoveryEnvelopeHex,
       set(7, Value::unsignedInteger(std::uint64_t{1} << 63)),
       Error(ErrorCode::invalidDerivationProfile)},
      {"salt as text", recoveryEnvelopeHex, set(5, text("salt")),
       Error(ErrorCode::invalidFieldType, 5)},
      {"a recovery salt of 15 bytes", recoveryEnvelopeHex, set(5, bytes(15)),
       Error(ErrorCode::invalidDerivationProfile)},
      {"operations limit as null", recoveryEnvelopeHex, set(6, Value::null()),
       Error(ErrorCode::invalidFieldType, 6)},
      {"an operations limit for a recovery key", recoveryEnvelopeHex,
       set(6, Value::unsignedInteger(3)), Error(ErrorCode::invalidDerivationProfile)},
      {"nonce as text", recoveryEnvelopeHex, set(8, text("n")),
       Error(ErrorCode::invalidFieldType, 8)},
      {"a nonce of 13 bytes", recoveryEnvelopeHex, set(8, bytes(13)),
       Error(ErrorCode::invalidNonceByteCount)},
      {"ciphertext as text", recoveryEnvelopeHex, set(9, text("c")),
       Error(ErrorCode::invalidFieldType, 9)},
      {"a ciphertext of 16 bytes", recoveryEnvelopeHex, set(9, bytes(16)),
       Error(ErrorCode::invalidCiphertextByteCount)},
      {"tag as a number", recoveryEnvelopeHex, set(10, Value::unsignedInteger(0)),
       Error(ErrorCode::invalidFieldType, 10)},
      {"a tag of 12 bytes", recoveryEnvelopeHex, set(10, bytes(12)),
       Error(ErrorCode::invalidTagByteCount)},
      {"a byte string longer than 32 bytes", recoveryEnvelopeHex, set(9, bytes(33)),
       Error(ErrorCode::malformedEnvelope)},
      {"a changed salt that still validates", recoveryEnvelopeHex,
       set(5, Value::byteString(sequentialBytes(0xB1, 16))),
       Error(ErrorCode::authenticationFailed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty std::function converts to false, and then the hex is used as it stands.
    const Bytes envelope = c.change ? changed(c.envelope, c.change) : fromHex(c.envelope);
    EXPECT_THAT([&] { Envelope::openWithRecoveryKey(envelope, recoveryKey, context); },
                Throws<Error>(Eq(c.expected)));
  }
}

// The four factors have different rules for salt and limits, so each row brings the opener that
// fits the case. These faults are found while the metadata is decoded, so the passphrase rows fail
// before Argon2id runs.
TEST_F(LocalUnlockEnvelopeTest, EachFactorHasItsOwnProfileRules) {
  // Two passes are below the minimum of three, and 67,108,865 bytes is 64 MiB plus one, not a
  // multiple of 1024. A 15-byte salt has its own error for a passphrase, but for an app code it
  // counts as an invalid profile.
  const struct {
    const char* name;
    const char* envelope;
    std::function<void(Value::Map&)> change;
    std::function<void(const Bytes&)> open;
    Error expected;
  } cases[] = {
      {"a passphrase envelope with the recovery derivation", passphraseEnvelopeHex,
       set(4, Value::textString("hkdf-sha-256-recovery-v1")),
       [&](const Bytes& e) { Envelope::openWithPassphrase(e, passphrase, context); },
       Error(ErrorCode::invalidDerivationProfile)},
      {"a passphrase envelope with two passes", passphraseEnvelopeHex,
       set(6, Value::unsignedInteger(2)),
       [&](const Bytes& e) { Envelope::openWithPassphrase(e, passphrase, context); },
       Error(ErrorCode::invalidDerivationProfile)},
      {"a passphrase envelope with unaligned memory", passphraseEnvelopeHex,
       set(7, Value::unsignedInteger(67'108'865)),
       [&](const Bytes& e) { Envelope::openWithPassphrase(e, passphrase, context); },
       Error(ErrorCode::invalidDerivationProfile)},
      {"a passphrase salt of 15 bytes", passphraseEnvelopeHex,
       set(5, Value::byteString(Bytes(15, 1))),
       [&](const Bytes& e) { Envelope::openWithPassphrase(e, passphrase, context); },
       Error(ErrorCode::invalidDerivationSaltByteCount)},
      {"an app-code salt of 15 bytes", appCodeEnvelopeHex, set(5, Value::byteString(Bytes(15, 1))),
       [&](const Bytes& e) {
         // The code, binding key and context are the right ones, so the altered salt is the only
         // thing left to refuse.
         Envelope::openWithDeviceBoundAppCode(e, appCode, bindingKey, context);
       },
       Error(ErrorCode::invalidDerivationProfile)},
      {"an app-code envelope with a memory limit", appCodeEnvelopeHex,
       set(7, Value::unsignedInteger(1024)),
       [&](const Bytes& e) {
         // The limit would have no effect on HKDF, yet it must be 0 for this factor.
         Envelope::openWithDeviceBoundAppCode(e, appCode, bindingKey, context);
       },
       Error(ErrorCode::invalidDerivationProfile)},
      {"a biometric envelope with a one-byte salt", biometricEnvelopeHex,
       set(5, Value::byteString(Bytes(1, 1))),
       [&](const Bytes& e) { Envelope::openWithBiometricDeviceKey(e, biometricKey, context); },
       Error(ErrorCode::invalidDerivationProfile)},
      {"a recovery envelope given to the passphrase opener",
       recoveryEnvelopeHex,
       {},
       [&](const Bytes& e) { Envelope::openWithPassphrase(e, passphrase, context); },
       Error(ErrorCode::unexpectedFactor)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row without a change passes a complete recovery envelope to the passphrase opener, which
    // must refuse it for its factor.
    const Bytes envelope = c.change ? changed(c.envelope, c.change) : fromHex(c.envelope);
    EXPECT_THAT([&] { c.open(envelope); }, Throws<Error>(Eq(c.expected)));
  }
}

// An unacceptable credential must be reported as invalidCredential whether the envelope is good,
// broken or not yet made.
TEST_F(LocalUnlockEnvelopeTest, CredentialsAreCheckedBeforeAnythingElse) {
  const Error invalid(ErrorCode::invalidCredential);
  // Seven digits, a letter in the eighth place, nothing, a space among the digits, and four
  // Arabic-Indic digits. The last are two bytes each in UTF-8, so they reach the length of eight
  // and fail because they are not ASCII digits.
  for (const Bytes& code : {bytesOf("1234567"), bytesOf("1234567a"), bytesOf(""),
                            bytesOf("1234 5678"), bytesOf("\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4")}) {
    SCOPED_TRACE(std::string(code.begin(), code.end()));
    EXPECT_THAT([&] { Envelope::sealWithDeviceBoundAppCode(masterKey, code, bindingKey, context); },
                Throws<Error>(Eq(invalid)));
    EXPECT_THAT(
        [&] {
          // The envelope is valid here, so the refusal must come from the code. Without the check,
          // this would end in authenticationFailed.
          Envelope::openWithDeviceBoundAppCode(fromHex(appCodeEnvelopeHex), code, bindingKey,
                                               context);
        },
        Throws<Error>(Eq(invalid)));
    // 0xFF alone is not a CBOR item. If the envelope were decoded first, the error would be
    // malformedEnvelope.
    EXPECT_THAT(
        [&] { Envelope::openWithDeviceBoundAppCode(Bytes{0xFF}, code, bindingKey, context); },
        Throws<Error>(Eq(invalid)))
        << "before the envelope is read";
  }
  EXPECT_THAT([&] { Envelope::openWithPassphrase(Bytes{0xFF}, {}, context); },
              Throws<Error>(Eq(invalid)))
      << "an empty passphrase, even for a malformed envelope";
  // These four are valid UTF-8, so it is the creation policy that refuses them and not the
  // encoding check.
  for (const char* weak :
       {"ninechars", "aaaaaaaaaaaa", " harbour lantern", "harbour\tlantern orbit"}) {
    SCOPED_TRACE(weak);
    EXPECT_THAT([&] { Envelope::sealWithPassphrase(masterKey, bytesOf(weak), cheapest, context); },
                Throws<Error>(Eq(invalid)));
  }
  EXPECT_THAT(
      [&] {
        // 0xFF and 0xFE do not occur in UTF-8. The eight ASCII letters after them bring the input
        // to ten bytes, so it is not simply empty or very short.
        Envelope::sealWithPassphrase(
            masterKey, Bytes{0xFF, 0xFE, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48}, cheapest,
            context);
      },
      Throws<Error>(Eq(invalid)))
      << "not UTF-8";
}

// Faults in the generator or in a key handle must keep their own errors and not be turned into
// authenticationFailed.
TEST_F(LocalUnlockEnvelopeTest, RandomnessAndKeysThatFail) {
  EXPECT_THAT(
      [&] {
        // A salt one byte short is caught before the key is derived, so the error names the salt
        // and not the derivation profile.
        Internal::sealWithRecoveryKey(masterKey, recoveryKey, context,
                                      drawing({Bytes(15, 0), nonce}));
      },
      Throws<Error>(Eq(Error(ErrorCode::invalidDerivationSaltByteCount))));
  EXPECT_THAT(
      [&] {
        // The salt is good, so the seal goes on until the nonce, one byte short, is checked just
        // before encryption.
        Internal::sealWithDeviceBoundAppCode(masterKey, appCode, bindingKey, context,
                                             drawing({salt, Bytes(11, 0)}));
      },
      Throws<Error>(Eq(Error(ErrorCode::invalidNonceByteCount))));
  EXPECT_THAT(
      [&] {
        // An empty answer stands for a generator that returns nothing without throwing; the nonce
        // length check has to catch it.
        Internal::sealWithBiometricDeviceKey(masterKey, biometricKey, context, drawing({Bytes{}}));
      },
      Throws<Error>(Eq(Error(ErrorCode::invalidNonceByteCount))));
  const auto generatorFailed = VorlakenKeyMaterialError::randomGenerationFailed(-9);
  EXPECT_THAT(
      [&] {
        // The return type is written out because the body only throws: it would be deduced as
        // void, which does not fit a function returning SecretBytes. The draws happen outside the
        // code that translates errors, so the same error is expected back.
        Internal::sealWithRecoveryKey(masterKey, recoveryKey, context,
                                      [&](std::size_t) -> SecretBytes { throw generatorFailed; });
      },
      Throws<VorlakenKeyMaterialError>(Eq(generatorFailed)));

  const auto invalidated = VorlakenKeyMaterialError::invalidated();
  // Invalidates handles made for this purpose, leaving the fixture's own four for the check at the
  // end.
  const VorlakenLibraryMasterKeyHandle emptiedMaster(sequentialBytes(1, 32));
  emptiedMaster.invalidate();
  // The master key is copied after the credential key has been derived, so this failure comes late
  // in the seal, yet still before encryption.
  EXPECT_THAT([&] { Envelope::sealWithRecoveryKey(emptiedMaster, recoveryKey, context); },
              Throws<VorlakenKeyMaterialError>(Eq(invalidated)));
  const VorlakenRecoveryKeyHandle emptiedRecovery(sequentialBytes(1, 32));
  emptiedRecovery.invalidate();
  EXPECT_THAT(
      [&] {
        // The envelope is the known good one, so decoding succeeds and the error comes from
        // copying the emptied recovery key.
        Envelope::openWithRecoveryKey(fromHex(recoveryEnvelopeHex), emptiedRecovery, context);
      },
      Throws<VorlakenKeyMaterialError>(Eq(invalidated)));
  const VorlakenBiometricDeviceKeyHandle emptiedBiometric(sequentialBytes(1, 32));
  emptiedBiometric.invalidate();
  // Here the emptied key is the AES key itself, copied before the nonce is drawn.
  EXPECT_THAT([&] { Envelope::sealWithBiometricDeviceKey(masterKey, emptiedBiometric, context); },
              Throws<VorlakenKeyMaterialError>(Eq(invalidated)));
  // No failure takes a key from its holder.
  for (const bool valid :
       {masterKey.isValid(), bindingKey.isValid(), biometricKey.isValid(), recoveryKey.isValid()}) {
    EXPECT_TRUE(valid);
  }
}

// The profile has no limits of its own, so the errors expected are those of the Argon2id
// parameters, whether the numbers come from code or from JSON.
TEST(LocalPassphraseKDFProfileV1, ValidatesLikeArgon2idParameters) {
  // The accepted range is 3 to 12, so 13 is the first value above it.
  EXPECT_THAT([] { Profile(13, 67'108'864); },
              Throws<VorlakenArgon2idError>(
                  Eq(VorlakenArgon2idError::operationsLimitOutOfRange(3, 12, 13))));
  // 64 MiB plus one byte: large enough, but not a whole number of KiB.
  EXPECT_THAT([] { Profile(3, 67'108'865); },
              Throws<VorlakenArgon2idError>(
                  Eq(VorlakenArgon2idError::memoryLimitMustBeKiBAligned(67'108'865))));
  // Four passes and 128 MiB differ from the `cheapest` profile in both values, so a swapped or
  // constant member would show.
  nlohmann::json json;
  to_json(json, Profile(4, 134'217'728));
  EXPECT_EQ(json, nlohmann::json::parse(R"({"operationsLimit":4,"memoryLimitBytes":134217728})"));
  EXPECT_EQ(localPassphraseKDFProfileFromJSON(json), Profile(4, 134'217'728));
  EXPECT_THAT(
      [] {
        // The JSON is well formed, so the refusal comes from constructing the profile and equals
        // the one from direct construction.
        localPassphraseKDFProfileFromJSON(
            nlohmann::json::parse(R"({"operationsLimit":13,"memoryLimitBytes":67108864})"));
      },
      Throws<VorlakenArgon2idError>(
          Eq(VorlakenArgon2idError::operationsLimitOutOfRange(3, 12, 13))));
  // With memoryLimitBytes absent the failure is a decoding error; no default is put in its place.
  EXPECT_THROW(localPassphraseKDFProfileFromJSON(nlohmann::json::parse(R"({"operationsLimit":3})")),
               VorlakenJSONDecodingError);
}

// The texts are written out as literals because they are stored in envelopes: comparing with the
// functions' own results would let a renamed text pass unnoticed.
TEST(LocalUnlockFactors, RawValuesAndDerivations) {
  const struct {
    Factor factor;
    const char* factorText;
    Derivation derivation;
    const char* derivationText;
  } rows[] = {
      {Factor::localPassphrase, "local-passphrase", Derivation::argon2idV13, "argon2id-v1.3"},
      {Factor::deviceBoundAppCode, "device-bound-app-code", Derivation::hkdfSHA256DeviceBinding,
       "hkdf-sha256-device-binding-v1"},
      {Factor::currentBiometryDeviceKey, "current-biometry-device-key", Derivation::directDeviceKey,
       "direct-device-key-v1"},
      {Factor::recoveryKey, "recovery-key", Derivation::hkdfSHA256Recovery,
       "hkdf-sha-256-recovery-v1"},
  };
  // Checks both directions for a row, so a factor or derivation left out of the lists that the
  // lookups search would fail here.
  for (const auto& row : rows) {
    EXPECT_EQ(rawValue(row.factor), row.factorText);
    EXPECT_EQ(localUnlockFactorFromRawValue(row.factorText), row.factor);
    EXPECT_EQ(rawValue(row.derivation), row.derivationText);
    EXPECT_EQ(localUnlockDerivationFromRawValue(row.derivationText), row.derivation);
  }
  // The lookup is case-sensitive, so a capitalised spelling of a known factor is not found.
  EXPECT_FALSE(localUnlockFactorFromRawValue("Recovery-Key"));
  // The stored text has "sha-256" for the recovery derivation. This spelling follows the
  // device-binding one and must not be accepted as an alias.
  EXPECT_FALSE(localUnlockDerivationFromRawValue("hkdf-sha256-recovery-v1"));
}

}  // namespace
}  // namespace vorlaken
