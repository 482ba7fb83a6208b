// The desktop program's reading of what the command line printed: the input as the standard
// output of "inspect" and of "export", and as the standard error of a failed run. A recommended
// snapshot is one the document lists; the failure kind depends on the run's factor only to tell a
// wrong passphrase from a wrong recovery key, and not on the letter case of ASCII letters.

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "VorlakenRecoveryAppSupport/recovery_failure_kind.h"
#include "VorlakenRecoveryAppSupport/recovery_tool_documents.h"

#include "fuzz_support.h"

using namespace vorlaken;

namespace {

// The decoders' documented refusals; every other exception is a finding.
template <typename Decode>
void decodeOrRefuse(Decode decode) {
  try {
    decode();
  } catch (const nlohmann::json::parse_error&) {
  } catch (const nlohmann::json::out_of_range&) {
  } catch (const nlohmann::json::type_error&) {
  }
}

void checkRecommendation(const VorlakenRecoveryInspectionDocument& document) {
  const auto recommended = document.recommendedSnapshotCode();
  if (!recommended) {
    return;
  }
  const auto& snapshots = document.snapshots();
  if (std::none_of(snapshots.begin(), snapshots.end(),
                   [&](const auto& snapshot) { return snapshot.selectionCode == *recommended; })) {
    fuzz::propertyBroken("a recommended snapshot is one the document lists");
  }
}

std::uint8_t asciiUpperCase(std::uint8_t byte) {
  return byte >= 'a' && byte <= 'z' ? static_cast<std::uint8_t>(byte - 'a' + 'A') : byte;
}

void checkClassification(fuzz::ByteView standardError) {
  using Kind = VorlakenRecoveryFailureKind;
  VorlakenRecoveryProcessResult result;
  result.exitCode = 4;
  result.standardError.assign(standardError.begin(), standardError.end());
  const Kind passphrase = Kind::classify(result, VorlakenRecoveryAppFactor::backupPassphrase);
  const Kind recoveryKey = Kind::classify(result, VorlakenRecoveryAppFactor::recoveryKey);
  const bool wrongCredential =
      passphrase == Kind::wrongPassphrase && recoveryKey == Kind::wrongRecoveryKey;
  if (!wrongCredential && (passphrase != recoveryKey || passphrase == Kind::wrongPassphrase ||
                           passphrase == Kind::wrongRecoveryKey || passphrase == Kind::cancelled)) {
    fuzz::propertyBroken("the factor only tells a wrong passphrase from a wrong recovery key");
  }
  std::transform(result.standardError.begin(), result.standardError.end(),
                 result.standardError.begin(), asciiUpperCase);
  if (Kind::classify(result, VorlakenRecoveryAppFactor::backupPassphrase) != passphrase) {
    fuzz::propertyBroken("the failure kind does not depend on the case of ASCII letters");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::ByteView input(data, size);
  decodeOrRefuse([&] { checkRecommendation(VorlakenRecoveryInspectionDocument::decode(input)); });
  decodeOrRefuse([&] { (void)VorlakenRecoveryExportDocument::decode(input); });
  checkClassification(input);
  return 0;
}
