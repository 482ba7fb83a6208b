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

void synchronize(int directory) {
  try {
    VorlakenDirectorySynchronization::synchronizeAfterMutation(directory);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    fail(ErrorCode::outputWriteFailed);
  }
}

// The destination's parent, opened once for the life of the export; staging, publication and
// its durability all go through this descriptor.
UniqueFileDescriptor openParent(const std::filesystem::path& destinationURL) {
  UniqueFileDescriptor parent(
      ::open(parentOf(destinationURL).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.isOpen()) {
    fail(ErrorCode::destinationUnavailable);
  }
  return parent;
}

// destinationUnavailable unless the destination's parent, by its path, is still the directory
// the export opened as its parent.
void requireSameParent(const std::filesystem::path& destinationURL, int parent) {
  struct stat byPath {};
  struct stat opened {};
  if (::stat(parentOf(destinationURL).c_str(), &byPath) != 0 || ::fstat(parent, &opened) != 0 ||
      !VorlakenFileIdentity::of(opened).isSameEntry(byPath)) {
    fail(ErrorCode::destinationUnavailable);
  }
}

// A directory of the staging directory, opened, for its durability.
UniqueFileDescriptor openDirectoryBeneath(int parent, const std::string& name) {
  UniqueFileDescriptor directory(
      ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory.isOpen()) {
    fail(ErrorCode::outputWriteFailed);
  }
  return directory;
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
      staging_.emplace(makeStagingDirectory(destinationURL, packageRoot));
    } catch (...) {
      release();
      throw;
    }
    if (interruption_ != nullptr) {
      interruption_->stagingCreated(staging_->identity(), staging_->name());
    }
  }
  StagingArea(const StagingArea&) = delete;
  StagingArea& operator=(const StagingArea&) = delete;
  ~StagingArea() {
    // The directory goes (unless published) before an interruption may end the process.
    staging_.reset();
    release();
  }

  StagingDirectory& directory() noexcept { return *staging_; }

 private:
  void release() noexcept {
    if (interruption_ != nullptr) {
      interruption_->endHoldingStaging();
    }
  }

  VorlakenRecoveryExportInterruption* interruption_;
  std::optional<StagingDirectory> staging_;
};

}  // namespace

void createPrivateDirectory(int parent, const std::string& name) {
  if (::mkdirat(parent, name.c_str(), privateDirectoryMode) != 0) {
    fail(errno == EEXIST ? ErrorCode::destinationExists : ErrorCode::destinationUnavailable);
  }
}

StagingDirectory makeStagingDirectory(const std::filesystem::path& destinationURL,
                                      VorlakenFileIdentity packageRoot,
                                      const VorlakenSystemCalls& calls) {
  requireUsableParent(destinationURL, packageRoot);
  requireAbsent(destinationURL);
  UniqueFileDescriptor parent = openParent(destinationURL);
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
    try {
      std::optional<VorlakenMadeDirectory> made =
          VorlakenMadeDirectory::make(calls, parent.get(), std::move(name), privateDirectoryMode);
      if (!made) {
        // Someone else's entry stands at the name just made; the export neither writes into it
        // nor removes it.
        fail(ErrorCode::outputWriteFailed);
      }
      return StagingDirectory(std::move(parent), std::move(*made));
    } catch (const VorlakenFileSystemError& error) {
      // A name already taken is tried again with a fresh one.
      if (error.code() != VorlakenFileSystemErrorCode::makeDirectory ||
          error.errnoValue() != EEXIST) {
        fail(ErrorCode::destinationUnavailable);
      }
    }
  }
  fail(ErrorCode::destinationUnavailable);
}

void publish(StagingDirectory& staging, const std::filesystem::path& destinationURL,
             VorlakenFileIdentity packageRoot, VorlakenRecoveryExportInterruption* interruption) {
  requireUsableParent(destinationURL, packageRoot);
  requireSameParent(destinationURL, staging.parentDescriptor());
  if (!staging.isAt(staging.name())) {
    // Another directory in its place was exchanged into it by someone else: the output can not be
    // written safely there. A name that holds nothing, or no directory, is no staging directory.
    struct stat status {};
    const bool anotherDirectory =
        staging.calls().fstatat(staging.parentDescriptor(), staging.name().c_str(), &status,
                                AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(status.st_mode);
    fail(anotherDirectory ? ErrorCode::outputWriteFailed : ErrorCode::destinationUnavailable);
  }
  requireAbsent(destinationURL);
  const std::string destinationName = destinationURL.filename().native();
  bool moved = false;
  try {
    // RENAME_NOREPLACE: a plain rename would silently replace an empty directory that someone
    // created at the destination since the check above.
    moved = moveWithoutReplacing(staging.calls(), staging.parentDescriptor(), staging.name(),
                                 staging.parentDescriptor(), destinationName);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    fail(ErrorCode::outputWriteFailed);
  }
  if (!moved) {
    fail(ErrorCode::destinationExists);
  }
  // The rename goes by name: an entry exchanged into the staging directory's name since the check
  // above went to the destination instead. It is left there, and the export is not in place.
  if (!staging.isAt(destinationName)) {
    fail(ErrorCode::outputWriteFailed);
  }
  // The whole export is at the destination now; cancelling it could only tell the person that
  // something which is there is not.
  staging.markPublished();
  if (interruption != nullptr) {
    interruption->markPublished();
  }
  synchronize(staging.parentDescriptor());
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
  StagingArea area(destinationURL, packageRoot, interruption);
  StagingDirectory& staging = area.directory();
  failAt(FaultPoint::afterStagingCreated, faultPoint);
  stopIfInterrupted(interruption);

  // Everything is written beneath the staging directory's descriptor: whatever is exchanged into
  // its name, the export's files land only in the directory it made.
  const std::string allItemsDirectory(allItemsName);
  createPrivateDirectory(staging.descriptor(), allItemsDirectory);
  const UniqueFileDescriptor allItems =
      openDirectoryBeneath(staging.descriptor(), allItemsDirectory);

  const auto& libraryDomainIdentifier = reader.envelopeSet().libraryDomainIdentifier();
  const auto availability = payloadAvailability(plan, package, interruption, pool);

  // One small record per planned resource, in plan order: all the documents need of the restore.
  // Resources are restored on the pool's workers, each by one worker, part after part; the pool
  // hands back the outcomes by plan position and, when restoring fails, the error the first
  // failing resource in plan order raised, once every worker has stopped writing into staging.
  const ResourceOutcomes outcomes = pool.map<ResourceOutcome>(
      plan.size(), [&](std::size_t index, VorlakenWorkerPool::Worker& worker) {
        stopIfInterrupted(interruption);
        auto outcome = recover(plan[index], staging.descriptor(), package, libraryDomainIdentifier,
                               bpmk, model.payloadKeys, availability, interruption, &worker);
        if (index == 0) {
          failAt(FaultPoint::afterFirstResourceAttempt, faultPoint);
        }
        return outcome;
      });
  synchronize(allItems.get());
  failAt(FaultPoint::beforeMetadata, faultPoint);
  stopIfInterrupted(interruption);

  // Refuses a plan that names one resource twice.
  const PlanIndex index(plan);
  VorlakenRecoveryExportResultV1 result = exportSummary(model, plan, outcomes, index);
  writeDocument(staging.descriptor(), std::string(mappingFileName),
                [&](VorlakenJSONTextWriter& out) {
                  writeMapping(out, selected, model, plan, outcomes, index);
                });
  writeDocument(
      staging.descriptor(), std::string(reportFileName),
      [&](VorlakenJSONTextWriter& out) { writeReport(out, selected, result, plan, outcomes); });
  synchronize(staging.descriptor());
  failAt(FaultPoint::beforePublication, faultPoint);
  stopIfInterrupted(interruption);

  publish(staging, destinationURL, packageRoot, interruption);

  result.outputURL = destinationURL;
  result.selectedCommitIdentifier = selected.authenticatedCommit().commit().identifier();
  result.selectedSnapshotIdentifier = selected.snapshot().identifier();
  return result;
}

}  // namespace vorlaken::VorlakenRecoveryExporterV1
