/*
 * Tests the envelopes from both sides: one known result pins the exact bytes, and round trips
 * cover the three kinds of key. The failure tests then work inwards, from a wrong context kind
 * through altered keys, contexts and bytes to malformed fields and unusable keys. Most start from
 * an envelope the fixture has just sealed and change one thing, so the expected error points at
 * one check. Where the nonce has to be chosen or has to fail, a test calls the internal seal
 * instead of the public one.
 */
#include "VorlakenKeyManagement/local_key_envelope_v1.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenTestKit/test_bytes.h"

#include "local_key_envelope_v1_internal.h"

namespace vorlaken {
namespace {

using Error = VorlakenLocalKeyEnvelopeV1Error;
using ErrorCode = VorlakenLocalKeyEnvelopeV1ErrorCode;
using Context = VorlakenLocalKeyEnvelopeContextV1;
using Domain = VorlakenLocalKeyEnvelopeDomainV1;
using Value = VorlakenCBORValue;
using Bytes = std::vector<std::uint8_t>;
using testing::Eq;
using testing::Throws;
using testkit::fromHex;
using testkit::sequentialBytes;
namespace Envelope = VorlakenLocalKeyEnvelopeV1;
namespace Internal = VorlakenLocalKeyEnvelopeV1Internal;

// Copies the key into an ordinary vector, so that it can be compared and printed on failure. A
// temporary key may be passed, since it lives until the full expression ends.
Bytes plain(const SecretKey32& key) { return Bytes(key.bytes().begin(), key.bytes().end()); }

const VorlakenLibraryDomainIdentifier library(sequentialBytes(0x10, 16));
const VorlakenLocalKeyIdentifier keyIdentifier(sequentialBytes(0x20, 16));
// The known envelope below depends on these identifiers, although they do not appear in its bytes:
// they enter through the tag.
const Context databaseContext{Domain::databaseKey, library, keyIdentifier};

// Computed once with an independent implementation (Python's AES-GCM, CBOR written by hand) for
// the database key 40...5f under the master key 80...9f, nonce a0...ab, library 10...1f and key
// identifier 20...2f.
constexpr const char* databaseKeyEnvelopeHex =
    "a6007822636f6d2e766f726c616b656e2e6c6f63616c2e6b65792d656e76656c6f70652e76310101026b616573"
    "2d3235362d67636d034ca0a1a2a3a4a5a6a7a8a9aaab045820404e327318e5d57736264cfdc84cc4c9fd7b54e27b"
    "ddd47a98f9dc605c8b8f8305501e021300b151d7edb8f5a0b73c11c748";

// Ignores the requested count and returns the same bytes on each call. That lets a test supply a
// nonce of 11 bytes where 12 are asked for.
VorlakenRandomBytesFunction fixedBytes(Bytes bytes) {
  return [bytes](std::size_t) { return makeSecretBytes(bytes); };
}

// GoogleTest builds a new fixture for each test, so a test may invalidate these handles without
// affecting the next.
class LocalKeyEnvelopeTest : public testing::Test {
 protected:
  // Uses the system generator, so two calls give different envelopes. A test that compares or
  // alters bytes keeps one result.
  Bytes sealed() { return Envelope::sealDatabaseKey(databaseKey, masterKey, databaseContext); }

  // A sealed envelope's map with one change, re-encoded under generous limits.
  Bytes changed(const std::function<void(Value::Map&)>& change) {
    // Copies the map out of the decoded value, which is a temporary and is gone after this
    // statement.
    auto map = *VorlakenDeterministicCBOR::decode(sealed(), Envelope::limits).mapValue();
    change(map);
    // The wider limits let an oversized field, such as the ciphertext of 33 bytes, get past this
    // encoding, so that the open is what refuses it.
    return VorlakenDeterministicCBOR::encode(Value::map(std::move(map)),
                                             VorlakenCBORLimits::formatHeader);
  }

  const VorlakenDatabaseKeyHandle databaseKey{sequentialBytes(0x40, 32)};
  const VorlakenLibraryMasterKeyHandle masterKey{sequentialBytes(0x80, 32)};
};

// A round trip alone would still pass if seal and open changed in the same way. Comparing with
// fixed bytes in both directions catches a change to the format or to the authenticated data.
TEST_F(LocalKeyEnvelopeTest, SealsToTheKnownBytes) {
  const Bytes envelope =
      Internal::seal(*databaseKey.storage(), *masterKey.storage(), databaseContext,
                     Domain::databaseKey, fixedBytes(sequentialBytes(0xA0, 12)));
  EXPECT_EQ(envelope, fromHex(databaseKeyEnvelopeHex));
  EXPECT_EQ(envelope.size(), Envelope::envelopeByteCount);
  EXPECT_EQ(
      plain(Envelope::openDatabaseKey(fromHex(databaseKeyEnvelopeHex), masterKey, databaseContext)
                .copyKey()),
      sequentialBytes(0x40, 32));
}

// Seals and opens one key of each kind under the same master key, library and key identifier, so
// the domain is what separates the three contexts.
TEST_F(LocalKeyEnvelopeTest, EveryKindRoundTripsWithAFreshNonce) {
  const VorlakenLocalResourceKeyHandle resourceKey(sequentialBytes(0x50, 32));
  const VorlakenBackupPackageMasterKeyHandle packageKey(sequentialBytes(0x60, 32));
  const Context resourceContext{Domain::resourceKey, library, keyIdentifier};
  const Context packageContext{Domain::backupPackageMasterKey, library, keyIdentifier};

  const Bytes first = sealed();
  EXPECT_EQ(first.size(), 120u);
  // CBOR writes a small map as 0xA0 plus its entry count, so six entries give 0xA6.
  EXPECT_EQ(first.front(), 0xA6) << "a map of six entries";
  EXPECT_NE(first, sealed()) << "a fresh nonce each time";
  const auto opened = Envelope::openDatabaseKey(first, masterKey, databaseContext);
  EXPECT_EQ(plain(opened.copyKey()), sequentialBytes(0x40, 32));
  // The opened handle must not share storage with the original, or invalidating one would empty
  // the other.
  EXPECT_NE(opened.storage(), databaseKey.storage()) << "a new storage for the caller";

  const Bytes resource = Envelope::sealResourceKey(resourceKey, masterKey, resourceContext);
  // The size matches that of a database key although the resource domain text is longer, because
  // the domain is authenticated but not stored.
  EXPECT_EQ(resource.size(), 120u);
  EXPECT_EQ(plain(Envelope::openResourceKey(resource, masterKey, resourceContext).copyKey()),
            sequentialBytes(0x50, 32));
  const Bytes package = Envelope::sealBackupPackageMasterKey(packageKey, masterKey, packageContext);
  EXPECT_EQ(
      plain(Envelope::openBackupPackageMasterKey(package, masterKey, packageContext).copyKey()),
      sequentialBytes(0x60, 32));
  // An envelope of one kind does not open as another, even under a context that claims it.
  EXPECT_THAT([&] { Envelope::openResourceKey(first, masterKey, resourceContext); },
              Throws<Error>(Eq(Error(ErrorCode::authenticationFailed))));
}

// Arranges several faults at once and expects the context mismatch to win.
TEST_F(LocalKeyEnvelopeTest, TheContextMustNameTheOperationsKindFirst) {
  const Error mismatch(ErrorCode::contextKindMismatch);
  const Context resourceContext{Domain::resourceKey, library, keyIdentifier};
  // With both keys emptied, an operation that copied a key before checking the domain would report
  // invalidated key material instead.
  databaseKey.invalidate();
  masterKey.invalidate();
  EXPECT_THAT([&] { Envelope::sealDatabaseKey(databaseKey, masterKey, resourceContext); },
              Throws<Error>(Eq(mismatch)));
  // A lone 0xFF is not a CBOR item, so decoding before the domain check would give
  // malformedEnvelope.
  EXPECT_THAT([&] { Envelope::openDatabaseKey(Bytes{0xFF}, masterKey, resourceContext); },
              Throws<Error>(Eq(mismatch)));
  EXPECT_THAT(
      [&] {
        Envelope::sealBackupPackageMasterKey(VorlakenBackupPackageMasterKeyHandle(Bytes(32, 1)),
                                             masterKey, databaseContext);
      },
      Throws<Error>(Eq(mismatch)));
}

// The six cases must give one and the same error, so a caller cannot tell from it whether the key,
// the context or the bytes were wrong.
TEST_F(LocalKeyEnvelopeTest, AnythingElseThanTheSealedContextAndKeyFailsAlike) {
  const Bytes envelope = sealed();
  // Flips the lowest bit of one byte in a copy, leaving the sealed envelope intact for the other
  // cases.
  const auto flipped = [&](std::size_t index) {
    Bytes copy = envelope;
    copy[index] ^= 0x01;
    return copy;
  };
  const Error failed(ErrorCode::authenticationFailed);
  // In the 120 bytes the nonce takes indexes 55 to 66, the ciphertext 70 to 101 and the tag 104 to
  // 119. The flips land on 56, 70 and 119, inside the contents and not on a CBOR header, so
  // decoding succeeds and the failure comes from authentication.
  const struct {
    const char* name;
    Bytes envelope;
    VorlakenLibraryMasterKeyHandle key;
    Context context;
  } cases[] = {
      {"another library",
       envelope,
       masterKey,
       {Domain::databaseKey, VorlakenLibraryDomainIdentifier(sequentialBytes(0x11, 16)),
        keyIdentifier}},
      {"another key identifier",
       envelope,
       masterKey,
       {Domain::databaseKey, library, VorlakenLocalKeyIdentifier(sequentialBytes(0x21, 16))}},
      {"another master key", envelope, VorlakenLibraryMasterKeyHandle(sequentialBytes(0x81, 32)),
       databaseContext},
      {"a flipped nonce bit", flipped(120 - 16 - 2 - 32 - 2 - 12), masterKey, databaseContext},
      {"a flipped ciphertext bit", flipped(120 - 16 - 2 - 32), masterKey, databaseContext},
      {"a flipped tag bit", flipped(119), masterKey, databaseContext},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { Envelope::openDatabaseKey(c.envelope, c.key, c.context); },
                Throws<Error>(Eq(failed)));
  }
}

// Changes one field per case and leaves the others valid, so the error has to come from the check
// of that field. For a wrong type the error also carries the map key, as in 3 for a nonce given as
// text.
TEST_F(LocalKeyEnvelopeTest, DecodingRefusesEachFaultWithItsOwnError) {
  // Lengths are caught at two levels. A ciphertext of 31 bytes decodes and then fails its own
  // length check; one of 33 bytes exceeds the decoding limit and is reported as malformed.
  const struct {
    const char* name;
    std::function<void(Value::Map&)> change;
    Error expected;
  } cases[] = {
      {"a seventh key", [](Value::Map& m) { m.emplace(6, Value::unsignedInteger(0)); },
       Error(ErrorCode::invalidFieldSet)},
      {"key 5 missing", [](Value::Map& m) { m.erase(5); }, Error(ErrorCode::invalidFieldSet)},
      {"schema as bytes", [](Value::Map& m) { m.at(0) = Value::byteString(Bytes{1}); },
       Error(ErrorCode::invalidFieldType, 0)},
      {"another schema",
       [](Value::Map& m) { m.at(0) = Value::textString("com.vorlaken.local.key-envelope.v2"); },
       Error(ErrorCode::unsupportedSchema)},
      {"version 2", [](Value::Map& m) { m.at(1) = Value::unsignedInteger(2); },
       Error(ErrorCode::unsupportedVersion)},
      {"version as text", [](Value::Map& m) { m.at(1) = Value::textString("1"); },
       Error(ErrorCode::invalidFieldType, 1)},
      {"algorithm as a number", [](Value::Map& m) { m.at(2) = Value::unsignedInteger(1); },
       Error(ErrorCode::invalidFieldType, 2)},
      {"another algorithm", [](Value::Map& m) { m.at(2) = Value::textString("chacha20-poly1305"); },
       Error(ErrorCode::unsupportedAlgorithm)},
      {"nonce as text", [](Value::Map& m) { m.at(3) = Value::textString("n"); },
       Error(ErrorCode::invalidFieldType, 3)},
      {"nonce of 11 bytes", [](Value::Map& m) { m.at(3) = Value::byteString(Bytes(11, 0)); },
       Error(ErrorCode::invalidNonceByteCount)},
      {"ciphertext as null", [](Value::Map& m) { m.at(4) = Value::null(); },
       Error(ErrorCode::invalidFieldType, 4)},
      {"ciphertext of 31 bytes", [](Value::Map& m) { m.at(4) = Value::byteString(Bytes(31, 0)); },
       Error(ErrorCode::invalidCiphertextByteCount)},
      {"ciphertext of 33 bytes: beyond the byte-string limit",
       [](Value::Map& m) { m.at(4) = Value::byteString(Bytes(33, 0)); },
       Error(ErrorCode::malformedEnvelope)},
      {"tag as an array", [](Value::Map& m) { m.at(5) = Value::array({}); },
       Error(ErrorCode::invalidFieldType, 5)},
      {"tag of 15 bytes", [](Value::Map& m) { m.at(5) = Value::byteString(Bytes(15, 0)); },
       Error(ErrorCode::invalidTagByteCount)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sealed anew for each case, so changes do not add up.
    const Bytes envelope = changed(c.change);
    EXPECT_THAT([&] { Envelope::openDatabaseKey(envelope, masterKey, databaseContext); },
                Throws<Error>(Eq(c.expected)));
  }

  const Error malformed(ErrorCode::malformedEnvelope);
  const Bytes whole = sealed();
  Bytes trailing = whole;
  trailing.push_back(0x00);
  // One byte too many, no bytes at all and one byte too few: none of them is exactly one complete
  // CBOR item.
  for (const Bytes& bytes : {trailing, Bytes{}, Bytes(whole.begin(), whole.end() - 1)}) {
    EXPECT_THAT([&] { Envelope::openDatabaseKey(bytes, masterKey, databaseContext); },
                Throws<Error>(Eq(malformed)));
  }
  // An empty array is well-formed CBOR, so it passes the decoder and is refused as a wrong field
  // set, not as malformed.
  const Bytes array = VorlakenDeterministicCBOR::encode(Value::array({}), Envelope::limits);
  EXPECT_THAT([&] { Envelope::openDatabaseKey(array, masterKey, databaseContext); },
              Throws<Error>(Eq(Error(ErrorCode::invalidFieldSet))));
}

// Errors from key storage and from the random source must come out with their own type and value,
// not turned into envelope errors.
TEST_F(LocalKeyEnvelopeTest, KeysAndRandomnessThatFail) {
  // Sealed while the master key is valid, so the later open can fail only because of the emptied
  // handle it is given.
  const Bytes envelope = sealed();
  const auto invalidated = VorlakenKeyMaterialError::invalidated();
  // A separate handle is emptied, because the fixture's own keys must still be valid for the
  // checks at the end.
  const VorlakenDatabaseKeyHandle emptied(sequentialBytes(1, 32));
  emptied.invalidate();
  EXPECT_THAT([&] { Envelope::sealDatabaseKey(emptied, masterKey, databaseContext); },
              Throws<VorlakenKeyMaterialError>(Eq(invalidated)));
  const VorlakenLibraryMasterKeyHandle emptiedMaster(sequentialBytes(1, 32));
  emptiedMaster.invalidate();
  EXPECT_THAT([&] { Envelope::sealDatabaseKey(databaseKey, emptiedMaster, databaseContext); },
              Throws<VorlakenKeyMaterialError>(Eq(invalidated)));
  EXPECT_THAT([&] { Envelope::openDatabaseKey(envelope, emptiedMaster, databaseContext); },
              Throws<VorlakenKeyMaterialError>(Eq(invalidated)));

  // The status -42 is arbitrary; finding it again in the caught error shows that seal passes on
  // the generator's own failure.
  const auto generatorFailed = VorlakenKeyMaterialError::randomGenerationFailed(-42);
  // The throwing lambda states its return type because its body returns nothing, and it would
  // otherwise be deduced as void.
  EXPECT_THAT(
      [&] {
        Internal::seal(*databaseKey.storage(), *masterKey.storage(), databaseContext,
                       Domain::databaseKey,
                       [&](std::size_t) -> SecretBytes { throw generatorFailed; });
      },
      Throws<VorlakenKeyMaterialError>(Eq(generatorFailed)));
  // The generator succeeds here but gives 11 bytes, which seal must refuse itself.
  EXPECT_THAT(
      [&] {
        Internal::seal(*databaseKey.storage(), *masterKey.storage(), databaseContext,
                       Domain::databaseKey, fixedBytes(Bytes(11, 0)));
      },
      Throws<Error>(Eq(Error(ErrorCode::invalidNonceByteCount))));
  // No failure takes a key from its holder.
  EXPECT_TRUE(databaseKey.isValid());
  EXPECT_TRUE(masterKey.isValid());
}

// The texts are spelled out again because they are part of what is authenticated: an accidental
// edit would make stored envelopes unreadable.
TEST(LocalKeyEnvelopeDomain, RawValues) {
  EXPECT_EQ(rawValue(Domain::databaseKey), "vorlaken/local/dbk-envelope/v1");
  EXPECT_EQ(rawValue(Domain::resourceKey), "vorlaken/local/resource-dek-envelope/v1");
  EXPECT_EQ(rawValue(Domain::backupPackageMasterKey), "vorlaken/local/bpmk-envelope/v1");
  // Getting each domain back from its own text also shows that no two listed domains share one.
  for (const auto domain : allLocalKeyEnvelopeDomains) {
    EXPECT_EQ(localKeyEnvelopeDomainFromRawValue(rawValue(domain)), domain);
  }
  // The whole text has to match, so a different version suffix is not taken for the known domain.
  EXPECT_FALSE(localKeyEnvelopeDomainFromRawValue("vorlaken/local/dbk-envelope/v2"));
  EXPECT_FALSE(localKeyEnvelopeDomainFromRawValue(""));
}

}  // namespace
}  // namespace vorlaken
