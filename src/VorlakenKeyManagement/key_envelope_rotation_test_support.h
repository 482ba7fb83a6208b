#pragma once

// Stores in fresh temporary directories, readable identifiers, and helpers that look at or craft
// what lies on disk, for the rotation store's tests.

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenCore/hex.h"
#include "VorlakenCryptoPrimitives/sha256.h"
#include "VorlakenKeyManagement/key_envelope_rotation_store_v1.h"
#include "VorlakenTestKit/test_bytes.h"

#include "key_envelope_rotation_records_v1.h"
#include "key_envelope_rotation_store_v1_internal.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorlaken::rotationtest {

namespace fs = std::filesystem;
using Store = VorlakenKeyEnvelopeRotationStoreV1;
using Internal = VorlakenKeyEnvelopeRotationStoreV1Internal;
using Error = VorlakenKeyEnvelopeRotationStoreV1Error;
using FaultPoint = VorlakenKeyEnvelopeRotationFaultPointV1;
using Target = VorlakenKeyEnvelopeRotationTargetV1;
using Evidence = VorlakenKeyEnvelopeRetirementEvidenceV1;
using Status = VorlakenKeyEnvelopeRotationStatusV1;
using Active = VorlakenKeyEnvelopeRotationActiveV1;
using Receipt = VorlakenKeyEnvelopeRotationReceiptV1;
using Bytes = std::vector<std::uint8_t>;
using testing::Eq;
using testing::Throws;

inline constexpr Target defaultTarget = Target::portableBackupPackageMasterKey;

// A 16-byte identifier whose first byte names it.
inline Bytes identifier(std::uint8_t first, std::uint8_t fill = 0xA0) {
  Bytes id(16, fill);
  id[0] = first;
  return id;
}

// The n-th of a series of identifiers (n below 65,536) whose first byte names the series.
inline Bytes numbered(std::uint8_t series, std::size_t n) {
  Bytes id = identifier(series);
  id[1] = static_cast<std::uint8_t>(n >> 8);
  id[2] = static_cast<std::uint8_t>(n);
  return id;
}

inline const Bytes slotIdentifier = identifier(0x5A, 0x55);

inline Bytes envelope(std::uint8_t fill, std::size_t count = 48) { return Bytes(count, fill); }

// Activation identifiers 0x01 A0..., 0x02 A0..., ... in the order they are drawn.
inline Store::RandomIdentifierFunction sequentialIdentifiers(std::uint8_t first = 1) {
  auto next = std::make_shared<std::uint8_t>(first);
  return [next] { return identifier((*next)++); };
}

inline Store makeStore(const fs::path& root,
                       Store::RandomIdentifierFunction random = sequentialIdentifiers(),
                       const VorlakenSystemCalls& calls = VorlakenSystemCalls::posix()) {
  return Internal::make(root, defaultTarget, slotIdentifier, calls, std::move(random));
}

inline void acceptEnvelope(std::span<const std::uint8_t> /*envelope*/) {}

inline std::optional<std::span<const std::uint8_t>> expecting(const Bytes& activation) {
  return std::span<const std::uint8_t>(activation);
}

inline Receipt rotate(const Store& store, std::optional<Bytes> expected, const Bytes& candidate,
                      const Bytes& envelopeBytes) {
  std::optional<std::span<const std::uint8_t>> expectation;
  if (expected) {
    expectation = std::span<const std::uint8_t>(*expected);
  }
  return store.rotate(expectation, candidate, envelopeBytes, acceptEnvelope);
}

inline std::string fileName(const Bytes& identifierBytes) {
  return lowercaseHex(identifierBytes) + ".cbor";
}

// The names in a directory of the store, sorted.
inline std::vector<std::string> namesIn(const fs::path& directory) {
  return testkit::directoryNames(directory);
}

// Every file of the store: its path relative to the root, and its content.
using Contents = std::vector<std::pair<std::string, Bytes>>;

// A snapshot of the store's files, to show that an operation changed nothing.
inline Contents contentsOf(const fs::path& root) {
  Contents contents;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      contents.emplace_back(fs::relative(entry.path(), root).string(),
                            testkit::readFile(entry.path()));
    }
  }
  std::sort(contents.begin(), contents.end());
  return contents;
}

inline Store::CandidateRecord candidateRecord(const Bytes& id, std::uint64_t generation,
                                              const Bytes& envelopeBytes,
                                              const Bytes& slot = slotIdentifier) {
  return Store::CandidateRecord::withEnvelope(defaultTarget, slot, id, generation, envelopeBytes);
}

inline Store::ActivationRecord activationRecord(const Bytes& id, const Store::CandidateRecord& c,
                                                std::optional<Bytes> parent,
                                                const Bytes& slot = slotIdentifier) {
  return Store::ActivationRecord(defaultTarget, slot, id, c.identifier(), c.generation(),
                                 std::move(parent), VorlakenSHA256::digest(c.encoded()));
}

// The system's calls, but removing an envelope file fails with EIO: a retirement then stops
// between its record and the deletion, as one killed there would.
inline VorlakenSystemCalls failingEnvelopeRemoval() {
  VorlakenSystemCalls calls = VorlakenSystemCalls::posix();
  calls.unlinkat = [](int directory, const char* path, int flags) {
    if (std::string_view(path).find("/envelopes/") != std::string_view::npos) {
      errno = EIO;
      return -1;
    }
    return ::unlinkat(directory, path, flags);
  };
  return calls;
}

// The system's calls, with a log of the steps that decide what a power cut can leave on disk of a
// store: each directory flush ("flush envelopes", "flush root"), each move of a file into place
// ("move activations/<name>", "move active-pointer.cbor") and each removal ("remove
// envelopes/<name>"), named relative to the store's root. Staging files in "temporary" are left
// out. The flush that would make a change in one directory durable can be made to fail: the file
// moved in (or removed) then stays so without having been made durable, as when its writer dies
// between the change and the flush. Lives as long as every store made with its calls; one thread
// at a time.
class DurableStepLog {
 public:
  explicit DurableStepLog(fs::path root) : root_(std::move(root)) {
    calls_.openat = [this](int at, const char* path, int flags, mode_t mode) {
      // Descriptor numbers are reused, so every open says what its number now stands for.
      const int descriptor = ::openat(at, path, flags, mode);
      directories_.erase(descriptor);
      if (descriptor >= 0 && (flags & O_DIRECTORY) != 0) {
        directories_[descriptor] = nameOf(path);
      }
      return descriptor;
    };
    calls_.fsync = [this](int descriptor) {
      const auto directory = directories_.find(descriptor);
      struct stat status {};
      if (directory == directories_.end() || ::fstat(descriptor, &status) != 0 ||
          !S_ISDIR(status.st_mode)) {
        return ::fsync(descriptor);
      }
      if (directory->second == failingFlush_ && changed_.contains(directory->second)) {
        errno = EIO;
        return -1;
      }
      const int result = ::fsync(descriptor);
      if (result == 0) {
        steps_.push_back("flush " + directory->second);
        changed_.erase(directory->second);
      }
      return result;
    };
    calls_.renameat2 = [this](int from, const char* source, int to, const char* target,
                              unsigned int flags) {
      const int result = ::renameat2(from, source, to, target, flags);
      note(result, "move ", target);
      return result;
    };
    calls_.linkat = [this](int from, const char* source, int to, const char* target, int flags) {
      const int result = ::linkat(from, source, to, target, flags);
      note(result, "move ", target);
      return result;
    };
    calls_.unlinkat = [this](int at, const char* path, int flags) {
      const int result = ::unlinkat(at, path, flags);
      note(result, "remove ", path);
      return result;
    };
  }
  DurableStepLog(const DurableStepLog&) = delete;
  DurableStepLog& operator=(const DurableStepLog&) = delete;

  const VorlakenSystemCalls& calls() const { return calls_; }
  // The steps since the last call, in the order they were taken.
  std::vector<std::string> take() { return std::exchange(steps_, {}); }
  // From now on, until it is called again, a flush of `directory` ("envelopes", "root", ...)
  // fails with EIO while something was moved into it or removed from it since its last flush.
  void failFlushOf(std::optional<std::string> directory) { failingFlush_ = std::move(directory); }

 private:
  std::string nameOf(const char* path) const {
    const fs::path relative = fs::path(path).lexically_relative(root_);
    return relative == "." ? "root" : relative.string();
  }
  void note(int result, std::string_view step, const char* path) {
    const std::string name = nameOf(path);
    if (result == 0 && !name.starts_with("temporary/")) {
      steps_.push_back(std::string(step) + name);
      const fs::path parent = fs::path(name).parent_path();
      changed_.insert(parent.empty() ? "root" : parent.string());
    }
  }

  fs::path root_;
  VorlakenSystemCalls calls_ = VorlakenSystemCalls::posix();
  std::map<int, std::string> directories_;  // open directory descriptors and what they name
  std::vector<std::string> steps_;
  std::set<std::string> changed_;  // directories changed since their last flush
  std::optional<std::string> failingFlush_;
};

// Writes a record file by hand, as another writer (or a damaged disk) might.
inline void place(const fs::path& directory, const Bytes& id, const Bytes& encoded) {
  testkit::writeFile(directory / fileName(id), encoded);
}

}  // namespace vorlaken::rotationtest
