/*
 * Tests the envelope set reader against real packages in a temporary directory. The helpers seal
 * one master key under a passphrase, a recovery key or both, and the tests place the resulting set
 * in a package, open it with the reader and compare the recovered key. The refusals covered are a
 * wrong credential, an absent factor, a set from another package, a changed library domain, a
 * missing envelope file and a wrong package extension.
 */
#include "VorlakenRecoveryCore/backup_key_envelope_set_reader_v1.h"

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenCryptoPrimitives/sha256.h"
#include "VorlakenKeyManagement/portable_key_envelope_service_v1.h"
#include "VorlakenKeyManagement/recovery_key_mnemonic_v1.h"
#include "VorlakenPortableKeyEnvelope/backup_key_envelope_file_v1.h"
#include "VorlakenTestKit/test_bytes.h"

namespace vorlaken {
namespace {

namespace Service = VorlakenPortableKeyEnvelopeServiceV1;
using Reader = VorlakenBackupKeyEnvelopeSetReaderV1;
using ReaderError = VorlakenBackupKeyEnvelopeSetReaderV1Error;
using EnvelopeError = VorlakenPortableKeyEnvelopeV1Error;
using EnvelopeCode = VorlakenPortableKeyEnvelopeV1ErrorCode;
using Set = VorlakenBackupKeyEnvelopeSetV1;
using Package = VorlakenBackupPackageV1;
using Factor = VorlakenPortableKeyFactorV1;
using testing::Eq;
using testing::Throws;
using testkit::bytesOf;
using testkit::readFile;
using testkit::sequentialBytes;
using testkit::TemporaryDirectory;
using testkit::writeFile;

using Bytes = std::vector<std::uint8_t>;
using Path = std::filesystem::path;

const Bytes libraryDomainIdentifier = sequentialBytes(0x10, 16);
const Bytes masterKeyBytes = sequentialBytes(0xA0, 32);
const Bytes recoveryKeyBytes = sequentialBytes(0x42, 32);
const Bytes passphrase = bytesOf("correct horse battery staple");

// Copies the key into an ordinary vector so that it can be compared with the expected bytes.
Bytes plain(const SecretKey32& key) { return Bytes(key.bytes().begin(), key.bytes().end()); }

// Matches by equality with a whole error, so an envelope error with a different code fails the
// test.
auto throwsEnvelope(EnvelopeCode code) { return Throws<EnvelopeError>(Eq(EnvelopeError(code))); }

Bytes passphraseSet(const Bytes& packageIdentifier) {
  return Service::makeBackupPassphraseEnvelopeSet(
      VorlakenBackupPackageMasterKeyHandle(masterKeyBytes), passphrase, packageIdentifier,
      libraryDomainIdentifier, sequentialBytes(0x20, 16), sequentialBytes(0x30, 16), 0);
}

Bytes recoveryKeySet(const Bytes& packageIdentifier) {
  return Service::makeRecoveryKeyEnvelopeSet(
      VorlakenBackupPackageMasterKeyHandle(masterKeyBytes),
      VorlakenRecoveryKeyHandle(recoveryKeyBytes), packageIdentifier, libraryDomainIdentifier,
      sequentialBytes(0x40, 16), sequentialBytes(0x50, 16), 0);
}

// Both envelopes in one set, as a package offering either credential holds them.
Bytes twoFactorSet(const Bytes& packageIdentifier, const Bytes& library = libraryDomainIdentifier) {
  // Each single-factor set is decoded again to lift out its one entry, which keeps the envelope
  // exactly as it was sealed.
  const auto passphraseEntry = Set::decode(passphraseSet(packageIdentifier)).entries()[0];
  const auto recoveryEntry = Set::decode(recoveryKeySet(packageIdentifier)).entries()[0];
  // The entries were sealed for libraryDomainIdentifier whatever `library` says. Passing another
  // domain therefore yields a set that still opens but whose envelopes do not authenticate.
  return Set(packageIdentifier, library, {recoveryEntry, passphraseEntry}).encoded();
}

// Gives each test a fresh package without an envelope file; the test adds the set it needs.
class KeyEnvelopeSetReaderTest : public testing::Test {
 protected:
  Path createPackage(const std::string& name, const Bytes& packageIdentifier) {
    return Package::create(directory_.path() / name, packageIdentifier).packageURL();
  }

  // The order of these members matters: packageURL_ is initialised by createPackage, which uses
  // directory_, and takes packageIdentifier_ as its argument, so both must be constructed before
  // it.
  TemporaryDirectory directory_;
  const Bytes packageIdentifier_ = sequentialBytes(0x00, 16);
  const Path packageURL_ = createPackage("library.vorlaken", packageIdentifier_);
};

// What a person does: type the passphrase or the 24 words, and get the same master key.
TEST_F(KeyEnvelopeSetReaderTest, PassphraseAndTwentyFourWordsUnlockTheSameMasterKey) {
  const auto package = Package::open(packageURL_);
  // The first publication passes no earlier digest. The digest it returns is handed to the second
  // publication below, which replaces this set.
  const auto firstDigest =
      Service::publishEnvelopeSet(passphraseSet(packageIdentifier_), package, std::nullopt);

  const auto passphraseReader = Reader::open(packageURL_);
  EXPECT_EQ(passphraseReader.envelopeSetSHA256(), firstDigest);
  // The reported digest covers the envelope file's bytes as stored, so hashing the file directly
  // must give the same value.
  EXPECT_EQ(passphraseReader.envelopeSetSHA256(),
            VorlakenSHA256::digest(readFile(packageURL_ / "key-envelopes.cbor")));
  const SecretKey32 fromPassphrase = passphraseReader.openWithBackupPassphrase(passphrase);
  EXPECT_EQ(plain(fromPassphrase), masterKeyBytes);
  // A passphrase that is merely cut short reaches the envelope and fails there, whereas the
  // recovery key below fails earlier because the set has no entry for it.
  EXPECT_THAT([&] { passphraseReader.openWithBackupPassphrase(bytesOf("correct horse battery")); },
              throwsEnvelope(EnvelopeCode::authenticationFailed));
  EXPECT_THAT([&] { passphraseReader.openWithRecoveryKey(recoveryKeyBytes); },
              Throws<ReaderError>(Eq(ReaderError::factorUnavailable(Factor::recoveryKey))));

  // The new set holds only the recovery key, so from here on the passphrase that worked above
  // finds no entry.
  Service::publishEnvelopeSet(recoveryKeySet(packageIdentifier_), package, firstDigest);
  const SecretBytes words = VorlakenRecoveryKeyMnemonicV1::phrase(recoveryKeyBytes);
  // Blanks before and a line feed after the words stand for untidy typing, which the phrase parser
  // has to tolerate.
  const std::string typed = "  " + std::string(words.begin(), words.end()) + "\n";
  const SecretKey32 recoveryKey = VorlakenRecoveryKeyMnemonicV1::entropy(typed);
  const auto recoveryReader = Reader::open(packageURL_);
  const SecretKey32 fromWords = recoveryReader.openWithRecoveryKey(recoveryKey.bytes());
  // Compared with the key from the first set, to show that both credentials lead to one master
  // key.
  EXPECT_EQ(plain(fromWords), plain(fromPassphrase));
  EXPECT_THAT([&] { recoveryReader.openWithBackupPassphrase(passphrase); },
              Throws<ReaderError>(Eq(ReaderError::factorUnavailable(Factor::backupPassphrase))));
  EXPECT_THAT([&] { recoveryReader.openWithRecoveryKey(sequentialBytes(0x43, 32)); },
              throwsEnvelope(EnvelopeCode::authenticationFailed));
}

TEST_F(KeyEnvelopeSetReaderTest, ASetWithBothFactorsOpensWithEither) {
  Service::publishEnvelopeSet(twoFactorSet(packageIdentifier_), Package::open(packageURL_),
                              std::nullopt);
  // The non-authoritative directories may be missing on the recovery side.
  std::filesystem::remove(packageURL_ / "tmp");
  // Opening must succeed although tmp has just been removed.
  const auto reader = Reader::open(packageURL_);
  EXPECT_EQ(plain(reader.openWithBackupPassphrase(passphrase)), masterKeyBytes);
  EXPECT_EQ(plain(reader.openWithRecoveryKey(recoveryKeyBytes)), masterKeyBytes);
  EXPECT_EQ(reader.envelopeSet().activeEntries().size(), 2U);
}

TEST_F(KeyEnvelopeSetReaderTest, ASetCopiedFromAnotherPackageIsRefused) {
  // Differs from the fixture's identifier, so the two packages can be told apart by their headers.
  const Bytes otherIdentifier = sequentialBytes(0x80, 16);
  const auto otherURL = createPackage("other.vorlaken", otherIdentifier);
  Service::publishEnvelopeSet(recoveryKeySet(otherIdentifier), Package::open(otherURL),
                              std::nullopt);
  // copy_file refuses to overwrite by default; this works because the fixture's package has no
  // envelope file yet.
  std::filesystem::copy_file(otherURL / "key-envelopes.cbor", packageURL_ / "key-envelopes.cbor");
  // The refusal comes from the envelope file reader while opening, before a credential is
  // involved.
  EXPECT_THAT([&] { Reader::open(packageURL_); },
              Throws<VorlakenBackupKeyEnvelopeFileV1Error>(Eq(VorlakenBackupKeyEnvelopeFileV1Error(
                  VorlakenBackupKeyEnvelopeFileV1ErrorCode::packageBindingMismatch))));

  // A reader built by hand from parts that do not belong together is refused as well.
  const auto read = VorlakenBackupKeyEnvelopeFileV1::readForRecovery(Package::open(otherURL));
  // Calling the constructor directly bypasses that file check, so the error expected here is the
  // reader's own.
  EXPECT_THAT(
      [&] {
        Reader(Package::openForReadOnlyRecovery(packageURL_), read.envelopeSet(),
               read.encodedSHA256());
      },
      Throws<ReaderError>(Eq(ReaderError(ReaderError::Code::packageBindingMismatch))));
}

TEST_F(KeyEnvelopeSetReaderTest, AnEnvelopeMovedToAnotherLibraryDomainDoesNotAuthenticate) {
  // Written straight to disk rather than published. The package identifier still matches, so
  // opening succeeds; only the domain differs, starting at 0x11 instead of 0x10, and that shows
  // when an envelope is opened.
  writeFile(packageURL_ / "key-envelopes.cbor",
            twoFactorSet(packageIdentifier_, sequentialBytes(0x11, 16)));
  const auto reader = Reader::open(packageURL_);
  EXPECT_THAT([&] { reader.openWithRecoveryKey(recoveryKeyBytes); },
              throwsEnvelope(EnvelopeCode::authenticationFailed));
  EXPECT_THAT([&] { reader.openWithBackupPassphrase(passphrase); },
              throwsEnvelope(EnvelopeCode::authenticationFailed));
}

TEST_F(KeyEnvelopeSetReaderTest, OpeningPassesThePackagesAndTheFilesErrorsThrough) {
  EXPECT_THAT([&] { Reader::open(packageURL_); },
              Throws<VorlakenBackupKeyEnvelopeFileV1Error>(Eq(VorlakenBackupKeyEnvelopeFileV1Error(
                  VorlakenBackupKeyEnvelopeFileV1ErrorCode::envelopeFileMissing))));
  // Nothing exists at this path, yet the extension error is expected, so the name has to be judged
  // before the disk is consulted.
  EXPECT_THAT([&] { Reader::open(directory_.path() / "library.backup"); },
              Throws<VorlakenBackupPackageV1Error>(
                  Eq(VorlakenBackupPackageV1Error::invalidPackageExtension())));
}

}  // namespace
}  // namespace vorlaken
