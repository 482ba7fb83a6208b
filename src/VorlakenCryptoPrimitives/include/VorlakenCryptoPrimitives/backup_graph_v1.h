#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "VorlakenCore/backup_format_v1.h"
#include "VorlakenCryptoPrimitives/backup_artifact_reference_v1.h"
#include "VorlakenCryptoPrimitives/backup_graph_records_v1.h"
#include "VorlakenCryptoPrimitives/backup_graph_v1_error.h"
#include "VorlakenCryptoPrimitives/backup_manifest_counts_v1.h"

namespace vorlaken {

// The backup object graph on disk: every record is one file holding the AES-256-GCM sealed frame
// of its canonical CBOR, under the package master key (`bpmk`) and bound through associated data
// to the package, the library domain, its identifier, its kind and an ordinal.
//
// The key buffer belongs to the caller: nothing here keeps or zeroes it.
namespace VorlakenBackupGraphV1 {

// True when every byte string sorts strictly before the next (unsigned byte-wise, a proper prefix
// first). An empty and a one-element list are ordered.
bool areStrictlyOrdered(std::span<const std::vector<std::uint8_t>> byteStrings) noexcept;

// Checks a manifest root's section list against its counts. Throws invalidSectionSet (more than
// 4,096 sections; ordinals not 0...n-1 in order; a repeated artifact identifier; kinds out of
// order, or overlapping sort-key ranges within a kind; a kind's record total different from its
// count), or invalidCount when a kind's record total overflows.
void validateSectionSet(std::span<const VorlakenBackupManifestSectionReferenceV1> sections,
                        const VorlakenBackupManifestCountsV1& counts);

// SHA-256 of the CBOR array of the section references, exactly the bytes a manifest root stores
// for its section list. Passes on a VorlakenCBORError of the encoder.
std::vector<std::uint8_t> sectionSetDigest(
    std::span<const VorlakenBackupManifestSectionReferenceV1> sections);

}  // namespace VorlakenBackupGraphV1

}  // namespace vorlaken
