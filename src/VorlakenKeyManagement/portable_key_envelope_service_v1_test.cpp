/*
 * Exercises the service that seals a backup master key into an envelope set, opens it again, and
 * publishes the set inside a backup package. Shared constants fix the identifiers, the passphrase
 * and the key bytes, so a set sealed by one helper can be opened elsewhere with the same binding.
 * Sets are tried first as encoded bytes in memory, then through a package on disk, where
 * publishing comes before opening and the returned digest feeds the next publish. Expected
 * failures are matched by type and value, because the layers report similar trouble through
 * different error types. The fixture's tests share one passphrase set and must leave it unchanged.
 */
#include "VorlakenKeyManagement/portable_key_envelope_service_v1.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenPortableKeyEnvelope/backup_key_envelope_file_v1.h"
#include "VorlakenTestKit/test_bytes.h"

#include <sys/stat.h>

namespace vorlaken {
namespace {

namespace Service = VorlakenPortableKeyEnvelopeServiceV1;
using UnlockError = VorlakenPortableBackupUnlockError;
using UnlockCode = VorlakenPortableBackupUnlockErrorCode;
using EnvelopeError = VorlakenPortableKeyEnvelopeV1Error;
using EnvelopeCode = VorlakenPortableKeyEnvelopeV1ErrorCode;
using SetError = VorlakenBackupKeyEnvelopeSetV1Error;
using FileError = VorlakenBackupKeyEnvelopeFileV1Error;
using Set = VorlakenBackupKeyEnvelopeSetV1;
using Package = VorlakenBackupPackageV1;
using Factor = VorlakenPortableKeyFactorV1;
using testing::Eq;
using testing::Throws;
using testkit::bytesOf;
using testkit::sequentialBytes;
using testkit::TemporaryDirectory;

using Bytes = std::vector<std::uint8_t>;

const Bytes packageIdentifier = sequentialBytes(0x00, 16);
const Bytes libraryDomainIdentifier = sequentialBytes(0x10, 16);
// Has the same length as the matching library identifier, so a refusal comes from comparing the
// two and not from a malformed length.
const Bytes otherLibraryDomainIdentifier = sequentialBytes(0x11, 16);
const Bytes masterKeyBytes = sequentialBytes(0xA0, 32);
const Bytes passphrase = bytesOf("correct horse battery staple");

// Compares the whole thrown object with one built from the code, so the right error type with the
// wrong code still fails the test.
auto throwsUnlock(UnlockCode code) { return Throws<UnlockError>(Eq(UnlockError(code))); }
auto throwsEnvelope(EnvelopeCode code) { return Throws<EnvelopeError>(Eq(EnvelopeError(code))); }

// Builds a new handle on each call. A test can therefore invalidate its own handle and still get a
// usable one from the next call.
VorlakenBackupPackageMasterKeyHandle masterKey() {
  return VorlakenBackupPackageMasterKeyHandle(masterKeyBytes);
}
// The default key is 0x42 repeated 32 times, the same bytes the package tests pass raw as
// Bytes(32, 0x42). Passing 0x43 gives a wrong key of valid length.
VorlakenRecoveryKeyHandle recoveryKey(std::uint8_t byte = 0x42) {
  return VorlakenRecoveryKeyHandle(Bytes(32, byte));
}

// Seals anew on each call, so two results carry the same bindings but different bytes. A test that
// needs identical bytes twice must keep one result and reuse it.
Bytes recoveryKeySet(std::uint8_t keySlotFirst = 0x30, std::uint8_t artifactFirst = 0x20) {
  return Service::makeRecoveryKeyEnvelopeSet(
      masterKey(), recoveryKey(), packageIdentifier, libraryDomainIdentifier,
      sequentialBytes(artifactFirst, 16), sequentialBytes(keySlotFirst, 16), 0);
}

// Relies on the service's own comparison, so a comparison that wrongly answered true would hide
// failures here. The last-byte test further down guards against that.
bool holdsMasterKey(const VorlakenBackupPackageMasterKeyHandle& handle) {
  return Service::backupPackageMasterKeysMatch(handle, masterKey());
}

// Gives each test its own temporary directory and a newly created package without an envelope
// file, while the costly passphrase set outlives the single tests.
class PortableKeyEnvelopeServiceTest : public testing::Test {
 protected:
  // Argon2id dominates; one passphrase set serves the suite.
  static void SetUpTestSuite() {
    // Made just before the suite's first test and held by pointer, so its lifetime ends in the
    // matching teardown and not at program exit.
    passphraseSet_ = new Bytes(Service::makeBackupPassphraseEnvelopeSet(
        masterKey(), passphrase, packageIdentifier, libraryDomainIdentifier,
        sequentialBytes(0x40, 16), sequentialBytes(0x50, 16), 0));
  }
  static void TearDownTestSuite() {
    delete passphraseSet_;
    // Reset so that a repeated run of the suite starts from null and not from a freed address.
    passphraseSet_ = nullptr;
  }
  // Usable only between suite setup and teardown, since the pointer is null outside that span.
  // Being static, it can be called from lambdas that capture nothing.
  static const Bytes& passphraseSet() { return *passphraseSet_; }

  // Must stay declared before package_, whose initializer reads directory_.path(). Members are
  // destroyed in reverse order, so the package object goes before its directory.
  TemporaryDirectory directory_;
  Package package_ = Package::create(directory_.path() / "library.vorlaken", packageIdentifier);

 private:
  static inline Bytes* passphraseSet_ = nullptr;
};

TEST_F(PortableKeyEnvelopeServiceTest, MadeSetsHoldOneActiveEnvelopeOfTheirFactor) {
  const auto recoverySet = Set::decode(recoveryKeySet());
  ASSERT_EQ(recoverySet.entries().size(), 1U);
  EXPECT_TRUE(recoverySet.entries()[0].isActive());
  EXPECT_EQ(recoverySet.entries()[0].metadata().factor(), Factor::recoveryKey);
  EXPECT_EQ(Service::singleActiveCredentialKind(recoveryKeySet()),
            VorlakenPortableBackupCredentialKind::recoveryKey);

  const auto passphraseEntries = Set::decode(passphraseSet()).entries();
  ASSERT_EQ(passphraseEntries.size(), 1U);
  // Pins the cost written into a new passphrase envelope: 3 operations over 67,108,864 bytes,
  // which is 64 times 1,048,576. Changing the service's defaults has to show up here.
  EXPECT_EQ(passphraseEntries[0].metadata().operationsLimit(), 3U);
  EXPECT_EQ(passphraseEntries[0].metadata().memoryLimitBytes(), 67'108'864);
  EXPECT_EQ(Service::singleActiveCredentialKind(passphraseSet()),
            VorlakenPortableBackupCredentialKind::backupPassphrase);

  // Combines both factors by hand, as each making function yields one envelope. The result encodes
  // without complaint, yet asking for its single credential kind is an integrity failure, because
  // two active envelopes leave no single answer.
  const auto both = Set(packageIdentifier, libraryDomainIdentifier,
                        {passphraseEntries[0], recoverySet.entries()[0]})
                        .encoded();
  EXPECT_THAT([&] { Service::singleActiveCredentialKind(both); },
              throwsUnlock(UnlockCode::integrityFailure));

  // The binding check looks at the two identifiers and accepts a set with two active envelopes, so
  // passing it does not imply that a single credential kind exists.
  EXPECT_NO_THROW(
      Service::validateEnvelopeSetBindings(both, packageIdentifier, libraryDomainIdentifier));
  // This case and the next change one identifier each and expect the same code, so a caller cannot
  // tell from the error whether the library or the package differed.
  EXPECT_THAT(
      [&] {
        Service::validateEnvelopeSetBindings(both, packageIdentifier, otherLibraryDomainIdentifier);
      },
      throwsUnlock(UnlockCode::packageBindingMismatch));
  EXPECT_THAT(
      [&] {
        Service::validateEnvelopeSetBindings(both, sequentialBytes(1, 16), libraryDomainIdentifier);
      },
      throwsUnlock(UnlockCode::packageBindingMismatch));
}

TEST_F(PortableKeyEnvelopeServiceTest, MakingRefusesPassphrasesAndInvalidatedKeys) {
  // The passphrase is eight bytes long and is still refused, at sealing time, with the same code
  // that a wrong passphrase gives when opening.
  EXPECT_THAT(
      [] {
        Service::makeBackupPassphraseEnvelopeSet(
            masterKey(), bytesOf("abcdabcd"), packageIdentifier, libraryDomainIdentifier,
            sequentialBytes(0x40, 16), sequentialBytes(0x50, 16), 0);
      },
      throwsUnlock(UnlockCode::invalidCredential));
  // The handle is const and can still be invalidated, so constness does not promise that its key
  // stays usable.
  const auto invalidated = masterKey();
  invalidated.invalidate();
  const auto keyInvalidated =
      Throws<VorlakenKeyMaterialError>(Eq(VorlakenKeyMaterialError::invalidated()));
  EXPECT_THAT(
      [&] {
        Service::makeRecoveryKeyEnvelopeSet(invalidated, recoveryKey(), packageIdentifier,
                                            libraryDomainIdentifier, sequentialBytes(0x20, 16),
                                            sequentialBytes(0x30, 16), 0);
      },
      keyInvalidated);
  // Pairs an invalidated key with a doubtful passphrase. The key's error is the one that must
  // surface, which fixes the order in which the two problems are reported.
  EXPECT_THAT(
      [&] {
        Service::makeBackupPassphraseEnvelopeSet(invalidated, bytesOf("short"), packageIdentifier,
                                                 libraryDomainIdentifier, sequentialBytes(0x40, 16),
                                                 sequentialBytes(0x50, 16), 0);
      },
      keyInvalidated);
  // Fifteen bytes is one short of the sixteen used elsewhere. The error is the format header's own
  // and reaches the caller without being turned into an unlock error.
  EXPECT_THAT(
      [] {
        Service::makeRecoveryKeyEnvelopeSet(masterKey(), recoveryKey(), Bytes(15, 0),
                                            libraryDomainIdentifier, sequentialBytes(0x20, 16),
                                            sequentialBytes(0x30, 16), 0);
      },
      Throws<VorlakenBackupFormatHeaderV1Error>(Eq(VorlakenBackupFormatHeaderV1Error(
          VorlakenBackupFormatHeaderV1ErrorCode::invalidPackageIdentifier))));
}

TEST_F(PortableKeyEnvelopeServiceTest, OpensSetsHeldInMemory) {
  // Opening succeeds when credential, package and library all match those used for sealing. The
  // cases below spoil one of them at a time.
  EXPECT_TRUE(holdsMasterKey(Service::openRecoveryKeyEnvelopeSet(
      recoveryKeySet(), recoveryKey(), packageIdentifier, libraryDomainIdentifier)));
  EXPECT_TRUE(holdsMasterKey(Service::openBackupPassphraseEnvelopeSet(
      passphraseSet(), passphrase, packageIdentifier, libraryDomainIdentifier)));

  // The recovery-key form maps nothing after its binding test; the passphrase form maps all.
  EXPECT_THAT(
      [] {
        Service::openRecoveryKeyEnvelopeSet(recoveryKeySet(), recoveryKey(0x43), packageIdentifier,
                                            libraryDomainIdentifier);
      },
      throwsEnvelope(EnvelopeCode::authenticationFailed));
  EXPECT_THAT(
      [] {
        // The attempt is a leading part of the right passphrase. The caller sees an invalid
        // credential here, where the recovery-key form above lets the envelope's authentication
        // error through.
        Service::openBackupPassphraseEnvelopeSet(passphraseSet(), bytesOf("correct horse battery"),
                                                 packageIdentifier, libraryDomainIdentifier);
      },
      throwsUnlock(UnlockCode::invalidCredential));

  struct Case {
    const char* name;
    std::function<void()> open;
  };
  // Each row departs from a working call in one respect. Asking a set for a factor it does not
  // hold counts as a binding mismatch too, not as a missing envelope, so callers of the in-memory
  // functions handle one code for all these rows.
  const Case mismatches[] = {
      {"recovery key, other library",
       [] {
         Service::openRecoveryKeyEnvelopeSet(recoveryKeySet(), recoveryKey(), packageIdentifier,
                                             otherLibraryDomainIdentifier);
       }},
      {"recovery key, other package",
       [] {
         Service::openRecoveryKeyEnvelopeSet(recoveryKeySet(), recoveryKey(),
                                             sequentialBytes(1, 16), libraryDomainIdentifier);
       }},
      {"recovery key from a passphrase set",
       [] {
         Service::openRecoveryKeyEnvelopeSet(passphraseSet(), recoveryKey(), packageIdentifier,
                                             libraryDomainIdentifier);
       }},
      {"passphrase, other library",
       [] {
         Service::openBackupPassphraseEnvelopeSet(passphraseSet(), passphrase, packageIdentifier,
                                                  otherLibraryDomainIdentifier);
       }},
      {"passphrase from a recovery-key set",
       [] {
         Service::openBackupPassphraseEnvelopeSet(recoveryKeySet(), passphrase, packageIdentifier,
                                                  libraryDomainIdentifier);
       }},
  };
  for (const auto& c : mismatches) {
    // Names the row in a failure message, since the expectation below is one source line shared by
    // the whole table.
    SCOPED_TRACE(c.name);
    EXPECT_THAT(c.open, throwsUnlock(UnlockCode::packageBindingMismatch));
  }

  // Bytes that do not decode as a set raise the set's own error, even from the passphrase form,
  // which turns other failures into unlock errors.
  const auto malformedSet =
      Throws<SetError>(Eq(SetError(VorlakenBackupKeyEnvelopeSetV1ErrorCode::malformedSet)));
  EXPECT_THAT(
      [] {
        Service::openBackupPassphraseEnvelopeSet(bytesOf("not a set"), passphrase,
                                                 packageIdentifier, libraryDomainIdentifier);
      },
      malformedSet);
  // An empty passphrase against a good set is reported just like a wrong one.
  EXPECT_THAT(
      [] {
        Service::openBackupPassphraseEnvelopeSet(passphraseSet(), Bytes{}, packageIdentifier,
                                                 libraryDomainIdentifier);
      },
      throwsUnlock(UnlockCode::invalidCredential));
}

TEST_F(PortableKeyEnvelopeServiceTest, OpensThePackagesOwnFile) {
  // The steps of this test build on each other: no file yet, then a passphrase set, then a
  // recovery-key set in its place. Moving a block changes what the package holds when it runs.
  EXPECT_THAT(
      [&] {
        Service::openValidatedActiveBackupPackageMasterKey(package_, passphrase,
                                                           libraryDomainIdentifier);
      },
      throwsUnlock(UnlockCode::integrityFailure))
      << "no key-envelope file";
  // The same missing file seen through the direct opener, which passes the file error on where the
  // validated one reports an integrity failure.
  EXPECT_THAT(
      [&] { Service::openActiveBackupPackageMasterKeyWithRecoveryKey(package_, Bytes(32, 0x42)); },
      Throws<FileError>(
          Eq(FileError(VorlakenBackupKeyEnvelopeFileV1ErrorCode::envelopeFileMissing))));

  // An empty expected digest states that no file exists yet. The returned digest is kept because
  // the later replacement has to present it.
  const auto digest = Service::publishEnvelopeSet(passphraseSet(), package_, std::nullopt);
  EXPECT_TRUE(holdsMasterKey(Service::openValidatedActiveBackupPackageMasterKey(
      package_, passphrase, libraryDomainIdentifier)));
  EXPECT_THAT(
      [&] {
        Service::openValidatedActiveBackupPackageMasterKey(package_, bytesOf("wrong passphrase"),
                                                           libraryDomainIdentifier);
      },
      throwsUnlock(UnlockCode::invalidCredential));
  EXPECT_THAT(
      [&] {
        Service::openValidatedActiveBackupPackageMasterKey(package_, passphrase,
                                                           otherLibraryDomainIdentifier);
      },
      throwsUnlock(UnlockCode::packageBindingMismatch));
  // The direct opener reports the envelope's context mismatch for the same wrong library that the
  // validated opener above calls a package binding mismatch.
  EXPECT_THAT(
      [&] {
        Service::openActiveBackupPackageMasterKeyWithBackupPassphrase(package_, passphrase,
                                                                      otherLibraryDomainIdentifier);
      },
      throwsEnvelope(EnvelopeCode::contextMismatch));
  // The file exists now but holds a passphrase envelope alone, so the error names the absent
  // factor and no longer the absent file.
  EXPECT_THAT(
      [&] { Service::openActiveBackupPackageMasterKeyWithRecoveryKey(package_, Bytes(32, 0x42)); },
      Throws<SetError>(Eq(SetError::missingActiveEnvelope(Factor::recoveryKey))));

  // Publishing replaces the whole set and merges nothing: from here on the recovery key opens the
  // package and the passphrase does not.
  Service::publishEnvelopeSet(recoveryKeySet(), package_, digest);
  EXPECT_TRUE(holdsMasterKey(
      Service::openActiveBackupPackageMasterKeyWithRecoveryKey(package_, Bytes(32, 0x42))));
  // The error carries the expected count first and the actual one second, here 32 and 31.
  EXPECT_THAT(
      [&] { Service::openActiveBackupPackageMasterKeyWithRecoveryKey(package_, Bytes(31, 0x42)); },
      Throws<VorlakenKeyMaterialError>(Eq(VorlakenKeyMaterialError::invalidKeyByteCount(32, 31))));
  EXPECT_THAT(
      [&] {
        Service::openActiveBackupPackageMasterKeyWithBackupPassphrase(package_, passphrase,
                                                                      std::nullopt);
      },
      Throws<SetError>(Eq(SetError::missingActiveEnvelope(Factor::backupPassphrase))));
  // The validated opener reports the absent passphrase envelope as an integrity failure. The
  // in-memory form calls the same situation a binding mismatch, so the two cannot share one error
  // mapping.
  EXPECT_THAT(
      [&] {
        Service::openValidatedActiveBackupPackageMasterKey(package_, passphrase,
                                                           libraryDomainIdentifier);
      },
      throwsUnlock(UnlockCode::integrityFailure));
}

TEST_F(PortableKeyEnvelopeServiceTest, PublishingIsACompareAndSwap) {
  const auto current = package_.packageURL() / "key-envelopes.cbor";
  const auto digest = Service::publishEnvelopeSet(recoveryKeySet(), package_, std::nullopt);
  // The digest from publishing equals the one computed when the file is read back, so either can
  // serve as the expected value of the next swap.
  EXPECT_EQ(VorlakenBackupKeyEnvelopeFileV1::read(package_).encodedSHA256(), digest);
  const auto bytes = testkit::readFile(current);
  // Claims that no file exists while one does. The publish must fail as stale and, as the byte
  // comparison after it shows, leave the current file as it was.
  EXPECT_THAT(
      [&] { Service::publishEnvelopeSet(passphraseSet(), package_, std::nullopt); },
      Throws<FileError>(Eq(FileError(VorlakenBackupKeyEnvelopeFileV1ErrorCode::staleCurrentFile))));
  EXPECT_EQ(testkit::readFile(current), bytes);
  // With the current digest presented the swap goes through, and the new digest differs because
  // the contents do. The file then holds exactly the bytes passed in.
  EXPECT_NE(Service::publishEnvelopeSet(passphraseSet(), package_, digest), digest);
  EXPECT_EQ(testkit::readFile(current), passphraseSet());
}

TEST_F(PortableKeyEnvelopeServiceTest, EnsuringPublicationWritesOnlyAMissingFile) {
  const auto current = package_.packageURL() / "key-envelopes.cbor";
  // Every seal draws a fresh salt and nonce, so the same set is these very bytes.
  const auto set = recoveryKeySet();
  const auto digest = Service::ensureEnvelopeSetPublished(set, package_);
  // The inode number distinguishes an untouched file from one replaced by an identical copy, which
  // comparing contents could not do.
  struct stat first {};
  ASSERT_EQ(::lstat(current.c_str(), &first), 0);
  EXPECT_EQ(Service::ensureEnvelopeSetPublished(set, package_), digest);
  struct stat second {};
  ASSERT_EQ(::lstat(current.c_str(), &second), 0);
  EXPECT_EQ(first.st_ino, second.st_ino) << "the second call wrote the file again";
  // A newly sealed set has the same identifiers and key but other bytes. It counts as a different
  // set, so the published file is not accepted in its place.
  EXPECT_THAT([&] { Service::ensureEnvelopeSetPublished(recoveryKeySet(), package_); },
              throwsUnlock(UnlockCode::packageBindingMismatch));

  // A file that is there but unreadable is not "missing", and is never written over.
  testkit::writeFile(current, Bytes{});
  EXPECT_THAT([&] { Service::ensureEnvelopeSetPublished(set, package_); },
              Throws<FileError>(
                  Eq(FileError(VorlakenBackupKeyEnvelopeFileV1ErrorCode::invalidEnvelopeFile))));
  EXPECT_TRUE(testkit::readFile(current).empty());
}

TEST(PortableKeyEnvelopeService, ComparesMasterKeysInFull) {
  Bytes lastByteDiffers = masterKeyBytes;
  // Flips one bit in the last byte and leaves the 31 before it equal, so a comparison that stopped
  // early would wrongly report a match.
  lastByteDiffers.back() ^= 1;
  EXPECT_TRUE(Service::backupPackageMasterKeysMatch(masterKey(), masterKey()));
  EXPECT_FALSE(Service::backupPackageMasterKeysMatch(
      masterKey(), VorlakenBackupPackageMasterKeyHandle(lastByteDiffers)));
  const auto invalidated = masterKey();
  invalidated.invalidate();
  const auto keyInvalidated =
      Throws<VorlakenKeyMaterialError>(Eq(VorlakenKeyMaterialError::invalidated()));
  // The invalidated handle is tried in both positions. Either one must raise an error, not answer
  // false, so a dead key is not mistaken for a different key.
  EXPECT_THAT([&] { Service::backupPackageMasterKeysMatch(invalidated, masterKey()); },
              keyInvalidated);
  EXPECT_THAT([&] { Service::backupPackageMasterKeysMatch(masterKey(), invalidated); },
              keyInvalidated);
}

TEST(PortableKeyEnvelopeService, SingleEnvelopeOperationsBuildTheirContext) {
  const VorlakenBackupFormatHeaderV1 header(packageIdentifier);
  const VorlakenPortableKeyEnvelopeContextV1 context(
      header, libraryDomainIdentifier, sequentialBytes(0x20, 16), sequentialBytes(0x30, 16), 7);
  // Seals one envelope directly, without a set around it. The same context must then be supplied
  // again to open it.
  const auto envelope = Service::sealWithRecoveryKey(masterKey(), recoveryKey(), context);
  EXPECT_TRUE(holdsMasterKey(Service::openWithRecoveryKey(envelope, recoveryKey(), context)));
  // This overload receives the parts and builds the context itself. It opens the envelope only if
  // the result agrees with the context used for sealing, down to the final 7.
  EXPECT_TRUE(holdsMasterKey(
      Service::openWithRecoveryKey(envelope, recoveryKey(), header, libraryDomainIdentifier,
                                   sequentialBytes(0x20, 16), sequentialBytes(0x30, 16), 7)));
  // A 15-byte artifact identifier is turned down while the context is being built, so the error
  // names the identifier and not a mismatch with the envelope.
  EXPECT_THAT(
      [&] {
        Service::openWithRecoveryKey(envelope, recoveryKey(), header, libraryDomainIdentifier,
                                     sequentialBytes(0x20, 15), sequentialBytes(0x30, 16), 7);
      },
      throwsEnvelope(EnvelopeCode::invalidArtifactIdentifier));
  // At this level the wrong kind of credential is an unexpected factor. The set-level functions
  // report it differently.
  EXPECT_THAT([&] { Service::openWithBackupPassphrase(envelope, passphrase, context); },
              throwsEnvelope(EnvelopeCode::unexpectedFactor));
}

}  // namespace
}  // namespace vorlaken
