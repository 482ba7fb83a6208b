/*
 * Exercises a pack segment container from both ends: it writes packs, reads them back, then
 * changes single bytes, sizes, names or index fields and expects one particular error code for
 * each change. The free helpers read and patch the big-endian header, open the encrypted CBOR
 * index, edit it as a map and seal it again, so a test can reach rules that lie behind the
 * authentication. The fixture wraps inspecting a pack and opening an entry with the shared
 * identifiers and key. Most refusal tests are tables of cases that start from a fresh copy of one
 * valid pack, so a case breaks nothing for the next.
 */
#include <cerrno>
#include <functional>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenCore/backup_authenticated_data_v1.h"
#include "VorlakenCore/deterministic_cbor.h"
#include "VorlakenCryptoPrimitives/aes_gcm_frame_v1.h"
#include "VorlakenCryptoPrimitives/backup_payload_v1.h"
#include "VorlakenCryptoPrimitives/backup_payload_v1_internal.h"
#include "VorlakenCryptoPrimitives/sha256.h"
#include "VorlakenTestKit/test_bytes.h"

#include "payload_test_support.h"
#include <unistd.h>

namespace vorlaken {
namespace {

using namespace payloadtest;
using testing::ElementsAre;
using testing::Throws;
using testkit::readFile;
using testkit::sequentialBytes;
using testkit::TemporaryDirectory;
using testkit::writeFile;
using Value = VorlakenCBORValue;
namespace Payload = VorlakenBackupPayloadV1;

// The header fields patched below lie at its end: the entry count in 4 bytes at 28, the entry
// area's size in 8 bytes at 32 and the index frame's size in 8 bytes at 40, which ends at 48. The
// first entry's prefix follows directly.
constexpr std::size_t headerByteCount = 48;
// Used to decode a pack's index and to encode it again unchanged. Edited indexes go through the
// wider limits in withIndex instead.
constexpr VorlakenCBORLimits indexLimits{65'536, 32, 128, 32, 512, 4};

// Fills the field from its last byte backwards: 0x0102 at width 4 becomes 00 00 01 02. Value bits
// beyond the width are dropped silently. The width must not exceed 8, because a shift by 64 or
// more is undefined, and the field must already lie inside the buffer.
void setBigEndian(Bytes& bytes, std::size_t offset, std::size_t width, std::uint64_t value) {
  for (std::size_t i = 0; i < width; ++i) {
    bytes[offset + width - 1 - i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

// Shifts the earlier bytes up by eight for each new one, so 00 00 01 02 gives 258. Neither the
// offset nor the width is checked, and past 8 bytes the leading ones would be shifted out.
std::uint64_t bigEndianAt(const Bytes& bytes, std::size_t offset, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    value = (value << 8) | bytes[offset + i];
  }
  return value;
}

// Header, entry area and index frame follow one another, so an entry area of 200 bytes puts the
// index at 248. The size is taken from the header as it stands: patch that field and the result
// moves with it.
std::size_t indexFrameOffset(const Bytes& pack) {
  return headerByteCount + static_cast<std::size_t>(bigEndianAt(pack, 32, 8));
}

// The index is bound to the package, library domain, segment and an ordinal reserved for it.
// Passing another ordinal lets a test seal an index that the reader will fail to authenticate.
Bytes indexAuthenticatedData(std::uint64_t ordinal = VorlakenBackupFormatV1::packIndexOrdinal) {
  return VorlakenBackupAuthenticatedDataV1(VorlakenBackupAADDomainV1::packIndex, packageIdentifier,
                                           libraryDomainIdentifier, segmentIdentifier, ordinal)
      .encoded();
}

// Works on undamaged packs, since opening the frame needs the right key and associated data and
// the result must be a CBOR map. The map is copied out before the decoded temporary goes away, so
// callers may edit it freely.
Value::Map decodeIndex(const Bytes& pack) {
  const auto frame = std::span(pack).subspan(indexFrameOffset(pack));
  const auto plaintext =
      VorlakenAESGCMFrameV1::open(frame, payloadKey, indexAuthenticatedData(), 65'536);
  return *VorlakenDeterministicCBOR::decode(plaintext, indexLimits).mapValue();
}

// The same pack with its index replaced by `plaintext`, sealed as the writer seals it (or under
// another ordinal), and the header's index size updated: only the index's content changes.
Bytes withIndexPlaintext(const Bytes& pack, const Bytes& plaintext,
                         std::uint64_t ordinal = VorlakenBackupFormatV1::packIndexOrdinal) {
  // The nonce is derived from the domain and ordinal rather than drawn at random, so the same
  // plaintext gives the same frame each time.
  const auto frame = VorlakenAESGCMFrameV1::sealDeterministicFixture(
      plaintext, payloadKey, indexAuthenticatedData(ordinal), 65'536,
      fixtureNonce(VorlakenBackupAADDomainV1::packIndex, ordinal));
  // The cut uses the header's own entry area size. A test that changes the entry area must
  // therefore update the header before calling this, or the new index lands in the wrong place.
  const auto head = std::span(pack).first(indexFrameOffset(pack));
  Bytes result(head.begin(), head.end());
  // Without this the three sizes would no longer add up to the file's length whenever the new
  // index is longer or shorter, and the reader would answer invalidArtifact before it looked at
  // the index.
  setBigEndian(result, 40, 8, frame.size());
  result.insert(result.end(), frame.begin(), frame.end());
  return result;
}

// Encoded with room beyond the index limits, so that a too-long field reaches the reader.
Bytes withIndex(const Bytes& pack, const Value::Map& index) {
  constexpr VorlakenCBORLimits roomy{65'536, 64, 256, 64, 1024, 8};
  return withIndexPlaintext(pack, VorlakenDeterministicCBOR::encode(Value::map(index), roomy));
}

// Index key 5 holds an array of entries, each an array of seven fields: identifier, ordinal, frame
// offset, frame size, plaintext size, plaintext digest and frame digest, numbered from 0. The
// change is made on copies and the whole array is put back. Totals, counts and the prefixes in the
// pack are left alone, so a test that wants them to agree must change them too.
void setEntryField(Value::Map& index, std::size_t entry, std::size_t field, Value value) {
  auto entries = *index.at(5).arrayValue();
  auto fields = *entries[entry].arrayValue();
  fields[field] = std::move(value);
  entries[entry] = Value::array(std::move(fields));
  index.insert_or_assign(5, Value::array(std::move(entries)));
}

// The reference points into the index and is good until key 5 is replaced, which setEntryField
// does. Copy the bytes first if they are needed after such a call. The field must hold a byte
// string.
const Bytes& entryField(const Value::Map& index, std::size_t entry, std::size_t field) {
  return *(*(*index.at(5).arrayValue())[entry].arrayValue())[field].byteStringValue();
}

// GoogleTest builds a new fixture object for each test, so directory_ starts out fresh every time
// and tests do not see one another's files.
class PackSegmentTest : public testing::Test {
 protected:
  // A valid pack's bytes, written by the writer into a directory of its own.
  Bytes samplePackBytes() {
    TemporaryDirectory source;
    writeSamplePack(source.path());
    return readFile(packPath(source.path()));
  }

  // Leaves the staging-name argument at its default, under which a staging name is refused. Tests
  // of that argument call the payload function directly.
  VorlakenBackupPackSegmentDescriptorV1 inspect(const std::filesystem::path& file) {
    return Payload::inspectPackSegment(file, packageIdentifier, libraryDomainIdentifier,
                                       payloadKey);
  }

  SecretBytes openEntry(const Bytes& identifier, const std::filesystem::path& file) {
    return Payload::openPackEntry(identifier, file, packageIdentifier, libraryDomainIdentifier,
                                  payloadKey);
  }

  TemporaryDirectory directory_;
};

TEST_F(PackSegmentTest, FileNamesAreTheIdentifierInLowercaseHex) {
  // The leading 00 and the single-digit bytes show that each byte takes two digits. The identifier
  // below starting at 0xF0 covers letters and bytes with the top bit set.
  EXPECT_EQ(Payload::packSegmentFileName(sequentialBytes(0, 16)),
            "000102030405060708090a0b0c0d0e0f.pack");
  EXPECT_EQ(Payload::resourceChunkFileName(sequentialBytes(0xF0, 16)),
            "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff.chunk");
  // An empty identifier and lengths one short of and one past 16 are refused instead of being
  // padded or cut to a name.
  for (const std::size_t size : std::initializer_list<std::size_t>{0, 15, 17}) {
    SCOPED_TRACE(size);
    const auto identifier = sequentialBytes(0, size);
    EXPECT_THAT([&] { Payload::packSegmentFileName(identifier); },
                Throws<Error>(isPayloadError(ErrorCode::invalidIdentifier)));
    EXPECT_THAT([&] { Payload::resourceChunkFileName(identifier); },
                Throws<Error>(isPayloadError(ErrorCode::invalidIdentifier)));
  }
}

TEST_F(PackSegmentTest, WrittenPackReadsBackAsWritten) {
  const auto entries = sampleEntries();
  const auto written =
      Payload::writePackSegment(packPath(directory_.path()), packageIdentifier,
                                libraryDomainIdentifier, segmentIdentifier, payloadKey, entries);

  // The pack is the sole name in the directory, so the writer leaves no staging file behind after
  // success.
  EXPECT_THAT(directoryNames(directory_.path()),
              ElementsAre(Payload::packSegmentFileName(segmentIdentifier)));
  const auto bytes = readFile(packPath(directory_.path()));
  // Header, entry area and index frame account for the whole file, with no padding between or
  // after them.
  EXPECT_EQ(bytes.size(),
            headerByteCount + written.entryAreaByteCount + written.indexFrameByteCount);
  EXPECT_EQ(written.identifier, segmentIdentifier);
  EXPECT_EQ(written.totalPlaintextByteCount, 3100U);
  ASSERT_EQ(written.entries.size(), 3U);
  // Each frame has a 32-byte prefix in front of it, so the first frame starts at 48 + 32 = 80.
  std::uint64_t expectedOffset = headerByteCount + 32;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& entry = written.entries[i];
    EXPECT_EQ(entry.identifier, entries[i].identifier);
    EXPECT_EQ(entry.ordinal, i);
    EXPECT_EQ(entry.frameOffset, expectedOffset);
    EXPECT_EQ(entry.plaintextByteCount, entries[i].plaintext.size());
    // The two digests cover different bytes: this one the plaintext, the next one the sealed frame
    // exactly as it lies in the file.
    EXPECT_EQ(entry.plaintextSHA256, VorlakenSHA256::digest(entries[i].plaintext));
    EXPECT_EQ(entry.frameSHA256, VorlakenSHA256::digest(std::span(bytes).subspan(
                                     entry.frameOffset, entry.frameByteCount)));
    // The next frame begins after this frame's end and its own prefix. A first frame of 150 bytes
    // at 80 would put the second at 80 + 150 + 32 = 262.
    expectedOffset = entry.frameOffset + entry.frameByteCount + 32;
    EXPECT_EQ(asBytes(openEntry(entry.identifier, packPath(directory_.path()))),
              entries[i].plaintext);
  }
  // The index frame runs to the end of the file, so the subspan needs no length.
  EXPECT_EQ(written.indexFrameSHA256,
            VorlakenSHA256::digest(std::span(bytes).subspan(indexFrameOffset(bytes))));
  // The descriptor rebuilt from the file must equal the one the writer returned, field by field.
  // Verification below must give that same descriptor after going through the entries as well.
  EXPECT_EQ(inspect(packPath(directory_.path())), written);
  EXPECT_EQ(Payload::verifyPackSegment(packPath(directory_.path()), packageIdentifier,
                                       libraryDomainIdentifier, payloadKey),
            written);
}

TEST_F(PackSegmentTest, OneEmptyEntryAndThirtyTwoEntriesAreValid) {
  // An entry may hold no plaintext. It still has a prefix and a frame, so the offset below is 80
  // as for any first entry, while the plaintext total is 0.
  const std::vector<VorlakenBackupPackEntryInputV1> single{{sequentialBytes(0xA0, 16), {}}};
  const auto written = writeSamplePack(directory_.path(), single);
  EXPECT_EQ(written.entries.at(0).frameOffset, 80U);
  EXPECT_EQ(written.totalPlaintextByteCount, 0U);
  EXPECT_EQ(inspect(packPath(directory_.path())), written);
  EXPECT_TRUE(openEntry(single[0].identifier, packPath(directory_.path())).empty());

  TemporaryDirectory full;
  std::vector<VorlakenBackupPackEntryInputV1> entries;
  // 32 is the largest count accepted; 33 is refused in the writer and reader tests. Entry i has
  // sixteen bytes of value i as its identifier, which keeps the identifiers distinct, and i bytes
  // of content, so sizes run from 0 to 31.
  for (std::uint8_t i = 0; i < 32; ++i) {
    entries.push_back({Bytes(16, i), Bytes(i, i)});
  }
  const auto fullDescriptor = writeSamplePack(full.path(), entries);
  EXPECT_EQ(fullDescriptor.entries.size(), 32U);
  EXPECT_EQ(inspect(packPath(full.path())), fullDescriptor);
}

TEST_F(PackSegmentTest, NoncesComeFromTheProviderInWritingOrder) {
  std::vector<std::pair<VorlakenBackupAADDomainV1, std::uint64_t>> requests;
  // Records each request and then answers with the fixture nonce, so the order can be checked and
  // the output compared with the sample pack byte for byte.
  const auto provider = [&](VorlakenBackupAADDomainV1 domain, std::uint64_t ordinal) {
    requests.emplace_back(domain, ordinal);
    return fixtureNonce(domain, ordinal);
  };
  const auto entries = sampleEntries();
  Payload::writePackSegment(packPath(directory_.path()), packageIdentifier, libraryDomainIdentifier,
                            segmentIdentifier, payloadKey, entries, provider, {});
  using D = VorlakenBackupAADDomainV1;
  // Entries are sealed first, by ascending ordinal, and the index last, since it holds the digests
  // and offsets of the finished frames.
  EXPECT_THAT(requests,
              ElementsAre(std::pair(D::packEntry, 0U), std::pair(D::packEntry, 1U),
                          std::pair(D::packEntry, 2U),
                          std::pair(D::packIndex, VorlakenBackupFormatV1::packIndexOrdinal)));
  // The same nonces give the same bytes; without a provider every frame gets a fresh nonce.
  EXPECT_EQ(readFile(packPath(directory_.path())), samplePackBytes());
  TemporaryDirectory random;
  Payload::writePackSegment(packPath(random.path()), packageIdentifier, libraryDomainIdentifier,
                            segmentIdentifier, payloadKey, entries);
  const auto randomBytes = readFile(packPath(random.path()));
  const auto fixedBytes = samplePackBytes();
  // Equal lengths make the next check meaningful: the packs then differ in their bytes and not
  // merely because one is longer. Random nonces change the content of frames but not their size.
  ASSERT_EQ(randomBytes.size(), fixedBytes.size());
  EXPECT_NE(randomBytes, fixedBytes);
}

TEST_F(PackSegmentTest, WriterRefusesBadInputBeforeCreatingAnything) {
  // Each change gets the writer's arguments as valid copies and spoils what it names, leaving the
  // others good, so the expected code can be traced to one rule.
  struct Case {
    const char* name;
    std::function<void(Bytes& key, Bytes& package, Bytes& library, Bytes& segment,
                       std::vector<VorlakenBackupPackEntryInputV1>& entries, std::string& fileName)>
        change;
    ErrorCode expected;
  };
  // A segment identifier of the wrong length counts as an invalid entry set, whereas a wrong
  // package or library identifier is an invalid identifier.
  const std::vector<Case> cases{
      {"31-byte key", [](auto& key, auto&, auto&, auto&, auto&, auto&) { key.pop_back(); },
       ErrorCode::invalidKey},
      {"key checked before identifiers",
       [](auto& key, auto& package, auto&, auto&, auto&, auto&) {
         // Both the key and the package identifier are too short here. Getting invalidKey shows
         // that the key is judged first.
         key.pop_back();
         package.pop_back();
       },
       ErrorCode::invalidKey},
      {"15-byte package identifier",
       [](auto&, auto& package, auto&, auto&, auto&, auto&) { package.pop_back(); },
       ErrorCode::invalidIdentifier},
      {"17-byte library domain",
       [](auto&, auto&, auto& library, auto&, auto&, auto&) { library.push_back(0); },
       ErrorCode::invalidIdentifier},
      {"15-byte segment identifier",
       [](auto&, auto&, auto&, auto& segment, auto&, auto&) { segment.pop_back(); },
       ErrorCode::invalidEntrySet},
      {"no entries", [](auto&, auto&, auto&, auto&, auto& entries, auto&) { entries.clear(); },
       ErrorCode::invalidEntrySet},
      {"33 entries",
       [](auto&, auto&, auto&, auto&, auto& entries, auto&) {
         // The 33 identifiers are all different, so the count is the one thing wrong and the
         // duplicate rule cannot be what refuses them.
         entries.clear();
         for (std::uint8_t i = 0; i < 33; ++i) {
           entries.push_back({Bytes(16, i), {}});
         }
       },
       ErrorCode::invalidEntrySet},
      {"repeated entry identifier",
       [](auto&, auto&, auto&, auto&, auto& entries, auto&) {
         entries[2].identifier = entries[0].identifier;
       },
       ErrorCode::invalidEntrySet},
      {"15-byte entry identifier",
       [](auto&, auto&, auto&, auto&, auto& entries, auto&) { entries[1].identifier.pop_back(); },
       ErrorCode::invalidEntrySet},
      {"destination named after another segment",
       [](auto&, auto&, auto&, auto&, auto&, auto& fileName) {
         // A well-formed pack name is not enough: it must be the name of the segment being
         // written.
         fileName = Payload::packSegmentFileName(sequentialBytes(1, 16));
       },
       ErrorCode::invalidArtifactName},
      {"destination with the chunk extension",
       [](auto&, auto&, auto&, auto&, auto&, auto& fileName) {
         fileName = Payload::resourceChunkFileName(segmentIdentifier);
       },
       ErrorCode::invalidArtifactName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes key = payloadKey;
    Bytes package = packageIdentifier;
    Bytes library = libraryDomainIdentifier;
    Bytes segment = segmentIdentifier;
    auto entries = sampleEntries();
    std::string fileName = Payload::packSegmentFileName(segmentIdentifier);
    c.change(key, package, library, segment, entries, fileName);
    EXPECT_THAT(
        [&] {
          Payload::writePackSegment(directory_.path() / fileName, package, library, segment, key,
                                    entries);
        },
        Throws<Error>(isPayloadError(c.expected)));
    // The cases share one directory, and it must still be empty after each of them. This proves
    // that a refusal leaves neither a pack nor a partial file.
    EXPECT_TRUE(directoryNames(directory_.path()).empty());
  }
}

TEST_F(PackSegmentTest, ReaderRefusesDamagedContainers) {
  const Bytes valid = samplePackBytes();
  const std::size_t indexOffset = indexFrameOffset(valid);
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    ErrorCode expected;
  };
  // Two size cases aim at overflow. With 2^64 - 41 for the entry area, adding the 48-byte header
  // already wraps round to 7. With 2^64 - 149 that sum still fits, and adding the index frame's
  // size is what wraps. A reader that added without checking could take either for a small number.
  // An entry count of 2 is in range and the index still opens, so that mismatch is reported as
  // malformedIndex.
  const std::vector<Case> cases{
      {"47 bytes", [](Bytes& b) { b.resize(47); }, ErrorCode::invalidArtifact},
      {"empty file", [](Bytes& b) { b.clear(); }, ErrorCode::invalidArtifact},
      {"one byte appended", [](Bytes& b) { b.push_back(0); }, ErrorCode::invalidArtifact},
      {"last byte cut", [](Bytes& b) { b.pop_back(); }, ErrorCode::invalidArtifact},
      {"magic", [](Bytes& b) { b[7] = '2'; }, ErrorCode::unsupportedContainer},
      {"version 2", [](Bytes& b) { b[9] = 2; }, ErrorCode::unsupportedContainer},
      {"version high byte", [](Bytes& b) { b[8] = 1; }, ErrorCode::unsupportedContainer},
      {"reserved byte", [](Bytes& b) { b[11] = 1; }, ErrorCode::unsupportedContainer},
      {"no entries", [](Bytes& b) { setBigEndian(b, 28, 4, 0); }, ErrorCode::invalidArtifact},
      {"33 entries", [](Bytes& b) { setBigEndian(b, 28, 4, 33); }, ErrorCode::invalidArtifact},
      {"entry count 2^32 - 1", [](Bytes& b) { setBigEndian(b, 28, 4, 0xFFFF'FFFF); },
       ErrorCode::invalidArtifact},
      {"empty entry area", [](Bytes& b) { setBigEndian(b, 32, 8, 0); }, ErrorCode::invalidArtifact},
      {"entry area overflowing", [](Bytes& b) { setBigEndian(b, 32, 8, ~std::uint64_t{0} - 40); },
       ErrorCode::invalidArtifact},
      {"sizes overflowing together",
       [](Bytes& b) { setBigEndian(b, 32, 8, ~std::uint64_t{0} - 48 - 100); },
       ErrorCode::invalidArtifact},
      {"empty index frame", [](Bytes& b) { setBigEndian(b, 40, 8, 0); },
       ErrorCode::invalidArtifact},
      {"index frame over 66,560 bytes", [](Bytes& b) { setBigEndian(b, 40, 8, 66'561); },
       ErrorCode::invalidArtifact},
      {"entry area one byte longer than the file holds",
       [](Bytes& b) { setBigEndian(b, 32, 8, bigEndianAt(b, 32, 8) + 1); },
       ErrorCode::invalidArtifact},
      {"header's entry count differs from the index", [](Bytes& b) { setBigEndian(b, 28, 4, 2); },
       ErrorCode::malformedIndex},
      {"index frame byte", [&](Bytes& b) { b[indexOffset + 60] ^= 0x01; },
       ErrorCode::verificationFailed},
      {"index frame tag", [](Bytes& b) { b[b.size() - 10] ^= 0x80; },
       ErrorCode::verificationFailed},
      {"entry prefix identifier", [](Bytes& b) { b[48] ^= 0x01; }, ErrorCode::malformedIndex},
      {"entry prefix ordinal", [](Bytes& b) { b[48 + 23] ^= 0x01; }, ErrorCode::malformedIndex},
      {"entry prefix frame size", [](Bytes& b) { b[48 + 31] ^= 0x01; }, ErrorCode::malformedIndex},
      {"no entry area, only the index",
       [&](Bytes& b) {
         // Here the sizes do add up: 48 + 0 + the index frame is the file's exact length. An empty
         // entry area must therefore be refused for itself, unlike the earlier case where zeroing
         // the field also breaks the sum.
         Bytes shortened(b.begin(), b.begin() + headerByteCount);
         shortened.insert(shortened.end(), b.begin() + static_cast<std::ptrdiff_t>(indexOffset),
                          b.end());
         setBigEndian(shortened, 32, 8, 0);
         b = shortened;
       },
       ErrorCode::invalidArtifact},
  };
  // The prefix cases in this table touch bytes outside any encrypted frame: the identifier starts
  // at 48, the ordinal ends at 71 and the frame size ends at 79. They are caught by comparison
  // with the index, so the code is malformedIndex and not verificationFailed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryDirectory directory;
    Bytes damaged = valid;
    c.damage(damaged);
    writeFile(packPath(directory.path()), damaged);
    EXPECT_THAT([&] { inspect(packPath(directory.path())); },
                Throws<Error>(isPayloadError(c.expected)));
  }
}

TEST_F(PackSegmentTest, ReaderRefusesAFileOverTheContainerLimitBeforeReadingIt) {
  const auto path = packPath(directory_.path());
  writeFile(path, samplePackBytes());
  // The size over the limit comes first and the file is then cut back to the limit itself. Its
  // first bytes remain those of the valid pack throughout, so the header is sound in both rounds.
  for (const std::uint64_t size :
       {Payload::maximumPackContainerByteCount + 1, Payload::maximumPackContainerByteCount}) {
    SCOPED_TRACE(size);
    // Sparse: the bound is judged from the size alone.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
    // At the limit the header is read and the sizes contradict it; over it, nothing is read.
    EXPECT_THAT([&] { inspect(path); }, Throws<Error>(isPayloadError(ErrorCode::invalidArtifact)));
  }
}

TEST_F(PackSegmentTest, IndexThatOpensButDoesNotDescribeThePackIsMalformed) {
  const Bytes valid = samplePackBytes();
  // Decoded once and copied for each case, so edits do not pile up.
  const Value::Map index = decodeIndex(valid);
  struct Case {
    const char* name;
    std::function<void(Value::Map&)> change;
  };
  // These indexes are sealed with the right key and associated data, so they authenticate; what is
  // refused is their content. The header and entry prefixes stay as written, which is why an
  // altered count or size also disagrees with them.
  const std::vector<Case> cases{
      {"extra key 6", [](Value::Map& m) { m.emplace(6, Value::null()); }},
      {"key 4 missing", [](Value::Map& m) { m.erase(4); }},
      {"schema",
       [](Value::Map& m) {
         m.insert_or_assign(0, Value::textString("com.vorlaken.backup.pack-index.v2"));
       }},
      {"schema as bytes",
       [](Value::Map& m) { m.insert_or_assign(0, Value::byteString(Bytes{'x'})); }},
      {"other segment identifier",
       [](Value::Map& m) { m.insert_or_assign(1, Value::byteString(sequentialBytes(1, 16))); }},
      {"entry count differs from the header",
       [](Value::Map& m) { m.insert_or_assign(2, Value::unsignedInteger(2)); }},
      {"entry count negative", [](Value::Map& m) { m.insert_or_assign(2, Value::negative(2)); }},
      {"entry area differs from the header",
       [](Value::Map& m) {
         m.insert_or_assign(3, Value::unsignedInteger(*m.at(3).unsignedValue() + 1));
       }},
      {"total over 64 MiB",
       [](Value::Map& m) { m.insert_or_assign(4, Value::unsignedInteger(67'108'865)); }},
      {"total differs from the sum",
       [](Value::Map& m) {
         m.insert_or_assign(4, Value::unsignedInteger(*m.at(4).unsignedValue() + 1));
       }},
      {"fewer items than entries",
       [](Value::Map& m) {
         // Removes an item while the count under key 2 stays at 3, so the array's length and the
         // stated count disagree.
         auto entries = *m.at(5).arrayValue();
         entries.pop_back();
         m.insert_or_assign(5, Value::array(std::move(entries)));
       }},
      {"entries not an array", [](Value::Map& m) { m.insert_or_assign(5, Value::null()); }},
      {"item of six fields",
       [](Value::Map& m) {
         // Drops the last field, the frame digest, from the middle entry. An item must have
         // exactly its seven fields.
         auto entries = *m.at(5).arrayValue();
         auto fields = *entries[1].arrayValue();
         fields.pop_back();
         entries[1] = Value::array(std::move(fields));
         m.insert_or_assign(5, Value::array(std::move(entries)));
       }},
      {"15-byte entry identifier",
       [](Value::Map& m) { setEntryField(m, 0, 0, Value::byteString(sequentialBytes(0xA0, 15))); }},
      {"ordinal not its position",
       [](Value::Map& m) { setEntryField(m, 1, 1, Value::unsignedInteger(2)); }},
      {"frame offset as text",
       [](Value::Map& m) { setEntryField(m, 0, 2, Value::textString("0")); }},
      {"frame size over 16,778,240",
       [](Value::Map& m) { setEntryField(m, 2, 3, Value::unsignedInteger(16'778'241)); }},
      {"plaintext size over 16 MiB, total adjusted",
       [](Value::Map& m) {
         setEntryField(m, 2, 4, Value::unsignedInteger(16'777'217));
         // The total follows the new size so that the sum rule still holds: 100 bytes in the other
         // entries plus 16,777,217 makes 16,777,317, well under 64 MiB. That leaves the limit on a
         // single plaintext as the broken rule.
         m.insert_or_assign(4, Value::unsignedInteger(100 + 16'777'217));
       }},
      {"31-byte plaintext digest",
       [](Value::Map& m) { setEntryField(m, 0, 5, Value::byteString(Bytes(31, 0))); }},
      {"33-byte frame digest",
       [](Value::Map& m) { setEntryField(m, 0, 6, Value::byteString(Bytes(33, 0))); }},
      {"repeated entry identifier",
       [](Value::Map& m) { setEntryField(m, 2, 0, Value::byteString(entryField(m, 0, 0))); }},
      {"frame offset one byte late",
       [](Value::Map& m) {
         // Frames must sit exactly 32 bytes after the previous frame's end, so even one byte of
         // slack is refused.
         const auto offset = *(*(*m.at(5).arrayValue())[1].arrayValue())[2].unsignedValue();
         setEntryField(m, 1, 2, Value::unsignedInteger(offset + 1));
       }},
      {"frame size disagreeing with the prefix",
       [](Value::Map& m) {
         // The prefix in the pack keeps the true size, so index and prefix now differ by one.
         const auto size = *(*(*m.at(5).arrayValue())[0].arrayValue())[3].unsignedValue();
         setEntryField(m, 0, 3, Value::unsignedInteger(size - 1));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryDirectory directory;
    Value::Map changed = index;
    c.change(changed);
    writeFile(packPath(directory.path()), withIndex(valid, changed));
    EXPECT_THAT([&] { inspect(packPath(directory.path())); },
                Throws<Error>(isPayloadError(ErrorCode::malformedIndex)));
  }

  TemporaryDirectory notCBOR;
  // 0xA6 announces a CBOR map of six pairs, but the input ends after the first key. The frame
  // opens, decoding fails, and the result is still reported as a malformed index.
  writeFile(packPath(notCBOR.path()), withIndexPlaintext(valid, Bytes{0xA6, 0x00}));
  EXPECT_THAT([&] { inspect(packPath(notCBOR.path())); },
              Throws<Error>(isPayloadError(ErrorCode::malformedIndex)));
}

// Index and prefixes changed together, so that they agree with each other and only the rule
// about their layout or identity is broken.
TEST_F(PackSegmentTest, IndexAndPrefixesAgreeingOnAnImpossibleLayoutAreMalformed) {
  TemporaryDirectory source;
  const auto written = writeSamplePack(source.path());
  const Bytes valid = readFile(packPath(source.path()));
  // Turns an entry's frame offset into the start of its prefix: the first frame at 80 gives 48.
  // Within a prefix the identifier is at 0, the ordinal at 16 and the frame size at 24.
  const auto prefixOffset = [&](std::size_t entry) {
    return static_cast<std::size_t>(written.entries[entry].frameOffset) - 32;
  };
  struct Case {
    const char* name;
    std::function<void(Bytes& pack, Value::Map& index)> change;
  };
  const std::vector<Case> cases{
      {"repeated identifier",
       [&](Bytes& pack, Value::Map& index) {
         // This has to be a copy, because the next line replaces the array that entryField's
         // reference points into.
         const auto first = entryField(index, 0, 0);
         setEntryField(index, 2, 0, Value::byteString(first));
         std::copy(first.begin(), first.end(),
                   pack.begin() + static_cast<std::ptrdiff_t>(prefixOffset(2)));
       }},
      {"ordinal other than the position",
       [&](Bytes& pack, Value::Map& index) {
         // Index and prefix both say 2 for the entry at position 1, so comparing them finds
         // nothing; the ordinal must also equal the position.
         setEntryField(index, 1, 1, Value::unsignedInteger(2));
         setBigEndian(pack, prefixOffset(1) + 16, 8, 2);
       }},
      {"last frame starting a byte after its prefix",
       [&](Bytes& pack, Value::Map& index) {
         const auto& last = written.entries[2];
         // Starting one byte later and being one byte shorter, the frame still ends where it did.
         // The entry area's end is therefore right, and the fault lies in the gap after the
         // prefix.
         setEntryField(index, 2, 2, Value::unsignedInteger(last.frameOffset + 1));
         setEntryField(index, 2, 3, Value::unsignedInteger(last.frameByteCount - 1));
         setBigEndian(pack, prefixOffset(2) + 24, 8, last.frameByteCount - 1);
       }},
      {"gap between the last frame and the index",
       [&](Bytes& pack, Value::Map& index) {
         // The position is taken before the header's size field changes, while it still marks the
         // end of the last frame. Afterwards header and index both count the four added bytes, so
         // the sizes add up and only the unclaimed space is left to refuse.
         const auto gapAt = static_cast<std::ptrdiff_t>(indexFrameOffset(pack));
         pack.insert(pack.begin() + gapAt, 4, 0);
         setBigEndian(pack, 32, 8, written.entryAreaByteCount + 4);
         index.insert_or_assign(3, Value::unsignedInteger(written.entryAreaByteCount + 4));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryDirectory directory;
    Bytes pack = valid;
    Value::Map index = decodeIndex(valid);
    c.change(pack, index);
    // The pack passed in is the changed one, so the index is placed according to the header the
    // case may just have patched.
    writeFile(packPath(directory.path()), withIndex(pack, index));
    EXPECT_THAT([&] { inspect(packPath(directory.path())); },
                Throws<Error>(isPayloadError(ErrorCode::malformedIndex)));
  }
}

TEST_F(PackSegmentTest, IndexOpensOnlyUnderItsOwnAssociatedData) {
  const Bytes valid = samplePackBytes();
  const auto plaintext =
      VorlakenDeterministicCBOR::encode(Value::map(decodeIndex(valid)), indexLimits);
  // The re-sealing helper itself reproduces a readable pack.
  writeFile(packPath(directory_.path()), withIndexPlaintext(valid, plaintext));
  // This is the control for the tests that edit the index: if resealing alone broke a pack, their
  // refusals would prove nothing.
  EXPECT_NO_THROW(inspect(packPath(directory_.path())));

  TemporaryDirectory ordinalZero;
  writeFile(packPath(ordinalZero.path()), withIndexPlaintext(valid, plaintext, /*ordinal=*/0));
  EXPECT_THAT([&] { inspect(packPath(ordinalZero.path())); },
              Throws<Error>(isPayloadError(ErrorCode::verificationFailed)));

  const auto path = packPath(directory_.path());
  const auto otherIdentifier = sequentialBytes(0x90, 16);
  const auto otherKey = sequentialBytes(0x41, 32);
  const auto inspectWith = [&](const Bytes& package, const Bytes& library, const Bytes& key) {
    // The arguments are captured by value because the returned function runs after this call has
    // ended and its parameters are gone. The path outlives both, so a reference is enough.
    return [&, package, library, key] { Payload::inspectPackSegment(path, package, library, key); };
  };
  EXPECT_THAT(inspectWith(otherIdentifier, libraryDomainIdentifier, payloadKey),
              Throws<Error>(isPayloadError(ErrorCode::verificationFailed)));
  EXPECT_THAT(inspectWith(packageIdentifier, otherIdentifier, payloadKey),
              Throws<Error>(isPayloadError(ErrorCode::verificationFailed)));
  EXPECT_THAT(inspectWith(packageIdentifier, libraryDomainIdentifier, otherKey),
              Throws<Error>(isPayloadError(ErrorCode::verificationFailed)));

  // Argument faults come before the file is touched: the path names nothing.
  const auto missing = packPath(directory_.path() / "missing");
  // Opening this path would fail with ENOENT, so receiving invalidKey shows that the arguments are
  // judged first. The last check in this test uses good arguments and does get ENOENT.
  EXPECT_THAT(
      [&] {
        Payload::inspectPackSegment(missing, packageIdentifier, libraryDomainIdentifier,
                                    sequentialBytes(0, 31));
      },
      Throws<Error>(isPayloadError(ErrorCode::invalidKey)));
  EXPECT_THAT(
      [&] {
        Payload::inspectPackSegment(missing, sequentialBytes(0, 15), libraryDomainIdentifier,
                                    payloadKey);
      },
      Throws<Error>(isPayloadError(ErrorCode::invalidIdentifier)));
  EXPECT_THAT([&] { inspect(missing); },
              Throws<Error>(isPayloadError(ErrorCode::invalidArtifact, ENOENT)));
}

TEST_F(PackSegmentTest, DamagedEntryFailsAloneWhenOpened) {
  const auto written = writeSamplePack(directory_.path());
  const auto path = packPath(directory_.path());
  auto bytes = readFile(path);
  const auto& damaged = written.entries[2];
  // Flips one bit halfway into the last entry's frame, away from its prefix, which inspection
  // would otherwise find to disagree with the index.
  bytes[damaged.frameOffset + damaged.frameByteCount / 2] ^= 0x01;
  writeFile(path, bytes);

  // Inspection still succeeds and returns the original descriptor: the frame digests in it come
  // from the index and are not recomputed from the entries.
  EXPECT_EQ(inspect(path), written);
  const auto entries = sampleEntries();
  EXPECT_EQ(asBytes(openEntry(entries[0].identifier, path)), entries[0].plaintext);
  EXPECT_EQ(asBytes(openEntry(entries[1].identifier, path)), entries[1].plaintext);
  EXPECT_THAT([&] { openEntry(damaged.identifier, path); },
              Throws<Error>(isPayloadError(ErrorCode::verificationFailed)));
  // Verification does cover the entries, so a single damaged one fails the whole pack even though
  // its neighbours open.
  EXPECT_THAT(
      [&] {
        Payload::verifyPackSegment(path, packageIdentifier, libraryDomainIdentifier, payloadKey);
      },
      Throws<Error>(isPayloadError(ErrorCode::verificationFailed)));
}

TEST_F(PackSegmentTest, EntryFramesAreBoundToTheirPlace) {
  const auto written = writeSamplePack(directory_.path());
  const auto path = packPath(directory_.path());
  const auto valid = readFile(path);
  const auto& entry = written.entries[0];

  // A frame whose stored digest matches but which was sealed for another ordinal: the digest
  // passes, the associated data does not.
  auto index = decodeIndex(valid);
  // Plaintext and nonce are those of entry 0, but the associated data says ordinal 1. That
  // difference alone must make opening fail.
  const auto frame = VorlakenAESGCMFrameV1::sealDeterministicFixture(
      sampleEntries()[0].plaintext, payloadKey,
      VorlakenBackupAuthenticatedDataV1(VorlakenBackupAADDomainV1::packEntry, packageIdentifier,
                                        libraryDomainIdentifier, entry.identifier, 1)
          .encoded(),
      16'777'216, fixtureNonce(VorlakenBackupAADDomainV1::packEntry, 0));
  // The new frame is copied over the old one in place, so it must have the same length or the
  // prefixes and offsets would no longer fit.
  ASSERT_EQ(frame.size(), entry.frameByteCount);
  Bytes resealed = valid;
  std::copy(frame.begin(), frame.end(),
            resealed.begin() + static_cast<std::ptrdiff_t>(entry.frameOffset));
  // Field 6 is the frame digest. Left unchanged, it would reject the replaced frame before the
  // associated data was ever put to the test.
  setEntryField(index, 0, 6, Value::byteString(VorlakenSHA256::digest(frame)));
  writeFile(path, withIndex(resealed, index));
  EXPECT_NO_THROW(inspect(path));
  EXPECT_THAT([&] { openEntry(entry.identifier, path); },
              Throws<Error>(isPayloadError(ErrorCode::verificationFailed)));

  // An index that still adds up but does not match what opens: a plaintext digest, and
  // plaintext sizes moved between two entries. Inspection never opens an entry, so only the
  // entry's own checks catch them.
  const std::vector<std::function<void(Value::Map&)>> changes{
      [](Value::Map& m) { setEntryField(m, 0, 5, Value::byteString(Bytes(32, 0))); },
      [](Value::Map& m) {
        // 101 + 2,999 is still 3,100, the stated total, so the sum rule is satisfied although both
        // sizes are now wrong.
        setEntryField(m, 0, 4, Value::unsignedInteger(101));
        setEntryField(m, 2, 4, Value::unsignedInteger(2999));
      },
  };
  for (const auto& change : changes) {
    // Starts again from the valid index, and the file below is built from the valid pack, so
    // neither the earlier change nor the resealed frame carries over.
    index = decodeIndex(valid);
    change(index);
    writeFile(path, withIndex(valid, index));
    EXPECT_NO_THROW(inspect(path));
    EXPECT_THAT([&] { openEntry(entry.identifier, path); },
                Throws<Error>(isPayloadError(ErrorCode::verificationFailed)));
  }
}

TEST_F(PackSegmentTest, OpeningAnIdentifierThePackDoesNotHoldIsEntryNotFound) {
  writeSamplePack(directory_.path());
  const auto path = packPath(directory_.path());
  // Wrong lengths, including the empty identifier, are simply not found. They are not reported as
  // invalidIdentifier, as a package identifier of the wrong length would be.
  for (const auto& identifier :
       {sequentialBytes(0xD0, 16), sequentialBytes(0xA0, 15), sequentialBytes(0xA0, 17), Bytes{}}) {
    SCOPED_TRACE(identifier.size());
    EXPECT_THAT([&] { openEntry(identifier, path); },
                Throws<Error>(isPayloadError(ErrorCode::entryNotFound)));
  }
}

TEST_F(PackSegmentTest, FileMustCarryItsSegmentsNameOrWhereAllowedItsStagingName) {
  const auto valid = samplePackBytes();
  const auto finalName = Payload::packSegmentFileName(segmentIdentifier);
  const auto entry = sampleEntries()[0].identifier;
  struct Case {
    std::string name;
    // Whether the name passes when staging names are allowed. Without that permission each name in
    // the table is refused.
    bool acceptedWithStagingNames;
  };
  // A staging name is a dot, the segment's own pack name, and an ending of .partial, with or
  // without something between them. The leading dot, the full ending and the right segment are
  // each required, as the three last cases show.
  const std::vector<Case> cases{
      {Payload::packSegmentFileName(sequentialBytes(1, 16)), false},
      {"." + finalName + ".0f1e2d3c-0000-4000-8000-000000000000.partial", true},
      {"." + finalName + ".anything.partial", true},
      {"." + finalName + ".partial", true},
      {finalName + ".0f1e2d3c.partial", false},
      {"." + finalName + ".0f1e2d3c.partia", false},
      {"." + Payload::packSegmentFileName(sequentialBytes(1, 16)) + ".x.partial", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryDirectory directory;
    const auto path = directory.path() / c.name;
    // The content is a valid pack in every case, so a refusal can come from the name alone.
    writeFile(path, valid);
    const auto nameError = Throws<Error>(isPayloadError(ErrorCode::invalidArtifactName));
    EXPECT_THAT([&] { inspect(path); }, nameError);
    EXPECT_THAT([&] { openEntry(entry, path); }, nameError);
    EXPECT_THAT(
        [&] {
          Payload::verifyPackSegment(path, packageIdentifier, libraryDomainIdentifier, payloadKey);
        },
        nameError);
    EXPECT_THAT(
        [&] {
          Payload::inspectPackSegment(path, packageIdentifier, libraryDomainIdentifier, payloadKey,
                                      /*allowsStagingName=*/false);
        },
        nameError);
    const auto inspectStaged = [&] {
      Payload::inspectPackSegment(path, packageIdentifier, libraryDomainIdentifier, payloadKey,
                                  /*allowsStagingName=*/true);
    };
    const auto openStaged = [&] {
      return Payload::openPackEntry(entry, path, packageIdentifier, libraryDomainIdentifier,
                                    payloadKey, /*allowsStagingName=*/true);
    };
    // Permission to use a staging name must reach both inspecting and opening, and an accepted
    // name must still yield the right plaintext.
    if (c.acceptedWithStagingNames) {
      EXPECT_NO_THROW(inspectStaged());
      EXPECT_EQ(asBytes(openStaged()), sampleEntries()[0].plaintext);
    } else {
      EXPECT_THAT(inspectStaged, nameError);
      EXPECT_THAT(openStaged, nameError);
    }
  }
}

}  // namespace
}  // namespace vorlaken
