#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "VorlakenKeyManagement/key_hierarchy_factory.h"
#include "VorlakenKeyManagement/local_key_envelope_v1.h"

// The seal and the open behind the public operations, over the storages of the keys. The nonce
// of a seal comes from `randomBytes`, which the public operations point at the system generator
// and a test at fixed or failing bytes.
namespace vorlaken::VorlakenLocalKeyEnvelopeV1Internal {

std::vector<std::uint8_t> seal(const VorlakenSecretKeyStorage& plaintext,
                               const VorlakenSecretKeyStorage& wrapping,
                               const VorlakenLocalKeyEnvelopeContextV1& context,
                               VorlakenLocalKeyEnvelopeDomainV1 requiredDomain,
                               const VorlakenRandomBytesFunction& randomBytes);

SecretKey32 open(std::span<const std::uint8_t> envelope, const VorlakenSecretKeyStorage& wrapping,
                 const VorlakenLocalKeyEnvelopeContextV1& context,
                 VorlakenLocalKeyEnvelopeDomainV1 requiredDomain);

}  // namespace vorlaken::VorlakenLocalKeyEnvelopeV1Internal
