// The fixture file readers on one file's bytes: every input goes to the golden, key-envelope set,
// payload, graph and prototype-header verifiers, each of which refuses a document of another
// kind by its own schema.

#include <cstdint>
#include <span>

#include "fuzz_support.h"
#include "recovery_fixture_verifier_internal.h"

using namespace vorlaken;

namespace {

template <typename Verify>
void verify(std::span<const std::uint8_t> input, Verify verifier) {
  try {
    (void)verifier(input);
  } catch (const VorlakenError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace VorlakenRecoveryFixtureVerifier;
  const std::span<const std::uint8_t> input(data, size);
  verify(input, verifyGoldenFixtureBytes);
  verify(input, verifyKeyEnvelopeSetFixtureBytes);
  verify(input, verifyPayloadFixtureBytes);
  verify(input, verifyGraphFixtureBytes);
  verify(input, verifyPrototypeHeaderFixtureBytes);
  return 0;
}
