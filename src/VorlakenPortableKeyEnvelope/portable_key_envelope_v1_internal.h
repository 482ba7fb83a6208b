#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "VorlakenCryptoSupport/secure_memory.h"
#include "VorlakenPortableKeyEnvelope/portable_key_envelope_v1.h"

// The derivation inputs of an envelope, exposed to this module's tests so that the bytes can be
// checked against vectors computed independently.
namespace vorlaken::VorlakenPortableKeyEnvelopeV1::internal {

// The 10-item array whose SHA-256 is the envelope binding's KDF parameter digest.
std::vector<std::uint8_t> kdfParameterArray(const VorlakenPortableKeyEnvelopeMetadataV1& metadata);

// The 9-item array used as the HKDF info of the recovery-key factor.
std::vector<std::uint8_t> hkdfInfo(const VorlakenPortableKeyEnvelopeMetadataV1& metadata,
                                   const VorlakenPortableKeyEnvelopeContextV1& context);

// The encoded associated data of the envelope's sealed frame.
std::vector<std::uint8_t> authenticatedData(const VorlakenPortableKeyEnvelopeMetadataV1& metadata,
                                            const VorlakenPortableKeyEnvelopeContextV1& context);

// The recovery-key factor's key-encryption key.
SecretKey32 deriveRecoveryKey(std::span<const std::uint8_t> recoveryKey,
                              const VorlakenPortableKeyEnvelopeMetadataV1& metadata,
                              const VorlakenPortableKeyEnvelopeContextV1& context);

}  // namespace vorlaken::VorlakenPortableKeyEnvelopeV1::internal
