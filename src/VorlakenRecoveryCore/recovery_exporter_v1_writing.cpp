// Writing an export: a private staging directory beside the destination, every resource restored
// into it, the two documents, durability, and one rename that never replaces anything.

#include <array>
#include <cerrno>
#include <string>

#include <nlohmann/json.hpp>

#include "VorlakenCore/created_entry.h"
#include "VorlakenCore/directory_synchronization.h"
#include "VorlakenCore/path_confinement.h"
#include "VorlakenCryptoPrimitives/secure_random.h"

#include "recovery_exporter_v1_internal.h"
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

void synchronize(const std::filesystem::path& directory) {
  try {
    VorlakenDirectorySynchronization::synchronizeAfterMutation(directory);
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
  StagingArea(const std::filesystem::path& destinationURL,
              VorlakenRecoveryExportInterruption* interruption)
      : interruption_(interruption) {
    // Announced before the directory exists, so no signal can end the process between its
    // creation and the moment the export would clean it up.
    if (interruption_ != nullptr) {
      interruption_->beginHoldingStaging();
    }
    try {
      url_ = makeStagingDirectory(destinationURL);
    } catch (...) {
      release();
      throw;
    }
    struct stat status {};
    if (::lstat(url_.c_str(), &status) == 0) {
      identity_ = VorlakenCreatedEntry::of(status);
    }
  }
  StagingArea(const StagingArea&) = delete;
  StagingArea& operator=(const StagingArea&) = delete;
  ~StagingArea() {
    // Only the directory this export created, and what it wrote inside: once it was renamed away
    // (or replaced by anyone else's entry) nothing at its old name is touched. A failure of the
    // removal must not replace the error the export reports.
    if (!published_ && identity_) {
      VorlakenFileSystemSupport::removeCreatedDirectoryTree(url_.parent_path(),
                                                            url_.filename().string(), *identity_);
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

std::filesystem::path makeStagingDirectory(const std::filesystem::path& destinationURL) {
  requireConfinedParent(destinationURL);
  requireAbsent(destinationURL);
  for (int attempt = 0; attempt < maximumStagingNameAttempts; ++attempt) {
    std::string name(stagingPrefix);
    try {
      name += VorlakenSecureRandom::uppercaseUUIDText();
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

void publish(const std::filesystem::path& stagingURL, const std::filesystem::path& destinationURL) {
  requireConfinedParent(destinationURL);
  requireDirectory(stagingURL);
  requireAbsent(destinationURL);
  bool moved = false;
  try {
    // RENAME_NOREPLACE: a plain rename would silently replace an empty directory that someone
    // created at the destination since the check above.
    moved = moveWithoutReplacing(stagingURL, destinationURL);
  } catch (...) {
    fail(ErrorCode::outputWriteFailed);
  }
  if (!moved) {
    fail(ErrorCode::destinationExists);
  }
  synchronize(parentOf(destinationURL));
}

VorlakenRecoveryExportResultV1 writeExport(
    const std::filesystem::path& destinationURL, const VorlakenBackupKeyEnvelopeSetReaderV1& reader,
    std::span<const std::uint8_t, 32> bpmk, const VorlakenRecoveryAuthenticatedSnapshotV1& selected,
    const ExportModel& model, const std::vector<PlannedResource>& plan,
    std::optional<VorlakenRecoveryExportFaultPointV1> faultPoint,
    VorlakenRecoveryExportInterruption* interruption) {
  using FaultPoint = VorlakenRecoveryExportFaultPointV1;
  StagingArea staging(destinationURL, interruption);
  failAt(FaultPoint::afterStagingCreated, faultPoint);
  stopIfInterrupted(interruption);

  const auto allItems = staging.url() / allItemsName;
  createPrivateDirectory(allItems);

  ResourceOutcomes outcomes;
  std::vector<ReportV1::Failure> failures;
  const auto& package = reader.package();
  const auto& libraryDomainIdentifier = reader.envelopeSet().libraryDomainIdentifier();
  const auto availability = payloadAvailability(plan, package, interruption);

  bool firstAttempt = true;
  for (const auto& planned : plan) {
    stopIfInterrupted(interruption);
    auto outcome = recover(planned, staging.url(), package, libraryDomainIdentifier, bpmk,
                           model.payloadKeys, availability, interruption);
    const auto stored = outcomes.emplace(planned.resource.identifier(), std::move(outcome));
    if (!stored.second) {
      fail(ErrorCode::integrityFailure);
    }
    for (const auto& issue : stored.first->second.issues) {
      failures.push_back(ReportV1::Failure{
          .itemIdentifier = hex(planned.item.identifier()),
          .resourceIdentifier = hex(planned.resource.identifier()),
          .payloadArtifactIdentifier = issue.payloadArtifactIdentifier
                                           ? std::optional(hex(*issue.payloadArtifactIdentifier))
                                           : std::nullopt,
          .reason = issue.reason,
      });
    }
    if (firstAttempt) {
      firstAttempt = false;
      failAt(FaultPoint::afterFirstResourceAttempt, faultPoint);
    }
  }
  synchronize(allItems);
  failAt(FaultPoint::beforeMetadata, faultPoint);
  stopIfInterrupted(interruption);

  std::int64_t recoveredItemCount = 0;
  for (const auto& item : model.items) {
    bool recovered = true;
    for (const auto& resourceIdentifier : item.resourceIdentifiers()) {
      const auto outcome = outcomes.find(resourceIdentifier);
      recovered = recovered && outcome != outcomes.end() && outcome->second.isRecovered();
    }
    recoveredItemCount += recovered ? 1 : 0;
  }
  std::int64_t recoveredResourceCount = 0;
  for (const auto& [identifier, outcome] : outcomes) {
    recoveredResourceCount += outcome.isRecovered() ? 1 : 0;
  }
  const auto totalItemCount = static_cast<std::int64_t>(model.items.size());
  const auto totalResourceCount = static_cast<std::int64_t>(plan.size());
  const auto status = failures.empty() ? VorlakenRecoveryExportStatusV1::completed
                                       : VorlakenRecoveryExportStatusV1::completedWithIssues;

  const auto mappingDocument = toJSON(mapping(selected, model, plan, outcomes));
  const ReportV1 report{
      .status = std::string(rawValue(status)),
      .selectedCommitIdentifier = hex(selected.authenticatedCommit().commit().identifier()),
      .selectedSnapshotIdentifier = hex(selected.snapshot().identifier()),
      .totalItemCount = totalItemCount,
      .recoveredItemCount = recoveredItemCount,
      .totalResourceCount = totalResourceCount,
      .recoveredResourceCount = recoveredResourceCount,
      .failedResourceCount = totalResourceCount - recoveredResourceCount,
      .failures = std::move(failures),
  };
  writeJSON(mappingDocument, staging.url() / mappingFileName);
  writeJSON(toJSON(report), staging.url() / reportFileName);
  synchronize(staging.url());
  failAt(FaultPoint::beforePublication, faultPoint);
  stopIfInterrupted(interruption);

  publish(staging.url(), destinationURL);
  staging.markPublished();

  return VorlakenRecoveryExportResultV1{
      .outputURL = destinationURL,
      .selectedCommitIdentifier = selected.authenticatedCommit().commit().identifier(),
      .selectedSnapshotIdentifier = selected.snapshot().identifier(),
      .status = status,
      .totalItemCount = totalItemCount,
      .recoveredItemCount = recoveredItemCount,
      .totalResourceCount = totalResourceCount,
      .recoveredResourceCount = recoveredResourceCount,
      .failedResourceCount = totalResourceCount - recoveredResourceCount,
  };
}

}  // namespace vorlaken::VorlakenRecoveryExporterV1
