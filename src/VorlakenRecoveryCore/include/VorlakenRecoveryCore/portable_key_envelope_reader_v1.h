#pragma once

#include <cstdint>
#include <span>

#include "VorlakenCryptoSupport/secure_memory.h"

namespace vorlaken {

// Opens one envelope given explicitly with everything it is bound to.
namespace VorlakenPortableKeyEnvelopeReaderV1 {

// Decodes the header bytes (their errors pass through), builds the envelope context
// (VorlakenPortableKeyEnvelopeV1Error for an identifier that is not 16 bytes) and opens the
// envelope with the passphrase; every error passes through. The key belongs to the caller.
SecretKey32 openWithBackupPassphrase(std::span<const std::uint8_t> envelope,
                                     std::span<const std::uint8_t> passphrase,
                                     std::span<const std::uint8_t> headerData,
                                     std::span<const std::uint8_t> libraryDomainIdentifier,
                                     std::span<const std::uint8_t> artifactIdentifier,
                                     std::span<const std::uint8_t> keySlotIdentifier,
                                     std::uint64_t generation);

// The same with the 32 recovery-key bytes.
SecretKey32 openWithRecoveryKey(std::span<const std::uint8_t> envelope,
                                std::span<const std::uint8_t> recoveryKey,
                                std::span<const std::uint8_t> headerData,
                                std::span<const std::uint8_t> libraryDomainIdentifier,
                                std::span<const std::uint8_t> artifactIdentifier,
                                std::span<const std::uint8_t> keySlotIdentifier,
                                std::uint64_t generation);

}  // namespace VorlakenPortableKeyEnvelopeReaderV1

}  // namespace vorlaken
