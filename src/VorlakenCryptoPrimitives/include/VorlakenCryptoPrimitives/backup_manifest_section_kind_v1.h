#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace vorlaken {

// The seven kinds of manifest record. The raw value is the case index, and this is also the order
// in which a manifest root lists its sections and in which counts are kept.
enum class VorlakenBackupManifestSectionKindV1 : std::uint8_t {
  payloadKey,
  item,
  resource,
  folder,
  album,
  membership,
  tombstone,
};

inline constexpr std::array<VorlakenBackupManifestSectionKindV1, 7> allManifestSectionKindsV1{
    VorlakenBackupManifestSectionKindV1::payloadKey,
    VorlakenBackupManifestSectionKindV1::item,
    VorlakenBackupManifestSectionKindV1::resource,
    VorlakenBackupManifestSectionKindV1::folder,
    VorlakenBackupManifestSectionKindV1::album,
    VorlakenBackupManifestSectionKindV1::membership,
    VorlakenBackupManifestSectionKindV1::tombstone,
};

constexpr std::uint64_t rawValue(VorlakenBackupManifestSectionKindV1 kind) noexcept {
  return static_cast<std::uint64_t>(kind);
}

// The kind whose raw value is `raw`; nothing for 7 and above.
constexpr std::optional<VorlakenBackupManifestSectionKindV1> manifestSectionKindV1FromRawValue(
    std::uint64_t raw) noexcept {
  if (raw >= allManifestSectionKindsV1.size()) {
    return std::nullopt;
  }
  return allManifestSectionKindsV1[raw];
}

}  // namespace vorlaken
