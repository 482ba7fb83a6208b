/*
 * Checks the small value types of a package inspection: when payload evidence counts as complete,
 * what the production limits are, and which branch dispositions compare equal.
 */
#include "VorlakenRecoveryCore/recovery_package_inspection_v1.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenTestKit/test_bytes.h"

namespace vorlaken {
namespace {

using testkit::sequentialBytes;

TEST(PayloadFileEvidence, CompleteOnlyWhenEveryRequiredFileMatched) {
  struct Case {
    std::string name;
    VorlakenRecoveryPayloadFileEvidenceV1 evidence;
    bool complete;
  };
  // In each row the first count is what was required and the second what matched; the other three
  // hold one kind of failure each. The last row shows that matching 2 of 2 is not enough while a
  // file is still counted as unreadable.
  const std::vector<Case> cases{
      {"all five counts zero", {}, true},
      {"every file matching", {3, 3, 0, 0, 0}, true},
      {"one missing", {3, 2, 1, 0, 0}, false},
      {"one mismatched", {3, 2, 0, 1, 0}, false},
      {"one unreadable", {3, 2, 0, 0, 1}, false},
      {"unreadable whatever the other counts", {2, 2, 0, 0, 1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.evidence.isComplete(), c.complete);
  }
}

TEST(InspectionLimits, ProductionLimits) {
  // Compared at compile time, so the constructor and the equality operator have to remain
  // constexpr.
  static_assert(VorlakenRecoveryInspectionLimitsV1::production ==
                VorlakenRecoveryInspectionLimitsV1(268'435'456, 1'000'000));
  // The same limit written another way: 0x10000000 is 268,435,456 bytes, or 256 MiB.
  EXPECT_EQ(VorlakenRecoveryInspectionLimitsV1::production.maximumManifestPlaintextByteCount(),
            0x10000000U);
  EXPECT_NE(VorlakenRecoveryInspectionLimitsV1(0, 0),
            VorlakenRecoveryInspectionLimitsV1::production);
}

TEST(BranchDisposition, EqualityComparesCaseAndCanonicalTip) {
  using Disposition = VorlakenRecoveryBranchDispositionV1;
  EXPECT_EQ(Disposition::noPublishedHead(), Disposition::noPublishedHead());
  // The two identifiers are separate vectors, so equality has to compare their bytes.
  EXPECT_EQ(Disposition::canonicalizedBranches(sequentialBytes(1, 16)),
            Disposition::canonicalizedBranches(sequentialBytes(1, 16)));
  EXPECT_NE(Disposition::canonicalizedBranches(sequentialBytes(1, 16)),
            Disposition::canonicalizedBranches(sequentialBytes(2, 16)));
  EXPECT_NE(Disposition::singleBranch(), Disposition::unresolvedFork());
  EXPECT_EQ(Disposition::canonicalizedBranches(sequentialBytes(1, 16)).canonicalTipIdentifier(),
            sequentialBytes(1, 16));
}

}  // namespace
}  // namespace vorlaken
