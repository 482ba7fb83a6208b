/*
 * Turns JSON bytes into typed inspection and export documents and picks the snapshot to suggest to
 * the user. Each decode parses the input, demands an object at the top and then pulls fields out
 * one by one through helpers that check presence and type. The first field that fails throws a
 * JSON library exception, so no half-filled document is returned. Unknown keys are ignored, and
 * neither the wording of texts nor the agreement between counts is checked here.
 */
#include "VorlakenRecoveryAppSupport/recovery_tool_documents.h"

#include <cmath>
#include <limits>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace vorlaken {

namespace {

using JSON = nlohmann::json;

// Throws the library's own exception type, so callers can catch parse errors and shape errors
// alike as JSON::exception. For key "status" and expected "a string" the message ends in: "status"
// must be a string.
[[noreturn]] void wrongType(std::string_view key, std::string_view expected) {
  throw JSON::type_error::create(
      302, "\"" + std::string(key) + "\" must be " + std::string(expected), nullptr);
}

JSON parseObject(std::span<const std::uint8_t> bytes) {
  // The parser itself throws on empty input, on text after the first value and on invalid UTF-8. A
  // valid array or bare number gets through it and is stopped by the object check below.
  JSON document = JSON::parse(bytes.begin(), bytes.end());
  if (!document.is_object()) {
    wrongType("document", "an object");
  }
  return document;
}

// The value of `key`, which must be there and not null.
const JSON& required(const JSON& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end()) {
    throw JSON::out_of_range::create(403, "key \"" + std::string(key) + "\" not found", nullptr);
  }
  if (found->is_null()) {
    wrongType(key, "a value, not null");
  }
  // The reference points into `object`, which therefore has to outlive it.
  return *found;
}

std::string text(const JSON& value, std::string_view key) {
  if (!value.is_string()) {
    wrongType(key, "a string");
  }
  return value.get<std::string>();
}

bool boolean(const JSON& value, std::string_view key) {
  if (!value.is_boolean()) {
    wrongType(key, "true or false");
  }
  return value.get<bool>();
}

// A JSON number whose value is a whole number that `Integer` holds. The parser keeps
// non-negative integers as unsigned, negative ones (and "-0") as signed and everything written
// with a fraction or an exponent as a double, which counts when its value is whole and in range.
template <typename Integer>
Integer wholeNumber(const JSON& value, std::string_view key) {
  using Limits = std::numeric_limits<Integer>;
  // This test has to come before is_number_integer, which is true for unsigned values as well.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    // For a signed target this turns away 2^63 and above: 9223372036854775808 drops through to the
    // throw at the end, while 9223372036854775807 is taken.
    if (number <= static_cast<std::uint64_t>(Limits::max())) {
      return static_cast<Integer>(number);
    }
  } else if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    // A signed target takes any value here. An unsigned one takes only the 0 that "-0" leaves, so
    // -1 is refused instead of wrapping to a huge number.
    if (std::is_signed_v<Integer> || number == 0) {
      return static_cast<Integer>(number);
    }
  } else if (value.is_number_float()) {
    const auto number = value.get<double>();
    // 2^64 and 2^63 are exact doubles; the ranges are [0, 2^64) and [-2^63, 2^63).
    const double upper = std::is_signed_v<Integer> ? 0x1p63 : 0x1p64;
    // The bounds, like the unchecked cast of signed values above, suit 64-bit types only. A
    // narrower Integer would need its own limits.
    const double lower = std::is_signed_v<Integer> ? -0x1p63 : 0.0;
    // The range has to be checked before the cast, because converting a double that the integer
    // type cannot hold is undefined behaviour. 1.0 passes and gives 1, 1.5 fails since trunc makes
    // it 1, and 2^64 fails the strict upper bound of the unsigned range.
    if (std::isfinite(number) && std::trunc(number) == number && number >= lower &&
        number < upper) {
      return static_cast<Integer>(number);
    }
  }
  wrongType(key, "a whole number in range");
}

std::uint64_t unsignedField(const JSON& object, std::string_view key) {
  return wholeNumber<std::uint64_t>(required(object, key), key);
}

std::int64_t signedField(const JSON& object, std::string_view key) {
  return wholeNumber<std::int64_t>(required(object, key), key);
}

std::string textField(const JSON& object, std::string_view key) {
  return text(required(object, key), key);
}

bool booleanField(const JSON& object, std::string_view key) {
  return boolean(required(object, key), key);
}

const JSON& objectField(const JSON& object, std::string_view key) {
  const JSON& value = required(object, key);
  if (!value.is_object()) {
    wrongType(key, "an object");
  }
  return value;
}

// Runs decodeElement on each array element in order. One bad element throws and discards the whole
// list, whereas an empty array simply gives an empty vector.
template <typename Element, typename DecodeElement>
std::vector<Element> listField(const JSON& object, std::string_view key,
                               DecodeElement decodeElement) {
  const JSON& value = required(object, key);
  if (!value.is_array()) {
    wrongType(key, "an array");
  }
  std::vector<Element> elements;
  elements.reserve(value.size());
  for (const JSON& element : value) {
    elements.push_back(decodeElement(element));
  }
  return elements;
}

// Array elements have no key of their own, so `key` names the array that holds them and the
// message speaks of an array of objects.
const JSON& asObject(const JSON& value, std::string_view key) {
  if (!value.is_object()) {
    wrongType(key, "an array of objects");
  }
  return value;
}

VorlakenRecoveryInspectionDocument::Branch branch(const JSON& value) {
  const JSON& object = asObject(value, "preservedBranches");
  VorlakenRecoveryInspectionDocument::Branch decoded;
  decoded.tipSelectionCode = textField(object, "tipSelectionCode");
  decoded.snapshotSelectionCodes =
      listField<std::string>(object, "snapshotSelectionCodes",
                             [](const JSON& code) { return text(code, "snapshotSelectionCodes"); });
  return decoded;
}

// These totals are unsigned, so a negative number is refused, and leaving out any one of them
// fails the whole document.
VorlakenRecoveryInspectionDocument::Counts counts(const JSON& object) {
  VorlakenRecoveryInspectionDocument::Counts decoded;
  decoded.items = unsignedField(object, "items");
  decoded.resources = unsignedField(object, "resources");
  decoded.folders = unsignedField(object, "folders");
  decoded.albums = unsignedField(object, "albums");
  decoded.memberships = unsignedField(object, "memberships");
  decoded.tombstones = unsignedField(object, "tombstones");
  return decoded;
}

// Unlike the totals in counts, these are signed, so -2 decodes without complaint. Nothing here
// compares the matching, missing and mismatched numbers with the required one.
VorlakenRecoveryInspectionDocument::PayloadFileEvidence payloadFileEvidence(const JSON& object) {
  VorlakenRecoveryInspectionDocument::PayloadFileEvidence decoded;
  decoded.complete = booleanField(object, "complete");
  decoded.requiredFileCount = signedField(object, "requiredFileCount");
  decoded.matchingFileCount = signedField(object, "matchingFileCount");
  decoded.missingFileCount = signedField(object, "missingFileCount");
  decoded.mismatchedFileCount = signedField(object, "mismatchedFileCount");
  decoded.unreadableFileCount = signedField(object, "unreadableFileCount");
  return decoded;
}

VorlakenRecoveryInspectionDocument::Snapshot snapshot(const JSON& value) {
  const JSON& object = asObject(value, "snapshots");
  VorlakenRecoveryInspectionDocument::Snapshot decoded;
  decoded.selectionCode = textField(object, "selectionCode");
  decoded.createdAtUTCMilliseconds = signedField(object, "createdAtUTCMilliseconds");
  decoded.writerEpoch = unsignedField(object, "writerEpoch");
  decoded.generation = unsignedField(object, "generation");
  decoded.retainedTip = booleanField(object, "retainedTip");
  decoded.counts = counts(objectField(object, "counts"));
  decoded.logicalPlaintextByteCount = unsignedField(object, "logicalPlaintextByteCount");
  decoded.encryptedPayloadByteCount = unsignedField(object, "encryptedPayloadByteCount");
  decoded.payloadFileEvidence = payloadFileEvidence(objectField(object, "payloadFileEvidence"));
  return decoded;
}

}  // namespace

VorlakenRecoveryInspectionDocument VorlakenRecoveryInspectionDocument::decode(
    std::span<const std::uint8_t> json) {
  const JSON object = parseObject(json);
  VorlakenRecoveryInspectionDocument document;
  document.schemaIdentifier_ = textField(object, "schemaIdentifier");
  document.formatIdentifier_ = textField(object, "formatIdentifier");
  document.formatVersion_ = unsignedField(object, "formatVersion");
  document.unlockedFactor_ = textField(object, "unlockedFactor");
  document.branchDisposition_ = textField(object, "branchDisposition");
  // Looked up directly rather than through required, because an absent key and a null both mean an
  // empty optional. A value that is present still has to be a string.
  const auto canonicalTip = object.find("canonicalTipSelectionCode");
  if (canonicalTip != object.end() && !canonicalTip->is_null()) {
    document.canonicalTipSelectionCode_ = text(*canonicalTip, "canonicalTipSelectionCode");
  }
  document.authenticatedCommitCount_ = signedField(object, "authenticatedCommitCount");
  document.authenticatedHeadCount_ = signedField(object, "authenticatedHeadCount");
  document.maximumWriterEpoch_ = unsignedField(object, "maximumWriterEpoch");
  document.preservedBranches_ = listField<Branch>(object, "preservedBranches", branch);
  document.snapshots_ = listField<Snapshot>(object, "snapshots", snapshot);
  return document;
}

// Gives a code only when the choice is unambiguous: first the single retained tip, then the single
// snapshot. canonicalTipSelectionCode_ plays no part in it.
std::optional<std::string> VorlakenRecoveryInspectionDocument::recommendedSnapshotCode() const {
  // The comparison is exact, so any other spelling, including an empty text, carries on to the
  // snapshot rules.
  if (branchDisposition_ == "unresolved-fork" || branchDisposition_ == "no-published-head") {
    return std::nullopt;
  }
  const Snapshot* retainedTip = nullptr;
  std::size_t retainedTipCount = 0;
  for (const Snapshot& candidate : snapshots_) {
    if (candidate.retainedTip) {
      // Overwritten at each match, so the pointer identifies the right snapshot only when the
      // count ends at 1.
      retainedTip = &candidate;
      ++retainedTipCount;
    }
  }
  if (retainedTipCount == 1) {
    return retainedTip->selectionCode;
  }
  // A lone snapshot is suggested even when it is not a retained tip. Two retained tips among three
  // snapshots fail both tests and yield nothing.
  if (snapshots_.size() == 1) {
    return snapshots_.front().selectionCode;
  }
  return std::nullopt;
}

// Every field is required. The counts are signed and are not compared with each other, so
// recovered plus failed may differ from the total.
VorlakenRecoveryExportDocument VorlakenRecoveryExportDocument::decode(
    std::span<const std::uint8_t> json) {
  const JSON object = parseObject(json);
  VorlakenRecoveryExportDocument document;
  document.schemaIdentifier_ = textField(object, "schemaIdentifier");
  document.status_ = textField(object, "status");
  document.selectedSnapshotCode_ = textField(object, "selectedSnapshotCode");
  document.totalItemCount_ = signedField(object, "totalItemCount");
  document.recoveredItemCount_ = signedField(object, "recoveredItemCount");
  document.totalResourceCount_ = signedField(object, "totalResourceCount");
  document.recoveredResourceCount_ = signedField(object, "recoveredResourceCount");
  document.failedResourceCount_ = signedField(object, "failedResourceCount");
  return document;
}

}  // namespace vorlaken
