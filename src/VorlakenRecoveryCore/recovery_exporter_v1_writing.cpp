// Writing an export: a private staging directory beside the destination, every resource restored
// into it, the two documents, durability, and one rename that never replaces anything.

#include <array>
#include <cerrno>
#include <new>
#include <string>

#include "VorlakenCore/created_entry.h"
#include "VorlakenCore/directory_synchronization.h"
#include "VorlakenCore/path_confinement.h"
#include "VorlakenCryptoPrimitives/secure_random.h"

#include "recovery_exporter_v1_internal.h"
#include <fcntl.h>
#include <sys/stat.h>

namespace vorlaken::VorlakenRecoveryExporterV1 {

namespace {

constexpr std::string_view stagingPrefix = ".vorlaken-recovery-";
constexpr std::string_view stagingSuffix = ".tmp";
constexpr int maximumStagingNameAttempts = 32;
constexpr mode_t privateDirectoryMode = 0700;
constexpr std::string_view allItemsName = "All Items";
constexpr std::string_view mappingFileName = "library-mapping.json";
constexpr std::string_view reportFileName = "recovery-report.json";

std::filesystem::path parentOf(const std::filesystem::path& destinationURL) {
  return destinationURL.parent_path();
}

void requireConfinedParent(const std::filesystem::path& destinationURL) {
  try {
    VorlakenPathConfinement::requireExistingDirectoryWithoutUntrustedSymbolicLinks(
        parentOf(destinationURL));
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    fail(ErrorCode::destinationUnavailable);
  }
}

// destinationExists for anything at the path, a dangling symbolic link included.
void requireAbsent(const std::filesystem::path& destinationURL) {
  struct stat status {};
  if (::lstat(destinationURL.c_str(), &status) == 0) {
    fail(ErrorCode::destinationExists);
  }
  if (errno != ENOENT) {
    fail(ErrorCode::destinationUnavailable);
  }
}

// destinationUnavailable when the destination is the package's root or lies anywhere beneath it:
// writing there would change the package the export reads and leave it unreadable. The parent is
// resolved through its descriptors, walking ".." up to "/", and each directory on the way is
// compared with the package's root by device and inode, so another path to the package (through
// a symbolic link, a bind mount, a second name) is found as well as the plain one. The package is
// not looked up by its name here: one that was moved meanwhile is still recognised, and one that
// is gone holds nothing, so neither makes the destination unusable.
void requireOutsidePackage(const std::filesystem::path& destinationURL,
                           VorlakenFileIdentity packageRoot) {
  struct stat destination {};
  if (::lstat(destinationURL.c_str(), &destination) == 0 && packageRoot.isSameEntry(destination)) {
    fail(ErrorCode::destinationUnavailable);
  }
  UniqueFileDescriptor directory(
      ::open(parentOf(destinationURL).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat status {};
  if (!directory.isOpen() || ::fstat(directory.get(), &status) != 0) {
    fail(ErrorCode::destinationUnavailable);
  }
  for (;;) {
    if (packageRoot.isSameEntry(status)) {
      fail(ErrorCode::destinationUnavailable);
    }
    UniqueFileDescriptor up(::openat(directory.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat upStatus {};
    if (!up.isOpen() || ::fstat(up.get(), &upStatus) != 0) {
      fail(ErrorCode::destinationUnavailable);
    }
    // Only the root is its own parent.
    if (upStatus.st_dev == status.st_dev && upStatus.st_ino == status.st_ino) {
      return;
    }
    directory = std::move(up);
    status = upStatus;
  }
}

// The checks of the destination's parent made before staging and again before the rename.
void requireUsableParent(const std::filesystem::path& destinationURL,
                         VorlakenFileIdentity packageRoot) {
  requireConfinedParent(destinationURL);
  requireOutsidePackage(destinationURL, packageRoot);
}

void synchronize(const std::filesystem::path& directory) {
  try {
    VorlakenDirectorySynchronization::synchronizeAfterMutation(directory);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    fail(ErrorCode::outputWriteFailed);
  }
}

void failAt(VorlakenRecoveryExportFaultPointV1 point,
            const std::optional<VorlakenRecoveryExportFaultPointV1>& faultPoint) {
  if (faultPoint == point) {
    fail(ErrorCode::outputWriteFailed);
  }
}

// The staging directory for the life of one writeExport call. Until it is published, leaving the
// call in any way removes it with everything in it. While it exists, an interruption waits for
// this cleanup instead of ending the process at once.
class StagingArea {
 public:
  StagingArea(const std::filesystem::path& destinationURL, VorlakenFileIdentity packageRoot,
              VorlakenRecoveryExportInterruption* interruption)
      : interruption_(interruption) {
    // Announced before the directory exists, so no signal can end the process between its
    // creation and the moment the export would clean it up.
    if (interruption_ != nullptr) {
      interruption_->beginHoldingStaging();
    }
    try {
      url_ = makeStagingDirectory(destinationURL, packageRoot);
      // Kept apart now: the removal may run while an allocation failure unwinds, and then must
      // not need memory of its own.
      parent_ = url_.parent_path();
      name_ = url_.filename().string();
    } catch (...) {
      release();
      throw;
    }
    struct stat status {};
    if (::lstat(url_.c_str(), &status) == 0) {
      identity_ = VorlakenCreatedEntry::of(status);
      if (interruption_ != nullptr) {
        interruption_->stagingCreated(*identity_, name_);
      }
    }
  }
  StagingArea(const StagingArea&) = delete;
  StagingArea& operator=(const StagingArea&) = delete;
  ~StagingArea() {
    // Only the directory this export created, and what it wrote inside: once it was renamed away
    // (or replaced by anyone else's entry) nothing at its old name is touched. A failure of the
    // removal must not replace the error the export reports.
    if (!published_ && identity_) {
      VorlakenFileSystemSupport::removeCreatedDirectoryTree(parent_, name_, *identity_);
    }
    release();
  }

  const std::filesystem::path& url() const noexcept { return url_; }
  void markPublished() noexcept { published_ = true; }

 private:
  void release() noexcept {
    if (interruption_ != nullptr) {
      interruption_->endHoldingStaging();
    }
  }

  VorlakenRecoveryExportInterruption* interruption_;
  std::filesystem::path url_;
  std::filesystem::path parent_;
  std::string name_;
  std::optional<VorlakenCreatedEntry> identity_;
  bool published_ = false;
};

}  // namespace

void createPrivateDirectory(const std::filesystem::path& directory) {
  if (::mkdir(directory.c_str(), privateDirectoryMode) != 0) {
    fail(errno == EEXIST ? ErrorCode::destinationExists : ErrorCode::destinationUnavailable);
  }
}

void requireDirectory(const std::filesystem::path& directory) {
  struct stat status {};
  if (::lstat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    fail(ErrorCode::destinationUnavailable);
  }
}

std::filesystem::path makeStagingDirectory(const std::filesystem::path& destinationURL,
                                           VorlakenFileIdentity packageRoot) {
  requireUsableParent(destinationURL, packageRoot);
  requireAbsent(destinationURL);
  for (int attempt = 0; attempt < maximumStagingNameAttempts; ++attempt) {
    std::string name(stagingPrefix);
    try {
      name += VorlakenSecureRandom::uppercaseUUIDText();
    } catch (const std::bad_alloc&) {
      throw;
    } catch (...) {
      fail(ErrorCode::destinationUnavailable);
    }
    name += stagingSuffix;
    const auto staging = parentOf(destinationURL) / name;
    try {
      createPrivateDirectory(staging);
      return staging;
    } catch (const Error& error) {
      if (error.code() != ErrorCode::destinationExists) {
        throw;
      }
    }
  }
  fail(ErrorCode::destinationUnavailable);
}

void publish(const std::filesystem::path& stagingURL, const std::filesystem::path& destinationURL,
             VorlakenFileIdentity packageRoot, VorlakenRecoveryExportInterruption* interruption) {
  requireUsableParent(destinationURL, packageRoot);
  requireDirectory(stagingURL);
  requireAbsent(destinationURL);
  bool moved = false;
  try {
    // RENAME_NOREPLACE: a plain rename would silently replace an empty directory that someone
    // created at the destination since the check above.
    moved = moveWithoutReplacing(stagingURL, destinationURL);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    fail(ErrorCode::outputWriteFailed);
  }
  if (!moved) {
    fail(ErrorCode::destinationExists);
  }
  // The whole export is at the destination now; cancelling it could only tell the person that
  // something which is there is not.
  if (interruption != nullptr) {
    interruption->markPublished();
  }
  synchronize(parentOf(destinationURL));
}

VorlakenRecoveryExportResultV1 writeExport(
    const std::filesystem::path& destinationURL, const VorlakenBackupKeyEnvelopeSetReaderV1& reader,
    VorlakenFileIdentity packageRoot, std::span<const std::uint8_t, 32> bpmk,
    const VorlakenRecoveryAuthenticatedSnapshotV1& selected, const ExportModel& model,
    const std::vector<PlannedResource>& plan,
    std::optional<VorlakenRecoveryExportFaultPointV1> faultPoint,
    VorlakenRecoveryExportInterruption* interruption, const VorlakenWorkerPool& pool) {
  using FaultPoint = VorlakenRecoveryExportFaultPointV1;
  const auto& package = reader.package();
  StagingArea staging(destinationURL, packageRoot, interruption);
  failAt(FaultPoint::afterStagingCreated, faultPoint);
  stopIfInterrupted(interruption);

  const auto allItems = staging.url() / allItemsName;
  createPrivateDirectory(allItems);

  const auto& libraryDomainIdentifier = reader.envelopeSet().libraryDomainIdentifier();
  const auto availability = payloadAvailability(plan, package, interruption, pool);

  // One small record per planned resource, in plan order: all the documents need of the restore.
  // Resources are restored on the pool's workers, each by one worker, part after part; the pool
  // hands back the outcomes by plan position and, when restoring fails, the error the first
  // failing resource in plan order raised, once every worker has stopped writing into staging.
  const ResourceOutcomes outcomes = pool.map<ResourceOutcome>(
      plan.size(), [&](std::size_t index, VorlakenWorkerPool::Worker& worker) {
        stopIfInterrupted(interruption);
        auto outcome = recover(plan[index], staging.url(), package, libraryDomainIdentifier, bpmk,
                               model.payloadKeys, availability, interruption, &worker);
        if (index == 0) {
          failAt(FaultPoint::afterFirstResourceAttempt, faultPoint);
        }
        return outcome;
      });
  synchronize(allItems);
  failAt(FaultPoint::beforeMetadata, faultPoint);
  stopIfInterrupted(interruption);

  // Refuses a plan that names one resource twice.
  const PlanIndex index(plan);
  VorlakenRecoveryExportResultV1 result = exportSummary(model, plan, outcomes, index);
  writeDocument(staging.url() / mappingFileName, [&](VorlakenJSONTextWriter& out) {
    writeMapping(out, selected, model, plan, outcomes, index);
  });
  writeDocument(staging.url() / reportFileName, [&](VorlakenJSONTextWriter& out) {
    writeReport(out, selected, result, plan, outcomes);
  });
  synchronize(staging.url());
  failAt(FaultPoint::beforePublication, faultPoint);
  stopIfInterrupted(interruption);

  publish(staging.url(), destinationURL, packageRoot, interruption);
  staging.markPublished();

  result.outputURL = destinationURL;
  result.selectedCommitIdentifier = selected.authenticatedCommit().commit().identifier();
  result.selectedSnapshotIdentifier = selected.snapshot().identifier();
  return result;
}

}  // namespace vorlaken::VorlakenRecoveryExporterV1
