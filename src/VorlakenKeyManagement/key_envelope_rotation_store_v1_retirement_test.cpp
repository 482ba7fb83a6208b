/*
 * Tests retiring superseded and orphaned key envelopes against a real store in a temporary
 * directory. The fixture builds three generations and one orphan; each test then obtains a token
 * from authorizeRetirement, passes it to retire, and checks the files, the status and the active
 * envelope. A token is bound to the tip at the moment it was issued, so the order of authorising,
 * rotating and retiring decides the outcome. Retirements that stop part-way are staged either by
 * stores on the same root whose file operations fail, or by placing records directly.
 */
#include <cerrno>
#include <functional>
#include <stdexcept>

#include "key_envelope_rotation_test_support.h"

namespace vorlaken {
namespace {

using namespace rotationtest;  // NOLINT(google-build-using-namespace)
using testkit::TemporaryDirectory;

constexpr Evidence restoreTested = Evidence::portableRestoreTestedAtDestination;
constexpr Evidence reopened = Evidence::localCredentialReopenedAndCheckpointed;

// A store in its third generation (candidates C1, C2, C3; activations 01, 02, 03) with an orphan
// candidate C9 that a failed rotation left behind.
class RotationStoreRetirement : public testing::Test {
 protected:
  void SetUp() override {
    rotate(store_, std::nullopt, identifier(0xC1), envelope(1));
    rotate(store_, identifier(0x01), identifier(0xC2), envelope(2));
    rotate(store_, identifier(0x02), identifier(0xC3), envelope(3));
    // The verifier's refusal fails the rotation only after C9's file has been published, which is
    // what leaves the orphan. The tip stays at activation 03.
    EXPECT_THROW(store_.rotate(expecting(identifier(0x03)), identifier(0xC9), envelope(9),
                               [](auto) { throw std::runtime_error("refused"); }),
                 Error);
  }

  // The token names the tip at the time of the call, so a test that rotates afterwards needs a
  // fresh one unless it wants a stale one.
  VorlakenKeyEnvelopeRetirementAuthorizationV1 authorize(const Bytes& candidate,
                                                         Evidence evidence = restoreTested) {
    return store_.authorizeRetirement(candidate, evidence, acceptEnvelope);
  }
  fs::path envelopeFile(const Bytes& candidate) const {
    return store_.envelopeDirectoryURL() / fileName(candidate);
  }
  fs::path retirementFile(const Bytes& candidate) const {
    return store_.retirementDirectoryURL() / fileName(candidate);
  }

  // Declaration order matters: root_ is built from directory_ and store_ from root_. Destruction
  // runs the other way, so the directory outlives the store.
  TemporaryDirectory directory_;
  fs::path root_ = directory_.path() / "store";
  Store store_ = makeStore(root_);
  // Retiring a candidate must not move the chain, so this stays the expected status until a test
  // rotates again.
  const Status status_ = Status::active({identifier(0x03), identifier(0xC3), 3});
};

TEST_F(RotationStoreRetirement, RetiresASupersededCandidate) {
  // Taken before the retirement, which deletes the file the digest is computed from.
  const Bytes digest = VorlakenSHA256::digest(testkit::readFile(envelopeFile(identifier(0xC2))));
  Bytes verified;
  const auto token = store_.authorizeRetirement(identifier(0xC2), restoreTested, [&](auto bytes) {
    verified.assign(bytes.begin(), bytes.end());
  });
  // The verifier is handed the active envelope, C3's, and not the one being retired: what has to
  // be proven is that the remaining envelope works.
  EXPECT_EQ(verified, envelope(3));
  store_.retire(token);
  EXPECT_FALSE(fs::exists(envelopeFile(identifier(0xC2))));
  EXPECT_EQ(Store::RetirementRecord::decode(testkit::readFile(retirementFile(identifier(0xC2)))),
            Store::RetirementRecord(defaultTarget, slotIdentifier, identifier(0xC2), digest,
                                    identifier(0x03), restoreTested));
  EXPECT_EQ(store_.status(), status_);
  EXPECT_EQ(store_.activeEnvelope(), envelope(3));

  // The oldest generation too: its retirement is authorised by a later one.
  store_.retire(authorize(identifier(0xC1), reopened));
  // C9 is still there because retirement deletes only the candidate that its token names.
  EXPECT_EQ(namesIn(store_.envelopeDirectoryURL()),
            (std::vector<std::string>{fileName(identifier(0xC3)), fileName(identifier(0xC9))}));
  EXPECT_EQ(store_.status(), status_);
  // A rotation has to reconstruct the chain first, with activations 01 and 02 now backed by
  // retirement records instead of candidate files.
  rotate(store_, identifier(0x03), identifier(0xC4), envelope(4));
  EXPECT_EQ(store_.activeEnvelope(), envelope(4));
}

TEST_F(RotationStoreRetirement, RetiringTwiceWithOneTokenChangesNothing) {
  const auto token = authorize(identifier(0xC2));
  store_.retire(token);
  const auto after = contentsOf(root_);
  // The file is gone, so this call compares the published record with its own. They are equal, and
  // authority 03 (generation 3) is later than 02 (generation 2), which names C2, so only the
  // directory flushes are repeated.
  store_.retire(token);
  EXPECT_EQ(contentsOf(root_), after);
}

// No activation names C9, so there is no generation that its authority would have to exceed. Being
// readable and not the active candidate is enough for a token.
TEST_F(RotationStoreRetirement, RetiresAnOrphanWhoseRecordNoReconstructionReads) {
  store_.retire(authorize(identifier(0xC9)));
  EXPECT_FALSE(fs::exists(envelopeFile(identifier(0xC9))));
  EXPECT_TRUE(fs::exists(retirementFile(identifier(0xC9))));
  EXPECT_EQ(store_.status(), status_);
}

TEST_F(RotationStoreRetirement, RefusesRequestsTheStoreCannotHonour) {
  // The rotating case must stay last: it makes C4 active, after which C3 would no longer be
  // refused as the active candidate. Its verifier can rotate at all because authorizeRetirement
  // lets go of its lock before calling it.
  const struct {
    const char* name;
    Bytes candidate;
    Store::EnvelopeVerifier verify;
    Error expected;
  } cases[] = {
      {"the active candidate", identifier(0xC3), acceptEnvelope,
       Error::retirementOfActiveEnvelope()},
      {"a verification that throws", identifier(0xC2),
       [](auto) { throw std::runtime_error("restore failed"); }, Error::verificationFailed()},
      {"a short identifier", Bytes(15, 0xC2), acceptEnvelope,
       Error::invalidIdentifierByteCount(16, 15)},
      {"a rotation during the verification", identifier(0xC2),
       [&](auto) { rotate(store_, identifier(0x03), identifier(0xC4), envelope(4)); },
       Error::retirementAuthorizationStale()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { store_.authorizeRetirement(c.candidate, restoreTested, c.verify); },
                Throws<Error>(Eq(c.expected)));
  }
  // C7 was never written, so the error is the file system's own, from the status call that
  // precedes reading the record, and not one of the store's.
  EXPECT_THAT([&] { authorize(identifier(0xC7)); },
              Throws<VorlakenFileSystemError>(
                  Eq(VorlakenFileSystemError(VorlakenFileSystemErrorCode::stat, ENOENT))));
  // Authorising only reads; a retirement record is first written by retire.
  EXPECT_TRUE(namesIn(store_.retirementDirectoryURL()).empty());
}

TEST_F(RotationStoreRetirement, NeedsExactlyOneActiveTip) {
  const TemporaryDirectory other;
  const Store empty = makeStore(other.path() / "store");
  // A store without activations has no active tip either, and it is refused with the same error as
  // a forked one.
  EXPECT_THAT([&] { empty.authorizeRetirement(identifier(0xC1), restoreTested, acceptEnvelope); },
              Throws<Error>(Eq(Error::forkDetected())));

  // A second chain beside the first makes the store forked.
  const auto c8 = candidateRecord(identifier(0xC8), 1, envelope(8));
  place(store_.envelopeDirectoryURL(), c8.identifier(), c8.encoded());
  // Having no predecessor, activation 08 starts a chain of its own, which leaves two tips, 03 and
  // 08.
  place(store_.activationDirectoryURL(), identifier(0x08),
        activationRecord(identifier(0x08), c8, std::nullopt).encoded());
  EXPECT_THAT([&] { authorize(identifier(0xC2)); }, Throws<Error>(Eq(Error::forkDetected())));
}

TEST_F(RotationStoreRetirement, ATokenFromBeforeARotationIsStale) {
  const auto token = authorize(identifier(0xC2));
  rotate(store_, identifier(0x03), identifier(0xC4), envelope(4));
  const auto before = contentsOf(root_);
  // The token still names 03 as the tip. That comparison comes before retire writes or deletes a
  // record, so the contents stay as they were.
  EXPECT_THAT([&] { store_.retire(token); },
              Throws<Error>(Eq(Error::retirementAuthorizationStale())));
  EXPECT_EQ(contentsOf(root_), before);
}

TEST_F(RotationStoreRetirement, TwoTokensForOneCandidate) {
  const auto first = authorize(identifier(0xC2), restoreTested);
  const auto second = authorize(identifier(0xC2), reopened);
  store_.retire(first);
  // C2's file is already gone, so the second token can only rest on the published record, and that
  // one carries the other evidence.
  EXPECT_THAT([&] { store_.retire(second); },
              Throws<Error>(Eq(Error::retirementAuthorizationStale())));

  // The first's record published, its file not yet deleted (a retirement that stopped there).
  const auto c1Digest = VorlakenSHA256::digest(testkit::readFile(envelopeFile(identifier(0xC1))));
  const auto firstForC1 = authorize(identifier(0xC1), restoreTested);
  const auto secondForC1 = authorize(identifier(0xC1), reopened);
  place(store_.retirementDirectoryURL(), identifier(0xC1),
        Store::RetirementRecord(defaultTarget, slotIdentifier, identifier(0xC1), c1Digest,
                                identifier(0x03), restoreTested)
            .encoded());
  // The same mismatch of evidence as above, but here the file still exists. The published record
  // is then reported as a conflict, and the throw comes before the deletion.
  EXPECT_THAT([&] { store_.retire(secondForC1); }, Throws<Error>(Eq(Error::corruptGraph())));
  EXPECT_TRUE(fs::exists(envelopeFile(identifier(0xC1))));
  // The interrupted retirement itself completes.
  store_.retire(firstForC1);
  EXPECT_FALSE(fs::exists(envelopeFile(identifier(0xC1))));
  EXPECT_EQ(store_.status(), status_);
}

TEST_F(RotationStoreRetirement, ARetirementStoppedBeforeItsDeletionIsFinishedAfterARotation) {
  // The root already holds a finished store, so opening it a second time changes nothing. Only the
  // removal of envelope files fails here, so retire gets as far as publishing its record.
  const Store stopping = makeStore(root_, sequentialIdentifiers(0x70), failingEnvelopeRemoval());
  const struct {
    const char* name;
    Bytes candidate;
  } cases[] = {
      {"a superseded candidate", identifier(0xC2)},
      {"an orphan", identifier(0xC9)},
  };
  std::uint8_t next = 0xD0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { stopping.retire(authorize(c.candidate, reopened)); },
                Throws<VorlakenFileSystemError>(
                    Eq(VorlakenFileSystemError(VorlakenFileSystemErrorCode::remove, EIO))));
    ASSERT_TRUE(fs::exists(envelopeFile(c.candidate)));
    // This record names the tip before the rotation below, while the new token names the one after
    // it.
    const Bytes record = testkit::readFile(retirementFile(c.candidate));

    // Another rotation makes the first token stale; a new one finishes the retirement.
    const Active tip = store_.status().activations().front();
    rotate(store_, tip.activationIdentifier, identifier(next), envelope(next));
    ++next;
    // The older record is accepted in place of a new one. For C2 its authority is generation 3,
    // later than the generation 2 that names C2; for C9, which no activation names, the authority
    // only has to be on the chain.
    store_.retire(authorize(c.candidate, reopened));
    EXPECT_FALSE(fs::exists(envelopeFile(c.candidate)));
    EXPECT_EQ(testkit::readFile(retirementFile(c.candidate)), record) << "the first record stands";
    // The counter has already moved on, so this turn's envelope is the one before it.
    EXPECT_EQ(store_.activeEnvelope(), envelope(static_cast<std::uint8_t>(next - 1)));
  }
  const Active tip = store_.status().activations().front();
  // Three generations from SetUp and one rotation for each of the two cases.
  EXPECT_EQ(tip.generation, 5u);
  rotate(store_, tip.activationIdentifier, identifier(0xDF), envelope(0xDF));
  EXPECT_EQ(store_.activeEnvelope(), envelope(0xDF));
}

// A retirement that finished a stopped one stood on the record published under an older tip.
// Repeated with its token, the tip unchanged, it stands on that record again and succeeds, both
// after it succeeded and after it failed once the file was gone.
TEST_F(RotationStoreRetirement, ARetirementThatFinishedAStoppedOneCanBeRepeated) {
  const Store stopping = makeStore(root_, sequentialIdentifiers(0x70), failingEnvelopeRemoval());
  DurableStepLog failingFlush(root_);
  // In retire the flush of "envelopes" follows the deletion, so this failure reaches the caller
  // when the file is already gone.
  failingFlush.failFlushOf("envelopes");
  const Store flushFails = makeStore(root_, sequentialIdentifiers(0x78), failingFlush.calls());
  const struct {
    const char* name;
    Bytes candidate;
    bool firstFlushFails;
  } cases[] = {
      {"the first call succeeded", identifier(0xC2), false},
      {"the first call's flush of the deletion failed", identifier(0xC1), true},
  };
  std::uint8_t next = 0xD0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(stopping.retire(authorize(c.candidate, reopened)), VorlakenFileSystemError);
    const Bytes record = testkit::readFile(retirementFile(c.candidate));
    const Active tip = store_.status().activations().front();
    rotate(store_, tip.activationIdentifier, identifier(next), envelope(next));
    // Taken after the rotation, because each turn leaves a new tip.
    const Status status = store_.status();

    const auto token = authorize(c.candidate, reopened);
    if (c.firstFlushFails) {
      EXPECT_THAT([&] { flushFails.retire(token); },
                  Throws<Error>(Eq(Error::directorySyncFailed(EIO))));
    } else {
      store_.retire(token);
    }
    ASSERT_FALSE(fs::exists(envelopeFile(c.candidate)));
    const auto after = contentsOf(root_);
    // The published record names the older tip and so differs from the one this token would write.
    // It still stands, since its authority is on the chain and later than the activation naming
    // the candidate.
    EXPECT_NO_THROW(store_.retire(token));
    EXPECT_EQ(contentsOf(root_), after);
    EXPECT_EQ(testkit::readFile(retirementFile(c.candidate)), record) << "the first record stands";
    EXPECT_EQ(store_.status(), status);
    EXPECT_EQ(store_.activeEnvelope(), envelope(next));
    ++next;
  }
  const Active tip = store_.status().activations().front();
  rotate(store_, tip.activationIdentifier, identifier(0xDF), envelope(0xDF));
  EXPECT_EQ(store_.activeEnvelope(), envelope(0xDF));
}

// A record already published for the candidate stands for the new one only where it may stand
// alone once the file is gone; any other is a conflict, and the file stays.
TEST_F(RotationStoreRetirement, APublishedRecordThatCannotStandAloneKeepsTheFile) {
  const Bytes c2Digest = VorlakenSHA256::digest(testkit::readFile(envelopeFile(identifier(0xC2))));
  // Each case departs in one field from the record the token would publish: authority 03,
  // restoreTested and C2's own digest.
  const auto recordFor = [&](const Bytes& authorizing, Evidence evidence, const Bytes& digest) {
    return Store::RetirementRecord(defaultTarget, slotIdentifier, identifier(0xC2), digest,
                                   authorizing, evidence);
  };
  // Activation 02 names C2, so an authority must be later than generation 2: 02 itself (2 > 2) and
  // 01 (1 > 2) both fail, and 7F is not found at all.
  const struct {
    const char* name;
    Store::RetirementRecord published;
  } cases[] = {
      {"authorised by the activation that names it",
       recordFor(identifier(0x02), restoreTested, c2Digest)},
      {"authorised by an earlier one", recordFor(identifier(0x01), restoreTested, c2Digest)},
      {"authorised by none on the chain", recordFor(identifier(0x7F), restoreTested, c2Digest)},
      {"other evidence", recordFor(identifier(0x03), reopened, c2Digest)},
      {"another candidate record", recordFor(identifier(0x03), restoreTested, Bytes(32, 0xEE))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    place(store_.retirementDirectoryURL(), identifier(0xC2), c.published.encoded());
    EXPECT_THAT([&] { store_.retire(authorize(identifier(0xC2), restoreTested)); },
                Throws<Error>(Eq(Error::corruptGraph())));
    EXPECT_TRUE(fs::exists(envelopeFile(identifier(0xC2))));
    // The unusable record does no harm while the candidate's file is there to back activation 02.
    EXPECT_EQ(store_.status(), status_);
  }
}

TEST_F(RotationStoreRetirement, AReplacedCandidateFileMakesTheTokenStale) {
  const auto token = authorize(identifier(0xC9));
  fs::remove(envelopeFile(identifier(0xC9)));
  place(store_.envelopeDirectoryURL(), identifier(0xC9),
        candidateRecord(identifier(0xC9), 4, envelope(10)).encoded());
  // The tip has not moved, so the token passes that check and fails on the digest of the replaced
  // file. The digest is compared before the record is published, which keeps "retirements" empty.
  EXPECT_THAT([&] { store_.retire(token); },
              Throws<Error>(Eq(Error::retirementAuthorizationStale())));
  EXPECT_TRUE(namesIn(store_.retirementDirectoryURL()).empty());
}

TEST_F(RotationStoreRetirement, AForeignRetirementRecordIsCorrupt) {
  // A retirement record authorised by the generation it retires cannot stand.
  const auto c2Digest = VorlakenSHA256::digest(testkit::readFile(envelopeFile(identifier(0xC2))));
  fs::remove(envelopeFile(identifier(0xC2)));
  place(store_.retirementDirectoryURL(), identifier(0xC2),
        Store::RetirementRecord(defaultTarget, slotIdentifier, identifier(0xC2), c2Digest,
                                identifier(0x02), restoreTested)
            .encoded());
  // With C2's file gone, activation 02 has only this record behind it, and generation 2 is not
  // later than itself, so even reading the status fails.
  EXPECT_THAT([&] { store_.status(); }, Throws<Error>(Eq(Error::corruptGraph())));
}

}  // namespace
}  // namespace vorlaken
