/*
 * Builds the records of a backup manifest and refuses values that break their rules. Each
 * constructor moves its arguments into members, then checks the members and throws at the first
 * broken rule, so a constructor that returns has passed the checks in its body. Identifiers are
 * checked before digests, and digests before other values, which decides the code reported when
 * several rules are broken. A payload part checks itself alone; the resource that takes the parts
 * then checks how they fit together. Identifiers that point to other records are checked for
 * length, not for whether such a record exists.
 */
#include "VorlakenCryptoPrimitives/backup_manifest_record_v1.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_set>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "VorlakenCore/backup_format_v1.h"
#include "VorlakenCore/unicode_text.h"

#include "backup_manifest_record_codec_v1_internal.h"

namespace vorlaken {

// The names are string literals, so the returned pointer stays valid for the whole run and nothing
// is allocated. The switch has no default, which lets a compiler that checks enum switches point
// out a code added without a name; the return after it covers a value outside the listed codes.
const char* VorlakenBackupManifestRecordV1Error::nameOf(Code code) noexcept {
  switch (code) {
    case Code::invalidIdentifier:
      return "VorlakenBackupManifestRecordV1Error.invalidIdentifier";
    case Code::invalidDigest:
      return "VorlakenBackupManifestRecordV1Error.invalidDigest";
    case Code::invalidText:
      return "VorlakenBackupManifestRecordV1Error.invalidText";
    case Code::invalidValue:
      return "VorlakenBackupManifestRecordV1Error.invalidValue";
    case Code::invalidResourceLayout:
      return "VorlakenBackupManifestRecordV1Error.invalidResourceLayout";
    case Code::invalidRecordKind:
      return "VorlakenBackupManifestRecordV1Error.invalidRecordKind";
    case Code::invalidKey:
      return "VorlakenBackupManifestRecordV1Error.invalidKey";
    case Code::malformedRecord:
      return "VorlakenBackupManifestRecordV1Error.malformedRecord";
    case Code::verificationFailed:
      return "VorlakenBackupManifestRecordV1Error.verificationFailed";
    case Code::duplicateRecord:
      return "VorlakenBackupManifestRecordV1Error.duplicateRecord";
    case Code::missingReference:
      return "VorlakenBackupManifestRecordV1Error.missingReference";
    case Code::conflictingReference:
      return "VorlakenBackupManifestRecordV1Error.conflictingReference";
    case Code::invalidRelationship:
      return "VorlakenBackupManifestRecordV1Error.invalidRelationship";
    case Code::arithmeticOverflow:
      return "VorlakenBackupManifestRecordV1Error.arithmeticOverflow";
  }
  return "VorlakenBackupManifestRecordV1Error";
}

namespace {

using Code = VorlakenBackupManifestRecordV1ErrorCode;
using Bytes = std::vector<std::uint8_t>;

// Marked noreturn because it leaves by throwing, so code after a call may rely on the checked
// condition.
[[noreturn]] void fail(Code code) { throw VorlakenBackupManifestRecordV1Error(code); }

// Both lengths are converted to std::size_t once, so they compare with vector::size() without
// mixing integer types.
constexpr auto identifierByteCount =
    static_cast<std::size_t>(VorlakenBackupFormatV1::artifactIdentifierByteCount);
constexpr auto digestByteCount = static_cast<std::size_t>(VorlakenBackupFormatV1::digestByteCount);

// Only the length counts: every byte value is accepted, and nothing here looks for a record with
// that identifier.
bool isIdentifier(const Bytes& bytes) noexcept { return bytes.size() == identifierByteCount; }
// An absent identifier passes; a present one must have the full length, so a present but empty
// vector is refused.
bool isOptionalIdentifier(const std::optional<Bytes>& bytes) noexcept {
  return !bytes || isIdentifier(*bytes);
}
bool isDigest(const Bytes& bytes) noexcept { return bytes.size() == digestByteCount; }

void requireIdentifier(const Bytes& bytes) {
  if (!isIdentifier(bytes)) {
    fail(Code::invalidIdentifier);
  }
}

// Records hold their texts as UTF-8 so that they always encode to what a reader accepts back.
bool isUTF8(const std::string& text) noexcept {
  return VorlakenUnicodeText::isWellFormedUTF8(text);
}

// Whether nothing but white space and newlines is left once both ends are trimmed; a text with
// one other character anywhere is not blank. Expects UTF-8.
bool isBlank(const std::string& text) noexcept {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  // The cast to the signed 32-bit length that U8_NEXT works with would be wrong for a huge text.
  // The constructors test isNameOfValidLength first and short-circuit, so only short, well-formed
  // names get here.
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t offset = 0;
  while (offset < length) {
    UChar32 scalar = 0;
    // U8_NEXT moves offset past one whole character and sets scalar to a negative value on an
    // ill-formed sequence, which then counts as not blank.
    U8_NEXT(bytes, offset, length, scalar);
    if (scalar < 0 || !VorlakenUnicodeText::isWhiteSpaceOrNewline(scalar)) {
      return false;
    }
  }
  // An empty text also ends up here and counts as blank.
  return true;
}

// A name of 1 to `maximum` UTF-8 bytes.
bool isNameOfValidLength(const std::string& name, std::size_t maximum) noexcept {
  // The limit counts bytes, not characters: 200 characters of three bytes each take 600 bytes and
  // fail a limit of 512. The size is tested before the scan for UTF-8, so an overlong text is
  // refused without being read.
  return !name.empty() && name.size() <= maximum && isUTF8(name);
}

// Texts are equal when canonically equivalent: the same NFD form.
bool textsEqual(const std::string& a, const std::string& b) {
  // Identical bytes need no normalization, which covers the common case and keeps equal texts
  // equal even if ICU cannot supply its normalizer.
  if (a == b) {
    return true;
  }
  // ICU reports failure through status, and a failed status makes the later calls do nothing, so
  // one test at the end covers both normalizations. For example, "é" stored as C3 A9 and as 65 CC
  // 81 both become U+0065 U+0301 and compare equal. On failure, texts with different bytes count
  // as different.
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) {
    return false;
  }
  const auto normalizedA = nfd->normalize(icu::UnicodeString::fromUTF8(a), status);
  const auto normalizedB = nfd->normalize(icu::UnicodeString::fromUTF8(b), status);
  return U_SUCCESS(status) && normalizedA == normalizedB;
}

// Accepts an empty list; a record that needs at least one resource tests that itself. The count is
// tested first, which bounds the work of the two passes that follow. Callers report any failure
// here as invalidValue, even when the cause is an entry of the wrong length.
bool resourceIdentifierListIsValid(const std::vector<Bytes>& list, std::size_t maximumCount) {
  return list.size() <= maximumCount && std::all_of(list.begin(), list.end(), isIdentifier) &&
         VorlakenBackupManifestRecordCodecV1::areStrictlyOrdered(list);
}

}  // namespace

// Comparing neighbours is enough because the order is transitive. The strict comparison also rules
// out duplicates: 1, 2, 2 fails at the last pair. Lists with no entry or one entry pass, since the
// loop starts at index 1.
bool VorlakenBackupManifestRecordCodecV1::areStrictlyOrdered(
    std::span<const std::vector<std::uint8_t>> list) noexcept {
  for (std::size_t i = 1; i < list.size(); ++i) {
    // Lexicographic comparison of unsigned bytes, a proper prefix first.
    if (!(list[i - 1] < list[i])) {
      return false;
    }
  }
  return true;
}

// Checks the parts of one resource as a whole and reports any problem as invalidResourceLayout.
// The steps build on each other: positions, then distinct artifacts, then a gapless run of bytes,
// then the rules of the container. Three chunks of 1000 bytes must have offsets 0, 1000 and 2000
// and a resource size of 3000.
void VorlakenBackupManifestRecordCodecV1::validateResourceParts(
    std::span<const VorlakenBackupPayloadPartRecordV1> parts, std::uint64_t resourceByteCount,
    std::span<const std::uint8_t> resourceSHA256) {
  const auto layoutFails = [] { fail(Code::invalidResourceLayout); };
  // Refusing an empty list here is also what makes parts.front() below valid.
  if (parts.empty() || parts.size() > VorlakenBackupMediaResourceRecordV1::maximumPartCount) {
    layoutFails();
  }
  // Each ordinal must equal the part's index, so the list must arrive in order; it is not sorted
  // here.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].ordinal() != i) {
      layoutFails();
    }
  }
  // No two parts may share an artifact. The set holds views rather than copies, so the
  // identifiers' bytes must stay in place until the loop is done.
  std::unordered_set<std::string_view> artifacts;
  for (const auto& part : parts) {
    const auto& identifier = part.artifactIdentifier();
    if (!artifacts.emplace(reinterpret_cast<const char*>(identifier.data()), identifier.size())
             .second) {
      layoutFails();
    }
  }
  // The running sum is the offset the next part must have, so a gap and an overlap both fail.
  std::uint64_t offset = 0;
  for (const auto& part : parts) {
    if (part.plaintextOffset() != offset) {
      layoutFails();
    }
    // Tested before the addition, because an unsigned sum would wrap round to a small number and
    // could then match a wrong total. The subtraction cannot go below zero, since offset is at
    // most the maximum.
    if (part.plaintextByteCount() > std::numeric_limits<std::uint64_t>::max() - offset) {
      layoutFails();
    }
    offset += part.plaintextByteCount();
  }
  if (offset != resourceByteCount) {
    layoutFails();
  }
  const auto& first = parts.front();
  // The first part picks the rule for the whole list. A list that mixes containers fails either
  // way: the loop finds a non-chunk part after a chunk, and the other branch allows just one part.
  if (first.container() == VorlakenBackupPayloadContainerKindV1::chunk) {
    for (const auto& part : parts) {
      if (part.container() != VorlakenBackupPayloadContainerKindV1::chunk ||
          part.artifactOrdinal() != part.ordinal()) {
        layoutFails();
      }
    }
  } else {
    // A packed resource is held in a single part, so that part's digest must be the digest of the
    // whole resource. Its artifact ordinal is an index below the segment's resource limit and,
    // unlike for chunks, need not match the part's ordinal.
    if (parts.size() != 1 || first.plaintextOffset() != 0 ||
        first.plaintextByteCount() >
            VorlakenBackupFormatV1::maximumPackedResourcePlaintextByteCount ||
        !std::equal(first.plaintextSHA256().begin(), first.plaintextSHA256().end(),
                    resourceSHA256.begin(), resourceSHA256.end()) ||
        first.artifactOrdinal() >= VorlakenBackupFormatV1::maximumSegmentResourceCount) {
      layoutFails();
    }
  }
}

VorlakenBackupPayloadKeyRecordV1::VorlakenBackupPayloadKeyRecordV1(
    std::vector<std::uint8_t> identifier, VorlakenBackupPayloadKeyScopeV1 scope,
    std::vector<std::uint8_t> boundIdentifier, std::vector<std::uint8_t> wrappedKeyFrame)
    : identifier_(std::move(identifier)),
      scope_(scope),
      boundIdentifier_(std::move(boundIdentifier)),
      wrappedKeyFrame_(std::move(wrappedKeyFrame)) {
  // The checks read the members, as the parameters have been moved from by now; the other
  // constructors do the same.
  requireIdentifier(identifier_);
  requireIdentifier(boundIdentifier_);
  if (wrappedKeyFrame_.empty() || wrappedKeyFrame_.size() > maximumWrappedKeyFrameByteCount) {
    fail(Code::invalidKey);
  }
}

// A wrong identifier gives invalidIdentifier; every other broken rule gives invalidValue,
// including a resource entry of the wrong length.
VorlakenBackupMediaItemRecordV1::VorlakenBackupMediaItemRecordV1(
    std::vector<std::uint8_t> identifier, VorlakenBackupMediaKindV1 kind,
    std::int64_t displayDateUTCMilliseconds, std::optional<std::int64_t> displayTimeZoneSeconds,
    VorlakenBackupMediaDateSourceV1 dateSource, std::int64_t importDateUTCMilliseconds,
    std::string originalFilename, bool favorite, VorlakenBackupMediaLifecycleV1 lifecycle,
    std::optional<std::int64_t> trashDateUTCMilliseconds,
    VorlakenBackupMediaSourceTypeV1 sourceType, bool reservedBoolean,
    std::vector<std::vector<std::uint8_t>> resourceIdentifiers)
    : identifier_(std::move(identifier)),
      kind_(kind),
      displayDateUTCMilliseconds_(displayDateUTCMilliseconds),
      displayTimeZoneSeconds_(displayTimeZoneSeconds),
      dateSource_(dateSource),
      importDateUTCMilliseconds_(importDateUTCMilliseconds),
      originalFilename_(std::move(originalFilename)),
      favorite_(favorite),
      lifecycle_(lifecycle),
      trashDateUTCMilliseconds_(trashDateUTCMilliseconds),
      sourceType_(sourceType),
      reservedBoolean_(reservedBoolean),
      resourceIdentifiers_(std::move(resourceIdentifiers)) {
  requireIdentifier(identifier_);
  // Only these two sources may leave the filename empty; the limit in bytes and the UTF-8 rule
  // still hold for them.
  const bool nameMayBeEmpty = sourceType_ == VorlakenBackupMediaSourceTypeV1::shareExtension ||
                              sourceType_ == VorlakenBackupMediaSourceTypeV1::privateCamera;
  const bool inTrash = lifecycle_ == VorlakenBackupMediaLifecycleV1::trash;
  // The time zone is optional and its limits are inclusive. Comparing inTrash with has_value() by
  // != refuses both mismatches: a trashed item without a date and an untrashed item with one.
  if ((originalFilename_.empty() && !nameMayBeEmpty) ||
      originalFilename_.size() > maximumOriginalFilenameByteCount || !isUTF8(originalFilename_) ||
      (displayTimeZoneSeconds_ && (*displayTimeZoneSeconds_ < -maximumTimeZoneOffsetSeconds ||
                                   *displayTimeZoneSeconds_ > maximumTimeZoneOffsetSeconds)) ||
      inTrash != trashDateUTCMilliseconds_.has_value() || resourceIdentifiers_.empty() ||
      !resourceIdentifierListIsValid(resourceIdentifiers_, maximumResourceCount)) {
    fail(Code::invalidValue);
  }
}

// Written out by hand because the filename is compared by canonical equivalence. Two equal records
// can therefore hold different bytes, and a hash over the raw name would not agree with this
// operator. A new field has to be added here too, or records that differ in it compare equal.
bool operator==(const VorlakenBackupMediaItemRecordV1& a,
                const VorlakenBackupMediaItemRecordV1& b) {
  return a.identifier_ == b.identifier_ && a.kind_ == b.kind_ &&
         a.displayDateUTCMilliseconds_ == b.displayDateUTCMilliseconds_ &&
         a.displayTimeZoneSeconds_ == b.displayTimeZoneSeconds_ && a.dateSource_ == b.dateSource_ &&
         a.importDateUTCMilliseconds_ == b.importDateUTCMilliseconds_ &&
         textsEqual(a.originalFilename_, b.originalFilename_) && a.favorite_ == b.favorite_ &&
         a.lifecycle_ == b.lifecycle_ &&
         a.trashDateUTCMilliseconds_ == b.trashDateUTCMilliseconds_ &&
         a.sourceType_ == b.sourceType_ && a.reservedBoolean_ == b.reservedBoolean_ &&
         a.resourceIdentifiers_ == b.resourceIdentifiers_;
}

// Checks what one part can tell about itself. Ordinal, offset and artifact ordinal are stored as
// given, because they make sense only next to the other parts; validateResourceParts judges them
// later.
VorlakenBackupPayloadPartRecordV1::VorlakenBackupPayloadPartRecordV1(
    std::uint64_t ordinal, std::uint64_t plaintextOffset, std::uint64_t plaintextByteCount,
    std::vector<std::uint8_t> plaintextSHA256, VorlakenBackupPayloadContainerKindV1 container,
    std::vector<std::uint8_t> artifactIdentifier, std::uint64_t artifactOrdinal,
    std::uint64_t artifactFileByteCount, std::vector<std::uint8_t> artifactFileSHA256)
    : ordinal_(ordinal),
      plaintextOffset_(plaintextOffset),
      plaintextByteCount_(plaintextByteCount),
      plaintextSHA256_(std::move(plaintextSHA256)),
      container_(container),
      artifactIdentifier_(std::move(artifactIdentifier)),
      artifactOrdinal_(artifactOrdinal),
      artifactFileByteCount_(artifactFileByteCount),
      artifactFileSHA256_(std::move(artifactFileSHA256)) {
  requireIdentifier(artifactIdentifier_);
  if (!isDigest(plaintextSHA256_) || !isDigest(artifactFileSHA256_)) {
    fail(Code::invalidDigest);
  }
  if (plaintextByteCount_ == 0 ||
      plaintextByteCount_ > VorlakenBackupFormatV1::maximumPackedResourcePlaintextByteCount ||
      artifactFileByteCount_ == 0) {
    fail(Code::invalidResourceLayout);
  }
}

// The parts are checked last, so a bad size or type identifier is reported as invalidValue before
// the layout is looked at.
VorlakenBackupMediaResourceRecordV1::VorlakenBackupMediaResourceRecordV1(
    std::vector<std::uint8_t> identifier, std::vector<std::uint8_t> itemIdentifier,
    VorlakenBackupMediaResourceRoleV1 role, std::string originalUTI,
    std::uint64_t plaintextByteCount, std::optional<std::uint64_t> pixelWidth,
    std::optional<std::uint64_t> pixelHeight, std::optional<std::uint64_t> durationIEEE754Bits,
    std::vector<std::uint8_t> plaintextSHA256, std::vector<std::uint8_t> payloadKeyIdentifier,
    std::vector<VorlakenBackupPayloadPartRecordV1> parts)
    : identifier_(std::move(identifier)),
      itemIdentifier_(std::move(itemIdentifier)),
      role_(role),
      originalUTI_(std::move(originalUTI)),
      plaintextByteCount_(plaintextByteCount),
      pixelWidth_(pixelWidth),
      pixelHeight_(pixelHeight),
      durationIEEE754Bits_(durationIEEE754Bits),
      plaintextSHA256_(std::move(plaintextSHA256)),
      payloadKeyIdentifier_(std::move(payloadKeyIdentifier)),
      parts_(std::move(parts)) {
  requireIdentifier(identifier_);
  requireIdentifier(itemIdentifier_);
  requireIdentifier(payloadKeyIdentifier_);
  if (!isDigest(plaintextSHA256_)) {
    fail(Code::invalidDigest);
  }
  const auto isDimension = [](std::uint64_t value) {
    return value >= 1 && value <= maximumPixelDimension;
  };
  // The duration travels as the bit pattern of a double. isfinite refuses NaN and both infinities;
  // the comparison alone would let NaN and positive infinity through.
  const auto isDuration = [](std::uint64_t bits) {
    const auto seconds = std::bit_cast<double>(bits);
    // -0.0 is not below zero, so it passes.
    return std::isfinite(seconds) && !(seconds < 0.0);
  };
  // Width and height come together or not at all. That test stands before the range test, so
  // *pixelHeight_ is read only when both are present.
  if (!isNameOfValidLength(originalUTI_, maximumOriginalUTIByteCount) || plaintextByteCount_ == 0 ||
      plaintextByteCount_ > VorlakenBackupFormatV1::maximumBackupResourcePlaintextByteCount ||
      pixelWidth_.has_value() != pixelHeight_.has_value() ||
      (pixelWidth_ && (!isDimension(*pixelWidth_) || !isDimension(*pixelHeight_))) ||
      (durationIEEE754Bits_ && !isDuration(*durationIEEE754Bits_))) {
    fail(Code::invalidValue);
  }
  // Passes the members, since the parameter vectors have been moved from.
  VorlakenBackupManifestRecordCodecV1::validateResourceParts(parts_, plaintextByteCount_,
                                                             plaintextSHA256_);
}

// Durations are compared as bits, so +0.0 and -0.0 are different here although they are equal as
// doubles.
bool operator==(const VorlakenBackupMediaResourceRecordV1& a,
                const VorlakenBackupMediaResourceRecordV1& b) {
  return a.identifier_ == b.identifier_ && a.itemIdentifier_ == b.itemIdentifier_ &&
         a.role_ == b.role_ && textsEqual(a.originalUTI_, b.originalUTI_) &&
         a.plaintextByteCount_ == b.plaintextByteCount_ && a.pixelWidth_ == b.pixelWidth_ &&
         a.pixelHeight_ == b.pixelHeight_ && a.durationIEEE754Bits_ == b.durationIEEE754Bits_ &&
         a.plaintextSHA256_ == b.plaintextSHA256_ &&
         a.payloadKeyIdentifier_ == b.payloadKeyIdentifier_ && a.parts_ == b.parts_;
}

VorlakenBackupAlbumFolderRecordV1::VorlakenBackupAlbumFolderRecordV1(
    std::vector<std::uint8_t> identifier,
    std::optional<std::vector<std::uint8_t>> parentFolderIdentifier, std::string name,
    std::int64_t manualPosition)
    : identifier_(std::move(identifier)),
      parentFolderIdentifier_(std::move(parentFolderIdentifier)),
      name_(std::move(name)),
      manualPosition_(manualPosition) {
  requireIdentifier(identifier_);
  if (!isOptionalIdentifier(parentFolderIdentifier_)) {
    fail(Code::invalidIdentifier);
  }
  // A folder without a parent passes the last test, because an empty optional never equals a
  // value. Only a folder that is its own parent is caught; a loop through several folders cannot
  // be seen from one record.
  if (!isNameOfValidLength(name_, maximumNameByteCount) || isBlank(name_) ||
      parentFolderIdentifier_ == identifier_) {
    fail(Code::invalidValue);
  }
}

bool operator==(const VorlakenBackupAlbumFolderRecordV1& a,
                const VorlakenBackupAlbumFolderRecordV1& b) {
  return a.identifier_ == b.identifier_ && a.parentFolderIdentifier_ == b.parentFolderIdentifier_ &&
         textsEqual(a.name_, b.name_) && a.manualPosition_ == b.manualPosition_;
}

// The name follows the same rules as a folder's but is reported as invalidText, where the folder
// uses invalidValue. Callers that tell the codes apart depend on this difference.
VorlakenBackupAlbumRecordV1::VorlakenBackupAlbumRecordV1(
    std::vector<std::uint8_t> identifier,
    std::optional<std::vector<std::uint8_t>> parentFolderIdentifier, std::string name,
    std::optional<std::vector<std::uint8_t>> coverItemIdentifier,
    VorlakenBackupAlbumSortModeV1 sortMode, bool manualOrderEnabled, std::int64_t manualPosition)
    : identifier_(std::move(identifier)),
      parentFolderIdentifier_(std::move(parentFolderIdentifier)),
      name_(std::move(name)),
      coverItemIdentifier_(std::move(coverItemIdentifier)),
      sortMode_(sortMode),
      manualOrderEnabled_(manualOrderEnabled),
      manualPosition_(manualPosition) {
  requireIdentifier(identifier_);
  if (!isOptionalIdentifier(parentFolderIdentifier_) ||
      !isOptionalIdentifier(coverItemIdentifier_)) {
    fail(Code::invalidIdentifier);
  }
  if (!isNameOfValidLength(name_, maximumNameByteCount) || isBlank(name_)) {
    fail(Code::invalidText);
  }
}

bool operator==(const VorlakenBackupAlbumRecordV1& a, const VorlakenBackupAlbumRecordV1& b) {
  return a.identifier_ == b.identifier_ && a.parentFolderIdentifier_ == b.parentFolderIdentifier_ &&
         textsEqual(a.name_, b.name_) && a.coverItemIdentifier_ == b.coverItemIdentifier_ &&
         a.sortMode_ == b.sortMode_ && a.manualOrderEnabled_ == b.manualOrderEnabled_ &&
         a.manualPosition_ == b.manualPosition_;
}

// Position and time may be any 64-bit value, negative ones included; only the two identifiers are
// checked.
VorlakenBackupAlbumMembershipRecordV1::VorlakenBackupAlbumMembershipRecordV1(
    std::vector<std::uint8_t> albumIdentifier, std::vector<std::uint8_t> itemIdentifier,
    std::int64_t manualPosition, std::int64_t addedAtUTCMilliseconds)
    : albumIdentifier_(std::move(albumIdentifier)),
      itemIdentifier_(std::move(itemIdentifier)),
      manualPosition_(manualPosition),
      addedAtUTCMilliseconds_(addedAtUTCMilliseconds) {
  requireIdentifier(albumIdentifier_);
  requireIdentifier(itemIdentifier_);
}

// The resource list may be empty, unlike a media item's, but its entries must still be strictly
// ascending and within the maximum count.
VorlakenBackupTombstoneRecordV1::VorlakenBackupTombstoneRecordV1(
    std::vector<std::uint8_t> itemIdentifier, std::int64_t deletedAtUTCMilliseconds,
    std::vector<std::vector<std::uint8_t>> resourceIdentifiers)
    : itemIdentifier_(std::move(itemIdentifier)),
      deletedAtUTCMilliseconds_(deletedAtUTCMilliseconds),
      resourceIdentifiers_(std::move(resourceIdentifiers)) {
  requireIdentifier(itemIdentifier_);
  if (!resourceIdentifierListIsValid(resourceIdentifiers_, maximumResourceCount)) {
    fail(Code::invalidValue);
  }
}

}  // namespace vorlaken
