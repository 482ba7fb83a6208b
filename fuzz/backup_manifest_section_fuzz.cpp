// A manifest section's plaintext and the records in it: the section decoder, then the record
// decoder on every record. A section that decodes must be what its own records build again
// (makeSection) and must re-encode to exactly its input.

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "VorlakenCryptoPrimitives/backup_manifest_record_codec_v1.h"

#include "backup_graph_codec_v1.h"
#include "fuzz_support.h"

using namespace vorlaken;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  std::vector<VorlakenBackupManifestRecordV1> records;
  std::optional<VorlakenBackupManifestSectionV1> section;
  try {
    section.emplace(VorlakenBackupGraphV1::decodeManifestSection(input));
    records = VorlakenBackupManifestRecordCodecV1::records(*section);
  } catch (const VorlakenError&) {
    return 0;
  }
  const auto rebuilt = VorlakenBackupManifestRecordCodecV1::makeSection(
      section->identifier(), section->manifestIdentifier(), section->libraryDomainIdentifier(),
      section->ordinal(), section->kind(), records);
  if (rebuilt != *section) {
    fuzz::propertyBroken("a decoded section is the section its records make");
  }
  const auto encoded = VorlakenBackupGraphV1::encodeManifestSection(*section);
  if (!std::equal(encoded.begin(), encoded.end(), input.begin(), input.end())) {
    fuzz::propertyBroken("a decoded section re-encodes to its input");
  }
  return 0;
}
