#pragma once

#include <cstdint>

#include "VorlakenCryptoSupport/vorlaken_error.h"

namespace vorlaken {

// The error of the manifest records, their codec, payload-key wrapping and the manifest's
// semantic validation. No case carries a value: a caller learns the case, not the field.
enum class VorlakenBackupManifestRecordV1ErrorCode : std::uint8_t {
  // An identifier field that is not 16 bytes (entries of identifier lists are invalidValue); an
  // identifier given to payload-key wrapping or to the validator that is not 16 bytes.
  invalidIdentifier,
  // A digest of a resource or part record that is not 32 bytes.
  invalidDigest,
  // An album name that is empty, longer than 512 bytes or blank.
  invalidText,
  // Every other value rule of the item, resource, folder and tombstone records; a record whose
  // CBOR encoding fails; a stored signed field outside the signed 64-bit range; a table of more
  // than 2,000,000 records or a total above 2^40 in a manifest.
  invalidValue,
  // A part's byte counts; a resource's part list.
  invalidResourceLayout,
  // A manifest section asked for from no records or from records of another kind.
  invalidRecordKind,
  // A wrapped key frame of 0 or more than 4,096 bytes; a payload key or package master key that
  // is not 32 bytes.
  invalidKey,
  // Bytes that are not the exact canonical form of a record or of a payload-key envelope.
  malformedRecord,
  // A payload-key envelope that cannot be sealed, does not open, or does not match its record.
  verificationFailed,
  // Two records of one kind under the same key.
  duplicateRecord,
  // A reference to a record that does not exist, or an item's resource list that does not match
  // the resources naming the item.
  missingReference,
  // Tombstones contradicting live records or each other; a payload file described differently by
  // two parts, a chunk file used twice, a pack entry claimed twice.
  conflictingReference,
  // A folder cycle or a folder tree too deep; a payload key bound to the wrong scope or target,
  // or used by no resource; an item's roles.
  invalidRelationship,
  // A total that overflows 64 bits.
  arithmeticOverflow,
};

class VorlakenBackupManifestRecordV1Error final
    : public VorlakenCodedError<VorlakenBackupManifestRecordV1Error,
                                VorlakenBackupManifestRecordV1ErrorCode> {
 public:
  using VorlakenCodedError::VorlakenCodedError;
  static const char* nameOf(Code code) noexcept;
};

}  // namespace vorlaken
