/*
 * Tests the thin readers that recovery code uses in front of the format types. The prototype
 * header check is run on a table of headers to fix which error wins. The backup header, package
 * and envelope readers are then given data made by the matching writers and must return the same
 * values, and bad input must surface as the underlying format's own error.
 */
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenPortableKeyEnvelope/portable_key_envelope_v1.h"
#include "VorlakenRecoveryCore/backup_header_validator.h"
#include "VorlakenRecoveryCore/backup_package_reader_v1.h"
#include "VorlakenRecoveryCore/portable_key_envelope_reader_v1.h"
#include "VorlakenRecoveryCore/prototype_header_validator.h"
#include "VorlakenTestKit/test_bytes.h"

namespace vorlaken {
namespace {

using testing::Eq;
using testing::Throws;
using testkit::sequentialBytes;

using Bytes = std::vector<std::uint8_t>;
using ValidationError = VorlakenPrototypeHeaderValidationError;

TEST(PrototypeHeaderValidator, RequiresTheMagicFirstThenVersionZero) {
  EXPECT_NO_THROW(VorlakenPrototypeHeaderValidator::validate(
      VorlakenPrototypeFormatHeader("VORLAKEN-DRAFT", 0)));
  struct Case {
    const char* name;
    VorlakenPrototypeFormatHeader header;
    ValidationError expected;
  };
  // The third header is wrong in both magic and version and must report the magic, which fixes the
  // order of the checks. Version -1 shows that anything other than 0 is refused, not just higher
  // numbers.
  const Case cases[] = {
      {"version 1", {"VORLAKEN-DRAFT", 1}, ValidationError::unsupportedVersion(1)},
      {"version -1", {"VORLAKEN-DRAFT", -1}, ValidationError::unsupportedVersion(-1)},
      {"other magic and version 1",
       {"VORLAKEN-BETA", 1},
       ValidationError(ValidationError::Code::invalidMagic)},
      {"magic in lower case",
       {"vorlaken-draft", 0},
       ValidationError(ValidationError::Code::invalidMagic)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { VorlakenPrototypeHeaderValidator::validate(c.header); },
                Throws<ValidationError>(Eq(c.expected)));
  }
  // The rejected version is kept in the error with its sign.
  EXPECT_EQ(ValidationError::unsupportedVersion(-1).version(), -1);
}

TEST(FormatReaderFacades, ForwardToTheFormatReaders) {
  const VorlakenBackupFormatHeaderV1 header(sequentialBytes(0, 16));
  EXPECT_EQ(VorlakenBackupHeaderValidator::validate(header.encoded()), header);
  // Empty input has to fail in the decoder as a premature end, and that CBOR error must pass
  // through the validator unwrapped.
  EXPECT_THAT(
      [] { VorlakenBackupHeaderValidator::validate(Bytes{}); },
      Throws<VorlakenCBORError>(Eq(VorlakenCBORError(VorlakenCBORErrorCode::unexpectedEnd))));

  const testkit::TemporaryDirectory directory;
  const auto created = VorlakenBackupPackageV1::create(directory.path() / "library.vorlaken",
                                                       sequentialBytes(0, 16));
  // Removed before opening, to show that recovery accepts a package without it.
  std::filesystem::remove(created.packageURL() / "advisory");
  EXPECT_EQ(VorlakenBackupPackageReaderV1::open(created.packageURL()).header(), header);

  const Bytes masterKey = sequentialBytes(0xA0, 32);
  const Bytes recoveryKey(32, 0x42);
  // The envelope is bound to these values. The reader below takes them as separate arguments, with
  // the header in encoded form, and must be given the same ones in the same order to rebuild this
  // context.
  const VorlakenPortableKeyEnvelopeContextV1 context(
      header, sequentialBytes(0x10, 16), sequentialBytes(0x20, 16), sequentialBytes(0x30, 16), 5);
  const auto envelope =
      VorlakenPortableKeyEnvelopeV1::sealWithRecoveryKey(masterKey, recoveryKey, context);
  const auto opened = VorlakenPortableKeyEnvelopeReaderV1::openWithRecoveryKey(
      envelope, recoveryKey, header.encoded(), sequentialBytes(0x10, 16), sequentialBytes(0x20, 16),
      sequentialBytes(0x30, 16), 5);
  EXPECT_EQ(Bytes(opened.bytes().begin(), opened.bytes().end()), masterKey);
  // The slot identifier is 15 bytes long instead of 16. It must be rejected as an invalid
  // identifier rather than appear as a failed authentication.
  EXPECT_THAT(
      [&] {
        VorlakenPortableKeyEnvelopeReaderV1::openWithRecoveryKey(
            envelope, recoveryKey, header.encoded(), sequentialBytes(0x10, 16),
            sequentialBytes(0x20, 16), sequentialBytes(0x30, 15), 5);
      },
      Throws<VorlakenPortableKeyEnvelopeV1Error>(Eq(VorlakenPortableKeyEnvelopeV1Error(
          VorlakenPortableKeyEnvelopeV1ErrorCode::invalidKeySlotIdentifier))));
  // The context is right this time, but the envelope was sealed with a recovery key, so offering a
  // passphrase must report the wrong factor.
  EXPECT_THAT(
      [&] {
        VorlakenPortableKeyEnvelopeReaderV1::openWithBackupPassphrase(
            envelope, testkit::bytesOf("correct horse battery staple"), header.encoded(),
            sequentialBytes(0x10, 16), sequentialBytes(0x20, 16), sequentialBytes(0x30, 16), 5);
      },
      Throws<VorlakenPortableKeyEnvelopeV1Error>(Eq(VorlakenPortableKeyEnvelopeV1Error(
          VorlakenPortableKeyEnvelopeV1ErrorCode::unexpectedFactor))));
}

}  // namespace
}  // namespace vorlaken
