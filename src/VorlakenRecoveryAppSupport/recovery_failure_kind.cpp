#include "VorlakenRecoveryAppSupport/recovery_failure_kind.h"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <unicode/locid.h>
#include <unicode/stringpiece.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

namespace vorlaken {

namespace {

using Kind = VorlakenRecoveryFailureKind;

// The standard error text lower-cased with Unicode's full default mapping (the same in every
// locale), as UTF-8; empty when the bytes are not well-formed UTF-8. The full mapping matters
// beyond ASCII: U+212A KELVIN SIGN lower-cases to "k".
std::string lowerCasedText(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() ||
      bytes.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return {};
  }
  const auto* characters = reinterpret_cast<const char*>(bytes.data());
  const auto length = static_cast<std::int32_t>(bytes.size());
  // Measuring the UTF-16 length is also the strict validation: any ill-formed sequence (overlong
  // forms and encoded surrogates included) fails.
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t utf16Length = 0;
  u_strFromUTF8(nullptr, 0, &utf16Length, characters, length, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
    return {};
  }
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(characters, length));
  text.toLower(icu::Locale::getRoot());
  std::string lowered;
  text.toUTF8String(lowered);
  return lowered;
}

struct Phrase {
  std::string_view text;
  // Nothing: the kind follows the factor (a wrong passphrase or a wrong recovery key).
  std::optional<Kind::Value> kind;
};

// The characteristic phrases of the command line's messages, in the order they are tested.
constexpr std::array<Phrase, 8> phrases{{
    {"did not unlock", std::nullopt},
    {"credential is invalid", std::nullopt},
    {"invalid or unsupported", Kind::invalidPackage},
    {"package is unavailable", Kind::packageUnavailable},
    {"integrity verification failed", Kind::integrityFailure},
    {"destination already exists", Kind::destinationExists},
    {"destination is unavailable", Kind::destinationUnavailable},
    {"output could not be written", Kind::destinationUnavailable},
}};

}  // namespace

VorlakenRecoveryFailureKind VorlakenRecoveryFailureKind::classify(
    const VorlakenRecoveryProcessResult& result, VorlakenRecoveryAppFactor factor) {
  // 15 is SIGTERM, which cancelCurrentOperation sends.
  if (result.exitCode == 15 || result.exitCode == -15) {
    return cancelled;
  }
  const std::string text = lowerCasedText(result.standardError);
  for (const Phrase& phrase : phrases) {
    if (text.find(phrase.text) == std::string::npos) {
      continue;
    }
    if (phrase.kind) {
      return *phrase.kind;
    }
    return factor == VorlakenRecoveryAppFactor::recoveryKey ? wrongRecoveryKey : wrongPassphrase;
  }
  return generic;
}

}  // namespace vorlaken
