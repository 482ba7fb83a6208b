#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "VorlakenCryptoSupport/vorlaken_error.h"

namespace vorlaken {

enum class VorlakenLocalCredentialErrorCode : std::uint8_t {
  appCodeTooShort,               // first: the minimum digit count, 8
  passphraseTooShort,            // first: the minimum characters, 10; second: the minimum words, 4
  appCodeMustContainDigitsOnly,  // empty, or a byte outside "0"..."9"
  passphraseStructurallyWeak,    // refused by the passphrase creation policy
};

// A refused local credential. The limits travel with the error so that a caller can phrase its
// own message; no text is produced here.
class VorlakenLocalCredentialError final
    : public VorlakenSignedCodedError<VorlakenLocalCredentialError,
                                      VorlakenLocalCredentialErrorCode> {
 public:
  using VorlakenSignedCodedError::VorlakenSignedCodedError;
  static const char* nameOf(Code code) noexcept;

  static VorlakenLocalCredentialError appCodeTooShort(std::int64_t minimumDigits) noexcept {
    return VorlakenLocalCredentialError(Code::appCodeTooShort, minimumDigits);
  }
  static VorlakenLocalCredentialError passphraseTooShort(std::int64_t minimumCharacters,
                                                         std::int64_t minimumWords) noexcept {
    return VorlakenLocalCredentialError(Code::passphraseTooShort, minimumCharacters, minimumWords);
  }
};

// Whether a credential typed on the device is acceptable. A character is a user-perceived
// character (extended grapheme cluster); white space is a character whose first scalar has the
// Unicode White_Space property. Text that is not well-formed UTF-8 is read with each ill-formed
// sequence as one U+FFFD. Each check throws the first rule that fails and has no other effect;
// working copies of the credential are zeroed.
namespace VorlakenLocalCredentialPolicy {

inline constexpr std::int64_t minimumAppCodeDigits = 8;
inline constexpr std::int64_t minimumPassphraseCharacters = 10;
inline constexpr std::int64_t minimumPassphraseWords = 4;

// ASCII digits only (appCodeMustContainDigitsOnly, also for an empty code), then at least 8 of
// them (appCodeTooShort(8)). No upper bound; leading zeros are fine.
void validateAppCode(std::string_view appCode);

// passphraseTooShort(10, 4) only for a text of at most 9 characters and fewer than 4 words.
void validatePassphrase(std::string_view passphrase);

// The rule for a passphrase being chosen: the passphrase creation policy with 10 characters and
// 4 words, else passphraseStructurallyWeak. It does not apply validatePassphrase.
void validatePassphraseForCreation(std::string_view passphrase);

}  // namespace VorlakenLocalCredentialPolicy

// The waiting time imposed after failed unlock attempts.
namespace VorlakenAuthenticationDelayPolicy {

// 0 to 5 failures: none; 6 and 7: 5 s; 8 and 9: 30 s; 10 to 12: 120 s; 13 and more: 900 s.
std::chrono::milliseconds delayAfterFailedAttempts(std::uint64_t failedAttempts) noexcept;

}  // namespace VorlakenAuthenticationDelayPolicy

}  // namespace vorlaken
