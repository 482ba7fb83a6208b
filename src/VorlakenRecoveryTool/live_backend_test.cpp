/*
 * Checks how LiveBackend turns recovery-key text into 32 bytes of entropy and how it copies a core
 * inspection into the tool's own types. The key tests feed phrases to recoveryKey, once by way of
 * inspect. The copying tests build a core inspection in memory from two linked helpers and compare
 * the converted result with values written out by hand, so they need no package on disk.
 */
#include <cctype>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenRecoveryTool/recovery_tool_backend.h"
#include "VorlakenTestKit/test_bytes.h"

namespace vorlaken {
namespace {

using testing::Eq;
using testing::Throws;
using testkit::sequentialBytes;

// The blank goes before each word but the first, so the text has no trailing blank: ("abandon", 2)
// gives "abandon abandon", and a count of 0 gives an empty string.
std::string repeated(const std::string& word, int count) {
  std::string text;
  for (int index = 0; index < count; ++index) {
    text += (index == 0 ? "" : " ") + word;
  }
  return text;
}

// Published BIP-39 vectors for 32 bytes of 0x00 and of 0x7f.
const std::string zeroPhrase = repeated("abandon", 23) + " art";
// Twenty-four words: an eight-word run twice, then its first seven words and "title". The last
// word differs because it carries the 8 checksum bits along with the final 3 bits of entropy.
const std::string sevenFPhrase =
    "legal winner thank year wave sausage worth useful legal winner thank year wave sausage "
    "worth useful legal winner thank year wave sausage worth title";

// Copies the key into a plain vector so that EXPECT_EQ can compare it; an error from recoveryKey
// passes through.
std::vector<std::uint8_t> entropyOf(const std::string& text) {
  const SecretKey32 key = LiveBackend::recoveryKey(testkit::bytesOf(text));
  return std::vector<std::uint8_t>(key.bytes().begin(), key.bytes().end());
}

TEST(LiveBackend, RecoveryKeyTextToEntropy) {
  EXPECT_EQ(entropyOf(zeroPhrase), std::vector<std::uint8_t>(32, 0x00));
  EXPECT_EQ(entropyOf(sevenFPhrase), std::vector<std::uint8_t>(32, 0x7f));
  // Case, extra blanks and line ends are the mnemonic's to normalise; the bytes arrive untrimmed.
  std::string shouted = "  ";
  // Each blank becomes blank, tab, blank and each letter its capital, so "abandon art" turns into
  // "ABANDON \t ART". The words, and so the entropy, must stay the same.
  for (const char c : zeroPhrase) {
    shouted += c == ' ' ? std::string(" \t ") : std::string(1, static_cast<char>(std::toupper(c)));
  }
  EXPECT_EQ(entropyOf(shouted + "\r\n"), std::vector<std::uint8_t>(32, 0x00));
}

// Every row must end in the same error, whichever step refuses it. The 0xff, 0xc0 and 0xed 0xa0
// rows fail the UTF-8 check; the empty text passes that check, as its loop never runs, and is
// refused by the mnemonic. Twenty-four times "abandon" uses listed words only, but its checksum
// bits are zero where 32 zero bytes need those of "art".
TEST(LiveBackend, RecoveryKeyRefusals) {
  struct Case {
    std::string name;
    std::string text;
  };
  // The escapes stay in literals of their own: written directly before "abandon", \xa0 would take
  // in the letters "aba" as further hexadecimal digits.
  const std::vector<Case> cases{
      {"empty", ""},
      {"ill-formed UTF-8 before valid words", "\xff " + zeroPhrase},
      {"an overlong encoding", "\xc0\xa0" + zeroPhrase},
      {"an encoded surrogate", zeroPhrase + " \xed\xa0\x80"},
      {"23 words", repeated("abandon", 22) + " art"},
      {"25 words", zeroPhrase + " abandon"},
      {"a word outside the list", repeated("abandon", 23) + " vorlaken"},
      {"checksum mismatch", repeated("abandon", 24)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { LiveBackend::recoveryKey(testkit::bytesOf(c.text)); },
                Throws<RecoveryToolBackendError>(Eq(
                    RecoveryToolBackendError(RecoveryToolBackendError::Code::invalidCredential))));
  }
}

// The path does not exist, so an inspector call could not yield this backend error; seeing it
// shows that inspect converts the key before it touches the package.
TEST(LiveBackend, InvalidRecoveryKeyNeverReachesTheInspector) {
  const LiveBackend backend;
  EXPECT_THAT(
      [&] {
        backend.inspect("/nonexistent.vorlaken",
                        VorlakenRecoveryToolCredentialFactorV1::recoveryKey,
                        testkit::bytesOf(repeated("abandon", 24)));
      },
      Throws<RecoveryToolBackendError>(
          Eq(RecoveryToolBackendError(RecoveryToolBackendError::Code::invalidCredential))));
}

// `first` sets both the commit identifier and the generation, so 0x10 also means generation 16.
// The counts run from 1 to 7 without repeats, so a mixed-up field shows, and the negative creation
// time shows that the sign survives.
VorlakenRecoverySnapshotPreflightV1 preflight(std::uint8_t first, bool tip,
                                              VorlakenRecoveryPayloadFileEvidenceV1 evidence) {
  return VorlakenRecoverySnapshotPreflightV1(
      sequentialBytes(first, 16), sequentialBytes(0xa0, 16), -5, 7, first, tip,
      VorlakenBackupManifestCountsV1(1, 2, 3, 4, 5, 6, 7), 100, 200, evidence);
}

// One branch, root first and tip last, with the same two snapshots in the authenticated list. Only
// disposition and factor vary; the rest stays fixed even where a real package would differ.
VorlakenRecoveryPackageInspectionV1 inspection(VorlakenRecoveryBranchDispositionV1 disposition,
                                               VorlakenRecoveryPortableFactorV1 factor) {
  const auto root = preflight(0x10, false, {1, 1, 0, 0, 0});
  // Four required files: one each matching, missing, mismatched and unreadable.
  const auto tip = preflight(0x20, true, {4, 1, 1, 1, 1});
  return VorlakenRecoveryPackageInspectionV1(
      sequentialBytes(0, 16), sequentialBytes(0x50, 16), "com.vorlaken.backup.v1", 1, factor,
      std::move(disposition),
      {VorlakenRecoveryPreservedBranchV1(tip.commitIdentifier(), {root, tip})}, {root, tip}, 2, 1,
      7, sequentialBytes(0x60, 32));
}

// The expected counterpart of preflight for the same arguments; a value changed in one must be
// changed in the other.
RecoveryToolSnapshot toolSnapshot(std::uint8_t first, bool tip,
                                  RecoveryToolPayloadEvidence evidence) {
  // Counts skip the payload-key count: payloadKey 1, item 2, resource 3, folder 4, album 5,
  // membership 6, tombstone 7.
  return RecoveryToolSnapshot{
      .commitIdentifier = sequentialBytes(first, 16),
      .createdAtUTCMilliseconds = -5,
      .writerEpoch = 7,
      .generation = first,
      .isRetainedTip = tip,
      .itemCount = 2,
      .resourceCount = 3,
      .folderCount = 4,
      .albumCount = 5,
      .membershipCount = 6,
      .tombstoneCount = 7,
      .logicalPlaintextByteCount = 100,
      .encryptedPayloadByteCount = 200,
      .payloadFileEvidence = evidence,
  };
}

TEST(LiveBackend, ToolInspectionCopiesWhatTheDocumentsShow) {
  // The identifiers starting at 0x50, 0x60 and 0xa0 are given to the core objects but have no
  // place in this expected value.
  const RecoveryToolInspection expected{
      .packageIdentifier = sequentialBytes(0, 16),
      .formatIdentifier = "com.vorlaken.backup.v1",
      .formatVersion = 1,
      .unlockedFactor = VorlakenRecoveryToolCredentialFactorV1::recoveryKey,
      .branchDisposition = RecoveryToolBranchDisposition::singleBranch(),
      .branches = {{sequentialBytes(0x20, 16),
                    {sequentialBytes(0x10, 16), sequentialBytes(0x20, 16)}}},
      .snapshots = {toolSnapshot(0x10, false, {1, 1, 0, 0, 0}),
                    toolSnapshot(0x20, true, {4, 1, 1, 1, 1})},
      .authenticatedCommitCount = 2,
      .authenticatedHeadCount = 1,
      .maximumWriterEpoch = 7,
  };
  EXPECT_EQ(
      LiveBackend::toolInspection(inspection(VorlakenRecoveryBranchDispositionV1::singleBranch(),
                                             VorlakenRecoveryPortableFactorV1::recoveryKey)),
      expected);
}

TEST(LiveBackend, ToolInspectionMirrorsEveryDispositionAndFactor) {
  using Disposition = VorlakenRecoveryBranchDispositionV1;
  // Only canonicalizedBranches carries an identifier, so its row checks the payload as well as the
  // kind.
  const std::vector<std::pair<Disposition, RecoveryToolBranchDisposition>> dispositions{
      {Disposition::canonicalizedBranches(sequentialBytes(0x20, 16)),
       RecoveryToolBranchDisposition::canonicalizedBranches(sequentialBytes(0x20, 16))},
      {Disposition::noPublishedHead(), RecoveryToolBranchDisposition::noPublishedHead()},
      {Disposition::singleBranch(), RecoveryToolBranchDisposition::singleBranch()},
      {Disposition::unresolvedFork(), RecoveryToolBranchDisposition::unresolvedFork()},
  };
  for (const auto& [disposition, expected] : dispositions) {
    EXPECT_EQ(LiveBackend::toolInspection(
                  inspection(disposition, VorlakenRecoveryPortableFactorV1::backupPassphrase))
                  .branchDisposition,
              expected);
  }
  // The recovery-key factor is covered by the full comparison in the test above.
  EXPECT_EQ(
      LiveBackend::toolInspection(inspection(Disposition::singleBranch(),
                                             VorlakenRecoveryPortableFactorV1::backupPassphrase))
          .unlockedFactor,
      VorlakenRecoveryToolCredentialFactorV1::backupPassphrase);
}

}  // namespace
}  // namespace vorlaken
