// The recovery-key mnemonic: 24 words to 32 bytes of entropy. Entropy read from a phrase must
// read back from the phrase written for it.

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "VorlakenKeyManagement/recovery_key_mnemonic_v1.h"

#include "fuzz_support.h"

using namespace vorlaken;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  SecretKey32 entropy;
  try {
    entropy = VorlakenRecoveryKeyMnemonicV1::entropy(
        std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const VorlakenError&) {
    return 0;
  }
  const auto phrase = VorlakenRecoveryKeyMnemonicV1::phrase(entropy.bytes());
  const auto again = VorlakenRecoveryKeyMnemonicV1::entropy(
      std::string_view(reinterpret_cast<const char*>(phrase.data()), phrase.size()));
  if (!std::equal(again.bytes().begin(), again.bytes().end(), entropy.bytes().begin())) {
    fuzz::propertyBroken("the entropy of a phrase reads back from the phrase written for it");
  }
  return 0;
}
