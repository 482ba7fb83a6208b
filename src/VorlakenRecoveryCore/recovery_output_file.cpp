// Every file an export writes goes through one object that creates it exclusively, counts and
// hashes what it writes, and keeps the file only once it is complete, verified and durable; the
// two documents are streamed into it as they are written.

#include <algorithm>
#include <limits>
#include <new>
#include <string>
#include <string_view>

#include "recovery_exporter_v1_internal.h"
#include <sys/stat.h>
#include <unistd.h>

namespace vorlaken::VorlakenRecoveryExporterV1 {

namespace {

constexpr std::uint32_t privateFileMode = 0600;

}  // namespace

RecoveryOutputFile::RecoveryOutputFile(int directory, std::string name)
    : directory_(directory), name_(std::move(name)) {
  try {
    // O_EXCL with O_NOFOLLOW: anything already at the path, a symbolic link included, makes the
    // create fail, so this object only ever owns (and may only ever remove) a file it made.
    descriptor_ = createFileExclusively(directory_, name_.c_str(), privateFileMode);
  } catch (...) {
    fail(ErrorCode::outputWriteFailed);
  }
  struct stat status {};
  if (::fstat(descriptor_.get(), &status) != 0) {
    ::unlinkat(directory_, name_.c_str(), 0);
    fail(ErrorCode::outputWriteFailed);
  }
  identity_ = VorlakenCreatedEntry::of(status);
}

RecoveryOutputFile::~RecoveryOutputFile() { abort(); }

void RecoveryOutputFile::append(std::span<const std::uint8_t> bytes) {
  if (!descriptor_.isOpen() || digest_.has_value()) {
    fail(ErrorCode::outputWriteFailed);
  }
  if (bytes.size() > std::numeric_limits<std::uint64_t>::max() - byteCount_) {
    fail(ErrorCode::outputWriteFailed);
  }
  try {
    writeFully(descriptor_.get(), bytes);
  } catch (...) {
    fail(ErrorCode::outputWriteFailed);
  }
  // Counted and hashed only once written whole: a failed append leaves both describing the
  // earlier appends, and the caller aborts.
  byteCount_ += bytes.size();
  hasher_.update(bytes);
}

std::optional<Digest> RecoveryOutputFile::finish(std::uint64_t expectedByteCount,
                                                 std::span<const std::uint8_t> expectedSHA256) {
  if (!descriptor_.isOpen()) {
    fail(ErrorCode::outputWriteFailed);
  }
  if (!digest_) {
    const auto finalDigest = hasher_.finalize();
    Digest digest{};
    std::copy_n(finalDigest.begin(), digest.size(), digest.begin());
    digest_ = digest;
  }
  if (byteCount_ != expectedByteCount ||
      !std::equal(digest_->begin(), digest_->end(), expectedSHA256.begin(), expectedSHA256.end())) {
    abort();
    return std::nullopt;
  }
  struct stat status {};
  if (::fsync(descriptor_.get()) != 0 || ::fstat(descriptor_.get(), &status) != 0 ||
      !S_ISREG(status.st_mode) || status.st_size < 0 ||
      static_cast<std::uint64_t>(status.st_size) != byteCount_) {
    fail(ErrorCode::outputWriteFailed);
  }
  try {
    descriptor_.close();
  } catch (...) {
    // The descriptor is gone but the file was not accepted: abort (or the destructor) removes it.
    fail(ErrorCode::outputWriteFailed);
  }
  completed_ = true;
  return digest_;
}

void RecoveryOutputFile::abort() noexcept {
  if (descriptor_.isOpen()) {
    ::close(descriptor_.release());
  }
  // Only the file this object created: an entry that another process has put in its place
  // since is left alone. A failed removal is not reported; the caller is already failing.
  if (!completed_ && identity_) {
    VorlakenFileSystemSupport::removeCreatedFile(directory_, name_, *identity_);
  }
  identity_.reset();
}

void writeDocument(int directory, const std::string& name,
                   const std::function<void(VorlakenJSONTextWriter&)>& write) {
  RecoveryOutputFile file(directory, name);
  // What the writer produced, counted and hashed apart from the file's own running hash, so a
  // write that lost or changed bytes is caught by finish().
  VorlakenSHA256::Hasher expected;
  std::uint64_t expectedByteCount = 0;
  try {
    VorlakenJSONTextWriter writer([&](std::string_view piece) {
      const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(piece.data()),
                                                piece.size());
      expected.update(bytes);
      expectedByteCount += bytes.size();
      file.append(bytes);
    });
    write(writer);
    writer.finish();
  } catch (const VorlakenJSONTextWriterError&) {
    fail(ErrorCode::integrityFailure);
  } catch (const Error&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    fail(ErrorCode::outputWriteFailed);
  }
  if (!file.finish(expectedByteCount, expected.finalize())) {
    fail(ErrorCode::outputWriteFailed);
  }
}

}  // namespace vorlaken::VorlakenRecoveryExporterV1
