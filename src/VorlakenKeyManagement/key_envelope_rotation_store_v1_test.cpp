/*
 * Follows a store through rotations, retirements, interrupted writes and the reconstruction of its
 * state from the records on disk. A rotation publishes the candidate, lets the caller verify it,
 * publishes an activation and then moves the pointer. The tests stop this sequence between steps
 * with a throwing verifier, a fault point or a failing system call, and then ask the store what it
 * holds. The activation files decide the answer, while the pointer is a copy of the newest one and
 * may lag behind or be absent. Other tests write records by hand to reach states that the store
 * would refuse to create.
 */
#include "VorlakenKeyManagement/key_envelope_rotation_store_v1.h"

#include <cerrno>
#include <functional>
#include <stdexcept>

#include "key_envelope_rotation_test_support.h"

namespace vorlaken {
namespace {

using namespace rotationtest;  // NOLINT(google-build-using-namespace)
using testkit::TemporaryDirectory;

class RotationStore : public testing::Test {
 protected:
  TemporaryDirectory directory_;
  fs::path root_ = directory_.path() / "store";
  // Initialised after root_, which it needs. Its generated identifiers count up from 1, so the
  // first activation is identifier(0x01) and the second identifier(0x02), and tests can name an
  // activation before it exists.
  Store store_ = makeStore(root_);

  // Returns the raw bytes, so that equality with activationFile shows the pointer to be an exact
  // copy of an activation record.
  Bytes pointer() const { return testkit::readFile(store_.activePointerURL()); }
  Bytes activationFile(const Bytes& id) const {
    return testkit::readFile(store_.activationDirectoryURL() / fileName(id));
  }
};

TEST_F(RotationStore, ANewStoreIsEmpty) {
  EXPECT_EQ(store_.status(), Status::empty());
  EXPECT_EQ(store_.activeEnvelope(), std::nullopt);
  // With no activation there is nothing to point at: reconciling succeeds and writes no file.
  EXPECT_EQ(store_.reconcilePointer(), Status::empty());
  EXPECT_FALSE(fs::exists(store_.activePointerURL()));
}

TEST_F(RotationStore, RotatesGenerationByGeneration) {
  // An empty store accepts no expectation other than "none". The mismatch is found before the
  // candidate is published, as the empty directory below shows.
  EXPECT_THAT([&] { rotate(store_, identifier(0x01), identifier(0xC1), envelope(1)); },
              Throws<Error>(Eq(Error::activeExpectationMismatch())));
  EXPECT_TRUE(namesIn(store_.envelopeDirectoryURL()).empty());

  Bytes verified;
  // The bytes are copied out, so that they can be compared after the call. They have to be the
  // very envelope that was passed in.
  const auto first = store_.rotate(std::nullopt, identifier(0xC1), envelope(1), [&](auto bytes) {
    verified.assign(bytes.begin(), bytes.end());
  });
  // The fields are the activation identifier, the candidate identifier and the generation, which
  // starts at 1.
  const Active firstActive{identifier(0x01), identifier(0xC1), 1};
  EXPECT_EQ(first, (Receipt{std::nullopt, firstActive}));
  EXPECT_EQ(verified, envelope(1));
  EXPECT_EQ(namesIn(store_.envelopeDirectoryURL()),
            std::vector<std::string>{fileName(identifier(0xC1))});
  EXPECT_EQ(namesIn(store_.activationDirectoryURL()),
            std::vector<std::string>{fileName(identifier(0x01))});
  EXPECT_EQ(pointer(), activationFile(identifier(0x01)));
  EXPECT_EQ(store_.status(), Status::active(firstActive));
  EXPECT_EQ(store_.activeEnvelope(), envelope(1));

  // The files are the records a reader of the format expects.
  const auto candidate = candidateRecord(identifier(0xC1), 1, envelope(1));
  EXPECT_EQ(testkit::readFile(store_.envelopeDirectoryURL() / fileName(identifier(0xC1))),
            candidate.encoded());
  EXPECT_EQ(activationFile(identifier(0x01)),
            activationRecord(identifier(0x01), candidate, std::nullopt).encoded());

  const auto before = contentsOf(root_);
  // Once generation 1 is active, both "none" and an identifier that is not the tip are wrong
  // expectations. Neither attempt may leave a candidate behind.
  for (const auto& expected : {std::optional<Bytes>(), std::optional(identifier(0x09))}) {
    EXPECT_THAT([&] { rotate(store_, expected, identifier(0xC2), envelope(2)); },
                Throws<Error>(Eq(Error::activeExpectationMismatch())));
  }
  EXPECT_EQ(contentsOf(root_), before);

  // The refused attempts above used up no generated identifier: this activation is 0x02, directly
  // after 0x01.
  const auto second = rotate(store_, identifier(0x01), identifier(0xC2), envelope(2));
  const Active secondActive{identifier(0x02), identifier(0xC2), 2};
  EXPECT_EQ(second, (Receipt{firstActive, secondActive}));
  EXPECT_EQ(store_.status(), Status::active(secondActive));
  EXPECT_EQ(store_.activeEnvelope(), envelope(2));
  // The parent is the activation 0x01, not the candidate 0xC1: the chain runs from activation to
  // activation.
  EXPECT_EQ(activationFile(identifier(0x02)),
            activationRecord(identifier(0x02), candidateRecord(identifier(0xC2), 2, envelope(2)),
                             identifier(0x01))
                .encoded());
  EXPECT_EQ(pointer(), activationFile(identifier(0x02)));
}

TEST_F(RotationStore, RefusesEnvelopesOutsideOneTo4096Bytes) {
  // One byte outside the range at either end. The largest accepted size, 4096, follows below.
  for (const std::size_t count : {std::size_t{0}, std::size_t{4097}}) {
    SCOPED_TRACE(count);
    EXPECT_THAT([&] { rotate(store_, std::nullopt, identifier(0xC1), envelope(1, count)); },
                Throws<Error>(Eq(Error::invalidEnvelope())));
  }
  EXPECT_THAT([&] { rotate(store_, std::nullopt, Bytes(15, 1), envelope(1)); },
              Throws<Error>(Eq(Error::invalidIdentifierByteCount(16, 15))));
  EXPECT_TRUE(namesIn(store_.envelopeDirectoryURL()).empty());
  // The identifier 0xC1 is still free, because the refused attempts published nothing.
  rotate(store_, std::nullopt, identifier(0xC1), envelope(1, 4096));
  EXPECT_EQ(store_.activeEnvelope(), envelope(1, 4096));
}

TEST_F(RotationStore, NeverPublishesACandidateIdentifierTwice) {
  rotate(store_, std::nullopt, identifier(0xC1), envelope(1));
  const auto before = contentsOf(root_);
  // The expectation is right and the envelope is new, so the repeated candidate identifier is the
  // single reason for the refusal.
  EXPECT_THAT([&] { rotate(store_, identifier(0x01), identifier(0xC1), envelope(2)); },
              Throws<Error>(Eq(Error::duplicateRecord())));
  EXPECT_EQ(contentsOf(root_), before);
}

// A retired identifier stays retired: publishing it again would give the activation that named
// the old candidate a different candidate file, and the store could never be read again.
TEST_F(RotationStore, NeverReusesARetiredCandidateIdentifier) {
  rotate(store_, std::nullopt, identifier(0xC1), envelope(1));
  rotate(store_, identifier(0x01), identifier(0xC2), envelope(2));
  // The retirement deletes the envelope file of 0xC1, so the next rotation finds its name free in
  // "envelopes". The identifier has to be recognised from the records that remain.
  store_.retire(store_.authorizeRetirement(
      identifier(0xC1), Evidence::portableRestoreTestedAtDestination, acceptEnvelope));
  const auto before = contentsOf(root_);
  EXPECT_THAT([&] { rotate(store_, identifier(0x02), identifier(0xC1), envelope(3)); },
              Throws<Error>(Eq(Error::duplicateRecord())));
  EXPECT_EQ(contentsOf(root_), before);
  EXPECT_EQ(store_.activeEnvelope(), envelope(2));
}

TEST_F(RotationStore, AVerificationFailureLeavesTheCandidateAsAnOrphan) {
  rotate(store_, std::nullopt, identifier(0xC1), envelope(1));
  const auto status = store_.status();
  EXPECT_THAT(
      [&] {
        // Whatever the verifier throws, here a plain runtime_error, reaches the caller as
        // verificationFailed. No activation is written, so generation 1 stays active.
        store_.rotate(expecting(identifier(0x01)), identifier(0xC2), envelope(2),
                      [](auto) { throw std::runtime_error("the envelope does not open"); });
      },
      Throws<Error>(Eq(Error::verificationFailed())));
  EXPECT_EQ(store_.status(), status);
  // The candidate is published before it is verified, and a failed verification does not take it
  // back.
  EXPECT_TRUE(fs::exists(store_.envelopeDirectoryURL() / fileName(identifier(0xC2))));
  // An orphan is never read; a later rotation needs a fresh identifier.
  rotate(store_, identifier(0x01), identifier(0xC3), envelope(3));
  EXPECT_EQ(store_.activeEnvelope(), envelope(3));
}

// The closure runs without the lock, so it may itself rotate; the outer rotation then finds the
// tip changed and stops, leaving its candidate as an orphan.
TEST_F(RotationStore, ARotationDuringVerificationWinsOverTheWaitingOne) {
  rotate(store_, std::nullopt, identifier(0xC1), envelope(1));
  EXPECT_THAT(
      [&] {
        // The inner rotation starts from the same tip as the outer one and finishes first. When
        // the outer one goes on, the tip is 0x02 and its expectation of 0x01 no longer holds.
        store_.rotate(expecting(identifier(0x01)), identifier(0xC2), envelope(2), [&](auto) {
          rotate(store_, identifier(0x01), identifier(0xC3), envelope(3));
        });
      },
      Throws<Error>(Eq(Error::activeExpectationMismatch())));
  // The inner rotation received 0x02, so the outer one had not drawn an identifier before its
  // verifier ran.
  EXPECT_EQ(store_.status(), Status::active({identifier(0x02), identifier(0xC3), 2}));
  // These are the first generation and the inner rotation. The outer one published no activation.
  EXPECT_EQ(namesIn(store_.activationDirectoryURL()).size(), 2U);
}

TEST_F(RotationStore, TheActivationRecordIsTheRotation) {
  const auto first = rotate(store_, std::nullopt, identifier(0xC1), envelope(1));
  const Bytes oldPointer = pointer();
  EXPECT_THAT(
      [&] {
        // Stops between the activation and the pointer, as a crash at that moment would.
        Internal::rotate(store_, expecting(identifier(0x01)), identifier(0xC2), envelope(2),
                         FaultPoint::afterActivationPublished, acceptEnvelope);
      },
      Throws<Error>(Eq(Error::injectedFault(FaultPoint::afterActivationPublished))));
  // The pointer still holds activation 0x01 while the status already names 0x02. A pointer that
  // lags is valid, and the activation files take precedence.
  EXPECT_EQ(pointer(), oldPointer);
  EXPECT_EQ(store_.status(), Status::active({identifier(0x02), identifier(0xC2), 2}));
  EXPECT_EQ(store_.activeEnvelope(), envelope(2));
  // Reconciling returns the same status and rewrites the pointer from the tip's activation record.
  EXPECT_EQ(store_.reconcilePointer(), store_.status());
  EXPECT_EQ(pointer(), activationFile(identifier(0x02)));
}

// A writer that dies between moving a record into place and flushing its directory leaves an
// entry that everyone sees and a power cut may still take. Whoever builds on such an entry makes
// it durable first: otherwise the disk could come back holding a pointer or an activation without
// the activation it names, a retirement record without the activation that authorised it, or a
// deleted envelope without its retirement record, and the store would never read again. Each
// case leaves one entry unflushed (its directory's flush fails), then logs the next writer's
// durable steps.
TEST(RotationStoreDurability, EveryWriterMakesWhatItBuildsOnDurableFirst) {
  // Names a record the way the log does, as directory and file name joined by a slash.
  const auto in = [](std::string_view directory, std::uint8_t id) {
    return std::string(directory) + "/" + fileName(identifier(id));
  };
  const auto stopped = Throws<Error>(Eq(Error::directorySyncFailed(EIO)));
  // Shared by the setup and the action of a case, which are separate closures. A case that retires
  // calls authorizeC1 on its own store first, so no token is carried over from another root.
  std::optional<VorlakenKeyEnvelopeRetirementAuthorizationV1> token;
  const auto authorizeC1 = [&](const Store& store) {
    token = store.authorizeRetirement(identifier(0xC1),
                                      Evidence::portableRestoreTestedAtDestination, acceptEnvelope);
  };
  // Generation 2 (activation 02) moved into place, "activations" not flushed.
  const auto unflushedTip = [&](const Store& store, DurableStepLog& log) {
    // The move into "activations" succeeds and the flush after it fails. Activation 02 is
    // therefore visible to the next writer, although the rotation reported an error.
    log.failFlushOf("activations");
    EXPECT_THAT([&] { rotate(store, identifier(0x01), identifier(0xC2), envelope(2)); }, stopped);
  };
  // Generation 2, and the retirement of C1 stopped with its record moved into place and
  // "retirements" not flushed.
  const auto unflushedRecord = [&](const Store& store, DurableStepLog& log) {
    // C1 can be retired only after another generation has become active. The failure is armed
    // after this rotation and the authorisation, so it hits the retirement alone.
    rotate(store, identifier(0x01), identifier(0xC2), envelope(2));
    authorizeC1(store);
    log.failFlushOf("retirements");
    EXPECT_THAT([&] { store.retire(*token); }, stopped);
  };
  // The record is already in place, so there is no move. Both directories are flushed before the
  // envelope is removed, because a deletion that outlived its retirement record would leave a
  // missing candidate that nothing explains.
  const std::vector<std::string> finishingTheRetirement{"flush activations", "flush retirements",
                                                        "remove " + in("envelopes", 0xC1),
                                                        "flush envelopes"};
  const struct {
    const char* name;
    // Setup and action are kept apart so that the log can be emptied between them and the
    // comparison covers the steps of the action alone.
    std::function<void(const Store&, DurableStepLog&)> leave;
    std::function<void(const Store&)> next;
    // The order is part of what is checked. In the rotation case "flush activations" appears
    // twice: the first makes activation 02 durable before 03 names it as its parent, and the
    // second does the same for 03 before the pointer is moved.
    std::vector<std::string> expected;
  } cases[] = {
      {"a pointer to that tip",
       unflushedTip,
       [](const Store& store) { store.reconcilePointer(); },
       {"flush activations", "move active-pointer.cbor", "flush root"}},
      {"a rotation onto that tip",
       unflushedTip,
       [](const Store& store) { rotate(store, identifier(0x02), identifier(0xC3), envelope(3)); },
       {"move " + in("envelopes", 0xC3), "flush envelopes", "flush activations",
        "move " + in("activations", 0x03), "flush activations", "move active-pointer.cbor",
        "flush root"}},
      {"a retirement that tip authorises",
       unflushedTip,
       [&](const Store& store) {
         authorizeC1(store);
         store.retire(*token);
       },
       {"flush activations", "move " + in("retirements", 0xC1), "flush retirements",
        "remove " + in("envelopes", 0xC1), "flush envelopes"}},
      {"the same retirement again", unflushedRecord,
       [&](const Store& store) { store.retire(*token); }, finishingTheRetirement},
      {"a retirement after another rotation, adopting that record",
       [&](const Store& store, DurableStepLog& log) {
         unflushedRecord(store, log);
         // The injected failure stays armed until it is cleared. It is lifted here so that the
         // setup goes on with a working disk, as another writer would after a restart.
         log.failFlushOf(std::nullopt);
         rotate(store, identifier(0x02), identifier(0xC3), envelope(3));
       },
       [&](const Store& store) {
         // This token is issued while generation 3 is active, unlike the one behind the existing
         // record. The expected steps contain no second move into "retirements", so the record
         // already there is adopted.
         authorizeC1(store);
         store.retire(*token);
       },
       finishingTheRetirement},
      {"a retirement repeated once its deletion is done",
       [&](const Store& store, DurableStepLog& log) {
         rotate(store, identifier(0x01), identifier(0xC2), envelope(2));
         authorizeC1(store);
         // Armed after the rotation, which has to flush "envelopes" itself. The retirement then
         // fails at its last step, with the record durable and the envelope file already removed.
         log.failFlushOf("envelopes");
         EXPECT_THAT([&] { store.retire(*token); }, stopped);
       },
       [&](const Store& store) { store.retire(*token); },
       {"flush activations", "flush retirements", "flush envelopes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TemporaryDirectory directory;
    const fs::path root = directory.path() / "store";
    // Declared before the store, so that it outlives it: the store goes on using these calls for
    // as long as it exists.
    DurableStepLog log(root);
    const Store store = makeStore(root, sequentialIdentifiers(), log.calls());
    rotate(store, std::nullopt, identifier(0xC1), envelope(1));
    c.leave(store, log);
    log.failFlushOf(std::nullopt);
    // Drops the steps of the setup, so that the next take returns those of the action alone.
    log.take();
    c.next(store);
    EXPECT_EQ(log.take(), c.expected);
    EXPECT_EQ(store.status().kind(), Status::Kind::active);
  }
}

TEST_F(RotationStore, APointerFailureComesAfterTheRotationTookEffect) {
  auto calls = VorlakenSystemCalls::posix();
  calls.renameat2 = [](int from, const char* source, int to, const char* target,
                       unsigned int flags) {
    // The pointer is moved with flags of 0, because it has to replace its predecessor. Records are
    // moved with a no-replace flag and pass through, so the rotation fails at the pointer alone.
    if (flags == 0) {
      errno = EXDEV;
      return -1;
    }
    return ::renameat2(from, source, to, target, flags);
  };
  // Opens the root that the fixture's store has already created, with a new identifier sequence
  // that starts at 1 again.
  const Store store = makeStore(root_, sequentialIdentifiers(), calls);
  EXPECT_THAT([&] { rotate(store, std::nullopt, identifier(0xC1), envelope(1)); },
              Throws<Error>(Eq(Error::atomicReplaceFailed(EXDEV))));
  // The caller received an error, but generation 1 is active. After atomicReplaceFailed the status
  // has to be read before a rotation is repeated, since the old expectation no longer holds.
  EXPECT_EQ(store.status(), Status::active({identifier(0x01), identifier(0xC1), 1}));
  EXPECT_FALSE(fs::exists(store.activePointerURL()));
  // The pointer's temporary file was removed although its move failed.
  EXPECT_TRUE(namesIn(store.temporaryDirectoryURL()).empty());
}

TEST_F(RotationStore, APointerWithoutAnyActivationIsCorrupt) {
  rotate(store_, std::nullopt, identifier(0xC1), envelope(1));
  // The candidate and the pointer remain. A candidate alone would be a mere orphan, but the
  // pointer proves that an activation once existed, so the store must not be taken for an empty
  // one.
  fs::remove(store_.activationDirectoryURL() / fileName(identifier(0x01)));
  // The rotation expects no active envelope, which would fit an empty store, and is refused all
  // the same. Reconciling does not repair the state by dropping the pointer either.
  const std::vector<std::function<void()>> operations{
      [&] { store_.status(); },
      [&] { store_.activeEnvelope(); },
      [&] { store_.reconcilePointer(); },
      [&] { rotate(store_, std::nullopt, identifier(0xC2), envelope(2)); },
      [&] {
        store_.authorizeRetirement(identifier(0xC1), Evidence::portableRestoreTestedAtDestination,
                                   acceptEnvelope);
      },
  };
  for (const auto& operation : operations) {
    EXPECT_THAT(operation, Throws<Error>(Eq(Error::corruptGraph())));
  }
}

TEST_F(RotationStore, TwoFirstGenerationsAreAFork) {
  // Written by hand, because the store refuses a second first generation: once one is active, the
  // expectation "none" no longer matches.
  const auto c1 = candidateRecord(identifier(0xC1), 1, envelope(1));
  const auto c2 = candidateRecord(identifier(0xC2), 1, envelope(2));
  place(store_.envelopeDirectoryURL(), c1.identifier(), c1.encoded());
  place(store_.envelopeDirectoryURL(), c2.identifier(), c2.encoded());
  // Written in the opposite order to the one reported.
  place(store_.activationDirectoryURL(), identifier(0x0B),
        activationRecord(identifier(0x0B), c1, std::nullopt).encoded());
  place(store_.activationDirectoryURL(), identifier(0x0A),
        activationRecord(identifier(0x0A), c2, std::nullopt).encoded());
  // The tips are listed by activation identifier, 0x0A before 0x0B, whatever their candidates are.
  const auto forked = Status::forked(
      {{identifier(0x0A), identifier(0xC2), 1}, {identifier(0x0B), identifier(0xC1), 1}});
  EXPECT_EQ(store_.status(), forked);
  EXPECT_THAT([&] { store_.activeEnvelope(); }, Throws<Error>(Eq(Error::forkDetected())));
  // The expectation names one of the two tips. That is not enough to choose between them, so the
  // rotation is refused.
  EXPECT_THAT([&] { rotate(store_, identifier(0x0A), identifier(0xC3), envelope(3)); },
              Throws<Error>(Eq(Error::forkDetected())));
  // Reconciling reports a fork as a status and does not throw, but it writes no pointer, since
  // that would pick one tip over the other.
  EXPECT_EQ(store_.reconcilePointer(), forked);
  EXPECT_FALSE(fs::exists(store_.activePointerURL()));
}

// Stores whose records break a rule of the chain, each built by hand from a valid two-generation
// store.
TEST_F(RotationStore, ReconstructionRefusesEveryBrokenGraphRule) {
  // The valid base is a chain of two: a1 activates c1 without a parent, and a2 activates c2 with
  // a1 as its parent. Each case below changes one thing about it.
  const auto c1 = candidateRecord(identifier(0xC1), 1, envelope(1));
  const auto c2 = candidateRecord(identifier(0xC2), 2, envelope(2));
  const auto a1 = activationRecord(identifier(0x01), c1, std::nullopt);
  const auto a2 = activationRecord(identifier(0x02), c2, identifier(0x01));
  const struct {
    const char* name;
    std::function<void(const Store&)> damage;
    Error expected;
  } cases[] = {
      {"a candidate file that is missing and not retired",
       [](const Store& s) { fs::remove(s.envelopeDirectoryURL() / fileName(identifier(0xC1))); },
       Error::missingRecord()},
      {"a generation that is not its parent's plus one",
       [&](const Store& s) {
         // The parent 0x01 has generation 1, so its child must have generation 2, not 3. The
         // candidate agrees with its activation, which leaves the step between the generations as
         // the broken rule.
         const auto c3 = candidateRecord(identifier(0xC3), 3, envelope(3));
         place(s.envelopeDirectoryURL(), c3.identifier(), c3.encoded());
         place(s.activationDirectoryURL(), identifier(0x03),
               activationRecord(identifier(0x03), c3, identifier(0x01)).encoded());
       },
       Error::corruptGraph()},
      {"a first activation of generation 2",
       [&](const Store& s) {
         // Takes the place of a2 under the same file name. A record without a parent has to be
         // generation 1.
         place(s.activationDirectoryURL(), identifier(0x02),
               activationRecord(identifier(0x02), c2, std::nullopt).encoded());
       },
       Error::corruptGraph()},
      {"a parent that does not exist",
       [&](const Store& s) {
         place(s.activationDirectoryURL(), identifier(0x02),
               activationRecord(identifier(0x02), c2, identifier(0x07)).encoded());
       },
       Error::corruptGraph()},
      {"two activations of one candidate",
       [&](const Store& s) {
         // Differs from a2 only in its own identifier, while the candidate, generation, parent and
         // digest are the same. Without a rule against it, this would look like a fork with two
         // tips.
         const Store::ActivationRecord again(defaultTarget, slotIdentifier, identifier(0x03),
                                             c2.identifier(), 2, identifier(0x01),
                                             VorlakenSHA256::digest(c2.encoded()));
         place(s.activationDirectoryURL(), identifier(0x03), again.encoded());
       },
       Error::corruptGraph()},
      {"a candidate whose record digest differs",
       [&](const Store& s) {
         // The record is sound in itself, since its inner digest fits its envelope. What gives it
         // away is the digest in a2, which was taken over the whole encoded c2.
         const Store::CandidateRecord other(defaultTarget, slotIdentifier, c2.identifier(), 2,
                                            envelope(9), VorlakenSHA256::digest(envelope(9)));
         place(s.envelopeDirectoryURL(), c2.identifier(), other.encoded());
       },
       Error::corruptGraph()},
      {"an activation filed under another name",
       [&](const Store& s) {
         // The identifier inside the record is still 0x02, so it no longer agrees with the file
         // name.
         fs::rename(s.activationDirectoryURL() / fileName(identifier(0x02)),
                    s.activationDirectoryURL() / fileName(identifier(0x0F)));
       },
       Error::duplicateRecord()},
      {"one activation under two spellings",
       [&](const Store& s) {
         // The same name with its hexadecimal letters in capitals. The listing accepts both cases,
         // so one identifier turns up twice.
         fs::copy_file(s.activationDirectoryURL() / fileName(identifier(0x02)),
                       s.activationDirectoryURL() / "02A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0.cbor");
       },
       Error::duplicateRecord()},
      {"an activation of another slot",
       [&](const Store& s) {
         // The chain is otherwise intact, with the right candidate and parent: the slot identifier
         // alone is foreign.
         place(
             s.activationDirectoryURL(), identifier(0x02),
             activationRecord(identifier(0x02), c2, identifier(0x01), identifier(0x77)).encoded());
       },
       Error::recordContextMismatch()},
      {"a candidate of another target",
       [&](const Store& s) {
         // The changed bytes also break the digest held in a2. The expected error is the context
         // mismatch, so target and slot are compared before the digest.
         place(s.envelopeDirectoryURL(), c2.identifier(),
               Store::CandidateRecord::withEnvelope(Target::localLibraryMasterKey, slotIdentifier,
                                                    c2.identifier(), 2, envelope(2))
                   .encoded());
       },
       Error::recordContextMismatch()},
      {"a damaged activation",
       [&](const Store& s) { place(s.activationDirectoryURL(), identifier(0x02), Bytes{0xA0}); },
       Error::invalidRecordFieldSet()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TemporaryDirectory directory;
    const Store store = makeStore(directory.path() / "store");
    place(store.envelopeDirectoryURL(), c1.identifier(), c1.encoded());
    place(store.envelopeDirectoryURL(), c2.identifier(), c2.encoded());
    place(store.activationDirectoryURL(), a1.identifier(), a1.encoded());
    place(store.activationDirectoryURL(), a2.identifier(), a2.encoded());
    // An assertion that ends the test, because an error seen after the damage proves something
    // only if the undamaged chain was readable.
    ASSERT_EQ(store.status(), Status::active(a2.publicView()));
    c.damage(store);
    EXPECT_THAT([&] { store.status(); }, Throws<Error>(Eq(c.expected)));
  }
}

// Activations are never removed and reconstruction lists at most 4,096 of them: a rotation to
// generation 4,096 may go ahead, the next one is refused before it writes anything, and the store
// stays readable with the same active envelope. Every reconstruction reads the whole chain, so
// the chain is written directly and read as few times as the checks allow.
TEST_F(RotationStore, RefusesTheRotationThatWouldOutgrowTheActivationListing) {
  // Empty for generation 1, which has no parent, and then the activation written last.
  std::optional<Bytes> parent;
  // Stops one short of the limit: with a maximum of 4,096 this writes generations 1 to 4,095 and
  // leaves room for one more activation.
  for (std::size_t generation = 1; generation < Store::maximumActivationCount; ++generation) {
    // The leading values keep candidate and activation identifiers apart, and the generation makes
    // each of them unique within its kind.
    const auto candidate = candidateRecord(numbered(0xCC, generation), generation, envelope(0x11));
    const auto activation = activationRecord(numbered(0xAA, generation), candidate, parent);
    place(store_.envelopeDirectoryURL(), candidate.identifier(), candidate.encoded());
    place(store_.activationDirectoryURL(), activation.identifier(), activation.encoded());
    parent = activation.identifier();
  }
  // The rotation to the last generation that fits gets past every check and publishes its
  // candidate; its activation is then put in place by hand.
  EXPECT_THAT(
      [&] {
        // The 4,095 existing activations plus this one make 4,096, which still fits. The fault
        // stops the rotation once its candidate is published, so the tip does not move.
        Internal::rotate(store_, expecting(*parent), identifier(0xC1), envelope(1),
                         FaultPoint::afterCandidatePublished, acceptEnvelope);
      },
      Throws<Error>(Eq(Error::injectedFault(FaultPoint::afterCandidatePublished))));
  // Built from the same identifier, generation and envelope as the candidate the store has just
  // published, because the activation carries the digest of that record and must match the file.
  const auto last = activationRecord(
      identifier(0x0A),
      candidateRecord(identifier(0xC1), Store::maximumActivationCount, envelope(1)), parent);
  place(store_.activationDirectoryURL(), last.identifier(), last.encoded());

  // Takes names and not contents, which avoids reading more than 8,000 files twice.
  const auto namesBefore = [&] {
    return std::vector{namesIn(root_), namesIn(store_.envelopeDirectoryURL()),
                       namesIn(store_.activationDirectoryURL()),
                       namesIn(store_.temporaryDirectoryURL())};
  };
  const auto before = namesBefore();
  // The expectation names the true tip and the candidate is new, so the full listing is the only
  // obstacle. The error carries the limit.
  EXPECT_THAT([&] { rotate(store_, last.identifier(), identifier(0xC2), envelope(2)); },
              Throws<Error>(Eq(Error::storeFull(Store::maximumActivationCount))));
  // Records are immutable, so a rotation that wrote nothing left every name as it was.
  EXPECT_TRUE(namesBefore() == before);
  // A full store refuses to grow but can still be read, and its last generation stays active.
  EXPECT_EQ(store_.status(), Status::active(last.publicView()));
  EXPECT_EQ(store_.activeEnvelope(), envelope(1));
}

}  // namespace
}  // namespace vorlaken
