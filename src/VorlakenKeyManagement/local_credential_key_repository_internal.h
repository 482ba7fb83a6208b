#pragma once

// The credential key repository's internal variants of the two-phase begins, for this module's
// tests only: a begin that reports each fault point it passes. Production code uses the public
// interface.

#include <cstdint>
#include <functional>

#include "VorlakenKeyManagement/local_credential_key_repository.h"

namespace vorlaken {

// The test hooks of a key creation.
enum class VorlakenLocalCredentialKeyCreationFaultPoint : std::uint8_t {
  drawingReceiptIdentifier,  // as a begun creation's receipt identifier is about to be drawn
};

struct VorlakenLocalCredentialKeyRepositoryInternal {
  using Repository = VorlakenLocalCredentialKeyRepository;
  // Called at each fault point; what it throws is that step's failure.
  using FaultInjector = std::function<void(VorlakenLocalCredentialKeyCreationFaultPoint)>;

  static VorlakenDeviceBindingKeyCreationReceipt beginDeviceBindingKeyCreation(
      Repository& repository, const VorlakenLibraryDomainIdentifier& library,
      const FaultInjector& faultInjector) {
    return repository.beginDeviceBindingKeyCreation(library, faultInjector);
  }
  static VorlakenBiometricDeviceKeyCreationReceipt beginBiometricDeviceKeyCreation(
      Repository& repository, const VorlakenLibraryDomainIdentifier& library,
      const FaultInjector& faultInjector) {
    return repository.beginBiometricDeviceKeyCreation(library, faultInjector);
  }
};

}  // namespace vorlaken
