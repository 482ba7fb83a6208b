/*
 * Writes and reads pack segments: a 48-byte clear header, then the sealed entries, each behind a
 * 32-byte prefix, then a sealed CBOR index. The write path checks its input, streams entries
 * through a staged file, fills in the header last and compares a full re-read with the descriptor
 * it built. Every read path goes through inspect, which ties header, file name, file length, index
 * and prefixes together before an entry is opened. Layout facts are stored more than once on
 * purpose, and a disagreement between the copies is an error. The checks rely on fail not
 * returning.
 */
#include <algorithm>
#include <set>

#include "VorlakenCore/backup_authenticated_data_v1.h"
#include "VorlakenCore/backup_format_v1.h"
#include "VorlakenCore/deterministic_cbor.h"
#include "VorlakenCryptoPrimitives/backup_payload_v1.h"
#include "VorlakenCryptoPrimitives/backup_payload_v1_internal.h"
#include "VorlakenCryptoPrimitives/sha256.h"

#include "payload_file_support.h"

namespace vorlaken::VorlakenBackupPayloadV1 {

namespace {

using ErrorCode = VorlakenBackupPayloadV1ErrorCode;
using FaultPoint = VorlakenBackupPayloadFaultPointV1;
using Value = VorlakenCBORValue;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t headerByteCount = 48;
constexpr std::uint64_t prefixByteCount = 32;
constexpr std::uint64_t maximumIndexFrameByteCount = 66'560;
constexpr std::uint64_t maximumIndexPlaintextByteCount =
    VorlakenBackupFormatV1::maximumPackIndexPlaintextByteCount;
constexpr std::uint64_t maximumSegmentPlaintextByteCount =
    VorlakenBackupFormatV1::maximumSegmentPlaintextByteCount;
constexpr std::uint64_t maximumEntryCount = VorlakenBackupFormatV1::maximumSegmentResourceCount;
// Shared by encodePackIndex and decodePackIndex, so the writer and the reader work under the same
// bounds.
constexpr VorlakenCBORLimits indexLimits{65'536, 32, 128, 32, 512, 4};
// Number of positions in one entry's array. encodePackIndex fills them and decodePackIndex reads
// them by number, so a new field means changing all three places.
constexpr std::size_t indexEntryFieldCount = 7;

// Map keys of the index. They run without gaps from 0 and entriesKey is the largest; the key check
// in decodePackIndex depends on both, so a new key must also change the expected map size and the
// last key tested there.
enum IndexKey : std::uint64_t {
  schemaKey = 0,
  segmentIdentifierKey = 1,
  entryCountKey = 2,
  entryAreaKey = 3,
  totalPlaintextKey = 4,
  entriesKey = 5,
};

// Emits the lowest byteCount bytes of value, highest first: 0x0102 with byteCount 2 uses shifts 8
// and 0 and appends 01 02. Higher bytes are dropped silently, so the caller must choose a width
// that holds the value.
void appendBigEndian(Bytes& out, std::uint64_t value, int byteCount) {
  for (int shift = (byteCount - 1) * 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

// Inverse of appendBigEndian: 01 02 gives 0x0102. An empty span gives 0, and beyond eight bytes
// the leading ones would be shifted out; callers here pass four or eight.
std::uint64_t readBigEndian(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (const auto byte : bytes) {
    value = (value << 8) | byte;
  }
  return value;
}

// Returns false on overflow, in which case sum holds the wrapped value and must not be used. The
// operands are taken by value, so sum may be the same variable as one of them, as the running
// totals below do.
bool checkedAdd(std::uint64_t a, std::uint64_t b, std::uint64_t& sum) {
  return !__builtin_add_overflow(a, b, &sum);
}

// The 48 clear bytes at the start of a pack.
struct PackContainerHeader {
  Bytes segmentIdentifier;
  std::uint32_t entryCount = 0;
  std::uint64_t entryAreaByteCount = 0;
  std::uint64_t indexFrameByteCount = 0;

  // Field order and widths must mirror the offsets in decode: magic 8, version 2, zero 2,
  // identifier 16, entry count 4, entry area 8, index frame 8, together 48.
  Bytes encoded() const {
    Bytes out(VorlakenBackupFormatV1::packSegmentMagic.begin(),
              VorlakenBackupFormatV1::packSegmentMagic.end());
    appendBigEndian(out, VorlakenBackupFormatV1::packSegmentVersion, 2);
    appendBigEndian(out, 0, 2);
    if (segmentIdentifier.size() != identifierByteCount) {
      fail(ErrorCode::invalidIdentifier);
    }
    out.insert(out.end(), segmentIdentifier.begin(), segmentIdentifier.end());
    appendBigEndian(out, entryCount, 4);
    appendBigEndian(out, entryAreaByteCount, 8);
    appendBigEndian(out, indexFrameByteCount, 8);
    // Catches a change to the magic or to a field width that would shift the fields decode finds
    // by fixed offset.
    if (out.size() != headerByteCount) {
      fail(ErrorCode::invalidArtifact);
    }
    return out;
  }

  // Splits the bytes without judging the counts; validateHeader does that once the file length is
  // known. Until then the three numbers are unchecked input.
  static PackContainerHeader decode(std::span<const std::uint8_t> bytes) {
    const auto& magic = VorlakenBackupFormatV1::packSegmentMagic;
    // The length test comes first because the later operands index into bytes. The version is
    // compared as the literal bytes 0 and 1, so raising packSegmentVersion means changing this
    // condition too.
    if (bytes.size() != headerByteCount || !std::equal(magic.begin(), magic.end(), bytes.begin()) ||
        bytes[8] != 0 || bytes[9] != 1 || bytes[10] != 0 || bytes[11] != 0) {
      fail(ErrorCode::unsupportedContainer);
    }
    PackContainerHeader header;
    header.segmentIdentifier.assign(bytes.begin() + 12, bytes.begin() + 28);
    header.entryCount = static_cast<std::uint32_t>(readBigEndian(bytes.subspan(28, 4)));
    header.entryAreaByteCount = readBigEndian(bytes.subspan(32, 8));
    header.indexFrameByteCount = readBigEndian(bytes.subspan(40, 8));
    return header;
  }
};

// Has to pass before any header size is used as an offset or a read length. Header, entry area and
// index frame must add up to exactly the file length, so trailing or missing bytes are refused.
void validateHeader(const PackContainerHeader& header, std::uint64_t fileByteCount) {
  std::uint64_t indexOffset = 0;
  std::uint64_t end = 0;
  // Both additions are checked before their results are used, so huge sizes cannot wrap round to a
  // matching length. Subtracting 1 from an unsigned count folds the zero case into the upper
  // bound: an index frame size of 0 wraps to the largest value and fails, 66,560 becomes 66,559
  // and passes, 66,561 becomes 66,560 and fails. The entry count works the same way in 32 bits.
  if (!checkedAdd(headerByteCount, header.entryAreaByteCount, indexOffset) ||
      !checkedAdd(indexOffset, header.indexFrameByteCount, end) ||
      header.segmentIdentifier.size() != identifierByteCount ||
      static_cast<std::uint32_t>(header.entryCount - 1U) > maximumEntryCount - 1 ||
      header.entryAreaByteCount == 0 ||
      header.indexFrameByteCount - 1 >= maximumIndexFrameByteCount || end != fileByteCount) {
    fail(ErrorCode::invalidArtifact);
  }
}

// Binds a frame to its package, library domain, entry identifier and position. The writer and
// openEntry both build the data here, so the two sides agree byte for byte; the same entry at
// another ordinal yields different data.
Bytes packEntryAuthenticatedData(std::span<const std::uint8_t> packageIdentifier,
                                 std::span<const std::uint8_t> libraryDomainIdentifier,
                                 std::span<const std::uint8_t> entryIdentifier,
                                 std::uint64_t ordinal) {
  return VorlakenBackupAuthenticatedDataV1(
             VorlakenBackupAADDomainV1::packEntry,
             Bytes(packageIdentifier.begin(), packageIdentifier.end()),
             Bytes(libraryDomainIdentifier.begin(), libraryDomainIdentifier.end()),
             Bytes(entryIdentifier.begin(), entryIdentifier.end()), ordinal)
      .encoded();
}

// Index counterpart of packEntryAuthenticatedData: it carries the segment identifier in place of
// an entry identifier, and a fixed ordinal because a pack has a single index.
Bytes packIndexAuthenticatedData(std::span<const std::uint8_t> packageIdentifier,
                                 std::span<const std::uint8_t> libraryDomainIdentifier,
                                 std::span<const std::uint8_t> segmentIdentifier) {
  return VorlakenBackupAuthenticatedDataV1(
             VorlakenBackupAADDomainV1::packIndex,
             Bytes(packageIdentifier.begin(), packageIdentifier.end()),
             Bytes(libraryDomainIdentifier.begin(), libraryDomainIdentifier.end()),
             Bytes(segmentIdentifier.begin(), segmentIdentifier.end()),
             VorlakenBackupFormatV1::packIndexOrdinal)
      .encoded();
}

// The array positions are the format: decodePackIndex reads fields 0 to 6 in exactly this order.
// The plaintext digest comes before the frame digest, and since both are byte strings of the same
// length, swapping them would still decode.
Bytes encodePackIndex(std::span<const std::uint8_t> segmentIdentifier,
                      std::uint64_t entryAreaByteCount, std::uint64_t totalPlaintextByteCount,
                      const std::vector<VorlakenBackupPackEntryDescriptorV1>& entries) {
  Value::Array items;
  items.reserve(entries.size());
  for (const auto& entry : entries) {
    items.push_back(Value::array({
        Value::byteString(entry.identifier),
        Value::unsignedInteger(entry.ordinal),
        Value::unsignedInteger(entry.frameOffset),
        Value::unsignedInteger(entry.frameByteCount),
        Value::unsignedInteger(entry.plaintextByteCount),
        Value::byteString(entry.plaintextSHA256),
        Value::byteString(entry.frameSHA256),
    }));
  }
  Value::Map map;
  map.emplace(schemaKey,
              Value::textString(std::string(VorlakenBackupFormatV1::packIndexSchemaIdentifier)));
  map.emplace(segmentIdentifierKey, Value::byteString(segmentIdentifier));
  map.emplace(entryCountKey, Value::unsignedInteger(entries.size()));
  map.emplace(entryAreaKey, Value::unsignedInteger(entryAreaByteCount));
  map.emplace(totalPlaintextKey, Value::unsignedInteger(totalPlaintextByteCount));
  map.emplace(entriesKey, Value::array(std::move(items)));
  return VorlakenDeterministicCBOR::encode(Value::map(std::move(map)), indexLimits);
}

// Gives every structural index failure the same error code. In decodePackIndex it also guards the
// dereferences that follow, so each call must stay ahead of the first use of the value it tests.
void requireIndex(bool condition) {
  if (!condition) {
    fail(ErrorCode::malformedIndex);
  }
}

// map.at throws for an absent key, so call this only after the key set has been checked. A value
// of another type comes back as an empty optional, which callers must test.
std::optional<std::uint64_t> unsignedAt(const Value::Map& map, std::uint64_t key) {
  return map.at(key).unsignedValue();
}

// Turns the decrypted index into a descriptor and cross-checks it against the clear header. The
// plaintext supplies the fields; indexFrame is used only for its size and digest. Entry offsets
// are merely required to be present here, since validateEntryPrefixes compares them with the file.
VorlakenBackupPackSegmentDescriptorV1 decodePackIndex(std::span<const std::uint8_t> plaintext,
                                                      std::span<const std::uint8_t> indexFrame,
                                                      const PackContainerHeader& header) {
  Value value = Value::null();
  try {
    value = VorlakenDeterministicCBOR::decode(plaintext, indexLimits);
  } catch (const VorlakenCBORError&) {
    fail(ErrorCode::malformedIndex);
  }
  const auto* map = value.mapValue();
  // Keys are unique and ascending: six keys ending in 5 are exactly 0...5.
  requireIndex(map != nullptr && map->size() == 6 && map->rbegin()->first == entriesKey);

  const auto* schema = map->at(schemaKey).textStringValue();
  requireIndex(schema != nullptr && *schema == VorlakenBackupFormatV1::packIndexSchemaIdentifier);
  const auto* segmentIdentifier = map->at(segmentIdentifierKey).byteStringValue();
  // The header is stored in the clear, so identifier, entry count and entry area are each repeated
  // in the sealed index and have to match it.
  requireIndex(segmentIdentifier != nullptr && *segmentIdentifier == header.segmentIdentifier);
  const auto entryCount = unsignedAt(*map, entryCountKey);
  requireIndex(entryCount && *entryCount == header.entryCount);
  const auto entryArea = unsignedAt(*map, entryAreaKey);
  requireIndex(entryArea && *entryArea == header.entryAreaByteCount);
  const auto totalPlaintext = unsignedAt(*map, totalPlaintextKey);
  requireIndex(totalPlaintext && *totalPlaintext <= maximumSegmentPlaintextByteCount);
  const auto* items = map->at(entriesKey).arrayValue();
  requireIndex(items != nullptr && items->size() == *entryCount);

  VorlakenBackupPackSegmentDescriptorV1 descriptor;
  for (std::size_t i = 0; i < items->size(); ++i) {
    const auto* fields = (*items)[i].arrayValue();
    requireIndex(fields != nullptr && fields->size() == indexEntryFieldCount);
    const auto* identifier = (*fields)[0].byteStringValue();
    const auto ordinal = (*fields)[1].unsignedValue();
    const auto frameOffset = (*fields)[2].unsignedValue();
    const auto frameByteCount = (*fields)[3].unsignedValue();
    const auto plaintextByteCount = (*fields)[4].unsignedValue();
    const auto* plaintextSHA256 = (*fields)[5].byteStringValue();
    const auto* frameSHA256 = (*fields)[6].byteStringValue();
    requireIndex(identifier != nullptr && identifier->size() == identifierByteCount);
    // Ordinals must equal the array position, so the list is already in order, without gaps or
    // repeats. The other functions can then walk entries without sorting.
    requireIndex(ordinal && *ordinal == i);
    requireIndex(frameOffset.has_value());
    requireIndex(frameByteCount && *frameByteCount <= maximumPayloadFrameByteCount);
    requireIndex(plaintextByteCount && *plaintextByteCount <= maximumEntryPlaintextByteCount);
    requireIndex(plaintextSHA256 != nullptr && plaintextSHA256->size() == digestByteCount);
    requireIndex(frameSHA256 != nullptr && frameSHA256->size() == digestByteCount);
    descriptor.entries.push_back({*identifier, *ordinal, *frameOffset, *frameByteCount,
                                  *plaintextByteCount, *plaintextSHA256, *frameSHA256});
  }

  // The per-entry sizes must add up to the declared total: sizes 10 and 20 need a total of 30.
  // Because that total was bounded above, the real sum is bounded as well.
  std::uint64_t sum = 0;
  std::set<Bytes> identifiers;
  for (const auto& entry : descriptor.entries) {
    requireIndex(checkedAdd(sum, entry.plaintextByteCount, sum));
    identifiers.insert(entry.identifier);
  }
  // The set drops repeats, so a smaller set means two entries share an identifier, and
  // openPackEntry's lookup would be ambiguous.
  requireIndex(identifiers.size() == descriptor.entries.size());
  requireIndex(sum == *totalPlaintext);

  descriptor.identifier = *segmentIdentifier;
  descriptor.entryAreaByteCount = *entryArea;
  descriptor.indexFrameByteCount = indexFrame.size();
  descriptor.indexFrameSHA256 = VorlakenSHA256::digest(indexFrame);
  descriptor.totalPlaintextByteCount = *totalPlaintext;
  return descriptor;
}

// Together with the ordinals of the index this pins the layout: entries in ordinal order, each
// prefix right after the previous frame, the last frame ending where the index begins.
void validateEntryPrefixes(const VorlakenOpenedRegularFile& file,
                           const VorlakenBackupPackSegmentDescriptorV1& descriptor) {
  // cursor is where the next prefix must start. With a first frame of 100 bytes, its prefix is at
  // 48, its frame at 80, and the cursor moves to 180; a second entry then needs its prefix at 180
  // and its frame at 212.
  std::uint64_t cursor = headerByteCount;
  for (const auto& entry : descriptor.entries) {
    const auto prefix = readExact(file, cursor, prefixByteCount);
    const std::span<const std::uint8_t> bytes(prefix);
    std::uint64_t expectedFrameOffset = 0;
    // A prefix holds the identifier in bytes 0 to 15, the ordinal in 16 to 23 and the frame size
    // in 24 to 31. Prefixes are clear bytes, so each field is compared with the sealed index, and
    // the index's frame offset with the position reached in the file.
    requireIndex(std::equal(entry.identifier.begin(), entry.identifier.end(), bytes.begin()) &&
                 readBigEndian(bytes.subspan(16, 8)) == entry.ordinal &&
                 readBigEndian(bytes.subspan(24, 8)) == entry.frameByteCount &&
                 checkedAdd(cursor, prefixByteCount, expectedFrameOffset) &&
                 entry.frameOffset == expectedFrameOffset);
    requireIndex(checkedAdd(entry.frameOffset, entry.frameByteCount, cursor));
  }
  // Rules out unclaimed bytes between the last frame and the index. In the example above, a pack
  // with just the first entry has an area of 132, and 48 + 132 is 180. The sum cannot overflow,
  // because validateHeader checked it and the index repeats the header's value.
  requireIndex(cursor == headerByteCount + descriptor.entryAreaByteCount);
}

// An inspected pack and the descriptor it was inspected through: entries are read from the same
// open file, so a file swapped after inspection cannot slip in.
struct InspectedPack {
  VorlakenOpenedRegularFile file;
  VorlakenBackupPackSegmentDescriptorV1 descriptor;
};

// Common gate for all reads. The order matters: the header gives the identifier for the name
// check, validateHeader clears the sizes before they locate the index, and the index must open and
// decode before prefixes can be compared. Entry frames are not read here, so success says nothing
// about their contents; openEntry checks those.
InspectedPack inspect(const std::filesystem::path& path,
                      std::span<const std::uint8_t> packageIdentifier,
                      std::span<const std::uint8_t> libraryDomainIdentifier,
                      std::span<const std::uint8_t> segmentKey, bool allowsStagingName) {
  validateKeyAndDomains(segmentKey, packageIdentifier, libraryDomainIdentifier);
  InspectedPack pack{openBoundedRegularFile(path, maximumPackContainerByteCount), {}};
  const auto header = PackContainerHeader::decode(readExact(pack.file, 0, headerByteCount));
  // The file name is derived from the identifier in the header, so a pack stored under another
  // segment's name is refused. This precedes validateHeader, so a pack with both faults reports
  // the name.
  if (!hasExpectedName(path, packSegmentFileName(header.segmentIdentifier), allowsStagingName)) {
    fail(ErrorCode::invalidArtifactName);
  }
  validateHeader(header, pack.file.byteCount);

  const std::uint64_t indexOffset = headerByteCount + header.entryAreaByteCount;
  const auto indexFrame = readExact(pack.file, indexOffset, header.indexFrameByteCount);
  if (indexOffset + indexFrame.size() != pack.file.byteCount) {
    fail(ErrorCode::invalidArtifact);
  }
  const auto indexPlaintext =
      openPayloadFrame(indexFrame, segmentKey,
                       packIndexAuthenticatedData(packageIdentifier, libraryDomainIdentifier,
                                                  header.segmentIdentifier),
                       maximumIndexPlaintextByteCount);
  pack.descriptor = decodePackIndex(indexPlaintext, indexFrame, header);
  validateEntryPrefixes(pack.file, pack.descriptor);
  return pack;
}

// Expects an entry from this pack's own descriptor, whose offset and size inspect has already
// matched to the file. The digests and plaintext size from the sealed index are passed along,
// pinning the frame to what the index recorded.
SecretBytes openEntry(const InspectedPack& pack, const VorlakenBackupPackEntryDescriptorV1& entry,
                      std::span<const std::uint8_t> packageIdentifier,
                      std::span<const std::uint8_t> libraryDomainIdentifier,
                      std::span<const std::uint8_t> segmentKey) {
  const auto frame = readExact(pack.file, entry.frameOffset, entry.frameByteCount);
  return openPinnedPayloadFrame(
      frame, entry.frameSHA256, segmentKey,
      packEntryAuthenticatedData(packageIdentifier, libraryDomainIdentifier, entry.identifier,
                                 entry.ordinal),
      maximumEntryPlaintextByteCount, entry.plaintextByteCount, entry.plaintextSHA256);
}

// Inspects and opens every entry in ordinal order, discarding the plaintexts.
VorlakenBackupPackSegmentDescriptorV1 verify(const std::filesystem::path& path,
                                             std::span<const std::uint8_t> packageIdentifier,
                                             std::span<const std::uint8_t> libraryDomainIdentifier,
                                             std::span<const std::uint8_t> segmentKey,
                                             bool allowsStagingName) {
  auto pack =
      inspect(path, packageIdentifier, libraryDomainIdentifier, segmentKey, allowsStagingName);
  for (const auto& entry : pack.descriptor.entries) {
    openEntry(pack, entry, packageIdentifier, libraryDomainIdentifier, segmentKey);
  }
  // A member of a local is not moved implicitly on return; without std::move the whole entry list
  // would be copied.
  return std::move(pack.descriptor);
}

}  // namespace

// All input checks run before runStagedWrite, so a rejected call produces no output. Entry order
// is significant: the position in the span becomes the ordinal, which goes into the prefix, the
// index and the authenticated data.
VorlakenBackupPackSegmentDescriptorV1 writePackSegment(
    const std::filesystem::path& destination, std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> libraryDomainIdentifier,
    std::span<const std::uint8_t> segmentIdentifier, std::span<const std::uint8_t> segmentKey,
    std::span<const VorlakenBackupPackEntryInputV1> entries, const NonceProvider& nonceProvider,
    const FaultInjector& faultInjector) {
  validateKeyAndDomains(segmentKey, packageIdentifier, libraryDomainIdentifier);
  // A wrong segment identifier is a fault of the entry set here (the chunk writer says
  // invalidIdentifier for its own).
  if (segmentIdentifier.size() != identifierByteCount || entries.empty() ||
      entries.size() > maximumEntryCount) {
    fail(ErrorCode::invalidEntrySet);
  }
  std::set<Bytes> identifiers;
  for (const auto& entry : entries) {
    identifiers.insert(entry.identifier);
  }
  if (identifiers.size() != entries.size()) {
    fail(ErrorCode::invalidEntrySet);
  }
  for (const auto& entry : entries) {
    if (entry.identifier.size() != identifierByteCount ||
        entry.plaintext.size() > maximumEntryPlaintextByteCount) {
      fail(ErrorCode::invalidEntrySet);
    }
  }
  // The limit is tested after every addition, and each entry's size was bounded above, so the
  // running total stops at most one entry past the limit. A total equal to the limit is accepted.
  std::uint64_t totalPlaintextByteCount = 0;
  for (const auto& entry : entries) {
    totalPlaintextByteCount += entry.plaintext.size();
    if (totalPlaintextByteCount > maximumSegmentPlaintextByteCount) {
      fail(ErrorCode::segmentLimitExceeded);
    }
  }
  if (!hasExpectedName(destination, packSegmentFileName(segmentIdentifier),
                       /*allowsStagingName=*/false)) {
    fail(ErrorCode::invalidArtifactName);
  }

  // The provider is asked once per sealed frame, with the entry's ordinal or, for the index,
  // packIndexOrdinal under its own domain. An empty provider yields no nonce, and sealPayloadFrame
  // is then called without one.
  const auto nonceFor = [&](VorlakenBackupAADDomainV1 domain,
                            std::uint64_t ordinal) -> std::optional<Bytes> {
    if (!nonceProvider) {
      return std::nullopt;
    }
    return nonceProvider(domain, ordinal);
  };
  // Adapts an owned nonce to the optional span sealPayloadFrame takes. The span points into the
  // nonce argument, a temporary at the call sites that lives until the call returns.
  const auto sealWith = [](std::span<const std::uint8_t> plaintext,
                           std::span<const std::uint8_t> key, const Bytes& authenticatedData,
                           std::uint64_t maximum, const std::optional<Bytes>& nonce) {
    return sealPayloadFrame(
        plaintext, key, authenticatedData, maximum,
        nonce ? std::optional<std::span<const std::uint8_t>>(*nonce) : std::nullopt);
  };

  // Filled by writeContent and read by verifyWritten, both through reference captures. The content
  // must therefore be written before it is verified, and neither lambda may outlive this call.
  VorlakenBackupPackSegmentDescriptorV1 expected;
  const auto writeContent = [&](StagingFileWriter& writer) {
    // Reserves the header's space with zeros, because the entry area and index frame sizes are
    // known only after sealing. It also puts writer.offset() at 48, so the frame offsets recorded
    // below are absolute file positions.
    writer.append(Bytes(headerByteCount, 0));
    std::vector<VorlakenBackupPackEntryDescriptorV1> descriptors;
    for (std::uint64_t ordinal = 0; ordinal < entries.size(); ++ordinal) {
      const auto& entry = entries[ordinal];
      const auto frame = sealWith(
          entry.plaintext, segmentKey,
          packEntryAuthenticatedData(packageIdentifier, libraryDomainIdentifier, entry.identifier,
                                     ordinal),
          maximumEntryPlaintextByteCount, nonceFor(VorlakenBackupAADDomainV1::packEntry, ordinal));
      Bytes prefix(entry.identifier);
      appendBigEndian(prefix, ordinal, 8);
      appendBigEndian(prefix, frame.size(), 8);
      // Taken before the prefix is appended, hence the added 32: the first frame lands at 48 + 32
      // = 80, the value validateEntryPrefixes expects.
      const std::uint64_t frameOffset = writer.offset() + prefixByteCount;
      writer.append(prefix);
      writer.append(frame);
      // Filled by position. Frame offset, frame size and plaintext size are adjacent integers, and
      // the plaintext digest precedes the frame digest, so a swap would compile and surface only
      // when the pack is verified.
      descriptors.push_back({entry.identifier, ordinal, frameOffset, frame.size(),
                             entry.plaintext.size(), VorlakenSHA256::digest(entry.plaintext),
                             VorlakenSHA256::digest(frame)});
    }
    injectFault(faultInjector, FaultPoint::afterPayloadWrite);

    // Must be computed before the index is appended, otherwise the index would count as part of
    // the entry area. Prefixes are included: one entry with a 100-byte frame gives 132.
    const std::uint64_t entryAreaByteCount = writer.offset() - headerByteCount;
    const auto indexPlaintext = encodePackIndex(segmentIdentifier, entryAreaByteCount,
                                                totalPlaintextByteCount, descriptors);
    const auto indexFrame = sealWith(
        indexPlaintext, segmentKey,
        packIndexAuthenticatedData(packageIdentifier, libraryDomainIdentifier, segmentIdentifier),
        maximumIndexPlaintextByteCount,
        nonceFor(VorlakenBackupAADDomainV1::packIndex, VorlakenBackupFormatV1::packIndexOrdinal));
    writer.append(indexFrame);
    const PackContainerHeader header{Bytes(segmentIdentifier.begin(), segmentIdentifier.end()),
                                     static_cast<std::uint32_t>(descriptors.size()),
                                     entryAreaByteCount, indexFrame.size()};
    // Replaces the zeros from the start. Until this write the file has no valid magic, so decode
    // refuses an unfinished pack.
    writer.writeAt(0, header.encoded());
    injectFault(faultInjector, FaultPoint::afterIndexWrite);

    expected = {header.segmentIdentifier, entryAreaByteCount,
                indexFrame.size(),        VorlakenSHA256::digest(indexFrame),
                totalPlaintextByteCount,  std::move(descriptors)};
  };
  // Reads the file back through the ordinary reader, decrypting every entry, and then compares all
  // descriptor fields, digests included, with what was meant to be written.
  const auto verifyWritten = [&](const std::filesystem::path& file, bool allowsStagingName) {
    const auto inspected =
        verify(file, packageIdentifier, libraryDomainIdentifier, segmentKey, allowsStagingName);
    if (!(inspected == expected)) {
      fail(ErrorCode::verificationFailed);
    }
  };
  runStagedWrite(destination, writeContent, verifyWritten, faultInjector);
  return expected;
}

// Passes an empty nonce provider and an empty fault injector; everything else is the same write
// path.
VorlakenBackupPackSegmentDescriptorV1 writePackSegment(
    const std::filesystem::path& destination, std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> libraryDomainIdentifier,
    std::span<const std::uint8_t> segmentIdentifier, std::span<const std::uint8_t> segmentKey,
    std::span<const VorlakenBackupPackEntryInputV1> entries) {
  return writePackSegment(destination, packageIdentifier, libraryDomainIdentifier,
                          segmentIdentifier, segmentKey, entries, /*nonceProvider=*/{},
                          /*faultInjector=*/{});
}

// Returns the layout and digests recorded in the index without decrypting any entry. The opened
// file belongs to the temporary and goes away with it at the end of the statement, so the caller
// receives the descriptor alone.
VorlakenBackupPackSegmentDescriptorV1 inspectPackSegment(
    const std::filesystem::path& file, std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> libraryDomainIdentifier, std::span<const std::uint8_t> segmentKey,
    bool allowsStagingName) {
  return inspect(file, packageIdentifier, libraryDomainIdentifier, segmentKey, allowsStagingName)
      .descriptor;
}

VorlakenBackupPackSegmentDescriptorV1 inspectPackSegment(
    const std::filesystem::path& file, std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> libraryDomainIdentifier,
    std::span<const std::uint8_t> segmentKey) {
  return inspectPackSegment(file, packageIdentifier, libraryDomainIdentifier, segmentKey,
                            /*allowsStagingName=*/false);
}

// Finds the entry by identifier and decrypts just that one, after the full inspection. Each call
// repeats the inspection, so its cost includes reading every prefix, not only the wanted frame.
SecretBytes openPackEntry(std::span<const std::uint8_t> identifier,
                          const std::filesystem::path& file,
                          std::span<const std::uint8_t> packageIdentifier,
                          std::span<const std::uint8_t> libraryDomainIdentifier,
                          std::span<const std::uint8_t> segmentKey, bool allowsStagingName) {
  const auto pack =
      inspect(file, packageIdentifier, libraryDomainIdentifier, segmentKey, allowsStagingName);
  // An identifier of another length simply matches nothing.
  const auto found = std::find_if(
      pack.descriptor.entries.begin(), pack.descriptor.entries.end(), [&](const auto& entry) {
        return std::equal(entry.identifier.begin(), entry.identifier.end(), identifier.begin(),
                          identifier.end());
      });
  if (found == pack.descriptor.entries.end()) {
    fail(ErrorCode::entryNotFound);
  }
  return openEntry(pack, *found, packageIdentifier, libraryDomainIdentifier, segmentKey);
}

SecretBytes openPackEntry(std::span<const std::uint8_t> identifier,
                          const std::filesystem::path& file,
                          std::span<const std::uint8_t> packageIdentifier,
                          std::span<const std::uint8_t> libraryDomainIdentifier,
                          std::span<const std::uint8_t> segmentKey) {
  return openPackEntry(identifier, file, packageIdentifier, libraryDomainIdentifier, segmentKey,
                       /*allowsStagingName=*/false);
}

// Unlike inspectPackSegment, this decrypts every entry, so damage inside any frame is found, at
// the cost of reading the whole pack. The first failing entry ends the run.
VorlakenBackupPackSegmentDescriptorV1 verifyPackSegment(
    const std::filesystem::path& file, std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> libraryDomainIdentifier,
    std::span<const std::uint8_t> segmentKey) {
  return verify(file, packageIdentifier, libraryDomainIdentifier, segmentKey,
                /*allowsStagingName=*/false);
}

}  // namespace vorlaken::VorlakenBackupPayloadV1
