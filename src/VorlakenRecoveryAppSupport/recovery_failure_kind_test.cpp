/*
 * Classifies a table of process results and compares the kind that comes back. Each row gives an
 * exit status and the bytes on standard error, and is classified twice, once per factor. The rows
 * cover statuses 15 and -15, the eight phrases, and text that has to end as the generic kind.
 */
#include "VorlakenRecoveryAppSupport/recovery_failure_kind.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge_test_support.h"

namespace vorlaken {
namespace {

using bridge_test::bytesOf;
using Kind = VorlakenRecoveryFailureKind;
using Factor = VorlakenRecoveryAppFactor;

// The command line's own messages are classified in the tests that run it; these cases are the
// rule's edges.
TEST(FailureKind, ClassifiesByStatusThenByTheFirstPhrase) {
  struct Case {
    std::string name;
    std::int32_t exitCode;
    // Raw bytes, since some rows are ill-formed UTF-8. The zero-byte row passes its length, 23
    // (one zero and 22 characters), because a plain literal would end at the zero.
    std::string standardError;
    // The two expected kinds differ only in rows whose matching phrase leaves the choice to the
    // factor.
    Kind passphraseKind;
    Kind recoveryKeyKind;
  };
  // Where a text holds two phrases, the classifier's table decides, not the position in the text:
  // "did not unlock" stands second in the text but first in the table. Statuses other than 15 and
  // -15 do not affect the result.
  const std::vector<Case> cases = {
      {"15 whatever the text", 15, "integrity verification failed", Kind::cancelled,
       Kind::cancelled},
      {"-15 whatever the text", -15, "did not unlock", Kind::cancelled, Kind::cancelled},
      {"15 with bytes that are not UTF-8", 15, "\xff", Kind::cancelled, Kind::cancelled},
      {"did not unlock", 4, "The key did not unlock it.", Kind::wrongPassphrase,
       Kind::wrongRecoveryKey},
      {"credential is invalid", 3, "That credential is invalid.", Kind::wrongPassphrase,
       Kind::wrongRecoveryKey},
      {"invalid or unsupported", 4, "x invalid or unsupported x", Kind::invalidPackage,
       Kind::invalidPackage},
      {"package is unavailable", 4, "the package is unavailable", Kind::packageUnavailable,
       Kind::packageUnavailable},
      {"integrity verification failed", 4, "integrity verification failed", Kind::integrityFailure,
       Kind::integrityFailure},
      {"destination already exists", 5, "destination already exists", Kind::destinationExists,
       Kind::destinationExists},
      {"destination is unavailable", 5, "destination is unavailable", Kind::destinationUnavailable,
       Kind::destinationUnavailable},
      {"output could not be written", 5, "output could not be written",
       Kind::destinationUnavailable, Kind::destinationUnavailable},
      {"capital letters", 4, "INVALID OR UNSUPPORTED", Kind::invalidPackage, Kind::invalidPackage},
      {"the earlier row wins", 4, "package is unavailable; did not unlock", Kind::wrongPassphrase,
       Kind::wrongRecoveryKey},
      {"Unicode lower-casing (KELVIN SIGN)", 4, "did not unloc\u212A", Kind::wrongPassphrase,
       Kind::wrongRecoveryKey},
      {"a phrase split by a line feed", 4, "package is\nunavailable", Kind::generic, Kind::generic},
      {"not UTF-8", 4, "package is unavailable\xff", Kind::generic, Kind::generic},
      {"an overlong encoding", 4, "package is unavailable\xc0\xaf", Kind::generic, Kind::generic},
      {"an encoded surrogate", 4, "package is unavailable\xed\xa0\x80", Kind::generic,
       Kind::generic},
      {"a zero byte is text", 4, std::string("\0package is unavailable", 23),
       Kind::packageUnavailable, Kind::packageUnavailable},
      {"empty", 4, "", Kind::generic, Kind::generic},
      {"status 2 without a phrase", 2, "Usage:\n", Kind::generic, Kind::generic},
      {"status 0 without a phrase", 0, "", Kind::generic, Kind::generic},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Standard output carries a phrase in every row. If the classifier read it, the rows that
    // expect the generic kind would fail.
    const VorlakenRecoveryProcessResult result{c.exitCode, bytesOf("did not unlock"),
                                               bytesOf(c.standardError)};
    EXPECT_EQ(Kind::classify(result, Factor::backupPassphrase), c.passphraseKind);
    EXPECT_EQ(Kind::classify(result, Factor::recoveryKey), c.recoveryKeyKind);
  }
}

}  // namespace
}  // namespace vorlaken
