#pragma once

#include <cstdint>
#include <filesystem>

#include "VorlakenCore/system_calls.h"
#include "VorlakenCryptoSupport/vorlaken_error.h"

namespace vorlaken {

enum class VorlakenPathConfinementErrorCode : std::uint8_t {
  // Not an absolute path once standardised, or a component that is empty, ".", "..", or holds
  // "/" or a NUL byte.
  invalidPath,
  // The root cannot be opened; a component is missing, cannot be inspected, is neither a
  // directory nor the trusted link, or cannot be opened as a directory.
  unavailableDirectory,
};

// Carries no detail: neither the failing component nor the errno is reported.
class VorlakenPathConfinementError final
    : public VorlakenCodedError<VorlakenPathConfinementError, VorlakenPathConfinementErrorCode> {
 public:
  using VorlakenCodedError::VorlakenCodedError;
  static const char* nameOf(Code code) noexcept;
};

namespace VorlakenPathConfinement {

// Returns when `path` (standardised textually: absolute, "." and ".." removed, links not
// resolved) is an existing directory reached from "/" one component at a time with
// descriptor-relative calls, without passing through a symbolic link, except a link directly
// under "/" owned by user 0 (such as Debian's /bin), which is followed and must lead to a
// directory. Throws VorlakenPathConfinementError. No descriptor outlives the call.
void requireExistingDirectoryWithoutUntrustedSymbolicLinks(const std::filesystem::path& path);
void requireExistingDirectoryWithoutUntrustedSymbolicLinks(const std::filesystem::path& path,
                                                           const VorlakenSystemCalls& calls);

}  // namespace VorlakenPathConfinement

}  // namespace vorlaken
