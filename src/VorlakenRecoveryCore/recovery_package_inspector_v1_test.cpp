/*
 * Exercises the public entry points of the inspector on packages written to a temporary directory.
 * A package gets a history of snapshot, commit and head, is opened with a recovery key or a
 * passphrase, and the result is compared with the inspection the test package makes itself. Other
 * tests alter the package or the credential and expect a particular error code. The last one opens
 * a reader, unlocks the key once and uses both for an inspection and for fetching one snapshot.
 */
#include "VorlakenRecoveryCore/recovery_package_inspector_v1.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenTestKit/test_bytes.h"

#include "recovery_inspector_test_package.h"

namespace vorlaken {
namespace {

namespace Inspector = VorlakenRecoveryPackageInspectorV1;
using Factor = VorlakenRecoveryPortableFactorV1;
using Inspection = VorlakenRecoveryPackageInspectionV1;
using Limits = VorlakenRecoveryInspectionLimitsV1;
using inspectortest::Bytes;
using inspectortest::ErrorCode;
using inspectortest::Path;
using inspectortest::TestPackage;
using inspectortest::throwsError;
using testkit::bytesOf;
using testkit::TemporaryDirectory;

// The same inspection, reported for another factor.
Inspection withFactor(const Inspection& inspection, Factor factor) {
  // The factor is fixed at construction, so the inspection is rebuilt with every other value taken
  // over unchanged.
  return Inspection(inspection.packageIdentifier(), inspection.libraryDomainIdentifier(),
                    inspection.formatIdentifier(), inspection.formatVersion(), factor,
                    inspection.branchDisposition(), inspection.preservedBranches(),
                    inspection.authenticatedSnapshots(), inspection.authenticatedCommitCount(),
                    inspection.authenticatedHeadCount(), inspection.maximumWriterEpoch(),
                    inspection.keyEnvelopeSetSHA256());
}

class InspectorEntryPointTest : public testing::Test {
 protected:
  // The order is forced by the data: the commit is written from the snapshot's result and the head
  // from the commit.
  void writeHistory(TestPackage& package) {
    const auto root = package.writeCommit(1, package.writeSnapshot(1, package.chunkedItem(1)));
    package.writeHead(1, root);
  }

  // The key is that of package_ whatever url names, so a test can point it at another path and
  // vary nothing else.
  Inspection inspectWithRecoveryKey(const Path& url, const Limits& limits = Limits::production) {
    return Inspector::inspectWithRecoveryKey(url, package_.recoveryKey(), limits);
  }

  // Must be declared before package_, which is written into this directory during its own
  // construction and is destroyed first.
  TemporaryDirectory directory_;
  TestPackage package_{directory_.path()};
};

TEST_F(InspectorEntryPointTest, UnlocksWithEitherCredentialAndReportsItsFactor) {
  // The second package lies in the same directory under its own name. The fixture's package_ stays
  // without a passphrase and serves the last refusal below.
  TestPackage withPassphrase(directory_.path(), /*withPassphrase=*/true, "second.vorlaken");
  writeHistory(withPassphrase);
  const auto expected = withPassphrase.inspect();
  EXPECT_EQ(Inspector::inspectWithRecoveryKey(withPassphrase.url(), withPassphrase.recoveryKey()),
            expected);
  EXPECT_EQ(Inspector::inspectWithBackupPassphrase(withPassphrase.url(),
                                                   bytesOf(TestPackage::passphrase)),
            withFactor(expected, Factor::backupPassphrase));

  // A credential that opens nothing, before or after a derivation.
  const std::vector<std::function<void()>> refused{
      [&] {
        Inspector::inspectWithBackupPassphrase(withPassphrase.url(),
                                               bytesOf("correct horse battery staple lorem ipsun"));
      },
      [&] { Inspector::inspectWithBackupPassphrase(withPassphrase.url(), Bytes{}); },
      [&] {
        // A span of fixed length 32 has to be constructed explicitly from a vector, and the vector
        // must really hold 32 bytes.
        const Bytes otherKey(32, 0x61);
        Inspector::inspectWithRecoveryKey(withPassphrase.url(),
                                          std::span<const std::uint8_t, 32>(otherKey));
      },
      // This package has no passphrase envelope.
      [&] {
        Inspector::inspectWithBackupPassphrase(package_.url(), bytesOf(TestPackage::passphrase));
      },
  };
  // A wrong passphrase, an empty one, a wrong key and a missing passphrase envelope all have to
  // give the same code.
  for (const auto& call : refused) {
    EXPECT_THAT(call, throwsError(ErrorCode::unlockFailed));
  }
}

TEST_F(InspectorEntryPointTest, ThePackageAndItsEnvelopeSetMustBelongTogether) {
  writeHistory(package_);
  // The untouched package opens first, so the refusals that follow can be put down to the changes.
  EXPECT_EQ(inspectWithRecoveryKey(package_.url()), package_.inspect());

  TemporaryDirectory other;
  const TestPackage stranger(other.path(), false, "library.vorlaken", /*number=*/2);
  const Path envelopeFile = package_.url() / "key-envelopes.cbor";
  // Kept so that the envelope file can be put back after each case.
  const Bytes original = testkit::readFile(envelopeFile);
  struct Case {
    const char* name;
    std::function<void()> change;
    Path url;
  };
  const Case cases[] = {
      {"a directory without the package extension", [] {}, directory_.path()},
      {"a path where nothing is", [] {}, directory_.path() / "absent.vorlaken"},
      {"no key-envelope file", [&] { std::filesystem::remove(envelopeFile); }, package_.url()},
      {"a key-envelope file of one byte", [&] { testkit::writeFile(envelopeFile, Bytes{0xA0}); },
       package_.url()},
      {"another package's envelope set",
       [&] {
         // By default copy_file reports an error when the target exists, so the old file has to go
         // first.
         std::filesystem::remove(envelopeFile);
         std::filesystem::copy_file(stranger.url() / "key-envelopes.cbor", envelopeFile);
       },
       package_.url()},
      {"an unexpected entry in the package root",
       [&] { testkit::writeFile(package_.url() / "notes.txt", Bytes{1}); }, package_.url()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    EXPECT_THAT([&] { inspectWithRecoveryKey(c.url); }, throwsError(ErrorCode::invalidPackage));
    // Opening a reader takes no credential, so this shows that the refusal does not depend on the
    // key.
    EXPECT_THAT([&] { Inspector::openEnvelopeReader(c.url); },
                throwsError(ErrorCode::invalidPackage));
    // Every case is undone before the next one, or its change would mask the next cause. Removing
    // a file that is not there is no error, so the same steps serve all cases.
    std::filesystem::remove(package_.url() / "notes.txt");
    std::filesystem::remove(envelopeFile);
    testkit::writeFile(envelopeFile, original);
  }
  // With the last change undone the package opens again and reports its own identifier and
  // envelope set.
  const auto reader = Inspector::openEnvelopeReader(package_.url());
  EXPECT_EQ(reader.envelopeSetSHA256(), package_.envelopeSetSHA256());
  EXPECT_EQ(reader.package().header().packageIdentifier(), package_.packageIdentifier());
}

TEST_F(InspectorEntryPointTest, InspectionErrorsPassThroughTheCredentialEntryPoints) {
  writeHistory(package_);
  // The limits are tried on the undamaged package, so the zero limits alone cause this error.
  EXPECT_THAT([&] { inspectWithRecoveryKey(package_.url(), Limits(0, 0)); },
              throwsError(ErrorCode::resourceLimitExceeded));
  for (const auto& entry : std::filesystem::directory_iterator(package_.directory("commits"))) {
    inspectortest::flipByte(entry.path(), 50);
  }
  // Here the production limits apply again, which leaves the flipped bytes in the commit files as
  // the cause.
  EXPECT_THAT([&] { inspectWithRecoveryKey(package_.url()); },
              throwsError(ErrorCode::integrityFailure));
}

TEST_F(InspectorEntryPointTest, TheExportersPathThroughAReader) {
  // The result is kept because its records are compared with those read back at the end.
  const auto written = package_.writeSnapshot(1, package_.packedItems(1, 1, 3));
  const auto root = package_.writeCommit(1, written);
  package_.writeHead(1, root);
  const auto reader = Inspector::openEnvelopeReader(package_.url());
  // The key is unlocked once and has to stay in scope for both calls that use its bytes.
  const SecretKey32 bpmk = reader.openWithRecoveryKey(package_.recoveryKey());
  EXPECT_EQ(Inspector::inspect(reader, bpmk.bytes(), Factor::recoveryKey), package_.inspect());
  // The snapshot is looked up by the identifier of its commit and must bring back that commit and
  // exactly the records that were written.
  const auto authenticated =
      Inspector::authenticatedSnapshot(root.reference().identifier(), reader, bpmk.bytes());
  EXPECT_EQ(authenticated.authenticatedCommit(), root);
  EXPECT_EQ(authenticated.records(), written.records);
}

}  // namespace
}  // namespace vorlaken
