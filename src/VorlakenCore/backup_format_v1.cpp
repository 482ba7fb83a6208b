/*
 * Decides which names a backup package root may bear and maps two enums to and from their fixed
 * text. The name check tests suffix and byte length first, then decodes the UTF-8 once, and asks
 * ICU last whether stem and extension meet at a character boundary. Each mapping uses one table in
 * both directions, with the enumerator's value as the index, so a table's order must follow its
 * enum.
 */
#include "VorlakenCore/backup_format_v1.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include "VorlakenCore/unicode_text.h"

namespace vorlaken {

namespace {

// One stem byte plus the nine of ".vorlaken".
constexpr std::size_t minimumPackageRootNameByteCount = 10;
constexpr std::size_t maximumPackageRootNameByteCount = 128;

// Format characters are invisible, such as U+200B; refusing them also refuses U+200D, which joins
// emoji sequences.
bool isForbiddenInName(UChar32 c) noexcept {
  const auto type = u_charType(c);
  return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || c == '/' || c == '\\';
}

// Whether a user-perceived character ends at `offset`: a name whose stem ends in a prepended
// mark (U+0D4E, for example) joins that mark with the "." into one character, so the name does
// not end in the nine characters of ".vorlaken" even though it ends in their bytes.
bool isCharacterBoundary(std::string_view utf8, std::int32_t offset) noexcept {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UText, decltype(&utext_close)> text(
      utext_openUTF8(nullptr, utf8.data(), static_cast<std::int64_t>(utf8.size()), &status),
      &utext_close);
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // An ICU failure counts as no boundary, so the name is refused rather than accepted unchecked.
  if (U_FAILURE(status) || !characters) {
    return false;
  }
  characters->setText(text.get(), status);
  return U_SUCCESS(status) && characters->isBoundary(offset) != 0;
}

constexpr std::array<std::string_view, 11> domainRawValues{
    "vorlaken/backup/bpmk-passphrase-envelope/v1",
    "vorlaken/backup/bpmk-recovery-envelope/v1",
    "vorlaken/backup/payload-key-envelope/v1",
    "vorlaken/backup/manifest/v1",
    "vorlaken/backup/snapshot/v1",
    "vorlaken/backup/commit/v1",
    "vorlaken/backup/head/v1",
    "vorlaken/backup/pack-index/v1",
    "vorlaken/backup/pack-entry/v1",
    "vorlaken/backup/resource-chunk/v1",
    "vorlaken/backup/verification-report/v1",
};

constexpr std::array<std::string_view, 6> algorithmRawValues{
    "aes-256-gcm", "sha-256", "argon2id-v1.3", "hkdf-sha-256", "cbor-rfc8949-core-deterministic",
    "zstd",
};

// The position found becomes the enumerator: "sha-256" sits at index 1 of the algorithm table, so
// it yields the enumerator with value 1. The comparison is exact, case included.
template <typename Enum, std::size_t N>
std::optional<Enum> fromRawValue(const std::array<std::string_view, N>& rawValues,
                                 std::string_view text) noexcept {
  const auto found = std::find(rawValues.begin(), rawValues.end(), text);
  if (found == rawValues.end()) {
    return std::nullopt;
  }
  return static_cast<Enum>(found - rawValues.begin());
}

}  // namespace

bool VorlakenBackupFormatV1::isValidPackageRootName(std::string_view name) {
  if (!name.ends_with(dottedPackageExtension)) {
    return false;
  }
  if (name.size() < minimumPackageRootNameByteCount ||
      name.size() > maximumPackageRootNameByteCount) {
    return false;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
  // The length check above caps this at 128, so narrowing to 32-bit offsets loses nothing.
  const auto length = static_cast<std::int32_t>(name.size());
  const auto stemLength = static_cast<std::int32_t>(name.size() - dottedPackageExtension.size());
  bool stemHasContent = false;
  std::int32_t offset = 0;
  while (offset < length) {
    const std::int32_t start = offset;
    UChar32 c = 0;
    U8_NEXT(bytes, offset, length, c);
    // U8_NEXT moves offset past the sequence and gives a negative c for ill-formed UTF-8.
    if (c < 0 || isForbiddenInName(c)) {
      return false;
    }
    // Only the stem counts: for "   .vorlaken" stemLength is 3, so the letters of the extension
    // cannot make a blank stem pass.
    if (start < stemLength && !VorlakenUnicodeText::isWhiteSpaceOrNewline(c)) {
      stemHasContent = true;
    }
  }
  return stemHasContent && isCharacterBoundary(name, stemLength);
}

std::string_view rawValue(VorlakenBackupAADDomainV1 domain) noexcept {
  return domainRawValues[static_cast<std::size_t>(domain)];
}

std::string_view rawValue(VorlakenBackupAlgorithmV1 algorithm) noexcept {
  return algorithmRawValues[static_cast<std::size_t>(algorithm)];
}

std::optional<VorlakenBackupAADDomainV1> aadDomainV1FromRawValue(std::string_view text) noexcept {
  return fromRawValue<VorlakenBackupAADDomainV1>(domainRawValues, text);
}

std::optional<VorlakenBackupAlgorithmV1> algorithmV1FromRawValue(std::string_view text) noexcept {
  return fromRawValue<VorlakenBackupAlgorithmV1>(algorithmRawValues, text);
}

}  // namespace vorlaken
