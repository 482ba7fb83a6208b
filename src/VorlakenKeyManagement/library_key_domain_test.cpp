/*
 * Pins down the identifier's length and equality, the rule for pairing two libraries, and the
 * policy table for each factor. Refusals are matched against the complete error value, so the
 * right type with the wrong code or counts still fails. The policy's expected answers are written
 * out as literals rather than computed, so a changed rule has to be changed here as well.
 */
#include "VorlakenKeyManagement/library_key_domain.h"

#include <unordered_set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenTestKit/test_bytes.h"

namespace vorlaken {
namespace {

using testing::Eq;
using testing::Throws;
using testkit::sequentialBytes;

using Bytes = std::vector<std::uint8_t>;
using Factor = VorlakenKeyProtectionFactor;
using Root = VorlakenWrappedRootKey;

TEST(LibraryDomainIdentifier, IsSixteenBytes) {
  // The nearest lengths on either side of 16. The error must carry the expected count and the
  // actual one, so 15 bytes give invalidByteCount(16, 15).
  for (const std::int64_t count : {15, 17}) {
    EXPECT_THAT([&] { VorlakenLibraryDomainIdentifier(Bytes(static_cast<std::size_t>(count), 1)); },
                Throws<VorlakenLibraryDomainIdentifierError>(
                    Eq(VorlakenLibraryDomainIdentifierError::invalidByteCount(16, count))));
  }
  const VorlakenLibraryDomainIdentifier identifier(sequentialBytes(0x10, 16));
  EXPECT_EQ(identifier.encoded(), sequentialBytes(0x10, 16));
  // Two separately built but equal identifiers must collapse into one entry, which exercises the
  // hash and the equality together.
  const std::unordered_set<VorlakenLibraryDomainIdentifier> set{
      identifier, VorlakenLibraryDomainIdentifier(sequentialBytes(0x10, 16))};
  EXPECT_EQ(set.size(), 1U);
}

TEST(LibraryIsolationPolicy, PrimaryAndDecoyShareNeitherRoleNorIdentifier) {
  // The sequences start one apart, so the two identifiers differ at every position although they
  // share most of their values.
  const VorlakenLibraryDomainIdentifier one(sequentialBytes(1, 16));
  const VorlakenLibraryDomainIdentifier two(sequentialBytes(2, 16));
  const VorlakenLibraryKeyDomain primaryOne(VorlakenLibraryRole::primary, one);
  const VorlakenLibraryKeyDomain primaryTwo(VorlakenLibraryRole::primary, two);
  const VorlakenLibraryKeyDomain decoyOne(VorlakenLibraryRole::decoy, one);
  const VorlakenLibraryKeyDomain decoyTwo(VorlakenLibraryRole::decoy, two);
  const auto duplicateRole = Throws<VorlakenLibraryIsolationError>(
      Eq(VorlakenLibraryIsolationError(VorlakenLibraryIsolationErrorCode::duplicateRole)));
  const auto reused = Throws<VorlakenLibraryIsolationError>(
      Eq(VorlakenLibraryIsolationError(VorlakenLibraryIsolationErrorCode::reusedDomainIdentifier)));

  EXPECT_THAT(
      [&] { VorlakenLibraryIsolationPolicy::validatePrimaryDecoyPair(primaryOne, primaryTwo); },
      duplicateRole);
  // One domain passed twice breaks both rules; expecting duplicateRole fixes the order of the
  // checks.
  EXPECT_THAT([&] { VorlakenLibraryIsolationPolicy::validatePrimaryDecoyPair(decoyOne, decoyOne); },
              duplicateRole);
  // The reused identifier is tried in both argument orders, since neither role has a fixed place
  // in the pair.
  EXPECT_THAT(
      [&] { VorlakenLibraryIsolationPolicy::validatePrimaryDecoyPair(primaryOne, decoyOne); },
      reused);
  EXPECT_THAT(
      [&] { VorlakenLibraryIsolationPolicy::validatePrimaryDecoyPair(decoyOne, primaryOne); },
      reused);
  EXPECT_NO_THROW(VorlakenLibraryIsolationPolicy::validatePrimaryDecoyPair(primaryOne, decoyTwo));
  EXPECT_NO_THROW(VorlakenLibraryIsolationPolicy::validatePrimaryDecoyPair(decoyTwo, primaryOne));
}

TEST(KeyDomainPolicy, EveryFactorHasItsRow) {
  struct Row {
    Factor factor;
    bool wrapsLibraryMaster;
    bool wrapsBackupPackageMaster;
    bool portable;
    bool deviceOnly;
  };
  // Values follow the order of Row's members. The recoveryKey row is the only one that wraps both
  // roots, and localPassphrase is the only one neither portable nor device-only. A new factor
  // needs a row here, as the loop covers just what is listed.
  const Row rows[] = {
      {Factor::localPassphrase, true, false, false, false},
      {Factor::numericAppCodeWithDeviceBinding, true, false, false, true},
      {Factor::biometricDeviceKey, true, false, false, true},
      {Factor::backupPassphrase, false, true, true, false},
      {Factor::recoveryKey, true, true, true, false},
  };
  for (const auto& row : rows) {
    // Adds the factor's number to a failure message, since the expectations are the same for each
    // row.
    SCOPED_TRACE(static_cast<int>(row.factor));
    EXPECT_EQ(VorlakenKeyDomainPolicy::permits(row.factor, Root::libraryMaster),
              row.wrapsLibraryMaster);
    EXPECT_EQ(VorlakenKeyDomainPolicy::permits(row.factor, Root::backupPackageMaster),
              row.wrapsBackupPackageMaster);
    EXPECT_EQ(VorlakenKeyDomainPolicy::isPortable(row.factor), row.portable);
    EXPECT_EQ(VorlakenKeyDomainPolicy::requiresThisDeviceOnlyMaterial(row.factor), row.deviceOnly);
  }
}

}  // namespace
}  // namespace vorlaken
