/*
 * Checks that the reader facade gives the results and errors of the functions behind it. A sample
 * chunk and a sample pack are written to a temporary directory and read back through the facade,
 * with successes compared to known content and failures to the exact error expected.
 */
#include "VorlakenCryptoPrimitives/backup_payload_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenCore/backup_authenticated_data_v1.h"
#include "VorlakenCryptoPrimitives/aes_gcm_frame_v1.h"
#include "VorlakenTestKit/test_bytes.h"

#include "payload_test_support.h"

namespace vorlaken {
namespace {

using namespace payloadtest;
using testing::Throws;
using testkit::readFile;
using testkit::sequentialBytes;
using testkit::TemporaryDirectory;

VorlakenBackupAuthenticatedDataV1 chunkAuthenticatedData(std::uint64_t ordinal) {
  // These values must equal the ones the sample chunk was sealed with, or its frame does not open.
  return VorlakenBackupAuthenticatedDataV1(VorlakenBackupAADDomainV1::resourceChunk,
                                           packageIdentifier, libraryDomainIdentifier,
                                           chunkIdentifier, ordinal);
}

TEST(PayloadReaderFacade, ForwardsToThePayloadReadersUnchanged) {
  TemporaryDirectory directory;
  const auto chunk = writeSampleChunk(directory.path());
  EXPECT_EQ(asBytes(VorlakenBackupPayloadReader::openResourceChunk(
                chunkPath(directory.path()), chunk, packageIdentifier, libraryDomainIdentifier,
                payloadKey)),
            sampleChunkPlaintext());
  // The file's whole content is passed as the frame, which works because a chunk file is one frame
  // with nothing around it.
  EXPECT_EQ(asBytes(VorlakenBackupPayloadReader::open(
                readFile(chunkPath(directory.path())), payloadKey,
                chunkAuthenticatedData(sampleChunkOrdinal), 16'777'216)),
            sampleChunkPlaintext());
  EXPECT_THAT(
      [&] {
        // Only the ordinal is off by one. The failure arrives as the frame layer's own error, not
        // as the verificationFailed that openPayloadFrame would make of it.
        VorlakenBackupPayloadReader::open(readFile(chunkPath(directory.path())), payloadKey,
                                          chunkAuthenticatedData(sampleChunkOrdinal + 1),
                                          16'777'216);
      },
      Throws<VorlakenAESGCMFrameV1Error>(testing::Eq(
          VorlakenAESGCMFrameV1Error(VorlakenAESGCMFrameV1ErrorCode::authenticationFailed))));

  const auto pack = writeSamplePack(directory.path());
  const auto packFile = packPath(directory.path());
  EXPECT_EQ(VorlakenBackupPayloadReader::inspectPackSegment(packFile, packageIdentifier,
                                                            libraryDomainIdentifier, payloadKey),
            pack);
  EXPECT_EQ(asBytes(VorlakenBackupPayloadReader::openPackEntry(
                sampleEntries()[2].identifier, packFile, packageIdentifier, libraryDomainIdentifier,
                payloadKey)),
            sampleEntries()[2].plaintext);
  EXPECT_THAT(
      [&] {
        // A well-formed 16-byte identifier that no sample entry has, so the lookup itself is what
        // fails.
        VorlakenBackupPayloadReader::openPackEntry(sequentialBytes(0, 16), packFile,
                                                   packageIdentifier, libraryDomainIdentifier,
                                                   payloadKey);
      },
      Throws<Error>(isPayloadError(ErrorCode::entryNotFound)));
}

}  // namespace
}  // namespace vorlaken
