/*
 * Exercises writing and opening of resource chunks on real files in a temporary directory. The
 * tests compare a written file with a frame sealed separately from the same inputs, then spoil one
 * input, descriptor field or file byte at a time and check which error comes back. The tables also
 * pin the order of checks, because some cases carry two faults and expect the error of the earlier
 * check. Each refusal by the writer must also leave the directory empty.
 */
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenCore/backup_authenticated_data_v1.h"
#include "VorlakenCryptoPrimitives/aes_gcm_frame_v1.h"
#include "VorlakenCryptoPrimitives/backup_payload_v1.h"
#include "VorlakenCryptoPrimitives/backup_payload_v1_internal.h"
#include "VorlakenCryptoPrimitives/sha256.h"
#include "VorlakenTestKit/test_bytes.h"

#include "payload_test_support.h"

namespace vorlaken {
namespace {

using namespace payloadtest;
using testing::ElementsAre;
using testing::Throws;
using testkit::readFile;
using testkit::sequentialBytes;
using testkit::TemporaryDirectory;
using testkit::writeFile;
namespace Payload = VorlakenBackupPayloadV1;

// Builds the authenticated data apart from the writer's own helper, so a swapped field or wrong
// domain there shows up as a mismatch here.
VorlakenBackupAuthenticatedDataV1 chunkAuthenticatedData(std::uint64_t ordinal) {
  return VorlakenBackupAuthenticatedDataV1(VorlakenBackupAADDomainV1::resourceChunk,
                                           packageIdentifier, libraryDomainIdentifier,
                                           chunkIdentifier, ordinal);
}

// GoogleTest makes a new fixture object for each test, so each one starts with its own directory
// and files cannot carry over.
class ResourceChunkTest : public testing::Test {
 protected:
  // Goes through the overload without a staging flag, so files opened this way must bear their
  // final name.
  SecretBytes open(const std::filesystem::path& file,
                   const VorlakenBackupResourceChunkDescriptorV1& descriptor) {
    return Payload::openResourceChunk(file, descriptor, packageIdentifier, libraryDomainIdentifier,
                                      payloadKey);
  }

  TemporaryDirectory directory_;
};

TEST_F(ResourceChunkTest, WrittenChunkIsExactlyItsFrameAndOpensToThePlaintext) {
  const auto descriptor = writeSampleChunk(directory_.path());
  // A fixed nonce makes sealing repeatable, which is what allows a byte-for-byte comparison with
  // the written file.
  const auto frame = VorlakenAESGCMFrameV1::sealDeterministicFixture(
      sampleChunkPlaintext(), payloadKey, chunkAuthenticatedData(sampleChunkOrdinal).encoded(),
      16'777'216, sampleChunkNonce);

  // Exactly one entry also proves that no staging file remains after a successful write.
  EXPECT_THAT(directoryNames(directory_.path()),
              ElementsAre(Payload::resourceChunkFileName(chunkIdentifier)));
  EXPECT_EQ(readFile(chunkPath(directory_.path())), frame);
  const VorlakenBackupResourceChunkDescriptorV1 expected{
      chunkIdentifier,
      sampleChunkOrdinal,
      frame.size(),
      sampleChunkPlaintext().size(),
      VorlakenSHA256::digest(sampleChunkPlaintext()),
      VorlakenSHA256::digest(frame)};
  EXPECT_EQ(descriptor, expected);
  EXPECT_EQ(asBytes(open(chunkPath(directory_.path()), descriptor)), sampleChunkPlaintext());
}

// Key, context and plaintext are the same in both writes, so only the nonce can make the files
// differ. AES-GCM loses its protection when a nonce repeats under one key, which is why this
// matters.
TEST_F(ResourceChunkTest, PublicWriterSealsUnderAFreshNonceEachTime) {
  TemporaryDirectory other;
  std::vector<Bytes> files;
  // Two directories are needed because the file name follows from the chunk identifier and would
  // be the same for both writes.
  for (const auto* directory : {&directory_, &other}) {
    const auto descriptor = Payload::writeResourceChunk(
        chunkPath(directory->path()), packageIdentifier, libraryDomainIdentifier, chunkIdentifier,
        sampleChunkOrdinal, payloadKey, sampleChunkPlaintext());
    EXPECT_EQ(asBytes(open(chunkPath(directory->path()), descriptor)), sampleChunkPlaintext());
    files.push_back(readFile(chunkPath(directory->path())));
  }
  EXPECT_NE(files[0], files[1]);
}

TEST_F(ResourceChunkTest, EmptyPlaintextGivesAFrameWithAnEmptyCiphertext) {
  const auto descriptor =
      Payload::writeResourceChunk(chunkPath(directory_.path()), packageIdentifier,
                                  libraryDomainIdentifier, chunkIdentifier, 0, payloadKey, Bytes{});
  EXPECT_EQ(descriptor.plaintextByteCount, 0U);
  // The frame of an empty plaintext: schema, algorithm, nonce, empty ciphertext, tag, length 0.
  EXPECT_EQ(descriptor.frameByteCount, 88U);
  const auto frame = readFile(chunkPath(directory_.path()));
  // The frame ends with the plaintext length, which is a single zero byte here.
  EXPECT_EQ(frame.back(), 0x00);
  // Opens the frame below the file layer with a plaintext limit of 0, which an empty plaintext
  // still meets.
  EXPECT_TRUE(VorlakenAESGCMFrameV1::open(frame, payloadKey, chunkAuthenticatedData(0).encoded(), 0)
                  .empty());
  EXPECT_TRUE(open(chunkPath(directory_.path()), descriptor).empty());
}

TEST_F(ResourceChunkTest, WriterRefusesBadInputBeforeCreatingAnything) {
  // Each case edits copies of valid arguments, so a refusal can be traced to that edit alone.
  struct Case {
    const char* name;
    std::function<void(Bytes& key, Bytes& package, Bytes& library, Bytes& chunk,
                       std::string& fileName)>
        change;
    ErrorCode expected;
  };
  const std::vector<Case> cases{
      {"31-byte key", [](auto& key, auto&, auto&, auto&, auto&) { key.pop_back(); },
       ErrorCode::invalidKey},
      {"key before identifiers",
       [](auto& key, auto&, auto&, auto& chunk, auto&) {
         // Two faults at once: a 33-byte key and a 15-byte chunk identifier. Expecting invalidKey
         // pins the key check as the earlier one.
         key.push_back(0);
         chunk.pop_back();
       },
       ErrorCode::invalidKey},
      {"15-byte package identifier",
       [](auto&, auto& package, auto&, auto&, auto&) { package.pop_back(); },
       ErrorCode::invalidIdentifier},
      {"15-byte library domain",
       [](auto&, auto&, auto& library, auto&, auto&) { library.pop_back(); },
       ErrorCode::invalidIdentifier},
      {"15-byte chunk identifier",
       [](auto&, auto&, auto&, auto& chunk, auto&) { chunk.pop_back(); },
       ErrorCode::invalidIdentifier},
      {"destination named after another chunk",
       [](auto&, auto&, auto&, auto&, auto& fileName) {
         // A well-formed chunk name, but for an identifier other than the one passed in.
         fileName = Payload::resourceChunkFileName(sequentialBytes(0x61, 16));
       },
       ErrorCode::invalidArtifactName},
      {"destination with the pack extension",
       [](auto&, auto&, auto&, auto&, auto& fileName) {
         // The right identifier with the wrong kind of file name, so matching the identifier alone
         // is not enough.
         fileName = Payload::packSegmentFileName(chunkIdentifier);
       },
       ErrorCode::invalidArtifactName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes key = payloadKey;
    Bytes package = packageIdentifier;
    Bytes library = libraryDomainIdentifier;
    Bytes chunk = chunkIdentifier;
    // Derived from the unedited identifier. In the 15-byte chunk case the name no longer belongs
    // to the argument, yet invalidIdentifier is expected because length is checked before the
    // name.
    std::string fileName = Payload::resourceChunkFileName(chunkIdentifier);
    c.change(key, package, library, chunk, fileName);
    EXPECT_THAT(
        [&] {
          Payload::writeResourceChunk(directory_.path() / fileName, package, library, chunk, 0, key,
                                      sampleChunkPlaintext());
        },
        Throws<Error>(isPayloadError(c.expected)));
    // Checked inside the loop, as all cases share one directory and a leftover should be pinned on
    // the case that made it.
    EXPECT_TRUE(directoryNames(directory_.path()).empty());
  }

  // A given nonce of the wrong length is the sealed frame's refusal, before any file exists.
  EXPECT_THAT(
      [&] {
        // The nonce is 11 bytes, one short of the 12 that the frame takes. The frame's own error
        // type reaches the caller without being turned into a payload error.
        Payload::writeResourceChunk(chunkPath(directory_.path()), packageIdentifier,
                                    libraryDomainIdentifier, chunkIdentifier, 0, payloadKey,
                                    sampleChunkPlaintext(), sequentialBytes(0, 11), {});
      },
      Throws<VorlakenAESGCMFrameV1Error>(testing::Eq(
          VorlakenAESGCMFrameV1Error(VorlakenAESGCMFrameV1ErrorCode::invalidNonceByteCount))));
  EXPECT_TRUE(directoryNames(directory_.path()).empty());
}

TEST_F(ResourceChunkTest, ReaderChecksTheFileAgainstItsDescriptor) {
  const auto written = writeSampleChunk(directory_.path());
  const auto path = chunkPath(directory_.path());
  struct Case {
    const char* name;
    std::function<void(VorlakenBackupResourceChunkDescriptorV1&)> change;
    ErrorCode expected;
  };
  // The cases follow the reader's stages: descriptor form, file name, file size, then contents.
  // Limits are probed one past the edge, such as 16'777'217 against 16'777'216. A plaintext size
  // lowered by one stays within its limit, so it passes the form check and fails only at
  // verification.
  const std::vector<Case> cases{
      {"15-byte identifier", [](auto& d) { d.identifier.pop_back(); }, ErrorCode::invalidArtifact},
      {"frame size over 16,778,240", [](auto& d) { d.frameByteCount = 16'778'241; },
       ErrorCode::invalidArtifact},
      {"plaintext size over 16 MiB", [](auto& d) { d.plaintextByteCount = 16'777'217; },
       ErrorCode::invalidArtifact},
      {"31-byte plaintext digest", [](auto& d) { d.plaintextSHA256.pop_back(); },
       ErrorCode::invalidArtifact},
      {"33-byte frame digest", [](auto& d) { d.frameSHA256.push_back(0); },
       ErrorCode::invalidArtifact},
      {"descriptor checked before the name",
       [](auto& d) {
         // This identifier would fail the name check by itself. With the digest cut to 31 bytes as
         // well, invalidArtifact shows that the form check comes first.
         d.identifier = sequentialBytes(0x61, 16);
         d.frameSHA256.pop_back();
       },
       ErrorCode::invalidArtifact},
      {"another chunk's identifier", [](auto& d) { d.identifier = sequentialBytes(0x61, 16); },
       ErrorCode::invalidArtifactName},
      {"frame one byte longer than the file", [](auto& d) { ++d.frameByteCount; },
       ErrorCode::invalidArtifact},
      {"frame one byte shorter than the file", [](auto& d) { --d.frameByteCount; },
       ErrorCode::invalidArtifact},
      {"frame digest one bit off", [](auto& d) { d.frameSHA256[31] ^= 0x01; },
       ErrorCode::verificationFailed},
      {"another ordinal", [](auto& d) { ++d.ordinal; }, ErrorCode::verificationFailed},
      {"plaintext size", [](auto& d) { --d.plaintextByteCount; }, ErrorCode::verificationFailed},
      {"plaintext digest", [](auto& d) { d.plaintextSHA256[0] ^= 0x01; },
       ErrorCode::verificationFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case keeps one change from leaking into the next.
    auto descriptor = written;
    c.change(descriptor);
    EXPECT_THAT([&] { open(path, descriptor); }, Throws<Error>(isPayloadError(c.expected)));
  }
}

TEST_F(ResourceChunkTest, ReaderRefusesAnotherContextOrAChangedFile) {
  const auto descriptor = writeSampleChunk(directory_.path());
  const auto path = chunkPath(directory_.path());
  const auto other = sequentialBytes(0x90, 16);
  const auto otherKey = sequentialBytes(0x41, 32);
  // Returns a callable because the Throws matcher has to invoke it itself. The three byte vectors
  // are captured by copy, so the callable does not depend on the arguments' lifetimes, some of
  // which are temporaries; path and descriptor outlive it and stay references.
  const auto openWith = [&](const Bytes& package, const Bytes& library, const Bytes& key) {
    return [&, package, library, key] {
      Payload::openResourceChunk(path, descriptor, package, library, key);
    };
  };
  const auto failed = Throws<Error>(isPayloadError(ErrorCode::verificationFailed));
  EXPECT_THAT(openWith(other, libraryDomainIdentifier, payloadKey), failed);
  EXPECT_THAT(openWith(packageIdentifier, other, payloadKey), failed);
  // A wrong key of the right length is noticed only on decryption, hence verificationFailed; the
  // 33-byte key below is refused by its length as invalidKey.
  EXPECT_THAT(openWith(packageIdentifier, libraryDomainIdentifier, otherKey), failed);
  EXPECT_THAT(openWith(packageIdentifier, libraryDomainIdentifier, sequentialBytes(0, 33)),
              Throws<Error>(isPayloadError(ErrorCode::invalidKey)));
  EXPECT_THAT(openWith(packageIdentifier, sequentialBytes(0, 15), payloadKey),
              Throws<Error>(isPayloadError(ErrorCode::invalidIdentifier)));

  // A changed byte with a matching stored digest still fails: the cipher refuses it.
  auto bytes = readFile(path);
  // Flipping one bit keeps the file size, so the size check passes and the contents themselves
  // must be caught. With the original descriptor, the stored frame digest no longer matches.
  bytes[bytes.size() / 2] ^= 0x01;
  writeFile(path, bytes);
  EXPECT_THAT([&] { open(path, descriptor); }, failed);
  auto matching = descriptor;
  matching.frameSHA256 = VorlakenSHA256::digest(bytes);
  EXPECT_THAT([&] { open(path, matching); }, failed);
}

TEST_F(ResourceChunkTest, StagingNameIsReadOnlyWhereAllowed) {
  const auto descriptor = writeSampleChunk(directory_.path());
  // The staging form is a leading dot, the final name, then a suffix ending in .partial.
  const auto staged = directory_.path() / ("." + Payload::resourceChunkFileName(chunkIdentifier) +
                                           ".3b0c8f5e-1d2a.partial");
  // Renaming leaves the bytes untouched, so the refusals below can only come from the name.
  std::filesystem::rename(chunkPath(directory_.path()), staged);
  EXPECT_THAT([&] { open(staged, descriptor); },
              Throws<Error>(isPayloadError(ErrorCode::invalidArtifactName)));
  EXPECT_THAT(
      [&] {
        Payload::openResourceChunk(staged, descriptor, packageIdentifier, libraryDomainIdentifier,
                                   payloadKey,
                                   /*allowsStagingName=*/false);
      },
      Throws<Error>(isPayloadError(ErrorCode::invalidArtifactName)));
  // The same file and descriptor now open, so the flag relaxes the name rule and the other checks
  // still pass.
  EXPECT_EQ(asBytes(Payload::openResourceChunk(staged, descriptor, packageIdentifier,
                                               libraryDomainIdentifier, payloadKey,
                                               /*allowsStagingName=*/true)),
            sampleChunkPlaintext());
}

}  // namespace
}  // namespace vorlaken
