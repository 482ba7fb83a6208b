/*
 * Converts three enumerations to and from their text forms and renders store errors as readable
 * text. Each enumeration has one constant table of value and text pairs, and both directions
 * search that same table, so a spelling is written once and cannot drift between output and
 * parsing. The public functions are thin wrappers that pick the table and pass it to a shared
 * template. Error text is built in two layers: what() gives a fixed name for the code, and the
 * stream operator appends the details that belong to that code. Nothing here keeps mutable state,
 * so calls need no particular order.
 */
#include <array>
#include <utility>

#include "VorlakenKeyManagement/key_envelope_rotation_store_v1.h"

namespace vorlaken {

namespace {

using Target = VorlakenKeyEnvelopeRotationTargetV1;
using Evidence = VorlakenKeyEnvelopeRetirementEvidenceV1;
using FaultPoint = VorlakenKeyEnvelopeRotationFaultPointV1;

// These texts are hyphenated while the other two tables use the enumerator spelling, so a text
// cannot be derived from the enumerator name. Parsing "localLibraryMasterKey" as a target
// therefore yields nullopt; only "local-library-master-key" matches.
constexpr std::array<std::pair<Target, std::string_view>, 2> targets{{
    {Target::localLibraryMasterKey, "local-library-master-key"},
    {Target::portableBackupPackageMasterKey, "portable-backup-package-master-key"},
}};

constexpr std::array<std::pair<Evidence, std::string_view>, 2> evidences{{
    {Evidence::localCredentialReopenedAndCheckpointed, "localCredentialReopenedAndCheckpointed"},
    {Evidence::portableRestoreTestedAtDestination, "portableRestoreTestedAtDestination"},
}};

// The count is written out and must grow with the list. Too small a count fails to compile, but
// too large a count compiles and leaves trailing pairs with a zero enumerator and empty text,
// which an empty input would then match.
constexpr std::array<std::pair<FaultPoint, std::string_view>, 5> faultPoints{{
    {FaultPoint::afterCandidatePublished, "afterCandidatePublished"},
    {FaultPoint::afterCandidateReadBack, "afterCandidateReadBack"},
    {FaultPoint::afterEnvelopeVerified, "afterEnvelopeVerified"},
    {FaultPoint::afterActivationPublished, "afterActivationPublished"},
    {FaultPoint::afterPointerSwitched, "afterPointerSwitched"},
}};

// Linear search by enumerator. The returned view points into a string literal, so it stays valid
// for the whole program and callers need not copy it.
template <typename Enumeration, std::size_t count>
std::string_view rawValueIn(
    const std::array<std::pair<Enumeration, std::string_view>, count>& table,
    Enumeration value) noexcept {
  for (const auto& [candidate, text] : table) {
    if (candidate == value) {
      return text;
    }
  }
  // A value without a table entry gives an empty view whose data() is null, so callers must check
  // for emptiness before handing the pointer to a C string function.
  return {};
}

// Reverse search over the same pairs. The comparison covers the full length and is case-sensitive,
// with no trimming, so "afterPointerSwitched " with a trailing space is rejected.
template <typename Enumeration, std::size_t count>
std::optional<Enumeration> valueIn(
    const std::array<std::pair<Enumeration, std::string_view>, count>& table,
    std::string_view text) noexcept {
  for (const auto& [value, candidate] : table) {
    if (candidate == text) {
      return value;
    }
  }
  // Unknown text is reported as an absent value, not an exception, which keeps the noexcept
  // promise and leaves the caller to decide how to fail.
  return std::nullopt;
}

}  // namespace

std::string_view rawValue(Target target) noexcept { return rawValueIn(targets, target); }
std::string_view rawValue(Evidence evidence) noexcept { return rawValueIn(evidences, evidence); }
std::string_view rawValue(FaultPoint point) noexcept { return rawValueIn(faultPoints, point); }

std::optional<Target> keyEnvelopeRotationTargetV1FromRawValue(std::string_view text) noexcept {
  return valueIn(targets, text);
}
std::optional<Evidence> keyEnvelopeRetirementEvidenceV1FromRawValue(
    std::string_view text) noexcept {
  return valueIn(evidences, text);
}
std::optional<FaultPoint> keyEnvelopeRotationFaultPointV1FromRawValue(
    std::string_view text) noexcept {
  return valueIn(faultPoints, text);
}

// Returns string literals only, so the call cannot allocate or throw and the pointer outlives the
// error object. Details such as the errno value are left to the stream operator, since adding them
// would need storage for a built string.
const char* VorlakenKeyEnvelopeRotationStoreV1Error::what() const noexcept {
  // There is no default label, which lets compilers that check enum switches warn when a new code
  // is not given a name here.
  switch (code_) {
    case Code::invalidIdentifierByteCount:
      return "VorlakenKeyEnvelopeRotationStoreV1Error.invalidIdentifierByteCount";
    case Code::invalidRecordFieldType:
      return "VorlakenKeyEnvelopeRotationStoreV1Error.invalidRecordFieldType";
    case Code::atomicReplaceFailed:
      return "VorlakenKeyEnvelopeRotationStoreV1Error.atomicReplaceFailed";
    case Code::directorySyncFailed:
      return "VorlakenKeyEnvelopeRotationStoreV1Error.directorySyncFailed";
    case Code::randomGenerationFailed:
      return "VorlakenKeyEnvelopeRotationStoreV1Error.randomGenerationFailed";
    case Code::injectedFault:
      return "VorlakenKeyEnvelopeRotationStoreV1Error.injectedFault";
    case Code::invalidEnvelope:
      return "VorlakenKeyEnvelopeRotationStoreV1Error.invalidEnvelope";
    case Code::invalidRoot:
      return "VorlakenKeyEnvelopeRotationStoreV1Error.invalidRoot";
    case Code::symbolicLinkNotAllowed:
      return "VorlakenKeyEnvelopeRotationStoreV1Error.symbolicLinkNotAllowed";
    case Code::unexpectedEntry:
      return "VorlakenKeyEnvelopeRotationStoreV1Error.unexpectedEntry";
    case Code::malformedRecord:
      return "VorlakenKeyEnvelopeRotationStoreV1Error.malformedRecord";
    case Code::unsupportedRecord:
      return "VorlakenKeyEnvelopeRotationStoreV1Error.unsupportedRecord";
    case Code::invalidRecordFieldSet:
      return "VorlakenKeyEnvelopeRotationStoreV1Error.invalidRecordFieldSet";
    case Code::recordContextMismatch:
      return "VorlakenKeyEnvelopeRotationStoreV1Error.recordContextMismatch";
    case Code::duplicateRecord:
      return "VorlakenKeyEnvelopeRotationStoreV1Error.duplicateRecord";
    case Code::missingRecord:
      return "VorlakenKeyEnvelopeRotationStoreV1Error.missingRecord";
    case Code::corruptGraph:
      return "VorlakenKeyEnvelopeRotationStoreV1Error.corruptGraph";
    case Code::forkDetected:
      return "VorlakenKeyEnvelopeRotationStoreV1Error.forkDetected";
    case Code::activeExpectationMismatch:
      return "VorlakenKeyEnvelopeRotationStoreV1Error.activeExpectationMismatch";
    case Code::generationOverflow:
      return "VorlakenKeyEnvelopeRotationStoreV1Error.generationOverflow";
    case Code::verificationFailed:
      return "VorlakenKeyEnvelopeRotationStoreV1Error.verificationFailed";
    case Code::retirementOfActiveEnvelope:
      return "VorlakenKeyEnvelopeRotationStoreV1Error.retirementOfActiveEnvelope";
    case Code::retirementAuthorizationStale:
      return "VorlakenKeyEnvelopeRotationStoreV1Error.retirementAuthorizationStale";
    case Code::storeFull:
      return "VorlakenKeyEnvelopeRotationStoreV1Error.storeFull";
  }
  // Reached only when the stored code matches none of the cases; the bare type name keeps the
  // result non-null.
  return "VorlakenKeyEnvelopeRotationStoreV1Error";
}

// Prints the what() text, then a parenthesised detail chosen by the code. With expected 16 and
// actual 12, the first case ends in "invalidIdentifierByteCount(expected: 16, actual: 12)".
std::ostream& operator<<(std::ostream& out, const VorlakenKeyEnvelopeRotationStoreV1Error& error) {
  out << error.what();
  // The code decides which accessor is read, so a detail is printed only alongside the code it is
  // paired with here.
  switch (error.code()) {
    case VorlakenKeyEnvelopeRotationStoreV1ErrorCode::invalidIdentifierByteCount:
      return out << "(expected: " << error.expected() << ", actual: " << error.actual() << ")";
    case VorlakenKeyEnvelopeRotationStoreV1ErrorCode::invalidRecordFieldType:
      return out << "(" << error.fieldKey() << ")";
    // These three failures share one format: the errno is printed as a plain number, not
    // translated to a message, so a value of 28 appears as "(28)".
    case VorlakenKeyEnvelopeRotationStoreV1ErrorCode::atomicReplaceFailed:
    case VorlakenKeyEnvelopeRotationStoreV1ErrorCode::directorySyncFailed:
    case VorlakenKeyEnvelopeRotationStoreV1ErrorCode::randomGenerationFailed:
      return out << "(" << error.errnoValue() << ")";
    case VorlakenKeyEnvelopeRotationStoreV1ErrorCode::injectedFault:
      // Uses the table text, giving for example "injectedFault(afterPointerSwitched)"; a point
      // with no table entry would print as "()".
      return out << "(" << rawValue(error.faultPoint()) << ")";
    case VorlakenKeyEnvelopeRotationStoreV1ErrorCode::storeFull:
      return out << "(" << error.limit() << ")";
    // The remaining codes print their name alone. Because of this default, a new code that carries
    // a detail compiles without a warning from this switch and loses that detail until a case is
    // added.
    default:
      return out;
  }
}

}  // namespace vorlaken
