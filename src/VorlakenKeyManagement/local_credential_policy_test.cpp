/*
 * Runs the credential rules and the delay schedule over tables of inputs, mostly placed on either
 * side of a limit. Each credential table goes through one shared helper, which takes the validator
 * as a function pointer and compares the thrown error with the expected one. The expected errors
 * are constants shared by the tests, and the delay test has its own table of counts and durations.
 */
#include "VorlakenKeyManagement/local_credential_policy.h"

#include <limits>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vorlaken {
namespace {

using Error = VorlakenLocalCredentialError;
using ErrorCode = VorlakenLocalCredentialErrorCode;
using testing::Eq;
using testing::Throws;
namespace Policy = VorlakenLocalCredentialPolicy;

const Error digitsOnly(ErrorCode::appCodeMustContainDigitsOnly);
// The limits are written out here and not read from the policy, and the case texts are sized
// around them: seven digits fail, eight pass.
const Error tooShortCode = Error::appCodeTooShort(8);
const Error tooShortPassphrase = Error::passphraseTooShort(10, 4);
const Error weak(ErrorCode::passphraseStructurallyWeak);

std::string repeated(const std::string& unit, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += unit;
  }
  return text;
}

// One user-perceived character each: five scalars joined, and a letter-like symbol with a tone.
const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
const std::string thumbsUp = "\U0001F44D\U0001F3FD";

struct Case {
  const char* name;
  std::string text;
  std::optional<Error> expected;  // nothing: accepted
};

// A case passes only if the error has the right type and also equals the expected value. The
// EXPECT macros do not stop the loop, so one run reports every failing case, each labelled by its
// trace.
void expectCases(const std::vector<Case>& cases, void (*validate)(std::string_view)) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.expected) {
      EXPECT_THAT([&] { validate(c.text); }, Throws<Error>(Eq(*c.expected)));
    } else {
      EXPECT_NO_THROW(validate(c.text));
    }
  }
}

// Both sets of non-ASCII digits have eight characters, so length cannot be why they are refused.
// "12a" breaks both rules and pins the order: digits are checked before length.
TEST(LocalCredentialPolicy, AppCodes) {
  expectCases(
      {
          {"empty is not digits, before it is short", "", digitsOnly},
          {"seven digits", "1234567", tooShortCode},
          {"eight digits", "12345678", std::nullopt},
          {"twelve zeros", "000000000000", std::nullopt},
          {"a hundred digits", std::string(100, '9'), std::nullopt},
          {"space in the middle", "1234 5678", digitsOnly},
          {"space at the end", "12345678 ", digitsOnly},
          {"a letter", "1234567a", digitsOnly},
          {"Arabic-Indic digits", "\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668", digitsOnly},
          {"full-width digits", "\uff11\uff12\uff13\uff14\uff15\uff16\uff17\uff18", digitsOnly},
          {"short and not digits", "12a", digitsOnly},
      },
      &Policy::validateAppCode);
}

// Characters are not scalars: nine family emoji hold 45 scalars but count as nine, and five
// accented letters hold ten but count as five. White space counts as characters too, so the text
// with runs of it has only three words but passes on its twelve characters.
TEST(LocalCredentialPolicy, BasicPassphraseRule) {
  expectCases(
      {
          {"nine letters, one word", "abcdefghi", tooShortPassphrase},
          {"ten letters", "abcdefghij", std::nullopt},
          {"four one-letter words", "a b c d", std::nullopt},
          {"three one-letter words", "a b c", tooShortPassphrase},
          {"runs and ends of white space make no words", "  a \t b\n\nc  ", std::nullopt},
          {"nine emoji of several scalars each", repeated(family, 9), tooShortPassphrase},
          {"ten emoji of two scalars each", repeated(thumbsUp, 10), std::nullopt},
          {"a combining mark joins its letter", "e\u0301e\u0301e\u0301e\u0301e\u0301",
           tooShortPassphrase},
          {"no-break space separates words", "a\u00a0b\u00a0c\u00a0d", std::nullopt},
          {"empty", "", tooShortPassphrase},
          {"ill-formed bytes count as one character each",
           "\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8\xf7\xf6", std::nullopt},
      },
      &Policy::validatePassphrase);
}

// "a b c d" passes the basic rule by its four words but is refused here. The text with a leading
// space has 22 characters, so its length is not what makes it weak.
TEST(LocalCredentialPolicy, PassphraseForCreation) {
  expectCases(
      {
          {"ten identical letters are weak", "aaaaaaaaaa", weak},
          {"a four-word phrase", "harbour lantern orbit velvet", std::nullopt},
          {"short words, but too few characters", "a b c d", weak},
          {"leading space", " harbour lantern orbit", weak},
      },
      &Policy::validatePassphraseForCreation);
  // The creation rule does not include the basic one, and the basic one is not as strict.
  EXPECT_NO_THROW(Policy::validatePassphrase("aaaaaaaaaa"));
}

// Both sides of each step are covered (5 and 6, 7 and 8, 9 and 10, 12 and 13), and the largest
// count shows that the last delay has no upper end.
TEST(AuthenticationDelayPolicy, Schedule) {
  const struct {
    std::uint64_t failures;
    std::chrono::milliseconds delay;
  } cases[] = {
      {0, std::chrono::seconds(0)},
      {5, std::chrono::seconds(0)},
      {6, std::chrono::seconds(5)},
      {7, std::chrono::seconds(5)},
      {8, std::chrono::seconds(30)},
      {9, std::chrono::seconds(30)},
      {10, std::chrono::seconds(120)},
      {12, std::chrono::seconds(120)},
      {13, std::chrono::seconds(900)},
      {std::numeric_limits<std::uint64_t>::max(), std::chrono::seconds(900)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    EXPECT_EQ(VorlakenAuthenticationDelayPolicy::delayAfterFailedAttempts(c.failures), c.delay);
  }
}

}  // namespace
}  // namespace vorlaken
