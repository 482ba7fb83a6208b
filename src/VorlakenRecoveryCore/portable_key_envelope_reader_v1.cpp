/*
 * Opens a portable key envelope with either a backup passphrase or a recovery key and returns the
 * 32-byte secret. Both paths turn the raw header bytes, three identifiers and the generation into
 * one context, then hand it with the envelope and credential to VorlakenPortableKeyEnvelopeV1. No
 * state is kept between calls.
 */
#include "VorlakenRecoveryCore/portable_key_envelope_reader_v1.h"

#include <vector>

#include "VorlakenCore/backup_format_header_v1.h"
#include "VorlakenPortableKeyEnvelope/portable_key_envelope_v1.h"

namespace vorlaken {

namespace {

std::vector<std::uint8_t> bytesOf(std::span<const std::uint8_t> bytes) {
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// The four spans share one type, so swapped arguments would still compile; keep the order header,
// library domain, artifact, key slot here and in both callers. An exception from decoding the
// header leaves before the envelope is opened, because arguments are evaluated before the call.
VorlakenPortableKeyEnvelopeContextV1 contextOf(
    std::span<const std::uint8_t> headerData, std::span<const std::uint8_t> libraryDomainIdentifier,
    std::span<const std::uint8_t> artifactIdentifier,
    std::span<const std::uint8_t> keySlotIdentifier, std::uint64_t generation) {
  return VorlakenPortableKeyEnvelopeContextV1(
      VorlakenBackupFormatHeaderV1::decode(headerData), bytesOf(libraryDomainIdentifier),
      bytesOf(artifactIdentifier), bytesOf(keySlotIdentifier), generation);
}

}  // namespace

SecretKey32 VorlakenPortableKeyEnvelopeReaderV1::openWithBackupPassphrase(
    std::span<const std::uint8_t> envelope, std::span<const std::uint8_t> passphrase,
    std::span<const std::uint8_t> headerData, std::span<const std::uint8_t> libraryDomainIdentifier,
    std::span<const std::uint8_t> artifactIdentifier,
    std::span<const std::uint8_t> keySlotIdentifier, std::uint64_t generation) {
  return VorlakenPortableKeyEnvelopeV1::openWithBackupPassphrase(
      envelope, passphrase,
      contextOf(headerData, libraryDomainIdentifier, artifactIdentifier, keySlotIdentifier,
                generation));
}

// The recovery key's length is a runtime value here, passed on as given.
SecretKey32 VorlakenPortableKeyEnvelopeReaderV1::openWithRecoveryKey(
    std::span<const std::uint8_t> envelope, std::span<const std::uint8_t> recoveryKey,
    std::span<const std::uint8_t> headerData, std::span<const std::uint8_t> libraryDomainIdentifier,
    std::span<const std::uint8_t> artifactIdentifier,
    std::span<const std::uint8_t> keySlotIdentifier, std::uint64_t generation) {
  return VorlakenPortableKeyEnvelopeV1::openWithRecoveryKey(
      envelope, recoveryKey,
      contextOf(headerData, libraryDomainIdentifier, artifactIdentifier, keySlotIdentifier,
                generation));
}

}  // namespace vorlaken
