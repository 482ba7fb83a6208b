#pragma once

#include <cstdint>
#include <span>

#include "VorlakenCore/backup_format_header_v1.h"

namespace vorlaken {

// The recovery side's one place to check format-header bytes.
namespace VorlakenBackupHeaderValidator {

// VorlakenBackupFormatHeaderV1::decode; its errors and the CBOR codec's pass through.
VorlakenBackupFormatHeaderV1 validate(std::span<const std::uint8_t> headerData);

}  // namespace VorlakenBackupHeaderValidator

}  // namespace vorlaken
