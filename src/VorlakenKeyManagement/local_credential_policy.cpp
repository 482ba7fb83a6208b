/*
 * Checks local credentials against fixed rules and sets the wait after failed attempts. App codes
 * are judged byte by byte. Passphrases are first decoded and split into user-perceived characters,
 * which yields the two counts of the basic rule, while the rule for new passphrases is handed to
 * the shared creation policy. A refusal is thrown as an error with a code, and nothing is kept
 * between calls.
 */
#include "VorlakenKeyManagement/local_credential_policy.h"

#include <algorithm>

#include <unicode/uchar.h>

#include "VorlakenCore/passphrase_creation_policy.h"
#include "VorlakenCore/unicode_text.h"

namespace vorlaken {

const char* VorlakenLocalCredentialError::nameOf(Code code) noexcept {
  switch (code) {
    case Code::appCodeTooShort:
      return "VorlakenLocalCredentialError.appCodeTooShort";
    case Code::passphraseTooShort:
      return "VorlakenLocalCredentialError.passphraseTooShort";
    case Code::appCodeMustContainDigitsOnly:
      return "VorlakenLocalCredentialError.appCodeMustContainDigitsOnly";
    case Code::passphraseStructurallyWeak:
      return "VorlakenLocalCredentialError.passphraseStructurallyWeak";
  }
  // Reached only by a value outside the enumerators; with no default label, a compiler can warn
  // when a new code lacks its name.
  return "VorlakenLocalCredentialError";
}

namespace {

using Error = VorlakenLocalCredentialError;
using namespace VorlakenUnicodeText;

struct Counts {
  std::int64_t characters = 0;
  std::int64_t words = 0;
};

// Characters and white-space-separated words. When ICU refuses, nothing is counted, which makes
// the passphrase too short: an unreadable credential is never accepted.
Counts countsOf(std::string_view passphrase) {
  Counts counts;
  const auto text = decodeUTF8Replacing(passphrase);
  if (!text) {
    return counts;
  }
  const auto ranges = characterRanges(*text);
  if (!ranges) {
    return counts;
  }
  bool inWord = false;
  for (const auto range : *ranges) {
    std::int32_t index = range.start;
    // The first scalar decides for the whole character, so a combining mark after a letter cannot
    // split a word.
    const bool whiteSpace = u_isUWhiteSpace(nextScalar(*text, index, range.end)) != 0;
    if (!whiteSpace && !inWord) {
      ++counts.words;
    }
    inWord = !whiteSpace;
  }
  counts.characters = static_cast<std::int64_t>(ranges->size());
  return counts;
}

}  // namespace

void VorlakenLocalCredentialPolicy::validateAppCode(std::string_view appCode) {
  // The empty check is needed because all_of is true for an empty range.
  const bool digitsOnly =
      !appCode.empty() &&
      std::all_of(appCode.begin(), appCode.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digitsOnly) {
    throw Error(Error::Code::appCodeMustContainDigitsOnly);
  }
  // Only ASCII digits remain, so the byte count is the character count.
  if (static_cast<std::int64_t>(appCode.size()) < minimumAppCodeDigits) {
    throw Error::appCodeTooShort(minimumAppCodeDigits);
  }
}

void VorlakenLocalCredentialPolicy::validatePassphrase(std::string_view passphrase) {
  const Counts counts = countsOf(passphrase);
  // Either minimum is enough: with minimums of 10 and 4, "a b c d" passes on its four words
  // despite having seven characters.
  if (counts.characters < minimumPassphraseCharacters && counts.words < minimumPassphraseWords) {
    throw Error::passphraseTooShort(minimumPassphraseCharacters, minimumPassphraseWords);
  }
}

void VorlakenLocalCredentialPolicy::validatePassphraseForCreation(std::string_view passphrase) {
  if (!VorlakenPassphraseCreationPolicy::accepts(passphrase, minimumPassphraseCharacters,
                                                 minimumPassphraseWords)) {
    throw Error(Error::Code::passphraseStructurallyWeak);
  }
}

// Bounds are inclusive: 5 failures cost nothing, 6 cost 5 seconds, and 13 or more stay at 900, so
// no count can overflow the delay.
std::chrono::milliseconds VorlakenAuthenticationDelayPolicy::delayAfterFailedAttempts(
    std::uint64_t failedAttempts) noexcept {
  using std::chrono::seconds;
  if (failedAttempts <= 5) {
    return seconds(0);
  }
  if (failedAttempts <= 7) {
    return seconds(5);
  }
  if (failedAttempts <= 9) {
    return seconds(30);
  }
  if (failedAttempts <= 12) {
    return seconds(120);
  }
  return seconds(900);
}

}  // namespace vorlaken
