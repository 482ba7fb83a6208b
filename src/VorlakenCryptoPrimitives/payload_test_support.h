#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenCryptoPrimitives/backup_payload_v1.h"
#include "VorlakenCryptoPrimitives/backup_payload_v1_internal.h"
#include "VorlakenTestKit/test_bytes.h"

// Shared by the payload file tests: one package context, reproducible writes, directory
// listings and a guard for calls that must not block.
namespace vorlaken::payloadtest {

using Bytes = std::vector<std::uint8_t>;
using testkit::directoryNames;
using Error = VorlakenBackupPayloadV1Error;
using ErrorCode = VorlakenBackupPayloadV1ErrorCode;
using FaultPoint = VorlakenBackupPayloadFaultPointV1;

inline const Bytes packageIdentifier = testkit::sequentialBytes(0x10, 16);
inline const Bytes libraryDomainIdentifier = testkit::sequentialBytes(0x20, 16);
inline const Bytes payloadKey = testkit::sequentialBytes(0x40, 32);
inline const Bytes segmentIdentifier = testkit::sequentialBytes(0x00, 16);
inline const Bytes chunkIdentifier = testkit::sequentialBytes(0x60, 16);

inline testing::Matcher<const Error&> isPayloadError(ErrorCode code, std::uint64_t value = 0) {
  return testing::Eq(Error(code, value));
}

// A nonce per (domain, ordinal), so fixtures are byte-for-byte reproducible. Test fixtures
// only: production writers draw fresh random nonces.
inline Bytes fixtureNonce(VorlakenBackupAADDomainV1 domain, std::uint64_t ordinal) {
  Bytes nonce(12, static_cast<std::uint8_t>(domain));
  for (std::size_t i = 0; i < 8; ++i) {
    nonce[4 + i] = static_cast<std::uint8_t>(ordinal >> (8 * i));
  }
  return nonce;
}

inline std::vector<VorlakenBackupPackEntryInputV1> sampleEntries() {
  return {
      {testkit::sequentialBytes(0xA0, 16), testkit::sequentialBytes(1, 100)},
      {testkit::sequentialBytes(0xB0, 16), {}},
      {testkit::sequentialBytes(0xC0, 16), testkit::sequentialBytes(7, 3000)},
  };
}

inline std::filesystem::path packPath(const std::filesystem::path& directory,
                                      const Bytes& identifier = segmentIdentifier) {
  return directory / VorlakenBackupPayloadV1::packSegmentFileName(identifier);
}

inline std::filesystem::path chunkPath(const std::filesystem::path& directory,
                                       const Bytes& identifier = chunkIdentifier) {
  return directory / VorlakenBackupPayloadV1::resourceChunkFileName(identifier);
}

inline VorlakenBackupPackSegmentDescriptorV1 writeSamplePack(
    const std::filesystem::path& directory,
    const std::vector<VorlakenBackupPackEntryInputV1>& entries = sampleEntries(),
    const VorlakenBackupPayloadV1::FaultInjector& faultInjector = {}) {
  return VorlakenBackupPayloadV1::writePackSegment(
      packPath(directory), packageIdentifier, libraryDomainIdentifier, segmentIdentifier,
      payloadKey, entries, fixtureNonce, faultInjector);
}

inline const Bytes& sampleChunkPlaintext() {
  static const Bytes plaintext = testkit::sequentialBytes(3, 3000);
  return plaintext;
}
inline constexpr std::uint64_t sampleChunkOrdinal = 2;
inline const Bytes sampleChunkNonce = testkit::sequentialBytes(0x70, 12);

inline VorlakenBackupResourceChunkDescriptorV1 writeSampleChunk(
    const std::filesystem::path& directory,
    const VorlakenBackupPayloadV1::FaultInjector& faultInjector = {}) {
  return VorlakenBackupPayloadV1::writeResourceChunk(
      chunkPath(directory), packageIdentifier, libraryDomainIdentifier, chunkIdentifier,
      sampleChunkOrdinal, payloadKey, sampleChunkPlaintext(), sampleChunkNonce, faultInjector);
}

inline Bytes asBytes(const SecretBytes& secret) { return Bytes(secret.begin(), secret.end()); }

// Runs `body` on its own thread and fails the test if it has not finished within `limit`,
// instead of hanging the test program on a call that blocks (a FIFO opened for reading).
template <typename Body>
void expectFinishesWithin(std::chrono::seconds limit, Body body) {
  auto done = std::async(std::launch::async, std::move(body));
  if (done.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "still blocked after " << limit.count() << " s";
    // Leaked on purpose: destroying the future would wait for the blocked call.
    new std::future<void>(std::move(done));
    return;
  }
  done.get();
}

}  // namespace vorlaken::payloadtest
