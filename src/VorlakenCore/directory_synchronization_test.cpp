/*
 * Exercises directory syncing on real temporary directories, replacing single entries of the POSIX
 * call table to force failures that a real file system would not give on demand. Both the path and
 * the descriptor forms are run, since they share the errno sorting but check their input
 * differently.
 */
#include "VorlakenCore/directory_synchronization.h"

#include <cerrno>
#include <filesystem>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenCryptoSupport/posix_file.h"
#include "VorlakenTestKit/test_bytes.h"

#include <fcntl.h>
#include <unistd.h>

namespace vorlaken {
namespace {

namespace fs = std::filesystem;
namespace Sync = VorlakenDirectorySynchronization;
using Error = VorlakenDirectorySynchronizationError;
using Code = VorlakenDirectorySynchronizationErrorCode;
using Outcome = VorlakenDirectorySynchronizationOutcome;
using testing::Eq;
using testing::Throws;
using testkit::TemporaryDirectory;

// The returned owner must outlive each use of its get() value, because destroying it closes the
// descriptor.
UniqueFileDescriptor openDirectory(const fs::path& path) {
  return UniqueFileDescriptor(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Builds a table whose fsync fails with the given errno while its other calls stay real, so the
// checks and the open still succeed. The lambda sets errno before returning -1 because the code
// under test reads it right after the failure, and it captures the number by value because it
// outlives this function.
VorlakenSystemCalls failingFsync(int errnoValue) {
  auto calls = VorlakenSystemCalls::posix();
  calls.fsync = [errnoValue](int) {
    errno = errnoValue;
    return -1;
  };
  return calls;
}

TEST(DirectorySynchronization, ARealDirectoryIsSynchronized) {
  const TemporaryDirectory directory;
  EXPECT_EQ(Sync::synchronizeAfterMutation(directory.path()), Outcome::synchronized);
  const auto descriptor = openDirectory(directory.path());
  EXPECT_EQ(Sync::synchronizeAfterMutation(descriptor.get()), Outcome::synchronized);
  // The descriptor form leaves the descriptor open.
  EXPECT_EQ(::fcntl(descriptor.get(), F_GETFD), FD_CLOEXEC);
}

TEST(DirectorySynchronization, WhatIsNotARealDirectoryIsInvalidNotASystemCallFailure) {
  const TemporaryDirectory directory;
  fs::create_directory(directory.path() / "real");
  fs::create_directory_symlink(directory.path() / "real", directory.path() / "link");
  testkit::writeFile(directory.path() / "file", std::vector<std::uint8_t>{1});
  // Each name fails for its own reason: "missing" has no status to read, "file" has a regular
  // file's mode, and "link" is rejected although its target is a directory, because the check does
  // not follow it.
  for (const char* name : {"missing", "file", "link"}) {
    SCOPED_TRACE(name);
    EXPECT_THAT([&] { Sync::synchronizeAfterMutation(directory.path() / name); },
                Throws<Error>(Eq(Error(Code::invalidDirectory))));
  }
  // This descriptor is valid, so fstat succeeds and the mode test rejects it; the -1 below fails
  // in fstat itself.
  const UniqueFileDescriptor file(::open((directory.path() / "file").c_str(), O_RDONLY));
  EXPECT_THAT([&] { Sync::synchronizeAfterMutation(file.get()); },
              Throws<Error>(Eq(Error(Code::invalidDirectory))));
  EXPECT_THAT([&] { Sync::synchronizeAfterMutation(-1); },
              Throws<Error>(Eq(Error(Code::invalidDirectory))));
}

TEST(DirectorySynchronization, AnFsyncRefusalOfTheProviderSetIsDelegatedAndAnyOtherThrows) {
  const TemporaryDirectory directory;
  const auto descriptor = openDirectory(directory.path());
  // On Linux ENOTSUP and EOPNOTSUPP are equal, so one value simply runs twice.
  for (const int refusal : {EPERM, EBADF, EACCES, EINVAL, ENOTSUP, ENOSYS, EOPNOTSUPP}) {
    SCOPED_TRACE(refusal);
    const auto calls = failingFsync(refusal);
    EXPECT_EQ(Sync::synchronizeAfterMutation(directory.path(), calls),
              Outcome::delegatedToFileProvider);
    EXPECT_EQ(Sync::synchronizeAfterMutation(descriptor.get(), calls),
              Outcome::delegatedToFileProvider);
  }
  for (const int failure : {EIO, ENOSPC, EROFS}) {
    SCOPED_TRACE(failure);
    const auto calls = failingFsync(failure);
    const Error expected(Code::systemCallFailed, static_cast<std::uint64_t>(failure));
    EXPECT_THAT([&] { Sync::synchronizeAfterMutation(directory.path(), calls); },
                Throws<Error>(Eq(expected)));
    EXPECT_THAT([&] { Sync::synchronizeAfterMutation(descriptor.get(), calls); },
                Throws<Error>(Eq(expected)));
  }
}

TEST(DirectorySynchronization, AnOpenRefusalIsJudgedByTheSameSet) {
  const TemporaryDirectory directory;
  auto calls = VorlakenSystemCalls::posix();
  int refusal = 0;
  // Captures refusal by reference, so assigning it below changes what the next open reports
  // without rebuilding the table. The status check before the open still uses the real call;
  // otherwise the result would be invalidDirectory.
  calls.openat = [&](int, const char*, int, mode_t) {
    errno = refusal;
    return -1;
  };
  refusal = EACCES;
  EXPECT_EQ(Sync::synchronizeAfterMutation(directory.path(), calls),
            Outcome::delegatedToFileProvider);
  // EMFILE, too many open descriptors, is outside the set, so the same failing open now throws
  // instead of returning an outcome.
  refusal = EMFILE;
  EXPECT_THAT([&] { Sync::synchronizeAfterMutation(directory.path(), calls); },
              Throws<Error>(Eq(Error(Code::systemCallFailed, EMFILE))));
}

TEST(DirectorySynchronization, TheProviderSetHoldsExactlyTheSevenNames) {
  for (const int member : {EPERM, EBADF, EACCES, EINVAL, ENOTSUP, ENOSYS, EOPNOTSUPP}) {
    EXPECT_TRUE(Sync::providerOwnsDirectoryDurability(member)) << member;
  }
  // Besides real errno values outside the set, 0 and -1 check that a success code or a raw failure
  // return is not taken for a member.
  for (const int other : {0, ENOENT, EIO, EINTR, ENOSPC, EROFS, EDQUOT, -1}) {
    EXPECT_FALSE(Sync::providerOwnsDirectoryDurability(other)) << other;
  }
}

}  // namespace
}  // namespace vorlaken
