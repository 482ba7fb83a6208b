// The semantic validation of a whole manifest. Input parts: the package identifier, the library
// domain identifier, the 32-byte package master key (which unwraps the payload keys), then the
// manifest's section plaintexts. Sections that do not decode are left out, so that the records of
// the others still reach the validator. Whether a manifest is valid, and its summary, must not
// depend on the order of its records: the validation runs again on them reversed.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "VorlakenCryptoPrimitives/backup_manifest_record_codec_v1.h"

#include "backup_graph_codec_v1.h"
#include "fuzz_support.h"

using namespace vorlaken;

namespace {

std::optional<VorlakenBackupManifestSemanticSummaryV1> summarize(
    std::span<const VorlakenBackupManifestRecordV1> records,
    const std::vector<fuzz::ByteView>& parts) {
  try {
    return VorlakenBackupManifestRecordCodecV1::validateAndSummarize(records, parts[0], parts[1],
                                                                     parts[2]);
  } catch (const VorlakenError&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::splitParts(std::span(data, size));
  if (parts.size() < 4) {
    return 0;
  }
  std::vector<VorlakenBackupManifestRecordV1> records;
  for (std::size_t index = 3; index < parts.size(); ++index) {
    try {
      auto sectionRecords = VorlakenBackupManifestRecordCodecV1::records(
          VorlakenBackupGraphV1::decodeManifestSection(parts[index]));
      records.insert(records.end(), std::make_move_iterator(sectionRecords.begin()),
                     std::make_move_iterator(sectionRecords.end()));
    } catch (const VorlakenError&) {
    }
  }
  const auto summary = summarize(records, parts);
  std::reverse(records.begin(), records.end());
  if (summarize(records, parts) != summary) {
    fuzz::propertyBroken("a manifest's validity and summary do not depend on its record order");
  }
  return 0;
}
