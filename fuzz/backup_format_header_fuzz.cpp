// The format header as the recovery side checks it. A header that decodes must survive its own
// encoding: decoding encoded() gives the same header back.

#include <cstdint>
#include <span>

#include "VorlakenCore/backup_format_header_v1.h"
#include "VorlakenCore/deterministic_cbor.h"
#include "VorlakenRecoveryCore/backup_header_validator.h"

#include "fuzz_support.h"

using namespace vorlaken;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const auto header = VorlakenBackupHeaderValidator::validate(std::span(data, size));
    if (VorlakenBackupFormatHeaderV1::decode(header.encoded()) != header) {
      fuzz::propertyBroken("a decoded format header decodes again from its encoding");
    }
  } catch (const VorlakenError&) {
  }
  return 0;
}
