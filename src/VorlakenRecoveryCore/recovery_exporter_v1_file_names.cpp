#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include "VorlakenCore/media_types.h"

#include "recovery_exporter_v1_model.h"

namespace vorlaken {

namespace {

using Error = VorlakenRecoveryExporterV1Error;
using ErrorCode = VorlakenRecoveryExporterV1ErrorCode;

// Names that Windows and DOS file systems reserve for devices, whatever the extension.
constexpr std::array<std::u16string_view, 22> reservedDeviceNames{
    u"CON",  u"PRN",  u"AUX",  u"NUL",  u"COM1", u"COM2", u"COM3", u"COM4",
    u"COM5", u"COM6", u"COM7", u"COM8", u"COM9", u"LPT1", u"LPT2", u"LPT3",
    u"LPT4", u"LPT5", u"LPT6", u"LPT7", u"LPT8", u"LPT9"};

// ICU reports an allocation failure by leaving a string bogus; that must end the export as lack
// of memory, not pass on as an empty (and so "invalid") name.
void requireNotBogus(const icu::UnicodeString& text) {
  if (text.isBogus()) {
    throw std::bad_alloc();
  }
}

icu::UnicodeString fromUTF8(std::string_view text) {
  icu::UnicodeString result = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  requireNotBogus(result);
  return result;
}

std::string toUTF8(const icu::UnicodeString& text) {
  requireNotBogus(text);
  std::string result;
  text.toUTF8String(result);
  return result;
}

const icu::Normalizer2& normalizer(bool composed) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* instance = composed ? icu::Normalizer2::getNFCInstance(status)
                                              : icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status) || instance == nullptr) {
    // Without its normalisation data ICU cannot tell names apart safely.
    throw Error(ErrorCode::integrityFailure);
  }
  return *instance;
}

icu::UnicodeString normalized(const icu::UnicodeString& text, bool composed) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString result = normalizer(composed).normalize(text, status);
  if (status == U_MEMORY_ALLOCATION_ERROR) {
    throw std::bad_alloc();
  }
  if (U_FAILURE(status)) {
    throw Error(ErrorCode::integrityFailure);
  }
  return result;
}

// Calls `visit` with every code point of `text`, in order.
template <typename Visit>
void forEachCodePoint(const icu::UnicodeString& text, Visit visit) {
  for (std::int32_t i = 0; i < text.length();) {
    const UChar32 c = text.char32At(i);
    visit(c);
    i += U16_LENGTH(c);
  }
}

bool isForbidden(UChar32 c) noexcept {
  switch (c) {
    case U'<':
    case U'>':
    case U':':
    case U'"':
    case U'/':
    case U'\\':
    case U'|':
    case U'?':
    case U'*':
      return true;
    default: {
      const auto type = u_charType(c);
      return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
    }
  }
}

bool isWhitespaceOrNewline(UChar32 c) noexcept {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || (U_GET_GC_MASK(c) & U_GC_Z_MASK) != 0;
}

bool isLetterOrNumber(UChar32 c) noexcept {
  return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

std::unique_ptr<icu::BreakIterator> characterBreaks() {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (status == U_MEMORY_ALLOCATION_ERROR) {
    throw std::bad_alloc();
  }
  if (U_FAILURE(status) || !characters) {
    return nullptr;
  }
  return characters;
}

// Removes trailing full stops and spaces, each a whole user-perceived character: a full stop
// carrying a combining mark is another character and stays.
void removeTrailingDotsAndSpaces(icu::UnicodeString& name) {
  auto characters = characterBreaks();
  if (!characters) {
    throw Error(ErrorCode::integrityFailure);
  }
  while (!name.isEmpty()) {
    characters->setText(name);
    const std::int32_t start = characters->preceding(name.length());
    const icu::UnicodeString last = name.tempSubString(start);
    if (last != icu::UnicodeString(u".") && last != icu::UnicodeString(u" ")) {
      return;
    }
    name.truncate(start);
  }
}

// The path-extension split: the extension follows the last full stop, even when that is the
// first character (".jpg" has the extension "jpg" and no stem, so it becomes a visible name
// rather than a hidden file).
struct SplitName {
  std::string stem;
  std::string extension;
};

SplitName splitPathExtension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) {
    return {std::string(name), {}};
  }
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

std::u16string_view roleWord(VorlakenBackupMediaResourceRoleV1 role) noexcept {
  switch (role) {
    case VorlakenBackupMediaResourceRoleV1::primary:
      return u"current";
    case VorlakenBackupMediaResourceRoleV1::pairedVideo:
      return u"motion";
    case VorlakenBackupMediaResourceRoleV1::original:
      return u"original";
    case VorlakenBackupMediaResourceRoleV1::rendered:
      return u"rendered";
  }
  return u"";
}

icu::UnicodeString fromUTF16(std::u16string_view text) {
  return icu::UnicodeString(text.data(), static_cast<std::int32_t>(text.size()));
}

bool isReservedDeviceName(const icu::UnicodeString& stem) {
  icu::UnicodeString upper = stem;
  upper.toUpper(icu::Locale::getRoot());
  return std::any_of(reservedDeviceNames.begin(), reservedDeviceNames.end(),
                     [&](std::u16string_view name) { return upper == fromUTF16(name); });
}

// The extension the name keeps when the type lists it, else the type's preferred one, else
// the fallback; then only letters and numbers, at most 16 of them, lower-cased.
std::string chosenExtension(const icu::UnicodeString& ownExtension,
                            std::string_view typeIdentifier) {
  icu::UnicodeString chosen;
  const auto tags = VorlakenMediaTypes::filenameExtensions(typeIdentifier);
  const bool ownIsListed = std::any_of(tags.begin(), tags.end(), [&](std::string_view tag) {
    return ownExtension.caseCompare(fromUTF8(tag), U_FOLD_CASE_DEFAULT) == 0;
  });
  if (ownIsListed) {
    chosen = ownExtension;
  } else if (const auto preferred =
                 VorlakenMediaTypes::preferredFilenameExtension(typeIdentifier)) {
    chosen = fromUTF8(*preferred);
  } else {
    chosen = fromUTF8(VorlakenRecoveryExporterV1::fallbackExtension);
  }

  icu::UnicodeString cleaned;
  std::size_t kept = 0;
  forEachCodePoint(chosen, [&](UChar32 c) {
    if (kept < VorlakenRecoveryExporterV1::maximumExtensionCharacterCount && isLetterOrNumber(c)) {
      cleaned.append(c);
      ++kept;
    }
  });
  cleaned.toLower(icu::Locale::getRoot());
  return toUTF8(cleaned);
}

// The comparison key of a name: case and diacritics folded away, so that "Photo.jpg",
// "photo.jpg" and "phóto.jpg" are one name to a file system that ignores either.
std::string foldedName(std::string_view name) {
  icu::UnicodeString text = normalized(fromUTF8(name), /*composed=*/true);
  text.foldCase(U_FOLD_CASE_DEFAULT);
  const icu::UnicodeString decomposed = normalized(text, /*composed=*/false);
  icu::UnicodeString withoutMarks;
  forEachCodePoint(decomposed, [&](UChar32 c) {
    if (u_charType(c) != U_NON_SPACING_MARK) {
      withoutMarks.append(c);
    }
  });
  return toUTF8(normalized(withoutMarks, /*composed=*/true));
}

// Cuts at the last code point boundary within the budget; used only if ICU cannot give
// character boundaries.
std::string truncatedToCodePoints(std::string_view text, std::size_t budget) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(
      text.size(), static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())));
  std::int32_t end = 0;
  for (std::int32_t offset = 0; offset < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, offset, length, c);
    if (static_cast<std::size_t>(offset) > budget) {
      break;
    }
    end = offset;
  }
  return std::string(text.substr(0, static_cast<std::size_t>(end)));
}

}  // namespace

std::string VorlakenRecoveryExporterV1::truncated(std::string_view text,
                                                  std::size_t maximumUTF8ByteCount) {
  if (text.size() <= maximumUTF8ByteCount) {
    return std::string(text);
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UText, decltype(&utext_close)> utf8(
      utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status),
      &utext_close);
  auto characters = characterBreaks();
  if (U_FAILURE(status) || !characters) {
    return truncatedToCodePoints(text, maximumUTF8ByteCount);
  }
  characters->setText(utf8.get(), status);
  if (U_FAILURE(status)) {
    return truncatedToCodePoints(text, maximumUTF8ByteCount);
  }
  // Over UTF-8 text the boundaries are byte offsets.
  std::size_t end = 0;
  for (std::int32_t next = characters->next(); next != icu::BreakIterator::DONE;
       next = characters->next()) {
    if (static_cast<std::size_t>(next) > maximumUTF8ByteCount) {
      break;
    }
    end = static_cast<std::size_t>(next);
  }
  return std::string(text.substr(0, end));
}

std::string VorlakenRecoveryExporterV1::preferredFilename(
    const VorlakenBackupMediaItemRecordV1& item,
    const VorlakenBackupMediaResourceRecordV1& resource, bool hasMultipleResources) {
  const icu::UnicodeString original =
      normalized(fromUTF8(item.originalFilename()), /*composed=*/true);

  // Replaced before trimming: a line break at either end becomes an underscore, not nothing.
  icu::UnicodeString name;
  forEachCodePoint(original, [&](UChar32 c) { name.append(isForbidden(c) ? UChar32{'_'} : c); });

  std::int32_t start = 0;
  std::int32_t end = name.length();
  while (start < end && isWhitespaceOrNewline(name.char32At(start))) {
    start += U16_LENGTH(name.char32At(start));
  }
  while (end > start && isWhitespaceOrNewline(name.char32At(end - 1))) {
    end = name.moveIndex32(end, -1);
  }
  name.truncate(end);
  name.remove(0, start);
  removeTrailingDotsAndSpaces(name);

  const SplitName split = splitPathExtension(toUTF8(name));
  const icu::UnicodeString defaultStem = item.kind() == VorlakenBackupMediaKindV1::video
                                             ? icu::UnicodeString(u"Video")
                                             : icu::UnicodeString(u"Photo");
  const auto finishedStem = [&](icu::UnicodeString stem) {
    if (isReservedDeviceName(stem)) {
      stem.insert(0, u'_');
    }
    if (hasMultipleResources) {
      stem.append(u'-').append(fromUTF16(roleWord(resource.role())));
    }
    // Cut after the role word is added: a stem that fills the budget loses its role word, and
    // collisionSafeName then tells the item's files apart.
    return truncated(toUTF8(stem), maximumStemUTF8ByteCount);
  };
  const icu::UnicodeString stem = fromUTF8(split.stem);
  std::string cutStem = finishedStem(stem.isEmpty() ? defaultStem : stem);
  // A first character longer than the whole budget (a letter under a hundred combining marks)
  // leaves nothing: the item is named as one without a name, rather than failing the export.
  if (cutStem.empty()) {
    cutStem = finishedStem(defaultStem);
  }
  const std::string extension = chosenExtension(fromUTF8(split.extension), resource.originalUTI());
  if (extension.empty()) {
    throw Error(ErrorCode::integrityFailure);
  }
  return cutStem + "." + extension;
}

std::string VorlakenRecoveryExporterV1::collisionSafeName(
    const std::string& preferredName, std::int64_t maximumAttempts,
    std::set<std::string>& usedNames, std::map<std::string, std::int64_t>& nextSuffixByName) {
  const std::string key = foldedName(preferredName);
  if (usedNames.insert(key).second) {
    nextSuffixByName[key] = 2;
    return preferredName;
  }

  const SplitName split = splitPathExtension(preferredName);
  const auto next = nextSuffixByName.find(key);
  const std::int64_t first = next == nextSuffixByName.end() ? 2 : next->second;
  for (std::int64_t attempt = 0; attempt < maximumAttempts; ++attempt) {
    if (first > std::numeric_limits<std::int64_t>::max() - 1 - attempt) {
      break;
    }
    const std::int64_t number = first + attempt;
    std::string candidate = split.stem + "-" + std::to_string(number) + "." + split.extension;
    if (usedNames.insert(foldedName(candidate)).second) {
      nextSuffixByName[key] = number + 1;
      return candidate;
    }
  }
  throw Error(ErrorCode::resourceLimitExceeded,
              maximumAttempts < 0 ? 0 : static_cast<std::uint64_t>(maximumAttempts));
}

}  // namespace vorlaken
