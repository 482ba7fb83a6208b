/*
 * Tests the graph key service through its public operations and, where zeroing is concerned,
 * through the internal variants that take an observer. The fixture supplies a package on disk, a
 * raw master key and a handle holding the same key, so results can be checked against the codecs
 * called directly. The tests build artifacts or payload files, run an operation and compare its
 * result, its exact error, what the consumer received or the sizes of the buffers that were
 * zeroed.
 */
#include "VorlakenKeyManagement/backup_graph_key_service_v1.h"

#include <functional>
#include <stdexcept>
#include <string>

#include "VorlakenCryptoPrimitives/backup_graph_v1.h"
#include "VorlakenCryptoPrimitives/backup_manifest_record_v1_error.h"

#include "backup_graph_key_service_test_support.h"

namespace vorlaken {
namespace {

using namespace keyservicetest;  // NOLINT(google-build-using-namespace)
namespace Service = VorlakenBackupGraphKeyServiceV1;
namespace Graph = VorlakenBackupGraphV1;
using KeyError = VorlakenKeyMaterialError;
using RecordError = VorlakenBackupManifestRecordV1Error;
using RecordCode = VorlakenBackupManifestRecordV1ErrorCode;

// Only the identifier varies; the other values are fixed filler. The tests embed such a reference
// in an object or pass it to calls that stop before using it, so no frame has to match it.
VorlakenBackupArtifactReferenceV1 placeholderReference(const Bytes& id) {
  return VorlakenBackupArtifactReferenceV1(id, 200, Bytes(32, 0xF1), 100, Bytes(32, 0xF2));
}

// The sample objects name each other by identifier: the head 0x11 refers to the commit 0x12, that
// to the snapshot 0x13, and that to the manifest 0x14, to which the section 0x16 also belongs.
// Changing one of these numbers means changing it wherever it is repeated.
class GraphKeyService : public KeyServiceFixture {
 protected:
  VorlakenBackupHeadV1 head() const {
    return VorlakenBackupHeadV1(identifier(0x11), libraryDomain_,
                                placeholderReference(identifier(0x12)), 1'700'000'000'000);
  }
  VorlakenBackupCommitV1 commit() const {
    return VorlakenBackupCommitV1(identifier(0x12), libraryDomain_, std::nullopt,
                                  placeholderReference(identifier(0x13)), identifier(0x14),
                                  identifier(0x15), 1, 0, 1'700'000'000'000, Bytes(32, 0xD0), {});
  }
  VorlakenBackupSnapshotV1 snapshot() const {
    return VorlakenBackupSnapshotV1(identifier(0x13), libraryDomain_, 1'700'000'000'000,
                                    placeholderReference(identifier(0x14)), Bytes(32, 0xD1),
                                    Bytes(32, 0xD2),
                                    VorlakenBackupManifestCountsV1(1, 0, 0, 0, 0, 0, 0), 0, 0);
  }
  VorlakenBackupManifestSectionV1 section() const {
    // Wrapping makes this record differ from call to call, so a test that compares sections must
    // keep one result instead of calling section() twice.
    const VorlakenBackupManifestRecordV1 key =
        wrap(Bytes(32, 0x42), identifier(0x71), Scope::pack, identifier(0x90));
    return Codec::makeSection(identifier(0x16), identifier(0x14), libraryDomain_, 0,
                              VorlakenBackupManifestSectionKindV1::payloadKey, std::span(&key, 1));
  }
};

// Every operation copies the key first: an invalidated handle stops it before any codec runs or
// any file is read (the payload files are gone here, and their absence is never reported).
TEST_F(GraphKeyService, AnInvalidatedHandleStopsEveryOperation) {
  const auto chunked = writeChunked(identifier(0x01), {content(1, 10)});
  const auto packed = writePack(identifier(0x90), {identifier(0x02)}, {content(2, 10)});
  fs::remove_all(package_.directoryURL("objects"));
  fs::remove_all(package_.directoryURL("packs"));
  // A separate handle over the same key, so that the fixture's own handle stays valid.
  const Handle invalidated{masterKey_};
  invalidated.invalidate();
  // Not a sealed frame at all. If an opening operation reached its codec, it would fail on these
  // bytes with some other error than the invalidated key.
  const Bytes frame(64, 1);
  const auto ref = placeholderReference(identifier(0x11));
  // Sealed directly with the raw key, because the service can't seal anything with the invalidated
  // handle.
  const auto sealedSection = Graph::sealManifestSection(section(), packageIdentifier_, masterKey_);
  const std::vector<VorlakenBackupManifestRecordV1> records{chunked.key};
  const auto& p = packageIdentifier_;
  const auto& l = libraryDomain_;
  const auto& h = invalidated;
  const struct {
    const char* name;
    std::function<void()> call;
  } cases[] = {
      {"wrapPayloadKey",
       [&] {
         Service::wrapPayloadKey(Bytes(32, 1), identifier(1), Scope::pack, identifier(2), p, l, h);
       }},
      {"validateAndSummarize", [&] { Service::validateAndSummarize(records, p, l, h); }},
      {"sealManifestSection", [&] { Service::sealManifestSection(section(), p, h); }},
      {"openManifestSection",
       [&] {
         Service::openManifestSection(sealedSection.frame(), sealedSection.reference(),
                                      identifier(0x14), p, l, h);
       }},
      {"sealManifestRoot",
       [&] {
         Service::sealManifestRoot(
             VorlakenBackupManifestRootV1(identifier(0x14), l, identifier(0x13), 0,
                                          VorlakenBackupManifestCountsV1(1, 0, 0, 0, 0, 0, 0), 0,
                                          Bytes(32, 0), {sealedSection.reference()}),
             p, h);
       }},
      {"openManifestRoot", [&] { Service::openManifestRoot(frame, ref, p, l, h); }},
      {"sealSnapshot", [&] { Service::sealSnapshot(snapshot(), p, h); }},
      {"openSnapshot", [&] { Service::openSnapshot(frame, ref, p, l, h); }},
      {"sealCommit", [&] { Service::sealCommit(commit(), p, h); }},
      {"openCommit", [&] { Service::openCommit(frame, ref, p, l, h); }},
      {"openDiscoveredCommit",
       [&] { Service::openDiscoveredCommit(frame, identifier(0x12), p, l, h); }},
      {"sealHead", [&] { Service::sealHead(head(), p, h); }},
      {"openHead", [&] { Service::openHead(frame, ref, p, l, h); }},
      {"openDiscoveredHead",
       [&] { Service::openDiscoveredHead(frame, identifier(0x11), p, l, h); }},
      {"payloadKeyMatches",
       [&] { Service::payloadKeyMatches(chunked.key, Bytes(32, 1), p, l, h); }},
      {"payloadKeyMaterialDiffers",
       [&] { Service::payloadKeyMaterialDiffers(chunked.key, packed.key, p, l, h); }},
      {"verifyPayloadResource",
       [&] { Service::verifyPayloadResource(chunked.resource, chunked.key, package_, l, h); }},
      {"restorePayloadResource",
       [&] {
         Service::restorePayloadResource(packed.resources[0], packed.key, package_, l, h,
                                         [](auto) { ADD_FAILURE() << "consumer called"; });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares with the exact error, so a codec failure or a missing file can't pass for the
    // invalidated handle.
    EXPECT_THAT(c.call, Throws<KeyError>(Eq(KeyError::invalidated())));
  }
}

// The forwarding operations give what the codecs give with the key itself.
TEST_F(GraphKeyService, ForwardsToTheCodecsWithTheLentKey) {
  const auto sealedHead = Service::sealHead(head(), packageIdentifier_, bpmk_);
  // Opening with the raw key, past the service, shows that the lent copy was the handle's key. A
  // round trip through the service alone would also succeed if both directions used the same wrong
  // key.
  EXPECT_EQ(Graph::openHead(sealedHead.frame(), sealedHead.reference(), packageIdentifier_,
                            libraryDomain_, masterKey_),
            head());
  EXPECT_EQ(Service::openHead(sealedHead.frame(), sealedHead.reference(), packageIdentifier_,
                              libraryDomain_, bpmk_),
            head());
  EXPECT_EQ(Service::openDiscoveredHead(sealedHead.frame(), identifier(0x11), packageIdentifier_,
                                        libraryDomain_, bpmk_)
                .head(),
            head());

  const auto sealedCommit = Service::sealCommit(commit(), packageIdentifier_, bpmk_);
  EXPECT_EQ(Service::openCommit(sealedCommit.frame(), sealedCommit.reference(), packageIdentifier_,
                                libraryDomain_, bpmk_),
            commit());
  // The discovered commit was given only an identifier, yet must arrive at the same reference that
  // sealing produced.
  EXPECT_EQ(Service::openDiscoveredCommit(sealedCommit.frame(), identifier(0x12),
                                          packageIdentifier_, libraryDomain_, bpmk_)
                .reference(),
            sealedCommit.reference());

  const auto sealedSnapshot = Service::sealSnapshot(snapshot(), packageIdentifier_, bpmk_);
  EXPECT_EQ(Service::openSnapshot(sealedSnapshot.frame(), sealedSnapshot.reference(),
                                  packageIdentifier_, libraryDomain_, bpmk_),
            snapshot());

  // The section holds a wrapped key, sealed under a fresh nonce each time it is built.
  const auto builtSection = section();
  const auto sealedSection = Service::sealManifestSection(builtSection, packageIdentifier_, bpmk_);
  EXPECT_EQ(
      Service::openManifestSection(sealedSection.frame(), sealedSection.reference(),
                                   identifier(0x14), packageIdentifier_, libraryDomain_, bpmk_),
      builtSection);
  // The root carries the identifier 0x14 that the section was built with, and lists the reference
  // of the section sealed above.
  const VorlakenBackupManifestRootV1 root(identifier(0x14), libraryDomain_, identifier(0x13),
                                          1'700'000'000'000,
                                          VorlakenBackupManifestCountsV1(1, 0, 0, 0, 0, 0, 0), 0,
                                          Bytes(32, 0xD2), {sealedSection.reference()});
  const auto sealedRoot = Service::sealManifestRoot(root, packageIdentifier_, bpmk_);
  EXPECT_EQ(Service::openManifestRoot(sealedRoot.frame(), sealedRoot.reference(),
                                      packageIdentifier_, libraryDomain_, bpmk_),
            root);
  // Fresh nonces: sealing twice never gives the same frame.
  EXPECT_NE(Service::sealHead(head(), packageIdentifier_, bpmk_).frame(), sealedHead.frame());

  const Bytes payloadKey = content(0x33, 32);
  const auto wrapped =
      Service::wrapPayloadKey(payloadKey, identifier(0x71), Scope::pack, identifier(0x90),
                              packageIdentifier_, libraryDomain_, bpmk_);
  // Unwrapped by the codec with the raw key, again to check the service from outside.
  const SecretKey32 unwrapped =
      Codec::unwrapPayloadKey(wrapped, packageIdentifier_, libraryDomain_, masterKey_);
  EXPECT_TRUE(std::equal(payloadKey.begin(), payloadKey.end(), unwrapped.bytes().begin()));

  // A codec's error passes through unchanged.
  EXPECT_THAT(
      [&] {
        // The frame is a sound head, but the reference belongs to the commit. The error is the
        // graph codec's type, not the payload error that the service raises for its own checks.
        Service::openHead(sealedHead.frame(), sealedCommit.reference(), packageIdentifier_,
                          libraryDomain_, bpmk_);
      },
      Throws<VorlakenBackupGraphV1Error>(
          Eq(VorlakenBackupGraphV1Error(VorlakenBackupGraphV1ErrorCode::verificationFailed))));
}

TEST_F(GraphKeyService, ComparesPayloadKeys) {
  const auto chunked = writeChunked(identifier(0x01), {content(1, 10)});
  const auto packed = writePack(identifier(0x90), {identifier(0x02)}, {content(2, 10)});
  // The payload key that writeChunked gave this resource, as the first expectation confirms.
  const Bytes chunkedKey = content(0x01, 32);
  const auto& p = packageIdentifier_;
  const auto& l = libraryDomain_;
  EXPECT_TRUE(Service::payloadKeyMatches(chunked.key, chunkedKey, p, l, bpmk_));
  // The first 31 bytes all agree, so this shows that a shorter candidate gives false, neither a
  // match on the prefix nor an exception.
  EXPECT_FALSE(
      Service::payloadKeyMatches(chunked.key, std::span(chunkedKey).first(31), p, l, bpmk_));
  EXPECT_FALSE(Service::payloadKeyMatches(chunked.key, content(0x02, 32), p, l, bpmk_));
  // The same record is unwrapped twice, and equal key bytes mean no difference.
  EXPECT_FALSE(Service::payloadKeyMaterialDiffers(chunked.key, chunked.key, p, l, bpmk_));
  EXPECT_TRUE(Service::payloadKeyMaterialDiffers(chunked.key, packed.key, p, l, bpmk_));

  // The first record is unwrapped first; the second is not attempted when it fails.
  const Handle otherMaster{content(0x99, 32)};
  // Under a wrong master key the question has no answer, so the call throws instead of returning
  // true or false.
  EXPECT_THAT(
      [&] { Service::payloadKeyMaterialDiffers(chunked.key, packed.key, p, l, otherMaster); },
      Throws<RecordError>(Eq(RecordError(RecordCode::verificationFailed))));
}

TEST_F(GraphKeyService, RestoresChunksInOrderAndChecksTheWholeResource) {
  // The chunks differ in content and length, so a swapped, merged or split delivery would show in
  // the comparison below.
  const std::vector<Bytes> chunks{content(1, 100), content(2, 50), content(3, 75)};
  const auto chunked = writeChunked(identifier(0x01), chunks);
  std::vector<Bytes> delivered;
  // The consumer copies the bytes, because the service zeroes its buffer as soon as the consumer
  // has returned.
  Service::restorePayloadResource(
      chunked.resource, chunked.key, package_, libraryDomain_, bpmk_,
      [&](auto bytes) { delivered.emplace_back(bytes.begin(), bytes.end()); });
  EXPECT_EQ(delivered, chunks);
  Service::verifyPayloadResource(chunked.resource, chunked.key, package_, libraryDomain_, bpmk_);

  // Intact chunks under a wrong whole-resource digest: all are delivered, then the call fails.
  const auto wrongDigest = writeChunked(identifier(0x02), chunks, Bytes(32, 0xEE));
  delivered.clear();
  EXPECT_THAT(
      [&] {
        Service::restorePayloadResource(
            wrongDigest.resource, wrongDigest.key, package_, libraryDomain_, bpmk_,
            [&](auto bytes) { delivered.emplace_back(bytes.begin(), bytes.end()); });
      },
      Throws<PayloadError>(Eq(payloadMismatch)));
  EXPECT_EQ(delivered, chunks);
}

TEST_F(GraphKeyService, AFailingConsumerEndsTheRestoreBeforeTheNextChunkIsRead) {
  const auto chunked =
      writeChunked(identifier(0x01), {content(1, 10), content(2, 10), content(3, 10)});
  // With the third file gone, an attempt to read it would end in a different exception from the
  // consumer's. The call must therefore stop at the second chunk.
  fs::remove(chunked.files[2]);
  int calls = 0;
  EXPECT_THAT(
      [&] {
        Service::restorePayloadResource(chunked.resource, chunked.key, package_, libraryDomain_,
                                        bpmk_, [&](auto) {
                                          if (++calls == 2) {
                                            throw std::runtime_error("disk full");
                                          }
                                        });
      },
      Throws<std::runtime_error>());
  EXPECT_EQ(calls, 2);
}

TEST_F(GraphKeyService, RestoresAPackEntryOnlyOnceItIsCompletelyChecked) {
  // The second of two entries is restored below, so picking the first entry regardless of the
  // identifier would deliver 40 bytes of other content instead of 60.
  const auto packed = writePack(identifier(0x90), {identifier(0x02), identifier(0x03)},
                                {content(2, 40), content(3, 60)});
  Bytes delivered;
  Service::restorePayloadResource(
      packed.resources[1], packed.key, package_, libraryDomain_, bpmk_,
      [&](auto bytes) { delivered.assign(bytes.begin(), bytes.end()); });
  EXPECT_EQ(delivered, content(3, 60));
}

// Each resource is wrong in one way; the key record and the files are otherwise sound.
TEST_F(GraphKeyService, RefusesEveryPayloadMismatch) {
  const auto chunked = writeChunked(identifier(0x01), {content(1, 10), content(2, 10)});
  const auto packed = writePack(identifier(0x90), {identifier(0x02), identifier(0x03)},
                                {content(2, 40), content(3, 60)});
  // The replacement keys below keep the identifier their resource names. Otherwise they would
  // already fail the identifier comparison and not reach the check of scope and binding.
  const Bytes packKeyId = packed.key.identifier();
  const Resource& entry = packed.resources[1];
  // The cases follow the order of the checks. The first fails on the key identifier, the next four
  // on scope or binding, and the last three in matchingPackEntry: identifier 0x05 is not in the
  // segment, entry 0x03 sits at ordinal 1 and not 0, and it holds 60 bytes and not 59.
  const struct {
    const char* name;
    Resource resource;
    KeyRecord key;
  } cases[] = {
      {"a resource of another key", packed.resources[0], chunked.key},
      {"a pack resource under a resource-scope key", entry,
       wrap(content(0x90, 32), packKeyId, Scope::resource, entry.identifier())},
      {"a chunk resource under a pack-scope key", chunked.resource,
       wrap(content(0x01, 32), chunked.key.identifier(), Scope::pack,
            chunked.resource.identifier())},
      {"a chunk key bound to another resource", chunked.resource,
       wrap(content(0x01, 32), chunked.key.identifier(), Scope::resource, identifier(0x09))},
      {"a pack key bound to another segment", entry,
       wrap(content(0x90, 32), packKeyId, Scope::pack, identifier(0x91))},
      {"a segment without the resource's entry",
       packResource(identifier(0x05), content(3, 60), packKeyId, identifier(0x90), 1, packed.file),
       packed.key},
      {"an entry at another ordinal",
       packResource(identifier(0x03), content(3, 60), packKeyId, identifier(0x90), 0, packed.file),
       packed.key},
      {"an entry of another size",
       packResource(identifier(0x03), content(3, 59), packKeyId, identifier(0x90), 1, packed.file),
       packed.key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool consumed = false;
    EXPECT_THAT(
        [&] {
          Service::restorePayloadResource(c.resource, c.key, package_, libraryDomain_, bpmk_,
                                          [&](auto) { consumed = true; });
        },
        Throws<PayloadError>(Eq(payloadMismatch)));
    // In each of these cases the mismatch is found before any plaintext is handed over, for the
    // chunked resource too.
    EXPECT_FALSE(consumed);
  }
}

TEST_F(GraphKeyService, UnwrapsTheKeyBeforeComparingItsIdentifier) {
  const auto chunked = writeChunked(identifier(0x01), {content(1, 10)});
  // This key belongs to another resource but opens with the fixture's identifiers, which makes it
  // the counterpart to the foreign record below.
  const auto packed = writePack(identifier(0x90), {identifier(0x02)}, {content(2, 10)});
  // The key record is not the resource's, and it does not open in this library: the unwrapping's
  // own error comes first.
  const KeyRecord foreign =
      Codec::wrapPayloadKey(content(0x90, 32), packed.key.identifier(), Scope::pack,
                            identifier(0x90), packageIdentifier_, identifier(0x0E), masterKey_);
  // Two things are wrong with this record, and the error type tells which was noticed first: a
  // record error comes from unwrapping, a payload error from the identifier comparison.
  EXPECT_THAT(
      [&] {
        Service::verifyPayloadResource(chunked.resource, foreign, package_, libraryDomain_, bpmk_);
      },
      Throws<RecordError>(Eq(RecordError(RecordCode::verificationFailed))));
  // This record opens, so the call gets as far as the identifier comparison and fails there.
  EXPECT_THAT(
      [&] {
        Service::verifyPayloadResource(chunked.resource, packed.key, package_, libraryDomain_,
                                       bpmk_);
      },
      Throws<PayloadError>(Eq(payloadMismatch)));
}

// Every copy of the master key, every unwrapped key and every plaintext the service held is zero
// once a call is over, whether it succeeded or failed.
TEST_F(GraphKeyService, LeavesEverySecretItHeldAsZeros) {
  // Chunk sizes that differ from each other and from the 32 bytes of a key let a buffer be
  // recognised by its size alone.
  const auto chunked =
      writeChunked(identifier(0x01), {content(1, 100), content(2, 50), content(3, 75)});
  const auto packed = writePack(identifier(0x90), {identifier(0x02)}, {content(2, 40)});
  const auto& p = packageIdentifier_;
  const auto& l = libraryDomain_;
  const auto consumeAll = [](auto) {};
  auto failOnSecond = [calls = 0](auto) mutable {
    if (++calls == 2) {
      throw std::runtime_error("stop");
    }
  };
  // `sizes` lists the expected buffers in ascending order, not in the order of zeroing. For the
  // restored chunks that order is 100, 50, 75, then 32 for the payload key and 32 for the master
  // key copy, which the table gives as 32, 32, 50, 75, 100.
  const struct {
    const char* name;
    std::function<void(const Service::WipedSecretObserver&)> call;
    std::vector<std::size_t> sizes;
  } cases[] = {
      {"a restored chunked resource",
       [&](const auto& o) {
         Service::processPayloadResource(chunked.resource, chunked.key, package_, l, bpmk_,
                                         consumeAll, o);
       },
       {32, 32, 50, 75, 100}},
      {"a restore stopped by its consumer",
       [&](const auto& o) {
         // The consumer throws while it holds the 50-byte chunk, which must still be zeroed. The
         // 75-byte chunk is missing from the list because it was not opened.
         Service::processPayloadResource(chunked.resource, chunked.key, package_, l, bpmk_,
                                         failOnSecond, o);
       },
       {32, 32, 50, 100}},
      {"a restored pack entry",
       [&](const auto& o) {
         Service::processPayloadResource(packed.resources[0], packed.key, package_, l, bpmk_,
                                         consumeAll, o);
       },
       {32, 32, 40}},
      {"a mismatch after unwrapping",
       [&](const auto& o) {
         // The pack's key record opens but is not the one the resource names, so both keys exist
         // when the call fails and no plaintext does.
         Service::processPayloadResource(chunked.resource, packed.key, package_, l, bpmk_,
                                         consumeAll, o);
       },
       {32, 32}},
      {"a key comparison",
       [&](const auto& o) {
         // The candidate is the caller's buffer and is not counted; the two entries are the master
         // key copy and the unwrapped key.
         Service::payloadKeyMatches(chunked.key, Bytes(32, 1), p, l, bpmk_, o);
       },
       {32, 32}},
      {"a key difference",
       [&](const auto& o) {
         Service::payloadKeyMaterialDiffers(chunked.key, packed.key, p, l, bpmk_, o);
       },
       {32, 32, 32}},
      {"a lent key whose use fails",
       [&](const auto& o) {
         // Calls the lending itself with an operation that throws, which leaves the key copy as
         // the one buffer to zero.
         Service::lendPackageMasterKey(bpmk_, o,
                                       [](auto) -> int { throw std::runtime_error("x"); });
       },
       {32}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WipedSecrets secrets;
    // Some cases throw by design, and the exceptions themselves are tested elsewhere. A case that
    // stopped too early would still show, because its list of sizes would come out shorter.
    try {
      c.call(secrets.observer());
    } catch (const std::exception&) {
    }
    EXPECT_EQ(secrets.sizes(), c.sizes);
    EXPECT_TRUE(secrets.allZero());
  }
  // The handle itself is untouched by lending.
  EXPECT_TRUE(bpmk_.isValid());
  // Zeroing the lent copies must not reach the handle's own storage, so the key read back now
  // still has to equal the original.
  const SecretKey32 stillThere = bpmk_.copyKey();
  EXPECT_TRUE(std::equal(masterKey_.begin(), masterKey_.end(), stillThere.bytes().begin()));
}

}  // namespace
}  // namespace vorlaken
