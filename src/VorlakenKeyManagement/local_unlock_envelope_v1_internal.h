#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "VorlakenKeyManagement/key_hierarchy_factory.h"
#include "VorlakenKeyManagement/local_unlock_envelope_v1.h"

// The seals behind the public operations. The derivation salt and the nonce come from
// `randomBytes`, which the public operations point at the system generator and a test at fixed
// or failing bytes.
namespace vorlaken::VorlakenLocalUnlockEnvelopeV1Internal {

std::vector<std::uint8_t> sealWithPassphrase(const VorlakenLibraryMasterKeyHandle& libraryMasterKey,
                                             std::span<const std::uint8_t> passphrase,
                                             const VorlakenLocalPassphraseKDFProfileV1& profile,
                                             const VorlakenLocalUnlockEnvelopeContextV1& context,
                                             const VorlakenRandomBytesFunction& randomBytes);

std::vector<std::uint8_t> sealWithDeviceBoundAppCode(
    const VorlakenLibraryMasterKeyHandle& libraryMasterKey, std::span<const std::uint8_t> appCode,
    const VorlakenDeviceBindingKeyHandle& deviceBindingKey,
    const VorlakenLocalUnlockEnvelopeContextV1& context,
    const VorlakenRandomBytesFunction& randomBytes);

std::vector<std::uint8_t> sealWithBiometricDeviceKey(
    const VorlakenLibraryMasterKeyHandle& libraryMasterKey,
    const VorlakenBiometricDeviceKeyHandle& biometricDeviceKey,
    const VorlakenLocalUnlockEnvelopeContextV1& context,
    const VorlakenRandomBytesFunction& randomBytes);

std::vector<std::uint8_t> sealWithRecoveryKey(
    const VorlakenLibraryMasterKeyHandle& libraryMasterKey,
    const VorlakenRecoveryKeyHandle& recoveryKey,
    const VorlakenLocalUnlockEnvelopeContextV1& context,
    const VorlakenRandomBytesFunction& randomBytes);

}  // namespace vorlaken::VorlakenLocalUnlockEnvelopeV1Internal
