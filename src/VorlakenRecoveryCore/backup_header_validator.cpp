/*
 * Checks a backup header by decoding it; the decoder's errors reach the caller unchanged.
 */
#include "VorlakenRecoveryCore/backup_header_validator.h"

namespace vorlaken {

VorlakenBackupFormatHeaderV1 VorlakenBackupHeaderValidator::validate(
    std::span<const std::uint8_t> headerData) {
  return VorlakenBackupFormatHeaderV1::decode(headerData);
}

}  // namespace vorlaken
