#pragma once

// Stores in fresh temporary directories, readable identifiers, and helpers that look at or craft
// what lies on disk, for the rotation store's tests.

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenCore/hex.h"
#include "VorlakenCryptoPrimitives/sha256.h"
#include "VorlakenKeyManagement/key_envelope_rotation_store_v1.h"
#include "VorlakenTestKit/test_bytes.h"

#include "key_envelope_rotation_records_v1.h"
#include "key_envelope_rotation_store_v1_internal.h"
#include <fcntl.h>
#include <unistd.h>

namespace vorlaken::rotationtest {

namespace fs = std::filesystem;
using Store = VorlakenKeyEnvelopeRotationStoreV1;
using Internal = VorlakenKeyEnvelopeRotationStoreV1Internal;
using Error = VorlakenKeyEnvelopeRotationStoreV1Error;
using FaultPoint = VorlakenKeyEnvelopeRotationFaultPointV1;
using Target = VorlakenKeyEnvelopeRotationTargetV1;
using Evidence = VorlakenKeyEnvelopeRetirementEvidenceV1;
using Status = VorlakenKeyEnvelopeRotationStatusV1;
using Active = VorlakenKeyEnvelopeRotationActiveV1;
using Receipt = VorlakenKeyEnvelopeRotationReceiptV1;
using Bytes = std::vector<std::uint8_t>;
using testing::Eq;
using testing::Throws;

inline constexpr Target defaultTarget = Target::portableBackupPackageMasterKey;

// A 16-byte identifier whose first byte names it.
inline Bytes identifier(std::uint8_t first, std::uint8_t fill = 0xA0) {
  Bytes id(16, fill);
  id[0] = first;
  return id;
}

// The n-th of a series of identifiers (n below 65,536) whose first byte names the series.
inline Bytes numbered(std::uint8_t series, std::size_t n) {
  Bytes id = identifier(series);
  id[1] = static_cast<std::uint8_t>(n >> 8);
  id[2] = static_cast<std::uint8_t>(n);
  return id;
}

inline const Bytes slotIdentifier = identifier(0x5A, 0x55);

inline Bytes envelope(std::uint8_t fill, std::size_t count = 48) { return Bytes(count, fill); }

// Activation identifiers 0x01 A0..., 0x02 A0..., ... in the order they are drawn.
inline Store::RandomIdentifierFunction sequentialIdentifiers(std::uint8_t first = 1) {
  auto next = std::make_shared<std::uint8_t>(first);
  return [next] { return identifier((*next)++); };
}

inline Store makeStore(const fs::path& root,
                       Store::RandomIdentifierFunction random = sequentialIdentifiers(),
                       const VorlakenSystemCalls& calls = VorlakenSystemCalls::posix()) {
  return Internal::make(root, defaultTarget, slotIdentifier, calls, std::move(random));
}

inline void acceptEnvelope(std::span<const std::uint8_t> /*envelope*/) {}

inline std::optional<std::span<const std::uint8_t>> expecting(const Bytes& activation) {
  return std::span<const std::uint8_t>(activation);
}

inline Receipt rotate(const Store& store, std::optional<Bytes> expected, const Bytes& candidate,
                      const Bytes& envelopeBytes) {
  std::optional<std::span<const std::uint8_t>> expectation;
  if (expected) {
    expectation = std::span<const std::uint8_t>(*expected);
  }
  return store.rotate(expectation, candidate, envelopeBytes, acceptEnvelope);
}

inline std::string fileName(const Bytes& identifierBytes) {
  return lowercaseHex(identifierBytes) + ".cbor";
}

// The names in a directory of the store, sorted.
inline std::vector<std::string> namesIn(const fs::path& directory) {
  return testkit::directoryNames(directory);
}

// Every file of the store: its path relative to the root, and its content.
using Contents = std::vector<std::pair<std::string, Bytes>>;

// A snapshot of the store's files, to show that an operation changed nothing.
inline Contents contentsOf(const fs::path& root) {
  Contents contents;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      contents.emplace_back(fs::relative(entry.path(), root).string(),
                            testkit::readFile(entry.path()));
    }
  }
  std::sort(contents.begin(), contents.end());
  return contents;
}

inline Store::CandidateRecord candidateRecord(const Bytes& id, std::uint64_t generation,
                                              const Bytes& envelopeBytes,
                                              const Bytes& slot = slotIdentifier) {
  return Store::CandidateRecord::withEnvelope(defaultTarget, slot, id, generation, envelopeBytes);
}

inline Store::ActivationRecord activationRecord(const Bytes& id, const Store::CandidateRecord& c,
                                                std::optional<Bytes> parent,
                                                const Bytes& slot = slotIdentifier) {
  return Store::ActivationRecord(defaultTarget, slot, id, c.identifier(), c.generation(),
                                 std::move(parent), VorlakenSHA256::digest(c.encoded()));
}

// The system's calls, but removing an envelope file fails with EIO: a retirement then stops
// between its record and the deletion, as one killed there would.
inline VorlakenSystemCalls failingEnvelopeRemoval() {
  VorlakenSystemCalls calls = VorlakenSystemCalls::posix();
  calls.unlinkat = [](int directory, const char* path, int flags) {
    if (std::string_view(path).find("/envelopes/") != std::string_view::npos) {
      errno = EIO;
      return -1;
    }
    return ::unlinkat(directory, path, flags);
  };
  return calls;
}

// Writes a record file by hand, as another writer (or a damaged disk) might.
inline void place(const fs::path& directory, const Bytes& id, const Bytes& encoded) {
  testkit::writeFile(directory / fileName(id), encoded);
}

}  // namespace vorlaken::rotationtest
