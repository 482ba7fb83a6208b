/*
 * Checks how a rotation store creates, adopts, refuses and reads its root directory, and how it
 * publishes and flushes single files below it. The tests build a store through makeStore or the
 * constructor, often on a copy of the POSIX call table in which one entry is replaced to record
 * calls or to inject an errno. They then compare the directory tree itself with what the store
 * returned or threw. The replaced calls capture locals by reference, so these have to be declared
 * before the store that uses the table.
 */
#include <cerrno>
#include <functional>
#include <map>

#include "key_envelope_rotation_test_support.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorlaken {
namespace {

using namespace rotationtest;  // NOLINT(google-build-using-namespace)
using FileError = VorlakenFileSystemError;
using FileCode = VorlakenFileSystemErrorCode;
using testkit::TemporaryDirectory;

// These are 26 bytes, and the line feed is one of them. The first 25 alone count as an unfinished
// marker and are completed, while a 27th byte makes the root refused.
const Bytes ownerMarker = testkit::bytesOf("VORLAKEN-KEY-ENVELOPES-V1\n");
// Compared as a whole vector, so the order counts as well as the names. The pointer file is absent
// because a store has none before its first rotation.
const std::vector<std::string> rootNames{"activations", "envelopes", "owner-v1", "retirements",
                                         "temporary"};

// lstat does not follow a symbolic link, so a link would report its own mode and not that of its
// target. The mask keeps the setuid, setgid and sticky bits too, so a comparison with 0700 also
// fails when one of those is set.
mode_t modeOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0);
  return status.st_mode & 07777;
}

class RotationStoreRoot : public testing::Test {
 protected:
  TemporaryDirectory directory_;
  // Declared after directory_, because members are initialised in that order and this path is
  // built from it. Nothing is created here, so a test decides whether the store finds no
  // directory, an empty one or a filled one.
  fs::path root_ = directory_.path() / "store";
};

TEST_F(RotationStoreRoot, CreatesAMissingRootDurablyAndPrivately) {
  std::map<int, std::string> openDirectories;
  std::vector<std::string> synchronized;
  auto calls = VorlakenSystemCalls::posix();
  calls.openat = [&](int at, const char* path, int flags, mode_t mode) {
    // Descriptor numbers are reused, so every open says what its number now stands for.
    const int descriptor = ::openat(at, path, flags, mode);
    // Without this, a number first used for a directory and later for a plain file would still
    // carry the directory's name, and a flush of that file would be logged as one of the
    // directory. After a failed open the key is -1, which was never stored.
    openDirectories.erase(descriptor);
    if ((flags & O_DIRECTORY) != 0 && descriptor >= 0) {
      // The last path component is enough to tell the directories apart, and it is the same
      // whether the store opens by full path or relative to another descriptor.
      openDirectories[descriptor] = fs::path(path).filename().string();
    }
    return descriptor;
  };
  calls.fsync = [&](int descriptor) {
    // Looking the number up first keeps operator[] from inserting an empty name. Flushes of other
    // descriptors still take place, they are just not listed.
    if (openDirectories.contains(descriptor)) {
      synchronized.push_back(openDirectories[descriptor]);
    }
    return ::fsync(descriptor);
  };
  const Store store = makeStore(root_, sequentialIdentifiers(), calls);
  EXPECT_EQ(store.rootURL(), root_);
  EXPECT_EQ(store.activePointerURL(), root_ / "active-pointer.cbor");
  EXPECT_EQ(namesIn(root_), rootNames);
  EXPECT_EQ(testkit::readFile(root_ / "owner-v1"), ownerMarker);
  EXPECT_EQ(modeOf(root_), 0700U);
  EXPECT_EQ(modeOf(root_ / "envelopes"), 0700U);
  EXPECT_EQ(modeOf(root_ / "owner-v1"), 0600U);
  // The parent, each new directory, then the root before and after the marker.
  EXPECT_EQ(synchronized, (std::vector<std::string>{directory_.path().filename().string(),
                                                    "envelopes", "activations", "retirements",
                                                    "temporary", "store", "store"}));
  // Asked last, so that whatever this call opens or flushes cannot enter the list compared above.
  EXPECT_EQ(store.status(), Status::empty());
}

TEST_F(RotationStoreRoot, RefusesABadSlotIdentifierBeforeTouchingTheFileSystem) {
  // The error carries the required count first and the given one second, here 16 and 15. That the
  // root does not exist afterwards shows that the length is checked before the directory is made.
  EXPECT_THAT([&] { Store(root_, defaultTarget, Bytes(15, 1)); },
              Throws<Error>(Eq(Error::invalidIdentifierByteCount(16, 15))));
  EXPECT_FALSE(fs::exists(root_));
  // The slot identifier is valid here, so the call gets as far as creating the directory. The
  // store makes just the last component of its path: with "missing" absent as well, the attempt
  // ends in ENOENT.
  EXPECT_THAT(
      [&] { Store(directory_.path() / "missing" / "store", defaultTarget, slotIdentifier); },
      Throws<FileError>(Eq(FileError(FileCode::makeDirectory, ENOENT))));
}

TEST_F(RotationStoreRoot, AdoptsAnEmptyDirectoryAndReopensItsOwnRoot) {
  fs::create_directory(root_);
  // The returned store is a temporary and is gone at the end of this statement, so the second one
  // below has to recognise the root from what is on disk.
  makeStore(root_);
  EXPECT_EQ(namesIn(root_), rootNames);
  const Store reopened = makeStore(root_);
  EXPECT_EQ(reopened.status(), Status::empty());
}

// What an interrupted creation leaves behind is completed, not refused: the store never bricks
// itself.
TEST_F(RotationStoreRoot, CompletesARootThatACreationLeftUnfinished) {
  // The cases follow a creation step by step: the directories first, then the marker. The partial
  // markers hold the first 0, 12 and 25 bytes of the full 26. Being a prefix is what sets them
  // apart from a foreign marker, which is refused.
  const struct {
    const char* name;
    std::vector<std::string> directories;
    // No value means that the file does not exist, while an empty string means that it exists with
    // no bytes. Both states have to be completed.
    std::optional<std::string> marker;
  } cases[] = {
      {"root only", {}, std::nullopt},
      {"one directory", {"envelopes"}, std::nullopt},
      {"every directory", {"envelopes", "activations", "retirements", "temporary"}, std::nullopt},
      {"an empty marker", {"envelopes", "activations", "retirements", "temporary"}, ""},
      {"a marker cut short",
       {"envelopes", "activations", "retirements", "temporary"},
       "VORLAKEN-KEY"},
      {"a marker without its line feed",
       {"envelopes", "activations", "retirements", "temporary"},
       "VORLAKEN-KEY-ENVELOPES-V1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TemporaryDirectory directory;
    const fs::path root = directory.path() / "store";
    fs::create_directory(root);
    for (const auto& name : c.directories) {
      fs::create_directory(root / name);
    }
    if (c.marker) {
      testkit::writeFile(root / "owner-v1", testkit::bytesOf(*c.marker));
    }
    const Store store = makeStore(root);
    EXPECT_EQ(namesIn(root), rootNames);
    // Finding the marker is not enough: a partial one must have been replaced by the full text, or
    // the next opening would meet the same unfinished root.
    EXPECT_EQ(testkit::readFile(root / "owner-v1"), ownerMarker);
    EXPECT_EQ(store.status(), Status::empty());
  }
}

TEST_F(RotationStoreRoot, RefusesARootThatIsNotItsOwn) {
  // Creates the root and the marker but none of the four directories; a case that needs them adds
  // them itself.
  const auto withMarker = [](const fs::path& root, const Bytes& marker) {
    fs::create_directory(root);
    testkit::writeFile(root / "owner-v1", marker);
  };
  // The valid marker plus one byte. A check that compared just the first 26 bytes would accept it.
  Bytes longMarker = ownerMarker;
  longMarker.push_back('\n');
  const struct {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    Error expected;
  } cases[] = {
      {"an unrelated file",
       [](const fs::path& root) {
         fs::create_directory(root);
         testkit::writeFile(root / "notes.txt", testkit::bytesOf("x"));
       },
       Error::invalidRoot()},
      {"seven entries",
       [&](const fs::path& root) {
         // The marker and six directories make seven entries. A complete root has five, or six
         // once active-pointer.cbor exists, so this is one more than a valid root can hold.
         withMarker(root, ownerMarker);
         for (const char* name :
              {"envelopes", "activations", "retirements", "temporary", "a", "b"}) {
           fs::create_directory(root / name);
         }
       },
       Error::invalidRoot()},
      {"a marker with one byte more", [&](const fs::path& root) { withMarker(root, longMarker); },
       Error::invalidRoot()},
      {"another marker",
       [&](const fs::path& root) {
         withMarker(root, testkit::bytesOf("VORLAKEN-KEY-ENVELOPES-V2\n"));
       },
       Error::invalidRoot()},
      {"a linked marker",
       [&](const fs::path& root) {
         // The link leads to a file with the right bytes, so the link itself is the reason for the
         // refusal. The target lies beside the root to keep the root's own listing down to one
         // name.
         fs::create_directory(root);
         testkit::writeFile(root.parent_path() / "marker", ownerMarker);
         fs::create_symlink(root.parent_path() / "marker", root / "owner-v1");
       },
       Error::invalidRoot()},
      {"an unfinished root already holding a record",
       [](const fs::path& root) {
         // A root without a marker may be completed only while it holds no data. An empty
         // "envelopes" is accepted as an unfinished creation, but a single file in it, even of one
         // byte, is not.
         fs::create_directories(root / "envelopes");
         testkit::writeFile(root / "envelopes" / fileName(identifier(1)), Bytes{1});
       },
       Error::invalidRoot()},
      {"an unfinished root with a pointer",
       [](const fs::path& root) {
         fs::create_directories(root / "envelopes");
         testkit::writeFile(root / "active-pointer.cbor", Bytes{1});
       },
       Error::invalidRoot()},
      {"a file as the root",
       [](const fs::path& root) { testkit::writeFile(root, testkit::bytesOf("x")); },
       Error::invalidRoot()},
      {"a linked root",
       [](const fs::path& root) {
         // The target is an empty directory, which would be adopted if it were named directly. A
         // linked root gets an error of its own instead of invalidRoot.
         fs::create_directory(root.parent_path() / "real");
         fs::create_directory_symlink(root.parent_path() / "real", root);
       },
       Error::symbolicLinkNotAllowed()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TemporaryDirectory directory;
    const fs::path root = directory.path() / "store";
    c.prepare(root);
    // symlink_status looks at the entry itself, so the linked root and the plain file both give
    // false here. Those two cases check the error alone, since there is no directory at that path
    // to list.
    const bool inspectable = fs::is_directory(fs::symlink_status(root));
    const Contents before = inspectable ? contentsOf(root) : Contents{};
    EXPECT_THAT([&] { makeStore(root); }, Throws<Error>(Eq(c.expected)));
    if (inspectable) {
      EXPECT_EQ(contentsOf(root), before);
    }
  }
}

// Every operation validates the root first; these break an existing store.
TEST_F(RotationStoreRoot, EveryOperationRefusesARootThatChanged) {
  using Check = std::function<void(const std::function<void()>&)>;
  // The closure takes a copy of the error, because the argument is a temporary that is gone by the
  // time the check runs in the loop below.
  const auto refusedWith = [](const Error& error) -> Check {
    return [error](const std::function<void()>& operation) {
      EXPECT_THAT(operation, Throws<Error>(Eq(error)));
    };
  };
  // An entry that has disappeared is reported as the file system's own error, not as one of the
  // store's.
  const Check missing = [](const std::function<void()>& operation) {
    EXPECT_THAT(operation, Throws<FileError>(Eq(FileError(FileCode::stat, ENOENT))));
  };
  Bytes longMarker = ownerMarker;
  longMarker.push_back('\n');
  const struct {
    const char* name;
    std::function<void(const fs::path&)> damage;
    Check check;
  } cases[] = {
      {"an extra hidden file",
       [](const fs::path& root) { testkit::writeFile(root / ".DS_Store", Bytes{1}); },
       refusedWith(Error::unexpectedEntry())},
      {"a marker with one byte more",
       [&](const fs::path& root) { testkit::writeFile(root / "owner-v1", longMarker); },
       refusedWith(Error::invalidRoot())},
      {"a file in place of a directory",
       [](const fs::path& root) {
         // This remove deletes a directory only when it is empty, which holds because nothing has
         // been retired in this store.
         fs::remove(root / "retirements");
         testkit::writeFile(root / "retirements", Bytes{1});
       },
       refusedWith(Error::invalidRoot())},
      {"a linked directory",
       [](const fs::path& root) {
         fs::remove(root / "temporary");
         // The link resolves to a real directory within the same root, so a check that followed
         // links would find nothing wrong.
         fs::create_directory_symlink(root / "envelopes", root / "temporary");
       },
       refusedWith(Error::symbolicLinkNotAllowed())},
      {"no marker", [](const fs::path& root) { fs::remove(root / "owner-v1"); }, missing},
      {"no activation directory",
       [](const fs::path& root) { fs::remove_all(root / "activations"); }, missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TemporaryDirectory directory;
    const fs::path root = directory.path() / "store";
    const Store store = makeStore(root);
    // Gives the operations below an active envelope to work on. The second rotation names this
    // activation as its expectation, so its refusal cannot come from a mismatch.
    const auto first = rotate(store, std::nullopt, identifier(0xC1), envelope(1));
    c.damage(root);
    const auto before = contentsOf(root);
    c.check([&] { store.status(); });
    c.check([&] { store.activeEnvelope(); });
    c.check([&] { store.reconcilePointer(); });
    c.check(
        [&] { rotate(store, first.active.activationIdentifier, identifier(0xC2), envelope(2)); });
    // 0xC2 was never published here. The expected error is still that of the damaged root, which
    // shows that the root is checked before the candidate is looked up.
    c.check([&] {
      store.authorizeRetirement(identifier(0xC2), Evidence::portableRestoreTestedAtDestination,
                                acceptEnvelope);
    });
    // The snapshot was taken after the damage, so this shows that no operation repaired the root
    // or left a file behind.
    EXPECT_EQ(contentsOf(root), before);
  }
}

TEST_F(RotationStoreRoot, AMissingPointerIsNoError) {
  const Store store = makeStore(root_);
  rotate(store, std::nullopt, identifier(0xC1), envelope(1));
  // The state is worked out from the activation files, so losing the pointer does not change the
  // answer.
  fs::remove(store.activePointerURL());
  EXPECT_EQ(store.status().kind(), Status::Kind::active);
}

TEST_F(RotationStoreRoot, ReadsRecordFilesWithinTheirBound) {
  const Store store = makeStore(root_);
  const fs::path file = store.temporaryDirectoryURL() / "file";
  // 8192 bytes is the largest size accepted, and one byte more is malformedRecord. The reader does
  // not look at the content, so a run of equal bytes will do.
  testkit::writeFile(file, Bytes(8192, 7));
  EXPECT_EQ(Internal::readBounded(store, file), Bytes(8192, 7));
  testkit::writeFile(file, Bytes(8193, 7));
  EXPECT_THAT([&] { Internal::readBounded(store, file); },
              Throws<Error>(Eq(Error::malformedRecord())));
  testkit::writeFile(file, Bytes{});
  // An empty file is within the bound and comes back as no bytes. Refusing it as a record is left
  // to whoever decodes it.
  EXPECT_EQ(Internal::readBounded(store, file), Bytes{});
  fs::create_symlink(file, store.temporaryDirectoryURL() / "link");
  EXPECT_THAT([&] { Internal::readBounded(store, store.temporaryDirectoryURL() / "link"); },
              Throws<Error>(Eq(Error::symbolicLinkNotAllowed())));
  // A directory does exist, so stat succeeds, but it is not a file to read: the result is
  // missingRecord. A path with nothing behind it fails earlier, in stat, with ENOENT.
  EXPECT_THAT([&] { Internal::readBounded(store, store.envelopeDirectoryURL()); },
              Throws<Error>(Eq(Error::missingRecord())));
  EXPECT_THAT([&] { Internal::readBounded(store, store.temporaryDirectoryURL() / "missing"); },
              Throws<FileError>(Eq(FileError(FileCode::stat, ENOENT))));
}

TEST_F(RotationStoreRoot, ListsOnlyRecordFilesNamedByAnIdentifier) {
  const Store store = makeStore(root_);
  const fs::path directory = store.activationDirectoryURL();
  const std::string upper = "000102030405060708090A0B0C0D0E0F.cbor";
  const std::string lower = "ff0102030405060708090a0b0c0d0e0f.cbor";
  // The one-byte contents are not valid records, so the listing goes by name and file type without
  // decoding. The files are written in the reverse of the expected order, which shows that the
  // result is sorted, and hexadecimal digits are accepted in either case.
  testkit::writeFile(directory / lower, Bytes{1});
  testkit::writeFile(directory / upper, Bytes{1});
  EXPECT_EQ(Internal::recordURLs(store, directory),
            (std::vector<fs::path>{directory / upper, directory / lower}));

  const struct {
    const char* name;
    std::function<void(const fs::path&)> add;
    Error expected;
  } cases[] = {
      {"a one-letter name", [](const fs::path& d) { testkit::writeFile(d / "a.cbor", Bytes{1}); },
       Error::unexpectedEntry()},
      {"the extension in capitals",
       [](const fs::path& d) {
         testkit::writeFile(d / "000102030405060708090a0b0c0d0e0f.CBOR", Bytes{1});
       },
       Error::unexpectedEntry()},
      {"31 digits",
       [](const fs::path& d) {
         testkit::writeFile(d / "000102030405060708090a0b0c0d0e0.cbor", Bytes{1});
       },
       Error::unexpectedEntry()},
      {"a subdirectory",
       [](const fs::path& d) { fs::create_directory(d / "000102030405060708090a0b0c0d0eee.cbor"); },
       Error::unexpectedEntry()},
      {"a symbolic link",
       [](const fs::path& d) {
         // The target does not exist. The link is still reported as a link, because the entry is
         // examined without following it.
         fs::create_symlink(d / "elsewhere", d / "000102030405060708090a0b0c0d0e11.cbor");
       },
       Error::symbolicLinkNotAllowed()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory for each case keeps one bad entry from hiding the next. It lies outside the
    // store's root, which recordURLs accepts.
    const TemporaryDirectory other;
    c.add(other.path());
    EXPECT_THAT([&] { Internal::recordURLs(store, other.path()); }, Throws<Error>(Eq(c.expected)));
  }
}

TEST_F(RotationStoreRoot, PublishesAnImmutableRecordOrNothing) {
  for (const bool refusesNoReplace : {false, true}) {
    SCOPED_TRACE(refusesNoReplace ? "link and unlink" : "renameat2");
    const TemporaryDirectory directory;
    auto calls = VorlakenSystemCalls::posix();
    if (refusesNoReplace) {
      // The no-replace move is answered with EINVAL, as by a file system that does not support the
      // flag. A move without flags is refused too, so publishing cannot succeed by falling back to
      // a rename that would overwrite an existing record.
      calls.renameat2 = [](int, const char*, int, const char*, unsigned int flags) {
        errno = flags != 0 ? EINVAL : EPERM;
        return -1;
      };
    }
    const Store store = makeStore(directory.path() / "store", sequentialIdentifiers(), calls);
    const fs::path final = store.envelopeDirectoryURL() / fileName(identifier(1));
    Internal::writeImmutable(store, Bytes(8192, 3), final);
    EXPECT_EQ(testkit::readFile(final), Bytes(8192, 3));
    EXPECT_EQ(modeOf(final), 0600U);

    // The content is different and much shorter, so an overwrite would show when the file is read
    // again below.
    EXPECT_THAT([&] { Internal::writeImmutable(store, Bytes{4}, final); },
                Throws<Error>(Eq(Error::duplicateRecord())));
    EXPECT_THAT(
        [&] { Internal::writeImmutable(store, Bytes(8193, 3), final.parent_path() / "other"); },
        Throws<Error>(Eq(Error::malformedRecord())));
    EXPECT_EQ(testkit::readFile(final), Bytes(8192, 3));
    // One name left means that the oversized write to "other" did not create even an empty file.
    EXPECT_EQ(namesIn(store.envelopeDirectoryURL()),
              std::vector<std::string>{fileName(identifier(1))});
    EXPECT_TRUE(namesIn(store.temporaryDirectoryURL()).empty());
  }
}

TEST_F(RotationStoreRoot, AFailedPublicationLeavesNoTemporaryFile) {
  auto calls = VorlakenSystemCalls::posix();
  // Stays false while the store is created, because creation flushes as well and would fail in the
  // constructor. The closure refers to this variable, so setting it later also reaches the store's
  // own copy of the call table.
  bool failSync = false;
  calls.fsync = [&](int descriptor) {
    if (failSync) {
      errno = EIO;
      return -1;
    }
    return ::fsync(descriptor);
  };
  const Store store = makeStore(root_, sequentialIdentifiers(), calls);
  failSync = true;
  const fs::path final = store.envelopeDirectoryURL() / fileName(identifier(1));
  EXPECT_THAT(
      [&] {
        // The error is the file's sync and not directorySyncFailed, so the publication stopped at
        // the record's own flush, before the final name was taken.
        Internal::writeImmutable(store, Bytes{1, 2}, final);
      },
      Throws<FileError>(Eq(FileError(FileCode::sync, EIO))));
  EXPECT_FALSE(fs::exists(final));
  EXPECT_TRUE(namesIn(store.temporaryDirectoryURL()).empty());
}

TEST_F(RotationStoreRoot, EveryFailedDirectoryFlushIsAnError) {
  auto calls = VorlakenSystemCalls::posix();
  // No value lets each flush through, which the creation of the store needs.
  std::optional<int> refusal;
  calls.fsync = [&](int descriptor) {
    struct stat status {};
    // Refuses directories alone. File flushes go on working, so a publication gets as far as the
    // flush that follows the move.
    if (refusal && ::fstat(descriptor, &status) == 0 && S_ISDIR(status.st_mode)) {
      errno = *refusal;
      return -1;
    }
    return ::fsync(descriptor);
  };
  const Store store = makeStore(root_, sequentialIdentifiers(), calls);
  // EPERM and EINVAL are what a file provider answers; here they are failures all the same.
  for (const int errnoValue : {EPERM, EINVAL, EIO}) {
    SCOPED_TRACE(errnoValue);
    refusal = errnoValue;
    EXPECT_THAT([&] { Internal::synchronizeDirectory(store, store.envelopeDirectoryURL()); },
                Throws<Error>(Eq(Error::directorySyncFailed(errnoValue))));
  }
  // A publication whose directory flush fails leaves its final file in place.
  refusal = EPERM;
  const fs::path final = store.envelopeDirectoryURL() / fileName(identifier(1));
  EXPECT_THAT([&] { Internal::writeImmutable(store, Bytes{1}, final); },
              Throws<Error>(Eq(Error::directorySyncFailed(EPERM))));
  EXPECT_EQ(testkit::readFile(final), Bytes{1});
  EXPECT_TRUE(namesIn(store.temporaryDirectoryURL()).empty());
  refusal.reset();
  // The refusal is lifted, so this failure comes from the absent directory itself. It is reported
  // as the same kind of error, with ENOENT as its value.
  EXPECT_THAT([&] { Internal::synchronizeDirectory(store, root_ / "missing"); },
              Throws<Error>(Eq(Error::directorySyncFailed(ENOENT))));
}

TEST_F(RotationStoreRoot, ChecksGeneratedIdentifiers) {
  // Construction succeeds, so the generator is not tried out at that point. Its result is measured
  // when an identifier is drawn.
  const Store wrongLength = makeStore(root_, [] { return Bytes(15, 1); });
  EXPECT_THAT([&] { Internal::checkedRandomIdentifier(wrongLength); },
              Throws<Error>(Eq(Error::invalidIdentifierByteCount(16, 15))));
  // An exception from the generator reaches the caller unchanged, with its code.
  const Store failing =
      makeStore(root_, []() -> Bytes { throw Error::randomGenerationFailed(-25); });
  EXPECT_THAT([&] { Internal::checkedRandomIdentifier(failing); },
              Throws<Error>(Eq(Error::randomGenerationFailed(-25))));
  // Built without a generator argument, so the default one supplies the activation identifier,
  // whose length is all that can be predicted.
  const Store system(root_, defaultTarget, slotIdentifier);
  const auto first = rotate(system, std::nullopt, identifier(0xC1), envelope(1));
  EXPECT_EQ(first.active.activationIdentifier.size(), 16U);
}

}  // namespace
}  // namespace vorlaken
