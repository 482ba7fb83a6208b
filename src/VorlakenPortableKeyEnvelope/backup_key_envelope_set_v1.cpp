/*
 * Models the set of key envelopes of one backup package and converts it to and from deterministic
 * CBOR. The set constructor checks sizes, sorts the entries into canonical order and validates
 * them, so the order in which a caller passes entries has no effect on the encoded bytes. decode
 * checks the map field by field, builds the set through that same constructor and then encodes it
 * again, accepting the input only if the bytes are identical. An entry reads its envelope's
 * metadata once, on construction, and sorting, validation and lookup all work from that metadata.
 */
#include "VorlakenPortableKeyEnvelope/backup_key_envelope_set_v1.h"

#include <algorithm>
#include <string>

#include "VorlakenCore/backup_format_v1.h"

namespace vorlaken {

// Returns string literals, so the pointer stays valid for the life of the program and nothing is
// allocated in this noexcept function.
const char* VorlakenBackupKeyEnvelopeSetV1Error::nameOf(Code code) noexcept {
  switch (code) {
    case Code::invalidFieldType:
      return "VorlakenBackupKeyEnvelopeSetV1Error.invalidFieldType";
    case Code::missingActiveEnvelope:
      return "VorlakenBackupKeyEnvelopeSetV1Error.missingActiveEnvelope";
    case Code::multipleActiveEnvelopes:
      return "VorlakenBackupKeyEnvelopeSetV1Error.multipleActiveEnvelopes";
    case Code::invalidPackageIdentifier:
      return "VorlakenBackupKeyEnvelopeSetV1Error.invalidPackageIdentifier";
    case Code::invalidLibraryDomainIdentifier:
      return "VorlakenBackupKeyEnvelopeSetV1Error.invalidLibraryDomainIdentifier";
    case Code::invalidEntryCount:
      return "VorlakenBackupKeyEnvelopeSetV1Error.invalidEntryCount";
    case Code::envelopeTooLarge:
      return "VorlakenBackupKeyEnvelopeSetV1Error.envelopeTooLarge";
    case Code::malformedSet:
      return "VorlakenBackupKeyEnvelopeSetV1Error.malformedSet";
    case Code::invalidFieldSet:
      return "VorlakenBackupKeyEnvelopeSetV1Error.invalidFieldSet";
    case Code::unsupportedSchema:
      return "VorlakenBackupKeyEnvelopeSetV1Error.unsupportedSchema";
    case Code::unsupportedVersion:
      return "VorlakenBackupKeyEnvelopeSetV1Error.unsupportedVersion";
    case Code::unsupportedFormat:
      return "VorlakenBackupKeyEnvelopeSetV1Error.unsupportedFormat";
    case Code::duplicateArtifactIdentifier:
      return "VorlakenBackupKeyEnvelopeSetV1Error.duplicateArtifactIdentifier";
    case Code::duplicateGeneration:
      return "VorlakenBackupKeyEnvelopeSetV1Error.duplicateGeneration";
    case Code::mixedKeySlots:
      return "VorlakenBackupKeyEnvelopeSetV1Error.mixedKeySlots";
    case Code::sharedKeySlot:
      return "VorlakenBackupKeyEnvelopeSetV1Error.sharedKeySlot";
    case Code::nonCanonicalEncoding:
      return "VorlakenBackupKeyEnvelopeSetV1Error.nonCanonicalEncoding";
  }
  // Reached only for a value outside the listed codes. Without it, control would run off the end
  // of a function that must return a pointer.
  return "VorlakenBackupKeyEnvelopeSetV1Error";
}

namespace {

using Set = VorlakenBackupKeyEnvelopeSetV1;
using Entry = VorlakenBackupKeyEnvelopeEntryV1;
using Error = VorlakenBackupKeyEnvelopeSetV1Error;
using ErrorCode = VorlakenBackupKeyEnvelopeSetV1ErrorCode;
using Value = VorlakenCBORValue;

constexpr std::size_t identifierByteCount = 16;

// These numbers are the map keys in the encoded file, so changing one changes the format. They
// must run from 0 without gaps, because decode infers all keys from their count and the last one.
// The enum is unscoped so that its values convert to map keys and to the number passed to fail.
enum SetKey : std::uint64_t {
  schemaKey = 0,
  versionKey = 1,
  formatKey = 2,
  packageKey = 3,
  libraryDomainKey = 4,
  entriesKey = 5,
};
constexpr std::size_t setFieldCount = 6;

enum EntryKey : std::uint64_t {
  envelopeKey = 0,
  activeKey = 1,
};
constexpr std::size_t entryFieldCount = 2;

// The value carries the key of the offending field for invalidFieldType. Set and entry keys
// overlap, so 1 can mean the set's version or an entry's active flag. Being noreturn, a call ends
// the path, and the code after a null check may use the pointer.
[[noreturn]] void fail(ErrorCode code, std::uint64_t value = 0) { throw Error(code, value); }

// Canonical order: factor name, then generation, then artifact identifier as unsigned bytes.
bool entryPrecedes(const Entry& a, const Entry& b) {
  const auto factorA = rawValue(a.metadata().factor());
  const auto factorB = rawValue(b.metadata().factor());
  if (factorA != factorB) {
    return factorA < factorB;
  }
  if (a.metadata().generation() != b.metadata().generation()) {
    return a.metadata().generation() < b.metadata().generation();
  }
  // Vectors compare byte by byte as unsigned numbers, so an identifier starting with 0x80 sorts
  // after one starting with 0x20.
  return a.metadata().artifactIdentifier() < b.metadata().artifactIdentifier();
}

// Expects entries already sorted by entryPrecedes, since it takes the front entry of each factor
// to be the one with the lowest generation. Factor rules run first, so a set that breaks several
// rules reports those before a duplicate artifact identifier.
void validate(const std::vector<Entry>& entries) {
  std::optional<std::vector<std::uint8_t>> recordedKeySlot;
  for (const auto factor : allPortableKeyFactorsV1) {
    std::vector<const Entry*> ofFactor;
    for (const auto& entry : entries) {
      if (entry.metadata().factor() == factor) {
        ofFactor.push_back(&entry);
      }
    }
    if (ofFactor.size() > Set::maximumEntriesPerFactor) {
      fail(ErrorCode::invalidEntryCount);
    }
    if (ofFactor.empty()) {
      // A factor may be absent altogether; the constructor has already refused a set with no
      // entries at all.
      continue;
    }
    const Entry& entry = *ofFactor.front();
    if (!entry.isActive()) {
      throw Error::missingActiveEnvelope(factor);
    }
    // Compares with the nearest earlier factor that had entries. The first such factor has nothing
    // to compare with and only records its slot.
    if (recordedKeySlot && *recordedKeySlot == entry.metadata().keySlotIdentifier()) {
      fail(ErrorCode::sharedKeySlot);
    }
    recordedKeySlot = entry.metadata().keySlotIdentifier();
  }
  // Compares each pair once, across factors as well, since an artifact identifier must be unique
  // in the whole set.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    for (std::size_t j = i + 1; j < entries.size(); ++j) {
      if (entries[i].metadata().artifactIdentifier() ==
          entries[j].metadata().artifactIdentifier()) {
        fail(ErrorCode::duplicateArtifactIdentifier);
      }
    }
  }
}

Entry decodeEntry(const Value& value) {
  const auto* map = value.mapValue();
  if (map == nullptr) {
    fail(ErrorCode::malformedSet);
  }
  // Two ascending unsigned keys ending in 1 can only be 0 and 1, so the at() calls below cannot
  // throw. The size is tested first, which keeps rbegin() away from an empty map.
  if (map->size() != entryFieldCount || map->rbegin()->first != activeKey) {
    fail(ErrorCode::invalidFieldSet);
  }
  const auto* envelope = map->at(envelopeKey).byteStringValue();
  if (envelope == nullptr) {
    fail(ErrorCode::invalidFieldType, envelopeKey);
  }
  const auto isActive = map->at(activeKey).booleanValue();
  // Tests whether the field is a boolean at all, not its value: an inactive entry holds false and
  // passes.
  if (!isActive) {
    fail(ErrorCode::invalidFieldType, activeKey);
  }
  return Entry(*envelope, *isActive);
}

}  // namespace

// The lambda reads envelope_ through this, so envelope_ has to be declared before metadata_ in the
// class, whatever the order written here.
VorlakenBackupKeyEnvelopeEntryV1::VorlakenBackupKeyEnvelopeEntryV1(
    std::vector<std::uint8_t> envelope, bool isActive)
    : envelope_(std::move(envelope)), isActive_(isActive), metadata_([this] {
        // The size is bounded before the envelope is parsed. An empty envelope gets the same
        // envelopeTooLarge code as an oversized one.
        if (envelope_.empty() || envelope_.size() > Set::maximumEnvelopeByteCount) {
          fail(ErrorCode::envelopeTooLarge);
        }
        return VorlakenPortableKeyEnvelopeV1::metadata(envelope_);
      }()) {}

VorlakenBackupKeyEnvelopeSetV1::VorlakenBackupKeyEnvelopeSetV1(
    std::vector<std::uint8_t> packageIdentifier, std::vector<std::uint8_t> libraryDomainIdentifier,
    std::vector<VorlakenBackupKeyEnvelopeEntryV1> entries)
    : packageIdentifier_(std::move(packageIdentifier)),
      libraryDomainIdentifier_(std::move(libraryDomainIdentifier)),
      entries_(std::move(entries)) {
  if (packageIdentifier_.size() != identifierByteCount) {
    fail(ErrorCode::invalidPackageIdentifier);
  }
  if (libraryDomainIdentifier_.size() != identifierByteCount) {
    fail(ErrorCode::invalidLibraryDomainIdentifier);
  }
  // Bounding the count here also bounds the pairwise comparison in validate.
  if (entries_.empty() || entries_.size() > maximumEntryCount) {
    fail(ErrorCode::invalidEntryCount);
  }
  // Must come before validate, which relies on the order. Entries that tie have the same artifact
  // identifier, and validate refuses those.
  std::stable_sort(entries_.begin(), entries_.end(), entryPrecedes);
  validate(entries_);
}

std::vector<VorlakenBackupKeyEnvelopeEntryV1> VorlakenBackupKeyEnvelopeSetV1::activeEntries()
    const {
  std::vector<VorlakenBackupKeyEnvelopeEntryV1> active;
  std::copy_if(entries_.begin(), entries_.end(), std::back_inserter(active),
               [](const Entry& entry) { return entry.isActive(); });
  return active;
}

// Returns a copy, so the result stays usable after the set is gone. It is empty when the factor
// has no active entry.
std::optional<VorlakenBackupKeyEnvelopeEntryV1> VorlakenBackupKeyEnvelopeSetV1::activeEntry(
    VorlakenPortableKeyFactorV1 factor) const {
  const auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) {
    return entry.isActive() && entry.metadata().factor() == factor;
  });
  if (found == entries_.end()) {
    return std::nullopt;
  }
  return *found;
}

// Writes entries in their stored canonical order, so equal sets give equal bytes. decode depends
// on this for its final comparison.
std::vector<std::uint8_t> VorlakenBackupKeyEnvelopeSetV1::encoded() const {
  Value::Array entries;
  entries.reserve(entries_.size());
  for (const auto& entry : entries_) {
    Value::Map map;
    map.emplace(envelopeKey, Value::byteString(entry.envelope()));
    map.emplace(activeKey, Value::boolean(entry.isActive()));
    entries.push_back(Value::map(std::move(map)));
  }
  Value::Map map;
  map.emplace(schemaKey, Value::textString(std::string(schemaIdentifier)));
  map.emplace(versionKey, Value::unsignedInteger(schemaVersion));
  map.emplace(formatKey,
              Value::textString(std::string(VorlakenBackupFormatV1::canonicalFormatIdentifier)));
  map.emplace(packageKey, Value::byteString(packageIdentifier_));
  map.emplace(libraryDomainKey, Value::byteString(libraryDomainIdentifier_));
  map.emplace(entriesKey, Value::array(std::move(entries)));
  return VorlakenDeterministicCBOR::encode(Value::map(std::move(map)), limits);
}

VorlakenBackupKeyEnvelopeSetV1 VorlakenBackupKeyEnvelopeSetV1::decode(
    std::span<const std::uint8_t> bytes) {
  // Declared outside the try block so that only CBOR decoding is covered by the catch. Errors from
  // the checks below reach the caller with their own codes.
  Value value = Value::null();
  try {
    value = VorlakenDeterministicCBOR::decode(bytes, limits);
  } catch (const VorlakenCBORError&) {
    fail(ErrorCode::malformedSet);
  }
  const auto* map = value.mapValue();
  if (map == nullptr) {
    fail(ErrorCode::malformedSet);
  }
  // Keys are unsigned, unique and ascending: six keys ending in 5 are exactly 0...5.
  if (map->size() != setFieldCount || map->rbegin()->first != entriesKey) {
    fail(ErrorCode::invalidFieldSet);
  }
  const auto* schema = map->at(schemaKey).textStringValue();
  if (schema == nullptr) {
    fail(ErrorCode::invalidFieldType, schemaKey);
  }
  if (*schema != schemaIdentifier) {
    fail(ErrorCode::unsupportedSchema);
  }
  const auto version = map->at(versionKey).unsignedValue();
  if (!version) {
    fail(ErrorCode::invalidFieldType, versionKey);
  }
  if (*version != schemaVersion) {
    fail(ErrorCode::unsupportedVersion);
  }
  const auto* format = map->at(formatKey).textStringValue();
  if (format == nullptr) {
    fail(ErrorCode::invalidFieldType, formatKey);
  }
  if (*format != VorlakenBackupFormatV1::canonicalFormatIdentifier) {
    fail(ErrorCode::unsupportedFormat);
  }
  // The entries come before keys 3 and 4, so a damaged entry is reported ahead of them.
  const auto* encodedEntries = map->at(entriesKey).arrayValue();
  if (encodedEntries == nullptr) {
    fail(ErrorCode::invalidFieldType, entriesKey);
  }
  std::vector<Entry> entries;
  entries.reserve(encodedEntries->size());
  // Building each entry parses its envelope's metadata, so an error from there leaves decode as it
  // is, without being turned into a set error.
  for (const auto& encodedEntry : *encodedEntries) {
    entries.push_back(decodeEntry(encodedEntry));
  }
  const auto* packageIdentifier = map->at(packageKey).byteStringValue();
  if (packageIdentifier == nullptr) {
    fail(ErrorCode::invalidFieldType, packageKey);
  }
  const auto* libraryDomainIdentifier = map->at(libraryDomainKey).byteStringValue();
  if (libraryDomainIdentifier == nullptr) {
    fail(ErrorCode::invalidFieldType, libraryDomainKey);
  }
  // The constructor applies the 16-byte identifier rule, the count limits and the entry rules, so
  // decoded sets meet the same conditions as those built in code.
  Set set(*packageIdentifier, *libraryDomainIdentifier, std::move(entries));
  const auto reencoded = set.encoded();
  // The constructor has sorted the entries, so input that listed them in another order differs
  // here. Passing both end iterators makes a difference in length count as well.
  if (!std::equal(reencoded.begin(), reencoded.end(), bytes.begin(), bytes.end())) {
    fail(ErrorCode::nonCanonicalEncoding);
  }
  return set;
}

}  // namespace vorlaken
