/*
 * Tests the authenticated-data record from two sides: which inputs its constructors refuse, and
 * which bytes encoded() produces. The refusal tests are tables whose rows give part sizes and an
 * expected error, and rows with several faults at once pin down the order of the checks. The
 * encoding tests compare against literal hex, exact lengths and a decode through the CBOR reader,
 * so a change to item order, integer form or constants shows up as a failure.
 */
#include "VorlakenCore/backup_authenticated_data_v1.h"

#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenCore/deterministic_cbor.h"
#include "VorlakenCore/hex.h"
#include "VorlakenTestKit/test_bytes.h"

namespace vorlaken {
namespace {

using testing::Eq;
using testing::Throws;
using testkit::sequentialBytes;
using AAD = VorlakenBackupAuthenticatedDataV1;
using Binding = VorlakenBackupAuthenticatedDataV1::EnvelopeBinding;
using Domain = VorlakenBackupAADDomainV1;
using Error = VorlakenBackupAuthenticatedDataV1Error;
using ErrorCode = VorlakenBackupAuthenticatedDataV1ErrorCode;

// The constructors look at sizes and not at contents, so zero-filled vectors are enough for the
// refusal tables.
std::vector<std::uint8_t> zeros(std::size_t count) { return std::vector<std::uint8_t>(count); }

// The three parts cover separate byte ranges, 0x30 to 0x4F, 0x50 to 0x5F and 0x60 to 0x7F, so
// swapping two of them would be visible in the expected hex.
Binding validBinding() {
  return Binding(sequentialBytes(0x30, 32), sequentialBytes(0x50, 16), sequentialBytes(0x60, 32));
}

// The row with sizes 31, 15 and 32 has two faults and expects the header digest error, which shows
// that the digest is checked before the slot. The row with 32, 0 and 0 does the same for the slot
// and the parameter digest.
TEST(BackupAuthenticatedDataV1, BindingChecksItsFieldsInOrder) {
  const struct {
    const char* name;
    std::size_t headerDigest, keySlot, kdfDigest;
    std::optional<ErrorCode> error;
  } cases[] = {
      {"valid", 32, 16, 32, std::nullopt},
      {"short digest and short slot", 31, 15, 32, ErrorCode::invalidHeaderDigest},
      {"long digest", 33, 16, 32, ErrorCode::invalidHeaderDigest},
      {"empty slot and empty parameter digest", 32, 0, 0, ErrorCode::invalidKeySlotIdentifier},
      {"long slot", 32, 17, 32, ErrorCode::invalidKeySlotIdentifier},
      {"short parameter digest", 32, 16, 31, ErrorCode::invalidKDFParameterDigest},
      {"identifier-sized parameter digest", 32, 16, 16, ErrorCode::invalidKDFParameterDigest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Construction is wrapped in a lambda so that the exception is thrown inside the matcher.
    // Comparing with a whole Error value checks the code as well as the type.
    auto make = [&] {
      return Binding(zeros(c.headerDigest), zeros(c.keySlot), zeros(c.kdfDigest));
    };
    if (c.error) {
      EXPECT_THAT(make, Throws<Error>(Eq(Error(*c.error))));
    } else {
      EXPECT_NO_THROW(make());
    }
  }
}

// Rows that combine a wrong identifier with a wrong or missing binding expect the identifier
// error. With all three identifiers empty, the package identifier is the one reported.
TEST(BackupAuthenticatedDataV1, RecordChecksIdentifiersFirstThenTheBinding) {
  const struct {
    const char* name;
    Domain domain;
    std::size_t package, library, artifact;
    bool withBinding;
    std::optional<ErrorCode> error;
  } cases[] = {
      {"passphrase envelope without binding", Domain::bpmkPassphraseEnvelope, 16, 16, 16, false,
       ErrorCode::envelopeBindingRequired},
      {"recovery envelope without binding", Domain::bpmkRecoveryEnvelope, 16, 16, 16, false,
       ErrorCode::envelopeBindingRequired},
      {"passphrase envelope with binding", Domain::bpmkPassphraseEnvelope, 16, 16, 16, true,
       std::nullopt},
      {"recovery envelope with binding", Domain::bpmkRecoveryEnvelope, 16, 16, 16, true,
       std::nullopt},
      {"manifest with binding", Domain::manifest, 16, 16, 16, true,
       ErrorCode::envelopeBindingNotAllowed},
      {"verification report with binding", Domain::verificationReport, 16, 16, 16, true,
       ErrorCode::envelopeBindingNotAllowed},
      {"short package and a wrong binding", Domain::manifest, 15, 16, 16, true,
       ErrorCode::invalidPackageIdentifier},
      {"long package", Domain::head, 17, 16, 16, false, ErrorCode::invalidPackageIdentifier},
      {"every identifier wrong", Domain::head, 0, 0, 0, false, ErrorCode::invalidPackageIdentifier},
      {"short library and short artifact", Domain::commit, 16, 15, 15, false,
       ErrorCode::invalidLibraryDomainIdentifier},
      {"long artifact and a missing binding", Domain::bpmkRecoveryEnvelope, 16, 16, 17, false,
       ErrorCode::invalidArtifactIdentifier},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto make = [&] {
      // The binding passed here is well formed, so any exception comes from the record's own
      // checks and not from building the binding.
      return AAD(c.domain, zeros(c.package), zeros(c.library), zeros(c.artifact), 0,
                 c.withBinding ? std::optional<Binding>(validBinding()) : std::nullopt);
    };
    if (c.error) {
      EXPECT_THAT(make, Throws<Error>(Eq(Error(*c.error))));
    } else {
      EXPECT_NO_THROW(make());
    }
  }
}

TEST(BackupAuthenticatedDataV1, EachDomainEncodesItsRawValueFirst) {
  for (const auto domain : allAADDomainsV1) {
    SCOPED_TRACE(std::string(rawValue(domain)));
    // The envelope domains are spelled out again here, so the test does not depend on the
    // predicate used by the constructor.
    const bool isEnvelope =
        domain == Domain::bpmkPassphraseEnvelope || domain == Domain::bpmkRecoveryEnvelope;
    const std::optional<Binding> binding =
        isEnvelope ? std::optional<Binding>(validBinding()) : std::nullopt;
    const AAD record(domain, zeros(16), zeros(16), zeros(16), 7, binding);
    // A CBOR array head is 0x80 plus the item count for up to 23 items, so eight items give 0x88
    // and eleven give 0x8B.
    const auto encoded = record.encoded();
    // The array head, then the domain's raw value as the first item.
    EXPECT_EQ(encoded[0], isEnvelope ? 0x8B : 0x88);
    const auto decoded =
        VorlakenDeterministicCBOR::decode(encoded, VorlakenCBORLimits::authenticatedData);
    // This has to be an ASSERT, because the following lines dereference the pointer.
    ASSERT_NE(decoded.arrayValue(), nullptr);
    EXPECT_EQ(decoded.arrayValue()->size(), isEnvelope ? 11U : 8U);
    EXPECT_EQ(decoded.arrayValue()->front(),
              VorlakenCBORValue::textString(std::string(rawValue(domain))));
  }
}

TEST(BackupAuthenticatedDataV1, BoundRecordEncoding) {
  const AAD record(Domain::bpmkPassphraseEnvelope, sequentialBytes(0x00, 16),
                   sequentialBytes(0x10, 16), sequentialBytes(0x20, 16), 2, validBinding());
  // The heads give type and length: 0x8b is an array of 11, 0x78 0x2b a text of 43 bytes, 0x76 a
  // text of 22 and 0x6b a text of 11. 0x50 is a byte string of 16. A length of 32 no longer fits
  // in the head byte, so it is written as 0x58 0x20.
  const std::string expected =
      "8b"
      "782b766f726c616b656e2f6261636b75702f62706d6b2d706173737068726173652d656e76656c6f70652f7631"
      "76636f6d2e766f726c616b656e2e6261636b75702e7631"
      "01"
      "6b6165732d3235362d67636d"
      "50000102030405060708090a0b0c0d0e0f"
      "50101112131415161718191a1b1c1d1e1f"
      "50202122232425262728292a2b2c2d2e2f"
      "02"
      "5820" +
      lowercaseHex(sequentialBytes(0x30, 32)) + "50" + lowercaseHex(sequentialBytes(0x50, 16)) +
      "5820" + lowercaseHex(sequentialBytes(0x60, 32));
  EXPECT_EQ(lowercaseHex(record.encoded()), expected);
}

TEST(BackupAuthenticatedDataV1, OrdinalIsTheLastItemInShortestForm) {
  // Values up to 23 sit in the head byte itself, so 23 is 0x17. From 24 on a length-class byte
  // comes first, giving 0x18 0x18, and the largest 64-bit value takes 0x1b and eight more bytes.
  const struct {
    std::uint64_t ordinal;
    const char* lastBytes;
  } cases[] = {
      {0, "00"},
      {23, "17"},
      {24, "1818"},
      {VorlakenBackupFormatV1::packIndexOrdinal, "1bffffffffffffffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ordinal);
    const AAD record(Domain::packIndex, zeros(16), zeros(16), zeros(16), c.ordinal);
    const auto hex = lowercaseHex(record.encoded());
    // The prefix is the all-zero artifact identifier with its head, so the match also shows that
    // nothing stands between it and the ordinal.
    EXPECT_TRUE(hex.ends_with("50" + std::string(32, '0') + c.lastBytes)) << hex;
  }
}

// The largest records stay well inside the authenticatedData limits.
TEST(BackupAuthenticatedDataV1, LargestEncodings) {
  const AAD unbound(Domain::payloadKeyEnvelope, zeros(16), zeros(16), zeros(16),
                    VorlakenBackupFormatV1::packIndexOrdinal);
  // The domain text takes 41 bytes with its head. The rest is 1 for the array head, 23 for the
  // format identifier, 1 for the version, 12 for the algorithm, 51 for three identifiers and 9 for
  // the ordinal.
  EXPECT_EQ(unbound.encoded().size(), 138U);
  const AAD bound(Domain::bpmkPassphraseEnvelope, zeros(16), zeros(16), zeros(16),
                  VorlakenBackupFormatV1::packIndexOrdinal, validBinding());
  // The binding adds 34 + 17 + 34 = 85 bytes and this domain text is 4 bytes longer, so 138
  // becomes 227.
  EXPECT_EQ(bound.encoded().size(), 227U);
}

TEST(BackupAuthenticatedDataV1, RecordsDifferingInOneFieldEncodeDifferently) {
  const AAD base(Domain::manifest, zeros(16), zeros(16), zeros(16), 0);
  // The variants set the last, the first and a middle byte, so a comparison that skipped either
  // end of an identifier would be noticed.
  auto withByte = [](std::size_t at) {
    auto bytes = zeros(16);
    bytes[at] = 1;
    return bytes;
  };
  const AAD variants[] = {
      AAD(Domain::snapshot, zeros(16), zeros(16), zeros(16), 0),
      AAD(Domain::manifest, withByte(15), zeros(16), zeros(16), 0),
      AAD(Domain::manifest, zeros(16), withByte(0), zeros(16), 0),
      AAD(Domain::manifest, zeros(16), zeros(16), withByte(7), 0),
      AAD(Domain::manifest, zeros(16), zeros(16), zeros(16), 1),
  };
  for (const auto& variant : variants) {
    EXPECT_NE(variant, base);
    // Inequality of the objects is not enough, since a field could be compared and yet be left out
    // of the encoding.
    EXPECT_NE(variant.encoded(), base.encoded());
  }
  EXPECT_EQ(AAD(Domain::manifest, zeros(16), zeros(16), zeros(16), 0), base);
}

}  // namespace
}  // namespace vorlaken
