/*
 * Exercises the repack and the check of a staged segment on real files in a temporary package. The
 * fixture writes one source pack, keeps a snapshot of its bytes and prepares the identifiers, path
 * and key of the replacement; the tests then vary one part of the call at a time. Failure tests
 * compare the exact error code, which shows the stage that refused, and those that get past the
 * plan checks mostly also confirm that the package directory is unchanged. Observers that record
 * wiped buffers show which secrets a call held and that they ended as zeros.
 */
#include "VorlakenKeyManagement/backup_pack_repack_service_v1.h"

#include <functional>
#include <stdexcept>
#include <stop_token>

#include "VorlakenKeyManagement/task_cancellation.h"

#include "backup_graph_key_service_test_support.h"

namespace vorlaken {
namespace {

using namespace keyservicetest;  // NOLINT(google-build-using-namespace)
namespace Service = VorlakenBackupGraphKeyServiceV1;
using Error = VorlakenBackupPackRepackError;
using Code = VorlakenBackupPackRepackErrorCode;
using Output = VorlakenBackupPackRepackCryptoOutputV1;
using FaultPoint = Service::VorlakenBackupPackRepackFaultPointV1;

// A shared pack of three resources (0x01, 0x02, 0x03 at entries 0, 1, 2) under the key 0x71...,
// and the replacement to write.
class PackRepack : public KeyServiceFixture {
 protected:
  // Members are initialized in declaration order, so the segment identifier has to stand before
  // the pack written with it, and the pack before the snapshot of its file.
  const Bytes sourceSegment_ = identifier(0x90);
  // The contents differ in length (30, 20 and 10 bytes), so a wiped buffer can be traced to its
  // entry by size alone.
  const Packed source_ =
      writePack(sourceSegment_, {identifier(0x01), identifier(0x02), identifier(0x03)},
                {content(1, 30), content(2, 20), content(3, 10)});
  // Snapshot taken before any repack, used to show that the source file is not modified.
  const Bytes sourceBytes_ = testkit::readFile(source_.file);
  const Bytes replacementSegment_ = identifier(0x91);
  const Bytes replacementKeyIdentifier_ = identifier(0x72);
  // The file name is derived from the replacement's segment identifier, which the writer insists
  // on.
  const fs::path replacementURL_ =
      package_.directoryURL("packs") / Payload::packSegmentFileName(replacementSegment_);
  const Bytes freshKey_ = content(0xF0, 32);

  // The lambda owns its copy of the key and makes a new secret buffer on each call, so the wipe
  // inside the service does not reach freshKey_, which tests compare with afterwards.
  Service::FreshPayloadKeyProvider provider(Bytes key) const {
    return [key = std::move(key)] { return makeSecretBytes(key); };
  }

  // Fills in the valid plan of the fixture, so a test states only the resources, the handle and,
  // where needed, the hooks or a stop token.
  Output repack(std::span<const Resource> retained, const Handle& bpmk,
                const Service::RepackTestHooks& hooks = {}, std::stop_token cancellation = {}) {
    return Service::repackSharedPayloadPack(source_.file, source_.key, retained, replacementURL_,
                                            replacementSegment_, replacementKeyIdentifier_,
                                            packageIdentifier_, libraryDomain_, bpmk,
                                            provider(freshKey_), std::move(cancellation), hooks);
  }

  // The repacked resources as the caller rewrites them: pointing at the replacement segment.
  std::vector<Resource> pointingAtReplacement(const Output& output,
                                              std::span<const Resource> retained) const {
    std::vector<Resource> rewritten;
    for (const Resource& r : retained) {
      // Every record passed in must be among the kept ones, because the entry found here is
      // dereferenced.
      const auto entry =
          std::find_if(output.descriptor.entries.begin(), output.descriptor.entries.end(),
                       [&](const auto& e) { return e.identifier == r.identifier(); });
      // Identifier, digest and size of the content stay as they were; the key, segment, ordinal,
      // file size and file digest are those of the replacement. The ordinal has to come from the
      // new descriptor: with 0x02 dropped, 0x03 moves from position 2 to position 1. The file is
      // measured here, so this works only after the repack has written it.
      rewritten.push_back(resource(
          r.identifier(), r.plaintextSHA256(), r.plaintextByteCount(), replacementKeyIdentifier_,
          {Part(0, 0, r.plaintextByteCount(), r.plaintextSHA256(), Container::pack,
                replacementSegment_, entry->ordinal, fs::file_size(replacementURL_),
                VorlakenSHA256::digest(replacementURL_,
                                       VorlakenSHA256::defaultReadChunkByteCount))}));
    }
    return rewritten;
  }

  // Three views of the same promise: nothing at the expected path, nothing else in the directory,
  // and the source byte for byte as before.
  void expectNothingWritten() const {
    // symlink_status does not follow links, so even a dangling link at the path would count as
    // something written.
    EXPECT_FALSE(fs::exists(fs::symlink_status(replacementURL_)));
    // The listing also reveals a leftover under some other name, such as a temporary file.
    EXPECT_EQ(testkit::directoryNames(package_.directoryURL("packs")),
              std::vector<std::string>{source_.file.filename().string()});
    EXPECT_EQ(testkit::readFile(source_.file), sourceBytes_);
  }
};

// Covers the successful path from end to end: the new key record, the segment on disk, the order
// of its entries, the untouched source, and the check of the rewritten records.
TEST_F(PackRepack, WritesTheKeptEntriesUnderAFreshKeyInIdentifierOrder) {
  // Given in the order 0x03, 0x01.
  const std::vector<Resource> retained{source_.resources[2], source_.resources[0]};
  const Output output = repack(retained, bpmk_);

  EXPECT_EQ(output.replacementPayloadKey.identifier(), replacementKeyIdentifier_);
  EXPECT_EQ(output.replacementPayloadKey.scope(), Scope::pack);
  EXPECT_EQ(output.replacementPayloadKey.boundIdentifier(), replacementSegment_);
  // Unwrapping with the master key shows that the returned record really holds the key the
  // provider supplied, not merely the right identifiers.
  const SecretKey32 wrapped = Codec::unwrapPayloadKey(
      output.replacementPayloadKey, packageIdentifier_, libraryDomain_, masterKey_);
  EXPECT_TRUE(std::equal(freshKey_.begin(), freshKey_.end(), wrapped.bytes().begin()));

  // Reads the file back under the fresh key, so the returned descriptor is compared with what is
  // on disk.
  EXPECT_EQ(output.descriptor, Payload::verifyPackSegment(replacementURL_, packageIdentifier_,
                                                          libraryDomain_, freshKey_));
  ASSERT_EQ(output.descriptor.entries.size(), 2U);
  // Entry 0x01 comes first although it was passed second.
  EXPECT_EQ(output.descriptor.entries[0].identifier, identifier(0x01));
  EXPECT_EQ(output.descriptor.entries[1].identifier, identifier(0x03));
  // Opening an entry checks the content itself; 0x03 must still be its original 10 bytes.
  const SecretBytes third = Payload::openPackEntry(identifier(0x03), replacementURL_,
                                                   packageIdentifier_, libraryDomain_, freshKey_);
  EXPECT_EQ(Bytes(third.begin(), third.end()), content(3, 10));
  EXPECT_EQ(testkit::readFile(source_.file), sourceBytes_);

  // The records rewritten to point at the replacement verify against it, and only those.
  const auto rewritten = pointingAtReplacement(output, retained);
  EXPECT_EQ(Service::verifyStagedPayloadPack(replacementURL_, output.replacementPayloadKey,
                                             rewritten, packageIdentifier_, libraryDomain_, bpmk_),
            output.descriptor);
  // The added record is well formed for the plan checks: a new identifier, the replacement key and
  // one pack part in the replacement segment. That is why the refusal is stageWriteFailed and not
  // invalidPlan.
  auto oneMore = rewritten;
  oneMore.push_back(resource(identifier(0x02), VorlakenSHA256::digest(content(2, 20)), 20,
                             replacementKeyIdentifier_,
                             {Part(0, 0, 20, VorlakenSHA256::digest(content(2, 20)),
                                   Container::pack, replacementSegment_, 2, 1, Bytes(32, 0))}));
  // The segment has two entries, and the lists have one and three resources. Both are refused by
  // the comparison of counts, before entries are matched one by one.
  for (const auto& resources : {std::vector<Resource>{rewritten[0]}, oneMore}) {
    SCOPED_TRACE(resources.size());
    EXPECT_THAT(
        [&] {
          Service::verifyStagedPayloadPack(replacementURL_, output.replacementPayloadKey, resources,
                                           packageIdentifier_, libraryDomain_, bpmk_);
        },
        Throws<Error>(Eq(Error(Code::stageWriteFailed))));
  }
}

// Leaves the provider argument out, so the key comes from the default, and keeps all three
// resources.
TEST_F(PackRepack, DrawsTheFreshKeyFromTheSystemGeneratorByDefault) {
  const Output output = Service::repackSharedPayloadPack(
      source_.file, source_.key, source_.resources, replacementURL_, replacementSegment_,
      replacementKeyIdentifier_, packageIdentifier_, libraryDomain_, bpmk_);
  // The test never sees the generated key directly, so it recovers it from the returned record.
  const SecretKey32 fresh = Codec::unwrapPayloadKey(output.replacementPayloadKey,
                                                    packageIdentifier_, libraryDomain_, masterKey_);
  // The generated key must not be the one that the source record wraps.
  EXPECT_FALSE(Service::payloadKeyMatches(source_.key, fresh.bytes(), packageIdentifier_,
                                          libraryDomain_, bpmk_));
  // Proves that the segment was written under the same key that was wrapped.
  EXPECT_EQ(Payload::verifyPackSegment(replacementURL_, packageIdentifier_, libraryDomain_,
                                       fresh.bytes()),
            output.descriptor);
}

// Each row spoils one aspect of a valid plan, and all must end as invalidPlan. The extra records
// built first are consistent with the source in the respects that are not under test, so that the
// intended check is the one that refuses them.
TEST_F(PackRepack, RefusesAnInconsistentPlanBeforeReadingAnything) {
  const auto& r = source_.resources;
  const auto chunked = writeChunked(identifier(0x04), {content(4, 10)});
  const auto other = writePack(identifier(0x93), {identifier(0x05)}, {content(5, 10)});
  // Reuses the parts of a valid resource; only the key identifier 0x79 differs from the source
  // key's.
  const Resource foreignKey = resource(identifier(0x06), r[0].plaintextSHA256(),
                                       r[0].plaintextByteCount(), identifier(0x79), r[0].parts());
  // Names the source key, so the key check passes and the segment decides: its part lies in 0x93,
  // while the key is bound to 0x90.
  const Resource otherSegment = resource(identifier(0x07), other.resources[0].plaintextSHA256(),
                                         other.resources[0].plaintextByteCount(),
                                         source_.key.identifier(), other.resources[0].parts());
  // Has exactly one part, so the count of parts passes and the container kind is what refuses it.
  const Resource inAChunk = resource(identifier(0x08), chunked.resource.plaintextSHA256(),
                                     chunked.resource.plaintextByteCount(),
                                     source_.key.identifier(), chunked.resource.parts());
  // Two chunks give a resource of two parts, which is refused before the container of the first is
  // looked at.
  const auto twoChunks = writeChunked(identifier(0x09), {content(6, 10), content(7, 10)});
  const Resource twoParts = resource(identifier(0x09), twoChunks.resource.plaintextSHA256(),
                                     twoChunks.resource.plaintextByteCount(),
                                     source_.key.identifier(), twoChunks.resource.parts());
  // One above the limit of 32. The copies share one identifier, but the count is tested before
  // duplicates are.
  const std::vector<Resource> thirtyThree(33, r[0]);
  // Same key identifier and segment as the source record, so the scope is the only difference.
  const KeyRecord resourceScoped =
      wrap(content(0x90, 32), source_.key.identifier(), Scope::resource, sourceSegment_);

  struct Plan {
    fs::path source;
    KeyRecord sourceKey;
    std::vector<Resource> retained;
    fs::path replacement;
    Bytes replacementSegment;
    Bytes replacementKey;
    Bytes package;
  };
  const Plan valid{source_.file,      source_.key,         {r[0]},
                   replacementURL_,   replacementSegment_, replacementKeyIdentifier_,
                   packageIdentifier_};
  // Starts from a fresh copy of the valid plan, so changes do not add up from row to row. The
  // source is replaced before the change is applied, which lets a row still set its own.
  const auto changed = [&](const std::function<void(Plan&)>& change) {
    Plan plan = valid;
    // A source that does not exist shows that nothing is read before the plan is refused.
    plan.source = package_.directoryURL("packs") / "missing.pack";
    change(plan);
    return plan;
  };
  const struct {
    const char* name;
    Plan plan;
  } cases[] = {
      {"the source segment as replacement",
       changed([&](Plan& p) { p.replacementSegment = sourceSegment_; })},
      {"the source key as replacement key",
       changed([&](Plan& p) { p.replacementKey = source_.key.identifier(); })},
      {"one identifier for both replacements",
       changed([&](Plan& p) { p.replacementKey = replacementSegment_; })},
      {"a replacement identifier of 15 bytes",
       changed([&](Plan& p) { p.replacementSegment = Bytes(15, 1); })},
      {"a package identifier of 17 bytes", changed([&](Plan& p) { p.package = Bytes(17, 1); })},
      {"no replacement path", changed([&](Plan& p) { p.replacement = fs::path(); })},
      {"a source key of resource scope", changed([&](Plan& p) { p.sourceKey = resourceScoped; })},
      {"no resources", changed([&](Plan& p) { p.retained.clear(); })},
      {"33 resources", changed([&](Plan& p) { p.retained = thirtyThree; })},
      {"one resource twice", changed([&](Plan& p) {
         // The repeated resource is separated from its twin by another one, so comparing
         // neighbours would not be enough.
         p.retained = {r[0], r[1], r[0]};
       })},
      {"a resource of another key", changed([&](Plan& p) {
         // The valid resource comes first, so the check has to go on past the first element.
         p.retained = {r[0], foreignKey};
       })},
      {"a resource with two parts", changed([&](Plan& p) { p.retained = {twoParts}; })},
      {"a resource in a chunk", changed([&](Plan& p) { p.retained = {inAChunk}; })},
      {"a resource in another segment", changed([&](Plan& p) { p.retained = {otherSegment}; })},
  };
  // If a plan got past the checks, its missing source would give sourceVerificationFailed instead,
  // and the exact comparison of codes would fail.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(
        [&] {
          Service::repackSharedPayloadPack(c.plan.source, c.plan.sourceKey, c.plan.retained,
                                           c.plan.replacement, c.plan.replacementSegment,
                                           c.plan.replacementKey, c.plan.package, libraryDomain_,
                                           bpmk_, provider(freshKey_));
        },
        Throws<Error>(Eq(Error(Code::invalidPlan))));
  }

  // An invalidated handle is reported before the plan is even looked at.
  const Handle invalidated{masterKey_};
  invalidated.invalidate();
  // This plan is wrong in several ways at once: a missing source, 33 resources, and the source
  // segment's identifier for both replacements. The handle must still be what is reported.
  EXPECT_THAT(
      [&] {
        Service::repackSharedPayloadPack(cases[0].plan.source, source_.key, thirtyThree,
                                         replacementURL_, sourceSegment_, sourceSegment_,
                                         packageIdentifier_, libraryDomain_, invalidated);
      },
      Throws<Error>(Eq(Error(Code::authenticationUnavailable))));
  // The check of a staged segment keeps the same precedence: wrong scope and too many resources
  // yield to the invalid handle.
  EXPECT_THAT(
      [&] {
        Service::verifyStagedPayloadPack(source_.file, resourceScoped, thirtyThree,
                                         packageIdentifier_, libraryDomain_, invalidated);
      },
      Throws<Error>(Eq(Error(Code::authenticationUnavailable))));
  // With a valid handle and an acceptable resource, the scope alone makes the plan invalid.
  EXPECT_THAT(
      [&] {
        Service::verifyStagedPayloadPack(source_.file, resourceScoped, std::vector<Resource>{r[0]},
                                         packageIdentifier_, libraryDomain_, bpmk_);
      },
      Throws<Error>(Eq(Error(Code::invalidPlan))));
}

// The plan and the source are valid in every row, so the provider is the only reason to refuse.
TEST_F(PackRepack, RefusesAFreshKeyThatIsNotFreshOrNotAKey) {
  const std::vector<Resource> retained{source_.resources[0]};
  // The rows cover the three ways to fail: the right length but equal to the source key, the wrong
  // length, and an exception from the provider, whose own type must not get out.
  const struct {
    const char* name;
    Service::FreshPayloadKeyProvider provider;
  } cases[] = {
      {"the source key", provider(content(0x90, 32))},
      {"16 bytes", provider(content(0xF0, 16))},
      {"a failing generator", []() -> SecretBytes { throw std::runtime_error("no entropy"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(
        [&] {
          Service::repackSharedPayloadPack(source_.file, source_.key, retained, replacementURL_,
                                           replacementSegment_, replacementKeyIdentifier_,
                                           packageIdentifier_, libraryDomain_, bpmk_, c.provider);
        },
        Throws<Error>(Eq(Error(Code::freshKeyUnavailable))));
    // The fresh key is examined before the source is inspected, so no replacement can exist yet.
    expectNothingWritten();
  }
}

// The plans here pass the plan checks; the mismatch shows only when the source key is unwrapped or
// the segment is compared with the records.
TEST_F(PackRepack, RefusesASourceThatIsNotWhatTheRecordsDescribe) {
  const Bytes keyIdentifier = source_.key.identifier();
  // Builds a record that names the source key and segment correctly, leaving identifier, content
  // and ordinal to the row.
  const auto entry = [&](const Bytes& id, const Bytes& plaintext, std::uint64_t ordinal) {
    return packResource(id, plaintext, keyIdentifier, sourceSegment_, ordinal, source_.file);
  };
  // The true entry is 0x02 with content(2, 20) at ordinal 1, and each of the first four rows
  // departs from it in one respect. The last two spoil the key: one was wrapped for library 0x0E
  // and does not unwrap for this library, the other unwraps but is not the key the segment was
  // written with.
  const struct {
    const char* name;
    Resource resource;
    KeyRecord key;
  } cases[] = {
      {"no entry for the resource", entry(identifier(0x05), content(2, 20), 1), source_.key},
      {"an entry at another ordinal", entry(identifier(0x02), content(2, 20), 0), source_.key},
      {"an entry of another size", entry(identifier(0x02), content(2, 21), 1), source_.key},
      {"an entry of another digest", entry(identifier(0x02), content(9, 20), 1), source_.key},
      {"a source key of another library", source_.resources[0],
       Codec::wrapPayloadKey(content(0x90, 32), keyIdentifier, Scope::pack, sourceSegment_,
                             packageIdentifier_, identifier(0x0E), masterKey_)},
      {"a source key that is not the segment's", source_.resources[0],
       wrap(content(0x95, 32), keyIdentifier, Scope::pack, sourceSegment_)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(
        [&] {
          Service::repackSharedPayloadPack(source_.file, c.key, std::vector<Resource>{c.resource},
                                           replacementURL_, replacementSegment_,
                                           replacementKeyIdentifier_, packageIdentifier_,
                                           libraryDomain_, bpmk_, provider(freshKey_));
        },
        Throws<Error>(Eq(Error(Code::sourceVerificationFailed))));
    expectNothingWritten();
  }
}

// The stop is requested before the call starts, yet the keys are still unwrapped and the source
// inspected, since the first cancellation check stands ahead of the first entry.
TEST_F(PackRepack, ACancelledCallStopsBeforeDecryptingAnEntry) {
  std::stop_source stop;
  stop.request_stop();
  WipedSecrets secrets;
  // The cancellation error must arrive as its own type and not be turned into a repack error by
  // the catch-all around the reading of entries.
  EXPECT_THAT(
      [&] {
        repack(source_.resources, bpmk_, {secrets.observer(), {}}, stop.get_token());
      },
      Throws<VorlakenTaskCancellationError>(
          Eq(VorlakenTaskCancellationError(VorlakenTaskCancellationErrorCode::cancelled))));
  // Only the three keys were held: no entry was decrypted.
  EXPECT_EQ(secrets.sizes(), (std::vector<std::size_t>{32, 32, 32}));
  expectNothingWritten();
}

// The path names a file, so the plan checks accept it; the refusal comes from the writer and is
// reported as stageWriteFailed.
TEST_F(PackRepack, AReplacementNotNamedAfterItsSegmentIsNotWritten) {
  EXPECT_THAT(
      [&] {
        Service::repackSharedPayloadPack(source_.file, source_.key, source_.resources,
                                         package_.directoryURL("packs") / "replacement.pack",
                                         replacementSegment_, replacementKeyIdentifier_,
                                         packageIdentifier_, libraryDomain_, bpmk_,
                                         provider(freshKey_));
      },
      Throws<Error>(Eq(Error(Code::stageWriteFailed))));
  // The path used here is not replacementURL_, so it is the directory listing in this helper that
  // would reveal a written file.
  expectNothingWritten();
}

// The fresh key is wrapped before the segment is written: when wrapping fails there is no
// segment under a key that nobody holds.
TEST_F(PackRepack, AFailedWrapLeavesNoReplacementSegment) {
  WipedSecrets secrets;
  // The injector throws just before the wrap, when all entries are already decrypted, so this
  // failure happens with the most secrets in memory.
  const Service::RepackTestHooks hooks{secrets.observer(), [](FaultPoint point) {
                                         if (point == FaultPoint::wrappingFreshKey) {
                                           throw std::runtime_error("sealing failed");
                                         }
                                       }};
  // The injected runtime_error has to surface as authenticationUnavailable, like a genuine
  // wrapping failure.
  EXPECT_THAT([&] { repack(source_.resources, bpmk_, hooks); },
              Throws<Error>(Eq(Error(Code::authenticationUnavailable))));
  expectNothingWritten();
  EXPECT_TRUE(secrets.allZero());
}

// The copy of the master key, the source key, the fresh key and every plaintext held are zero
// when a call ends, whether it succeeded or failed.
TEST_F(PackRepack, LeavesEverySecretItHeldAsZeros) {
  // Right identifier, size and ordinal for the second entry, but the digest of other content.
  const auto mismatched = packResource(identifier(0x02), content(9, 20), source_.key.identifier(),
                                       sourceSegment_, 1, source_.file);
  // The expected sizes are in ascending order, not in the order of wiping. Keeping the entries of
  // 30 and 10 bytes gives each size twice, plus three keys of 32. In the failing row only the
  // 30-byte entry appears, twice; no 20 is listed, because the mismatch is found before the second
  // entry is decrypted.
  const struct {
    const char* name;
    std::vector<Resource> retained;
    std::vector<std::size_t> sizes;
  } cases[] = {
      // Each kept plaintext as decrypted and as handed to the writer.
      {"a repack", {source_.resources[0], source_.resources[2]}, {10, 10, 30, 30, 32, 32, 32}},
      {"a repack failing at its second entry",
       {source_.resources[0], mismatched},
       {30, 30, 32, 32, 32}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what an earlier row wrote, so each repack starts without a replacement; removing a
    // file that does not exist is not an error.
    fs::remove(replacementURL_);
    WipedSecrets secrets;
    // One row succeeds and the other throws. Both are accepted here, and the list of sizes below
    // tells whether the call went as far as intended.
    try {
      repack(c.retained, bpmk_, {secrets.observer(), {}});
    } catch (const Error&) {
    }
    EXPECT_EQ(secrets.sizes(), c.sizes);
    EXPECT_TRUE(secrets.allZero());
  }

  // The last row above fails before writing, so the replacement path is free for this repack.
  const std::vector<Resource> second{source_.resources[1]};
  const Output output = repack(second, bpmk_);
  // Created after the repack, so it records only what the check of the staged segment holds.
  WipedSecrets secrets;
  Service::verifyStagedPayloadPack(replacementURL_, output.replacementPayloadKey,
                                   pointingAtReplacement(output, second), packageIdentifier_,
                                   libraryDomain_, bpmk_, secrets.observer());
  // Two keys are reported, the copy of the master key and the segment key, and no plaintext.
  EXPECT_EQ(secrets.sizes(), (std::vector<std::size_t>{32, 32}));
  EXPECT_TRUE(secrets.allZero());
}

}  // namespace
}  // namespace vorlaken
