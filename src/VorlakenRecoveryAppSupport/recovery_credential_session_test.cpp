/*
 * Tests the factor's text forms, the credential session and the secret buffer beneath it. The
 * session cases follow a credential from construction through copies to invalidation, and look
 * past the public calls, through a befriended peer, at the bytes left in storage. The last case
 * runs readers against an invalidation on another thread.
 */
#include "VorlakenRecoveryAppSupport/recovery_credential_session.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenRecoveryAppSupport/recovery_secret_buffer.h"

#include "bridge_test_support.h"

namespace vorlaken {

// Reads the bytes a session holds, used or not, to see that they were zeroed in place.
struct VorlakenRecoveryCredentialSessionTestPeer {
  // Takes the whole storage, not just the bytes in use: after a wipe the buffer counts as empty,
  // so bytes() could not show whether the old contents were overwritten. It reads without the
  // session's lock, so no other thread may be changing the session meanwhile.
  static std::vector<std::uint8_t> heldStorage(const VorlakenRecoveryCredentialSession& session) {
    const auto storage = session.credential_.storage();
    return {storage.begin(), storage.end()};
  }
};

namespace {

using bridge_test::bytesOf;
using testing::Each;
using testing::ElementsAre;
using testing::Eq;
using Factor = VorlakenRecoveryAppFactor;

// No buffer and an empty buffer both come back as an empty vector, so the cases that expect a
// refusal compare with std::nullopt instead.
std::vector<std::uint8_t> bytesIn(const std::optional<VorlakenRecoverySecretBuffer>& buffer) {
  if (!buffer) {
    return {};
  }
  return {buffer->bytes().begin(), buffer->bytes().end()};
}

TEST(AppFactor, RawValuesAndCommandFlags) {
  EXPECT_THAT(Factor::allCases, ElementsAre(Factor::backupPassphrase, Factor::recoveryKey));
  EXPECT_EQ(Factor(Factor::backupPassphrase).rawValue(), "backup-passphrase");
  EXPECT_EQ(Factor(Factor::recoveryKey).rawValue(), "recovery-key");
  EXPECT_EQ(Factor(Factor::backupPassphrase).commandFlag(), "--backup-passphrase");
  EXPECT_EQ(Factor(Factor::recoveryKey).commandFlag(), "--recovery-key");
}

TEST(AppFactor, OnlyTheExactRawValueNamesAFactor) {
  struct Case {
    std::string text;
    std::optional<Factor> expected;
  };
  // The near misses differ from a raw value by case, a space at either end, spelling or the
  // leading dashes of the command flag; none is trimmed or normalised into a match.
  const std::vector<Case> cases = {
      {"recovery-key", Factor::recoveryKey}, {"backup-passphrase", Factor::backupPassphrase},
      {"Recovery-Key", std::nullopt},        {" recovery-key", std::nullopt},
      {"recovery-key ", std::nullopt},       {"recoveryKey", std::nullopt},
      {"--recovery-key", std::nullopt},      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Factor::fromRawValue(c.text), c.expected);
  }
}

TEST(CredentialSession, GivesCopiesOnlyForItsFactorAndOnlyOfSomeBytes) {
  const VorlakenRecoveryCredentialSession session(Factor::backupPassphrase, bytesOf("pw"));
  EXPECT_EQ(session.factor(), Factor::backupPassphrase);
  EXPECT_TRUE(session.containsCredential(Factor::backupPassphrase));
  EXPECT_EQ(bytesIn(session.credential(Factor::backupPassphrase)), bytesOf("pw"));
  EXPECT_FALSE(session.containsCredential(Factor::recoveryKey));
  EXPECT_EQ(session.credential(Factor::recoveryKey), std::nullopt);

  // A session built from no bytes holds nothing even for its own factor: the empty buffer is
  // refused just as the wrong factor is.
  const VorlakenRecoveryCredentialSession empty(Factor::recoveryKey, {});
  for (const Factor factor : Factor::allCases) {
    SCOPED_TRACE(factor.rawValue());
    EXPECT_FALSE(empty.containsCredential(factor));
    EXPECT_EQ(empty.credential(factor), std::nullopt);
  }
}

TEST(CredentialSession, InvalidateZeroesTheHeldBytesForGood) {
  VorlakenRecoveryCredentialSession session(Factor::recoveryKey, bytesOf("abandon art"));
  // Taken before the wipe, to show at the end that the copy has storage of its own.
  auto earlierCopy = session.credential(Factor::recoveryKey);
  session.invalidate();
  EXPECT_THAT(VorlakenRecoveryCredentialSessionTestPeer::heldStorage(session), Each(Eq(0)));
  // "abandon art" is 11 bytes. The size matters because Each() also passes on an empty range, so
  // storage that had been released would satisfy the check above.
  EXPECT_EQ(VorlakenRecoveryCredentialSessionTestPeer::heldStorage(session).size(), 11U);
  EXPECT_FALSE(session.containsCredential(Factor::recoveryKey));
  EXPECT_EQ(session.credential(Factor::recoveryKey), std::nullopt);
  // A second call on a wiped session is harmless; the destructor makes one more.
  session.invalidate();
  EXPECT_FALSE(session.containsCredential(Factor::recoveryKey));
  // A copy handed out before belongs to its holder and is not touched.
  EXPECT_EQ(bytesIn(earlierCopy), bytesOf("abandon art"));
}

TEST(SecretBuffer, HoldsAtMostItsCapacityAndWipesAllOfIt) {
  VorlakenRecoverySecretBuffer buffer(4);
  buffer.append(bytesOf("abc"));
  // Three bytes are held and two more would make five, over the capacity of four. The append
  // throws before it stores anything, so the buffer still reads "abc" and not "abcd".
  EXPECT_THROW(buffer.append(bytesOf("de")), std::length_error);
  EXPECT_EQ(bytesIn(std::optional(buffer.copy())), bytesOf("abc"));
  // The fourth byte fills the buffer exactly, which is still allowed.
  buffer.append(std::uint8_t{'\n'});
  EXPECT_EQ(bytesIn(std::optional(buffer.copy())), bytesOf("abc\n"));
  buffer.wipe();
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(buffer.capacity(), 4U);
  EXPECT_THAT(buffer.storage(), Each(Eq(0)));

  VorlakenRecoverySecretBuffer source = VorlakenRecoverySecretBuffer::copyOf(bytesOf("xy"));
  VorlakenRecoverySecretBuffer moved(std::move(source));
  EXPECT_EQ(bytesIn(std::optional(moved.copy())), bytesOf("xy"));
  EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move): moving empties the source
  EXPECT_EQ(source.capacity(), 0U);
}

// Many threads asking while one invalidates: every answer is the whole credential or nothing.
TEST(CredentialSessionThreads, CopiesAreWholeOrNothingWhileInvalidated) {
  // Long enough for a copy torn by the wipe to show as a mix of text and zeros.
  const auto credential = bytesOf("harbour lantern orbit velvet canyon maple");
  VorlakenRecoveryCredentialSession session(Factor::backupPassphrase, credential);
  std::atomic<bool> sawPartial{false};
  std::vector<std::thread> readers;
  for (int index = 0; index < 4; ++index) {
    readers.emplace_back([&] {
      for (int round = 0; round < 2000; ++round) {
        const auto copy = session.credential(Factor::backupPassphrase);
        // Nothing is a valid answer once the session is invalidated; only a copy that differs from
        // the full credential counts as partial.
        if (copy && bytesIn(copy) != credential) {
          sawPartial = true;
        }
        session.containsCredential(Factor::backupPassphrase);
      }
    });
  }
  // Gives the readers a chance to start first. The outcome does not depend on it: whether the wipe
  // falls before, during or after their rounds, the checks hold.
  std::this_thread::yield();
  session.invalidate();
  // The readers use the session and the flag by reference, so they must end before the results are
  // read and those locals are destroyed.
  for (auto& reader : readers) {
    reader.join();
  }
  EXPECT_FALSE(sawPartial);
  EXPECT_FALSE(session.containsCredential(Factor::backupPassphrase));
}

}  // namespace
}  // namespace vorlaken
