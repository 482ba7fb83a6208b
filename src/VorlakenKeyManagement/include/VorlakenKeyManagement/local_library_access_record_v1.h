#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "VorlakenCore/deterministic_cbor.h"
#include "VorlakenCryptoSupport/vorlaken_error.h"
#include "VorlakenKeyManagement/key_hierarchy_factory.h"
#include "VorlakenKeyManagement/library_key_domain.h"
#include "VorlakenKeyManagement/local_unlock_envelope_v1.h"

namespace vorlaken {

// One way into a library: an unlock envelope of the library master key under one factor, and
// the identifier its context names. Nothing is checked here; the record checks its slots.
struct VorlakenLocalLibraryUnlockSlotV1 {
  VorlakenLocalUnlockFactorV1 factor;
  VorlakenLocalKeyIdentifier envelopeIdentifier;
  std::vector<std::uint8_t> envelope;

  friend bool operator==(const VorlakenLocalLibraryUnlockSlotV1&,
                         const VorlakenLocalLibraryUnlockSlotV1&) = default;
};

enum class VorlakenLocalLibraryAccessRecordV1ErrorCode : std::uint8_t {
  invalidFieldType,  // value: the map key whose value has the wrong CBOR type
  malformedRecord,
  unsupportedSchema,
  unsupportedVersion,
  invalidFieldSet,
  invalidDatabaseKeyEnvelope,
  invalidUnlockSlot,
  duplicateUnlockFactor,
  duplicateEnvelopeIdentifier,
  missingKnowledgeFactor,
};

class VorlakenLocalLibraryAccessRecordV1Error final
    : public VorlakenCodedError<VorlakenLocalLibraryAccessRecordV1Error,
                                VorlakenLocalLibraryAccessRecordV1ErrorCode> {
 public:
  using VorlakenCodedError::VorlakenCodedError;
  static const char* nameOf(Code code) noexcept;
};

// What a library keeps on the device to be opened again, in the file "key-envelopes.bin": the
// database key sealed under the library master key, and one to four unlock slots, each sealing
// the master key under another factor. At least one slot is a knowledge factor (a local
// passphrase or a device-bound app code): biometry and the recovery key alone are not enough.
//
// Slots are kept in ascending order of their factor's raw value, however they were given or
// stored; so a file written in another order decodes to a record that encodes to other bytes.
class VorlakenLocalLibraryAccessRecordV1 {
 public:
  static constexpr std::string_view schemaIdentifier = "com.vorlaken.local.library-access.v1";
  static constexpr std::uint64_t schemaVersion = 1;
  static constexpr std::string_view fileName = "key-envelopes.bin";
  static constexpr std::int64_t maximumEncodedByteCount = 16384;
  static constexpr std::size_t maximumUnlockSlotCount = 4;
  static constexpr std::size_t maximumEnvelopeByteCount = 4096;
  // 16384 bytes, byte strings of 4096, texts of 128, 8 items a container, 48 items, depth 4.
  static constexpr VorlakenCBORLimits limits{maximumEncodedByteCount, 4096, 128, 8, 48, 4};

  // Sorts the slots, then validates: invalidDatabaseKeyEnvelope for an envelope of 0 or more
  // than 4096 bytes; invalidUnlockSlot for 0 or more than 4 slots or a slot envelope of 0 or more
  // than 4096 bytes; duplicateUnlockFactor; duplicateEnvelopeIdentifier; missingKnowledgeFactor.
  VorlakenLocalLibraryAccessRecordV1(VorlakenLibraryDomainIdentifier libraryDomainIdentifier,
                                     VorlakenLocalKeyIdentifier databaseKeyIdentifier,
                                     std::vector<std::uint8_t> databaseKeyEnvelope,
                                     std::vector<VorlakenLocalLibraryUnlockSlotV1> unlockSlots);

  // Deterministic CBOR: {0: schema, 1: 1, 2: library, 3: database key identifier, 4: database
  // key envelope, 5: [slot maps {0: factor, 1: envelope identifier, 2: envelope}]}. Validates
  // again; a CBOR error (such as more than 16384 bytes in all) passes unchanged.
  std::vector<std::uint8_t> encoded() const;

  // Strict decoding, a pure function over bytes. Throws VorlakenLocalLibraryAccessRecordV1Error:
  // malformedRecord for any CBOR error and for a library or database key identifier that is
  // missing, mistyped or not 16 bytes; invalidFieldSet for anything but a map of exactly the
  // keys 0 to 5; schema and version; invalidUnlockSlot for any fault inside the slots; then the
  // checks of the constructor.
  static VorlakenLocalLibraryAccessRecordV1 decode(std::span<const std::uint8_t> bytes);

  // Reads and decodes the record file at `path`. The file is opened once, without following a
  // symbolic link at its last component and without blocking, and its type and size come from
  // that descriptor: anything but a regular file throws VorlakenFileSystemError(notRegularFile),
  // and a file above 16384 bytes, or one that changes size while it is read, is malformedRecord
  // without being read further. Other refusals of the file system pass as
  // VorlakenFileSystemError.
  static VorlakenLocalLibraryAccessRecordV1 read(const std::filesystem::path& path);

  const VorlakenLibraryDomainIdentifier& libraryDomainIdentifier() const noexcept {
    return libraryDomainIdentifier_;
  }
  const VorlakenLocalKeyIdentifier& databaseKeyIdentifier() const noexcept {
    return databaseKeyIdentifier_;
  }
  const std::vector<std::uint8_t>& databaseKeyEnvelope() const noexcept {
    return databaseKeyEnvelope_;
  }
  const std::vector<VorlakenLocalLibraryUnlockSlotV1>& unlockSlots() const noexcept {
    return unlockSlots_;
  }
  // The first slot of the factor, or nothing.
  std::optional<VorlakenLocalLibraryUnlockSlotV1> slot(VorlakenLocalUnlockFactorV1 factor) const;

  friend bool operator==(const VorlakenLocalLibraryAccessRecordV1&,
                         const VorlakenLocalLibraryAccessRecordV1&) = default;

 private:
  void validate() const;

  VorlakenLibraryDomainIdentifier libraryDomainIdentifier_;
  VorlakenLocalKeyIdentifier databaseKeyIdentifier_;
  std::vector<std::uint8_t> databaseKeyEnvelope_;
  std::vector<VorlakenLocalLibraryUnlockSlotV1> unlockSlots_;
};

}  // namespace vorlaken
