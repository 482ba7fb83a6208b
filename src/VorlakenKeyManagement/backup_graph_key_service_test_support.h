/*
 * Builds deterministic identifiers, keys and plaintexts, and uses them to store resources either
 * as separate chunk files or together in one pack file. KeyServiceFixture owns the temporary
 * directory, the package and the master key that the helpers share. writeChunked and writePack
 * write the payload files first, then fill the records from the returned descriptors or the
 * finished file, and wrap the payload key. The records go back to the test and are not stored in
 * the package here. WipedSecrets works apart from this, collecting what a wipe observer is shown.
 */
#pragma once

// A package with payloads written by the format's own writers and resource records built by hand,
// so that each test can change exactly one thing, for the graph key service's and the repacking's
// tests.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenCore/backup_package_v1.h"
#include "VorlakenCryptoPrimitives/backup_manifest_record_codec_v1.h"
#include "VorlakenCryptoPrimitives/backup_payload_v1.h"
#include "VorlakenCryptoPrimitives/sha256.h"
#include "VorlakenKeyManagement/secret_key_storage.h"
#include "VorlakenTestKit/test_bytes.h"

#include "backup_graph_key_service_v1_internal.h"

namespace vorlaken::keyservicetest {

namespace fs = std::filesystem;
namespace Codec = VorlakenBackupManifestRecordCodecV1;
namespace Payload = VorlakenBackupPayloadV1;
using Bytes = std::vector<std::uint8_t>;
using Handle = VorlakenBackupPackageMasterKeyHandle;
using KeyRecord = VorlakenBackupPayloadKeyRecordV1;
using Resource = VorlakenBackupMediaResourceRecordV1;
using Part = VorlakenBackupPayloadPartRecordV1;
using Scope = VorlakenBackupPayloadKeyScopeV1;
using Container = VorlakenBackupPayloadContainerKindV1;
using PayloadError = VorlakenBackupPayloadV1Error;
using PayloadCode = VorlakenBackupPayloadV1ErrorCode;
using testing::Eq;
using testing::Throws;

// The first byte tells identifiers apart and the other fifteen repeat fill: identifier(0x0A) is 0A
// followed by B0 bytes.
inline Bytes identifier(std::uint8_t first, std::uint8_t fill = 0xB0) {
  Bytes id(16, fill);
  id[0] = first;
  return id;
}

// The cast wraps modulo 256, so seed 250 gives 250, 1, 8. As 7 is odd, the pattern repeats only
// after 256 bytes.
inline Bytes content(std::uint8_t seed, std::size_t count) {
  Bytes bytes(count);
  for (std::size_t i = 0; i < count; ++i) {
    bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  }
  return bytes;
}

inline Bytes concatenated(const std::vector<Bytes>& parts) {
  Bytes all;
  for (const auto& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

inline const PayloadError payloadMismatch{PayloadCode::verificationFailed};

// Every buffer the observer was shown, to check that each ended as zeros.
struct WipedSecrets {
  std::vector<Bytes> buffers;

  // The lambda keeps a pointer to this object, which must therefore outlive the observer and stay
  // in place. Bytes are copied during the call, so each entry shows what the buffer held at that
  // moment.
  VorlakenBackupGraphKeyServiceV1::WipedSecretObserver observer() {
    return [this](std::span<const std::uint8_t> bytes) {
      buffers.emplace_back(bytes.begin(), bytes.end());
    };
  }
  // This is also true when nothing was recorded, so sizes() is needed to show that buffers were
  // seen.
  bool allZero() const {
    return std::all_of(buffers.begin(), buffers.end(), [](const Bytes& buffer) {
      return std::all_of(buffer.begin(), buffer.end(), [](std::uint8_t b) { return b == 0; });
    });
  }
  std::vector<std::size_t> sizes() const {
    std::vector<std::size_t> result;
    for (const auto& buffer : buffers) {
      result.push_back(buffer.size());
    }
    // Sorting frees expectations from the order of wiping: 40 then 32 is reported as 32, 40.
    std::sort(result.begin(), result.end());
    return result;
  }
};

class KeyServiceFixture : public testing::Test {
 protected:
  // Declaration order matters: package_ is created from packageIdentifier_ and directory_, and
  // bpmk_ from masterKey_. Destruction runs in reverse, so the directory outlives the package.
  const Bytes packageIdentifier_ = identifier(0x0A);
  const Bytes libraryDomain_ = identifier(0x0D);
  const Bytes masterKey_ = testkit::sequentialBytes(0x61, 32);
  testkit::TemporaryDirectory directory_;
  VorlakenBackupPackageV1 package_ =
      VorlakenBackupPackageV1::create(directory_.path() / "test.vorlaken", packageIdentifier_);
  Handle bpmk_{masterKey_};

  // The package, library domain and master key are fixed here, so records differ only by key, key
  // identifier, scope and the identifier they are bound to.
  KeyRecord wrap(const Bytes& key, const Bytes& keyIdentifier, Scope scope,
                 const Bytes& boundIdentifier) const {
    return Codec::wrapPayloadKey(key, keyIdentifier, scope, boundIdentifier, packageIdentifier_,
                                 libraryDomain_, masterKey_);
  }

  // The byte count, digest and parts are recorded as given, without a check that they agree, so a
  // test can pass ones that do not.
  Resource resource(const Bytes& id, const Bytes& plaintextSHA256, std::uint64_t byteCount,
                    const Bytes& keyIdentifier, std::vector<Part> parts) const {
    return Resource(id, identifier(0xE0, id[0]), VorlakenBackupMediaResourceRoleV1::primary,
                    "public.jpeg", byteCount, std::nullopt, std::nullopt, std::nullopt,
                    plaintextSHA256, keyIdentifier, std::move(parts));
  }

  // A resource stored as standalone chunks under a resource-scope key.
  struct Chunked {
    Resource resource;
    KeyRecord key;
    std::vector<fs::path> files;
  };
  // A given plaintextSHA256 replaces only the digest of the whole resource; the chunks and their
  // own digests stay correct.
  Chunked writeChunked(const Bytes& id, const std::vector<Bytes>& chunks,
                       std::optional<Bytes> plaintextSHA256 = std::nullopt) const {
    // The key and the derived identifiers depend on id[0] alone, so resources in one test need
    // different first bytes to stay distinct.
    const Bytes key = content(id[0], 32);
    const Bytes keyIdentifier = identifier(0x70, id[0]);
    std::vector<Part> parts;
    std::vector<fs::path> files;
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      const Bytes chunkIdentifier = identifier(static_cast<std::uint8_t>(0x80 + i), id[0]);
      files.push_back(package_.directoryURL("objects") /
                      Payload::resourceChunkFileName(chunkIdentifier));
      // The chunk is written before its part record because the frame's size and digest are known
      // only from the returned descriptor.
      const auto descriptor = Payload::writeResourceChunk(
          files.back(), packageIdentifier_, libraryDomain_, chunkIdentifier, i, key, chunks[i]);
      parts.emplace_back(i, offset, chunks[i].size(), descriptor.plaintextSHA256, Container::chunk,
                         chunkIdentifier, i, descriptor.frameByteCount, descriptor.frameSHA256);
      // Offsets count plaintext, not frame bytes: chunks of 5 and 3 bytes start at 0 and 5, and
      // the resource's byte count is 8.
      offset += chunks[i].size();
    }
    const Bytes whole = concatenated(chunks);
    return {resource(id, plaintextSHA256.value_or(VorlakenSHA256::digest(whole)), whole.size(),
                     keyIdentifier, std::move(parts)),
            wrap(key, keyIdentifier, Scope::resource, id), std::move(files)};
  }

  // Resources sharing one pack segment under a pack-scope key, in entry order.
  struct Packed {
    std::vector<Resource> resources;
    KeyRecord key;
    fs::path file;
    VorlakenBackupPackSegmentDescriptorV1 descriptor;
  };
  // Both lists are indexed by the count of plaintexts, so resourceIdentifiers must be at least as
  // long.
  Packed writePack(const Bytes& segmentIdentifier, const std::vector<Bytes>& resourceIdentifiers,
                   const std::vector<Bytes>& plaintexts) const {
    const Bytes key = content(segmentIdentifier[0], 32);
    const Bytes keyIdentifier = identifier(0x71, segmentIdentifier[0]);
    std::vector<VorlakenBackupPackEntryInputV1> entries;
    for (std::size_t i = 0; i < plaintexts.size(); ++i) {
      entries.push_back({resourceIdentifiers[i], plaintexts[i]});
    }
    const fs::path file =
        package_.directoryURL("packs") / Payload::packSegmentFileName(segmentIdentifier);
    auto descriptor = Payload::writePackSegment(file, packageIdentifier_, libraryDomain_,
                                                segmentIdentifier, key, entries);
    // The key is bound to the segment's identifier and not to a resource, since all entries share
    // it.
    Packed packed{{}, wrap(key, keyIdentifier, Scope::pack, segmentIdentifier), file, descriptor};
    // The segment must be on disk by now, because packResource measures and hashes the file. The
    // index is the entry's ordinal, so it has to follow the order in which entries were written.
    for (std::size_t i = 0; i < plaintexts.size(); ++i) {
      packed.resources.push_back(packResource(resourceIdentifiers[i], plaintexts[i], keyIdentifier,
                                              segmentIdentifier, i, file));
    }
    return packed;
  }

  // A single part covers the whole plaintext, so the part and the resource carry the same digest.
  // The frame size and digest are those of the entire segment file at the time of the call, and so
  // are the same for each entry of an unchanged file.
  Resource packResource(const Bytes& id, const Bytes& plaintext, const Bytes& keyIdentifier,
                        const Bytes& segmentIdentifier, std::uint64_t entryOrdinal,
                        const fs::path& file) const {
    const Bytes digest = VorlakenSHA256::digest(plaintext);
    return resource(
        id, digest, plaintext.size(), keyIdentifier,
        {Part(0, 0, plaintext.size(), digest, Container::pack, segmentIdentifier, entryOrdinal,
              fs::file_size(file),
              VorlakenSHA256::digest(file, VorlakenSHA256::defaultReadChunkByteCount))});
  }
};

}  // namespace vorlaken::keyservicetest
