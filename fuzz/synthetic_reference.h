#pragma once

#include <cstdint>
#include <vector>

#include "VorlakenCryptoPrimitives/backup_artifact_reference_v1.h"

namespace vorlaken::fuzz {

// The reference the commit-graph harness gives a decoded commit or head in place of the one its
// sealed frame would have. The scan compares references as whole values only, so any fixed
// function of the identifier serves; seeds name their parents, acknowledged tips and head targets
// by it, and a mutation anywhere but in a named identifier keeps the graph connected.
inline VorlakenBackupArtifactReferenceV1 syntheticReference(
    const std::vector<std::uint8_t>& identifier) {
  std::vector<std::uint8_t> digest = identifier;
  digest.insert(digest.end(), identifier.begin(), identifier.end());
  return VorlakenBackupArtifactReferenceV1(identifier, /*frameByteCount=*/1, digest,
                                           /*plaintextByteCount=*/1, digest);
}

}  // namespace vorlaken::fuzz
