#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "VorlakenCryptoPrimitives/backup_manifest_record_v1.h"

namespace vorlaken::VorlakenBackupManifestRecordCodecV1 {

// True when every element sorts strictly before its successor, bytes compared as unsigned and a
// proper prefix first. Empty and one-element lists are ordered.
bool areStrictlyOrdered(std::span<const std::vector<std::uint8_t>> list) noexcept;

// The layout rules of a resource's part list; throws invalidResourceLayout.
void validateResourceParts(std::span<const VorlakenBackupPayloadPartRecordV1> parts,
                           std::uint64_t resourceByteCount,
                           std::span<const std::uint8_t> resourceSHA256);

}  // namespace vorlaken::VorlakenBackupManifestRecordCodecV1
