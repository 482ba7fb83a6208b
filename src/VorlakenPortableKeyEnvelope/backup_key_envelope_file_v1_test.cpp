/*
 * Tests how a package's key envelope file is published and read back through
 * File::writeAtomically, File::read and File::readForRecovery. The fixture gives each test a fresh
 * package, and set() builds one-entry sets that differ in their artifact bytes, so a test can tell
 * which write won. A write states what it expects to replace, either a digest or std::nullopt for
 * no file, and the tests pin the error that follows when that expectation, the package or the file
 * is wrong. Failures and races are staged by replacing single functions in a VorlakenSystemCalls
 * table handed to the call. After refused writes, several tests compare the current file's bytes
 * and list tmp for leftover staging files.
 */
#include "VorlakenPortableKeyEnvelope/backup_key_envelope_file_v1.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <latch>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenCryptoPrimitives/sha256.h"
#include "VorlakenTestKit/test_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorlaken {
namespace {

namespace File = VorlakenBackupKeyEnvelopeFileV1;
using Code = VorlakenBackupKeyEnvelopeFileV1ErrorCode;
using Error = VorlakenBackupKeyEnvelopeFileV1Error;
using Set = VorlakenBackupKeyEnvelopeSetV1;
using Package = VorlakenBackupPackageV1;
using Value = VorlakenCBORValue;
using testing::Eq;
using testing::Throws;
using testkit::directoryNames;
using testkit::readFile;
using testkit::sequentialBytes;
using testkit::TemporaryDirectory;
using testkit::writeFile;

using Bytes = std::vector<std::uint8_t>;
using Path = std::filesystem::path;

// Matches a callable that throws an Error equal to one built from the code alone. A call that
// returns normally, or throws another exception type such as the set's own error, does not match.
auto throwsError(Code code) { return Throws<Error>(Eq(Error(code))); }

// Keys and the other sealing inputs are fixed, so equal arguments give equal bytes. Tests rely on
// this when they build set(0x20) again and compare it with what was written.
Bytes recoveryEnvelope(const Bytes& packageIdentifier, std::uint8_t artifactFirst) {
  const VorlakenPortableKeyEnvelopeContextV1 context(
      VorlakenBackupFormatHeaderV1(packageIdentifier), sequentialBytes(0x10, 16),
      sequentialBytes(artifactFirst, 16), sequentialBytes(0x30, 16), 0);
  return VorlakenPortableKeyEnvelopeV1::sealWithRecoveryKeyDeterministicFixture(
      Bytes(32, 0xA0), Bytes(32, 0x42), context, Bytes(16, artifactFirst), Bytes(12, 0x02));
}

// A valid one-entry set; `artifactFirst` tells sets apart.
Set makeSet(const Bytes& packageIdentifier, std::uint8_t artifactFirst = 0x20) {
  // The 0x10 sequence repeats the bytes that recoveryEnvelope puts in the envelope's context, so
  // the set and its envelope agree. The entry is active because a factor's first entry must be.
  return Set(
      packageIdentifier, sequentialBytes(0x10, 16),
      {VorlakenBackupKeyEnvelopeEntryV1(recoveryEnvelope(packageIdentifier, artifactFirst), true)});
}

// Members are initialised in declaration order, so the identifier and the directory must stay
// above package_, whose initialiser uses both.
class KeyEnvelopeFileTest : public testing::Test {
 protected:
  const Bytes packageIdentifier_ = sequentialBytes(0x00, 16);
  TemporaryDirectory directory_;
  Package package_ = Package::create(directory_.path() / "library.vorlaken", packageIdentifier_);

  Path currentFile() const { return package_.packageURL() / "key-envelopes.cbor"; }
  // Staging files appear here before the rename, so an empty listing after a call shows that
  // nothing was left behind.
  Path temporaryDirectory() const { return package_.packageURL() / "tmp"; }
  Set set(std::uint8_t artifactFirst) const { return makeSet(packageIdentifier_, artifactFirst); }
};

TEST_F(KeyEnvelopeFileTest, PublishesAndReadsBackTheSameSetAndDigest) {
  const auto written = File::writeAtomically(set(0x20), package_, std::nullopt);
  const auto bytes = readFile(currentFile());
  EXPECT_EQ(bytes, set(0x20).encoded());
  EXPECT_EQ(written.envelopeSet(), set(0x20));
  EXPECT_EQ(written.encodedSHA256(), VorlakenSHA256::digest(bytes));
  EXPECT_EQ(File::read(package_), written);
  EXPECT_EQ(File::readForRecovery(package_), written);
  EXPECT_TRUE(directoryNames(temporaryDirectory()).empty());
  // lstat does not follow links, so the mode belongs to the entry itself. The mask 0777 drops the
  // file type bits and keeps the permissions, which must be read and write for the owner only.
  struct stat status {};
  ASSERT_EQ(::lstat(currentFile().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600U);

  // Replacing names the digest of the file it replaces.
  const auto replaced = File::writeAtomically(set(0x21), package_, written.encodedSHA256());
  EXPECT_EQ(replaced.envelopeSet(), set(0x21));
  EXPECT_EQ(File::read(package_), replaced);
}

// A write succeeds only if its expectation matches the current file. A refused write must leave
// the old bytes in place and no staging file.
TEST_F(KeyEnvelopeFileTest, ReplacementIsACompareAndSwap) {
  const auto first = File::writeAtomically(set(0x20), package_, std::nullopt);
  const auto bytes = readFile(currentFile());
  struct Case {
    const char* name;
    std::optional<Bytes> expected;
    Code error;
  };
  // std::nullopt and an empty Bytes differ: the first says that no file is expected, the second is
  // a digest of length 0 and fails the length rule just as 31 bytes do.
  const Case cases[] = {
      {"no digest although a file exists", std::nullopt, Code::staleCurrentFile},
      {"another file's digest", Bytes(32, 0x55), Code::staleCurrentFile},
      {"a 31-byte digest", Bytes(31, 0x55), Code::invalidExpectedDigest},
      {"an empty digest", Bytes{}, Code::invalidExpectedDigest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { File::writeAtomically(set(0x21), package_, c.expected); },
                throwsError(c.error));
    EXPECT_EQ(readFile(currentFile()), bytes);
    EXPECT_TRUE(directoryNames(temporaryDirectory()).empty());
  }
  // The digest was right until the file went away. Absence matches only std::nullopt, so naming a
  // digest must not turn into creating a file.
  std::filesystem::remove(currentFile());
  EXPECT_THAT([&] { File::writeAtomically(set(0x21), package_, first.encodedSHA256()); },
              throwsError(Code::staleCurrentFile));

  // The digest's length is checked before the package is opened again.
  std::filesystem::remove_all(package_.packageURL());
  // With the package gone, opening it would fail in another way, so getting invalidExpectedDigest
  // proves the order of the two checks.
  EXPECT_THAT([&] { File::writeAtomically(set(0x21), package_, Bytes(31, 0)); },
              throwsError(Code::invalidExpectedDigest));
}

TEST_F(KeyEnvelopeFileTest, ReadRefusesMissingOversizedForeignAndNonCanonicalFiles) {
  const Bytes otherPackage = sequentialBytes(0x80, 16);
  struct Case {
    const char* name;
    // std::nullopt leaves the file absent, while an empty Bytes writes a file of zero bytes; the
    // two give different errors.
    std::optional<Bytes> file;
    Code expected;
  };
  const Case cases[] = {
      {"missing", std::nullopt, Code::envelopeFileMissing},
      {"empty", Bytes{}, Code::invalidEnvelopeFile},
      {"8,193 bytes", Bytes(8193, 0xA0), Code::invalidEnvelopeFile},
      {"a set of another package", makeSet(otherPackage).encoded(), Code::packageBindingMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the file left by the previous case. Removing a path that does not exist is no error,
    // so the first case passes through here as well.
    std::filesystem::remove(currentFile());
    if (c.file) {
      writeFile(currentFile(), *c.file);
    }
    EXPECT_THAT([&] { File::read(package_); }, throwsError(c.expected));
    EXPECT_THAT([&] { File::readForRecovery(package_); }, throwsError(c.expected));
  }

  // 8,192 bytes pass the size rule; the set decoder then refuses them.
  writeFile(currentFile(), Bytes(8192, 0xA0));
  // The set's exception type reaches the caller instead of invalidEnvelopeFile. malformedSet is
  // what Set::decode throws when the bytes are not a single CBOR map.
  EXPECT_THAT([&] { File::read(package_); },
              Throws<VorlakenBackupKeyEnvelopeSetV1Error>(Eq(VorlakenBackupKeyEnvelopeSetV1Error(
                  VorlakenBackupKeyEnvelopeSetV1ErrorCode::malformedSet))));

  // Entries out of canonical order: the set's own error, unchanged.
  const auto oneEntry =
      Set(packageIdentifier_, sequentialBytes(0x10, 16),
          {VorlakenBackupKeyEnvelopeEntryV1(recoveryEnvelope(packageIdentifier_, 0x20), true)})
          .encoded();
  // The map is copied out within this statement because mapValue points into the temporary that
  // decode returns, which is destroyed at its end.
  auto map = *VorlakenDeterministicCBOR::decode(oneEntry, Set::limits).mapValue();
  const auto entry = map.at(5).arrayValue()->front();
  auto passphraseEntryMap = *entry.mapValue();
  // Key 0 of an entry holds the envelope as an encoded byte string, so it has to be decoded,
  // edited and encoded again on its own before it goes back into the entry.
  auto envelopeMap =
      *VorlakenDeterministicCBOR::decode(*passphraseEntryMap.at(0).byteStringValue(),
                                         VorlakenPortableKeyEnvelopeV1::envelopeLimits)
           .mapValue();
  // Turns the copied recovery envelope into one of the passphrase factor. The sealed content is
  // left as it was, which is enough here because decoding a set reads an envelope's metadata
  // without any key.
  envelopeMap.insert_or_assign(3, Value::textString("backup-passphrase"));
  envelopeMap.insert_or_assign(4, Value::textString("argon2id-v1.3"));
  envelopeMap.insert_or_assign(6, Value::unsignedInteger(3));
  envelopeMap.insert_or_assign(7, Value::unsignedInteger(67'108'864));
  envelopeMap.insert_or_assign(8, Value::byteString(sequentialBytes(0x40, 16)));
  envelopeMap.insert_or_assign(9, Value::byteString(sequentialBytes(0x50, 16)));
  passphraseEntryMap.insert_or_assign(
      0, Value::byteString(VorlakenDeterministicCBOR::encode(
             Value::map(envelopeMap), VorlakenPortableKeyEnvelopeV1::envelopeLimits)));
  // The passphrase entry goes second. The set constructor sorts it to the front, so encoding the
  // set again gives other bytes than the file. Duplicate artifact identifiers and shared key slots
  // are refused before that comparison, so the pair has to pass those rules for the order to be
  // what fails.
  map.insert_or_assign(5, Value::array({entry, Value::map(passphraseEntryMap)}));
  writeFile(currentFile(), VorlakenDeterministicCBOR::encode(Value::map(map), Set::limits));
  EXPECT_THAT([&] { File::read(package_); },
              Throws<VorlakenBackupKeyEnvelopeSetV1Error>(Eq(VorlakenBackupKeyEnvelopeSetV1Error(
                  VorlakenBackupKeyEnvelopeSetV1ErrorCode::nonCanonicalEncoding))));
}

TEST_F(KeyEnvelopeFileTest, LinksAndDirectoriesAreRefusedByThePackageOpener) {
  // This is the package's error type, not the file's, so the refusal comes before any envelope
  // bytes are considered.
  const auto invalidEntry = Throws<VorlakenBackupPackageV1Error>(
      Eq(VorlakenBackupPackageV1Error::invalidRootEntry("key-envelopes.cbor")));
  const Path elsewhere = directory_.path() / "elsewhere.cbor";
  // The link's target is a valid set of this very package, so the link itself is the only reason
  // left to refuse it.
  writeFile(elsewhere, set(0x20).encoded());
  std::filesystem::create_symlink(elsewhere, currentFile());
  EXPECT_THAT([&] { File::read(package_); }, invalidEntry);
  EXPECT_THAT([&] { File::writeAtomically(set(0x21), package_, std::nullopt); }, invalidEntry);
  std::filesystem::remove(currentFile());
  std::filesystem::create_directory(currentFile());
  EXPECT_THAT([&] { File::readForRecovery(package_); }, invalidEntry);
}

// package_ still carries the 0x00 identifier while its path now holds a package with the 0x80 one.
// The identifiers must be compared on each call, as the path alone does not show the change.
TEST_F(KeyEnvelopeFileTest, APackageReplacedSinceItWasOpenedIsAMismatch) {
  File::writeAtomically(set(0x20), package_, std::nullopt);
  std::filesystem::remove_all(package_.packageURL());
  const auto other = Package::create(package_.packageURL(), sequentialBytes(0x80, 16));
  File::writeAtomically(makeSet(sequentialBytes(0x80, 16)), other, std::nullopt);
  EXPECT_THAT([&] { File::read(package_); }, throwsError(Code::packageBindingMismatch));
  // A file exists at this point, so std::nullopt would also be stale. The mismatch is expected
  // instead, which fixes the binding check ahead of the expectation check.
  EXPECT_THAT([&] { File::writeAtomically(set(0x20), package_, std::nullopt); },
              throwsError(Code::packageBindingMismatch));
  // Here the handle fits the package on disk and the set is the foreign part, so the set's own
  // identifier must be checked too.
  EXPECT_THAT([&] { File::writeAtomically(set(0x20), other, std::nullopt); },
              throwsError(Code::packageBindingMismatch));
}

// lstat of the current file fails with `error` from the second look on (the package opener has
// the first).
VorlakenSystemCalls failingCurrentFileLookup(int error, std::shared_ptr<int> looks) {
  auto calls = VorlakenSystemCalls::posix();
  // The counter is shared because the callable may be copied, and all copies have to count
  // together. Callers pass a new counter at 0 for each operation, otherwise the package opener's
  // lookup would already fail.
  calls.fstatat = [error, looks](int directory, const char* path, struct stat* status, int flags) {
    // Only paths with this ending are counted, since && stops before the increment for others. The
    // first match makes the counter 1 and goes to the real call, the second makes it 2 and fails.
    if (std::string_view(path).ends_with("/key-envelopes.cbor") && ++*looks >= 2) {
      errno = error;
      return -1;
    }
    return ::fstatat(directory, path, status, flags);
  };
  return calls;
}

TEST_F(KeyEnvelopeFileTest, OnlyAnAbsentFileIsMissing) {
  File::writeAtomically(set(0x20), package_, std::nullopt);
  const auto bytes = readFile(currentFile());
  for (const int error : {EIO, EACCES, ELOOP}) {
    SCOPED_TRACE(error);
    EXPECT_THAT(
        [&] { File::read(package_, failingCurrentFileLookup(error, std::make_shared<int>(0))); },
        throwsError(Code::invalidEnvelopeFile));
    // Were a failed lookup taken for an absent file, std::nullopt would match and the write would
    // go ahead over a file that does exist.
    EXPECT_THAT(
        [&] {
          File::writeAtomically(set(0x21), package_, std::nullopt,
                                failingCurrentFileLookup(error, std::make_shared<int>(0)));
        },
        throwsError(Code::invalidEnvelopeFile));
    EXPECT_EQ(readFile(currentFile()), bytes);
  }
  // The file is still on disk; the injected ENOENT alone makes the read report it as missing.
  EXPECT_THAT(
      [&] { File::read(package_, failingCurrentFileLookup(ENOENT, std::make_shared<int>(0))); },
      throwsError(Code::envelopeFileMissing));
}

// Each injected fault strikes before the new file takes the current name, so the outcome is known:
// the old file stays and the error is publicationFailed.
TEST_F(KeyEnvelopeFileTest, FailuresBeforeTheRenameLeaveTheCurrentFileAndNoStagingFile) {
  const auto first = File::writeAtomically(set(0x20), package_, std::nullopt);
  const auto bytes = readFile(currentFile());
  struct Case {
    const char* name;
    std::function<void(VorlakenSystemCalls&)> inject;
  };
  const Case cases[] = {
      {"rename refused",
       [](VorlakenSystemCalls& calls) {
         calls.renameat2 = [](int, const char*, int, const char*, unsigned int) {
           errno = EIO;
           return -1;
         };
       }},
      {"file flush refused",
       [](VorlakenSystemCalls& calls) {
         calls.fsync = [](int) {
           errno = EIO;
           return -1;
         };
       }},
      {"write refused",
       [](VorlakenSystemCalls& calls) {
         calls.write = [](int, const void*, std::size_t) -> ssize_t {
           errno = ENOSPC;
           return -1;
         };
       }},
      {"write takes nothing",
       [](VorlakenSystemCalls& calls) {
         // A result of 0 sets no errno and makes no progress, so a loop that merely tried again
         // would never end. It has to count as a failure.
         calls.write = [](int, const void*, std::size_t) -> ssize_t { return 0; };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new table for each case keeps one case's fault out of the next.
    auto calls = VorlakenSystemCalls::posix();
    c.inject(calls);
    EXPECT_THAT([&] { File::writeAtomically(set(0x21), package_, first.encodedSHA256(), calls); },
                throwsError(Code::publicationFailed));
    EXPECT_EQ(readFile(currentFile()), bytes);
    EXPECT_TRUE(directoryNames(temporaryDirectory()).empty());
  }

  auto shortWrites = VorlakenSystemCalls::posix();
  // Takes at most 7 bytes a call, so 20 bytes would need calls of 7, 7 and 6. The writer must go
  // on from where the last call stopped, or the published set would not match.
  shortWrites.write = [](int descriptor, const void* data, std::size_t count) {
    return ::write(descriptor, data, std::min<std::size_t>(count, 7));
  };
  EXPECT_EQ(
      File::writeAtomically(set(0x21), package_, first.encodedSHA256(), shortWrites).envelopeSet(),
      set(0x21));
}

TEST_F(KeyEnvelopeFileTest, CleanupNeverRemovesAStagingFileItDidNotCreate) {
  // Another writer takes the staging name between the check and the exclusive create.
  auto calls = VorlakenSystemCalls::posix();
  calls.openat = [](int directory, const char* path, int flags, mode_t mode) {
    if ((flags & O_CREAT) != 0 &&
        std::string_view(path).find(".key-envelopes-") != std::string_view::npos) {
      // This open ignores the directory descriptor, so it names the same file as the openat below
      // only for an absolute path. The real exclusive create then finds the name taken.
      const int foreign = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      ::close(foreign);
    }
    return ::openat(directory, path, flags, mode);
  };
  EXPECT_THAT([&] { File::writeAtomically(set(0x20), package_, std::nullopt, calls); },
              throwsError(Code::publicationFailed));
  const auto names = directoryNames(temporaryDirectory());
  // The foreign file must survive, and it must be the only one: another attempt under a new name
  // would have left a second file through this same hook. The assertion also guards the use of
  // names[0].
  ASSERT_EQ(names.size(), 1U);
  EXPECT_TRUE(names[0].starts_with(".key-envelopes-") && names[0].ends_with(".tmp"));
  // The prefix has 15 characters, the varying part 36 and the .tmp ending 4, which makes 55.
  EXPECT_EQ(names[0].size(), std::string(".key-envelopes-").size() + 36 + 4);
  EXPECT_FALSE(std::filesystem::exists(currentFile()));
}

TEST_F(KeyEnvelopeFileTest, CreationNeverReplacesAFileThatAppearedAtTheLastMoment) {
  auto appearing = VorlakenSystemCalls::posix();
  appearing.renameat2 = [](int from, const char* fromPath, int to, const char* toPath,
                           unsigned int flags) {
    // Runs after the writer's own checks and just before the real rename, so only the rename's
    // refusal to replace can still protect this file.
    testkit::writeFile(toPath, testkit::bytesOf("someone else's"));
    return ::renameat2(from, fromPath, to, toPath, flags);
  };
  EXPECT_THAT([&] { File::writeAtomically(set(0x20), package_, std::nullopt, appearing); },
              throwsError(Code::staleCurrentFile));
  EXPECT_EQ(readFile(currentFile()), testkit::bytesOf("someone else's"));
  EXPECT_TRUE(directoryNames(temporaryDirectory()).empty());

  // A file system that cannot refuse to replace falls back to the check made under the lock.
  std::filesystem::remove(currentFile());
  auto noRefusal = VorlakenSystemCalls::posix();
  noRefusal.renameat2 = [](int from, const char* fromPath, int to, const char* toPath,
                           unsigned int flags) {
    // Refuses any flag with EINVAL, as a file system without support for it does, but lets a plain
    // rename through. The write can succeed only by trying again with flags 0.
    if (flags != 0) {
      errno = EINVAL;
      return -1;
    }
    return ::renameat2(from, fromPath, to, toPath, 0);
  };
  EXPECT_EQ(File::writeAtomically(set(0x20), package_, std::nullopt, noRefusal).envelopeSet(),
            set(0x20));
}

TEST_F(KeyEnvelopeFileTest, FailureAfterTheRenameIsAnUnknownOutcome) {
  auto calls = VorlakenSystemCalls::posix();
  // Shared between the two callables below, which must see the same flag even after they are
  // copied into the table.
  auto renamed = std::make_shared<bool>(false);
  calls.renameat2 = [renamed](int from, const char* fromPath, int to, const char* toPath,
                              unsigned int flags) {
    *renamed = true;
    return ::renameat2(from, fromPath, to, toPath, flags);
  };
  // Flushes before the rename go to the real fsync, so the write gets as far as publishing. Only a
  // flush after it fails.
  calls.fsync = [renamed](int descriptor) {
    if (*renamed) {
      errno = EIO;
      return -1;
    }
    return ::fsync(descriptor);
  };
  EXPECT_THAT([&] { File::writeAtomically(set(0x20), package_, std::nullopt, calls); },
              throwsError(Code::publicationOutcomeUnknown));
  // The new set is already visible although the call threw. That is why the error differs from
  // publicationFailed: a caller must read the file to learn which set is current.
  EXPECT_EQ(File::read(package_).envelopeSet(), set(0x20));
}

// While one writer is between its checks and its rename, a second one with the same expectation
// must wait for it and then find its expectation stale; without the lock it would pass both of
// its checks, publish, and then be overwritten.
TEST_F(KeyEnvelopeFileTest, TwoWritersWithOneExpectationNeverBothSucceed) {
  const auto first = File::writeAtomically(set(0x20), package_, std::nullopt);
  // Declared out here so that the join can come after the first write returns. Joining inside the
  // hook would deadlock, with the second writer waiting for a lock that the first still holds.
  std::thread second;
  std::optional<Code> secondError;
  bool secondSucceeded = false;
  auto slowRename = VorlakenSystemCalls::posix();
  slowRename.renameat2 = [&](int from, const char* fromPath, int to, const char* toPath,
                             unsigned int flags) {
    // The hook must run only once, since assigning to a std::thread that is still joinable
    // terminates the process.
    second = std::thread([&] {
      try {
        File::writeAtomically(set(0x22), package_, first.encodedSHA256());
        secondSucceeded = true;
      } catch (const Error& error) {
        secondError = error.code();
      }
    });
    // Gives the second writer time to get through its checks if nothing holds it back. Should it
    // start later than this, it finds the new digest and is stale all the same, so a slow machine
    // does not fail the test.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return ::renameat2(from, fromPath, to, toPath, flags);
  };
  const auto winner = File::writeAtomically(set(0x21), package_, first.encodedSHA256(), slowRename);
  second.join();
  // Plain variables are enough for the results because join orders the second thread's writes
  // before these reads.
  EXPECT_FALSE(secondSucceeded);
  EXPECT_EQ(secondError, Code::staleCurrentFile);
  EXPECT_EQ(File::read(package_), winner);
  EXPECT_TRUE(directoryNames(temporaryDirectory()).empty());
}

TEST_F(KeyEnvelopeFileTest, RacingWritersPublishExactlyOnce) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::remove(currentFile());
    std::optional<Bytes> expected;
    // Odd rounds race to replace a file whose digest both writers know; even rounds race to create
    // one, with expected left empty.
    if (round % 2 == 1) {
      expected = File::writeAtomically(set(0x20), package_, std::nullopt).encodedSHA256();
    }
    // Neither writer goes on until both have arrived, which makes their calls overlap as far as
    // possible.
    std::latch start(2);
    std::atomic<int> successes{0};
    std::atomic<int> stale{0};
    std::vector<std::thread> writers;
    for (std::uint8_t writer = 0; writer < 2; ++writer) {
      // The index is captured by value because the loop changes it while threads run. The rest may
      // be captured by reference, as both threads are joined before the round ends.
      writers.emplace_back([&, writer] {
        start.arrive_and_wait();
        try {
          File::writeAtomically(set(static_cast<std::uint8_t>(0x30 + writer)), package_, expected);
          ++successes;
        } catch (const Error& error) {
          // Any other error code is counted nowhere, so the check for one success and one stale
          // result also catches a loser that fails for the wrong reason.
          if (error.code() == Code::staleCurrentFile) {
            ++stale;
          }
        }
      });
    }
    for (auto& writer : writers) {
      writer.join();
    }
    EXPECT_EQ(successes.load(), 1);
    EXPECT_EQ(stale.load(), 1);
    const auto current = File::read(package_).envelopeSet();
    EXPECT_TRUE(current == set(0x30) || current == set(0x31));
    EXPECT_TRUE(directoryNames(temporaryDirectory()).empty());
  }
}

}  // namespace
}  // namespace vorlaken
