// One portable key envelope. Input parts: the package's format-header bytes, the library domain
// identifier, a 32-byte recovery key and the envelope. The metadata parse runs on every envelope;
// a recovery-key envelope is then opened with the context its own metadata names. A passphrase
// envelope is not opened: its Argon2id cost (at least 64 MiB) would make every run a slow one,
// and the parse before the derivation is the metadata parse above.

#include <cstdint>
#include <span>

#include "VorlakenPortableKeyEnvelope/portable_key_envelope_v1.h"
#include "VorlakenRecoveryCore/portable_key_envelope_reader_v1.h"

#include "fuzz_support.h"

using namespace vorlaken;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::splitParts(std::span(data, size));
  if (parts.size() < 4) {
    return 0;
  }
  const auto headerData = parts[0];
  const auto libraryDomainIdentifier = parts[1];
  const auto recoveryKey = parts[2];
  const auto envelope = parts[3];
  try {
    const auto metadata = VorlakenPortableKeyEnvelopeV1::metadata(envelope);
    if (metadata.factor() != VorlakenPortableKeyFactorV1::recoveryKey) {
      return 0;
    }
    const auto key = VorlakenPortableKeyEnvelopeReaderV1::openWithRecoveryKey(
        envelope, recoveryKey, headerData, libraryDomainIdentifier, metadata.artifactIdentifier(),
        metadata.keySlotIdentifier(), metadata.generation());
  } catch (const VorlakenError&) {
  }
  return 0;
}
