// The bridge's value types as keys of unordered containers: the factor, the failure kind and the
// two error types.

#include <cstddef>
#include <functional>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "VorlakenRecoveryAppSupport/recovery_credential_session.h"
#include "VorlakenRecoveryAppSupport/recovery_failure_kind.h"
#include "VorlakenRecoveryAppSupport/recovery_package_preparation.h"
#include "VorlakenRecoveryAppSupport/recovery_process_runner.h"

namespace vorlaken {
namespace {

// `values` holds every case once. Each goes into a set twice, through two separately made
// copies: equal values must hash alike and meet as one entry, distinct ones must stay apart.
template <typename Value>
void expectHashesAsItCompares(const std::vector<Value>& values) {
  std::unordered_set<Value> set;
  for (const Value& value : values) {
    const Value copy = value;
    EXPECT_EQ(std::hash<Value>{}(value), std::hash<Value>{}(copy));
    set.insert(value);
    set.insert(copy);
  }
  EXPECT_EQ(set.size(), values.size());
  for (const Value& value : values) {
    EXPECT_EQ(set.count(value), 1U);
  }
}

TEST(BridgeHashing, EqualValuesHashAlikeAndEveryCaseIsItsOwnKey) {
  {
    SCOPED_TRACE("VorlakenRecoveryAppFactor");
    expectHashesAsItCompares(std::vector<VorlakenRecoveryAppFactor>(
        VorlakenRecoveryAppFactor::allCases.begin(), VorlakenRecoveryAppFactor::allCases.end()));
  }
  {
    SCOPED_TRACE("VorlakenRecoveryFailureKind");
    using Kind = VorlakenRecoveryFailureKind;
    expectHashesAsItCompares(
        std::vector<Kind>{Kind::cancelled, Kind::wrongPassphrase, Kind::wrongRecoveryKey,
                          Kind::invalidPackage, Kind::packageUnavailable, Kind::integrityFailure,
                          Kind::destinationExists, Kind::destinationUnavailable, Kind::generic});
  }
  {
    SCOPED_TRACE("VorlakenRecoveryProcessError");
    using Code = VorlakenRecoveryProcessErrorCode;
    std::vector<VorlakenRecoveryProcessError> errors;
    for (const Code code : {Code::executableUnavailable, Code::operationAlreadyRunning,
                            Code::temporaryOutputUnavailable, Code::launchFailed, Code::timedOut}) {
      errors.emplace_back(code);
    }
    expectHashesAsItCompares(errors);
  }
  {
    SCOPED_TRACE("VorlakenRecoveryPackagePreparationError");
    expectHashesAsItCompares(std::vector<VorlakenRecoveryPackagePreparationError>{
        VorlakenRecoveryPackagePreparationError(
            VorlakenRecoveryPackagePreparationErrorCode::downloadFailed)});
  }
}

}  // namespace
}  // namespace vorlaken
