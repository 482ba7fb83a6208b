// The inspection and the export on several workers: whatever the number of workers, the same
// evidence, the same outcomes, the same documents and the same restored files, and the same
// error when restoring fails, with nothing left behind.

#include <algorithm>
#include <atomic>
#include <csignal>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "recovery_exporter_test_package.h"
#include "recovery_exporter_v1_internal.h"
#include "recovery_package_inspector_v1_internal.h"

namespace vorlaken::exportertest {
namespace {

namespace Exporter = VorlakenRecoveryExporterV1;
using Error = VorlakenRecoveryExporterV1Error;
using ErrorCode = VorlakenRecoveryExporterV1ErrorCode;
using FaultPoint = VorlakenRecoveryExportFaultPointV1;
using testing::Eq;
using testing::IsEmpty;
using testing::Throws;
using testkit::TestPackageDamage;

constexpr std::size_t workerCounts[] = {1, 2, 8};

auto throwsError(ErrorCode code) { return Throws<Error>(Eq(Error(code))); }

// Twenty-four items, enough for every worker of eight to restore several: photos four to a pack,
// videos in chunks of 3,000 bytes, and a live photo with one resource of each kind.
nlohmann::json manyItemsDescription() {
  nlohmann::json items = nlohmann::json::array();
  for (std::uint64_t number = 0; number < 24; ++number) {
    const std::string id = "item-" + std::to_string(number);
    if (number % 6 == 5) {
      items.push_back({{"id", id},
                       {"kind", "video"},
                       {"originalFilename", id + ".MOV"},
                       {"resources",
                        {{{"id", id + ".mov"},
                          {"size", 9000 + 500 * number},
                          {"storage", "chunks"},
                          {"chunkSize", 3000u}}}}});
    } else {
      items.push_back({{"id", id},
                       {"originalFilename", id + ".JPG"},
                       {"resources",
                        {{{"id", id + ".jpg"},
                          {"size", 2000 + 300 * number},
                          {"pack", "p" + std::to_string(number / 4)}}}}});
    }
  }
  items.push_back(
      {{"id", "live"},
       {"kind", "livePhoto"},
       {"originalFilename", "LIVE.HEIC"},
       {"resources",
        {{{"id", "live.heic"}, {"type", "public.heic"}, {"size", 4000u}, {"pack", "p6"}},
         {{"id", "live.mov"},
          {"role", "pairedVideo"},
          {"size", 7000u},
          {"storage", "chunks"},
          {"chunkSize", 2500u}}}}});
  return {{"seed", "parallel"},
          {"passphrase", passphraseText},
          {"items", items},
          {"snapshots", {{{"id", "current"}}}}};
}

struct Damage {
  std::string resourceId;
  std::size_t file = 0;  // which of the resource's payload files
  TestPackageDamage damage = TestPackageDamage::flipByte;
};

struct DamageCase {
  std::string name;
  std::vector<Damage> damages;
};

const std::vector<DamageCase>& damageCases() {
  static const std::vector<DamageCase> cases{
      {"intact", {}},
      {"a missing pack of four photos", {{"item-1.jpg", 0, TestPackageDamage::deleteFile}}},
      {"a changed byte in a chunk", {{"item-11.mov", 1, TestPackageDamage::flipByte}}},
      {"a pack replaced by a symbolic link",
       {{"item-13.jpg", 0, TestPackageDamage::replaceBySymbolicLink}}},
      {"every kind of damage across the package",
       {{"item-1.jpg", 0, TestPackageDamage::deleteFile},
        {"item-5.mov", 2, TestPackageDamage::truncate},
        {"item-5.mov", 1, TestPackageDamage::deleteFile},
        {"item-17.mov", 0, TestPackageDamage::flipByte},
        {"item-20.jpg", 0, TestPackageDamage::replaceBySymbolicLink},
        {"live.mov", 2, TestPackageDamage::truncate}}},
  };
  return cases;
}

// Written on first use and removed when the test program ends.
const SharedPackage& sharedPackage() {
  static const SharedPackage shared(manyItemsDescription());
  return shared;
}

class ParallelRecovery : public testing::Test {
 protected:
  static const testkit::TestPackage& package() { return sharedPackage().package(); }

  // A copy of its own for every case, each damaged as the case says.
  Path damagedCopy(const DamageCase& damageCase) {
    const auto copy = sharedPackage().copyTo(
        copies_.path() / ("copy-" + std::to_string(++copyCount_) + ".vorlaken"));
    for (const auto& d : damageCase.damages) {
      testkit::damageTestPackage(copy, package().resource(d.resourceId).files.at(d.file), d.damage);
    }
    return copy;
  }

  static Exporter::RestoreSession open(const Path& packageURL) {
    return Exporter::restoreSession(
        packageURL,
        Exporter::Credential{Exporter::Credential::Kind::backupPassphrase, passphrase()},
        package().commit("commit-current").identifier, payloadFilePool(2));
  }

  const Path& parent() const { return parent_.path(); }

 private:
  testkit::TemporaryDirectory parent_;
  testkit::TemporaryDirectory copies_;
  int copyCount_ = 0;
};

// What an export leaves that a person or the windowed program reads.
struct ExportObservation {
  VorlakenRecoveryExportResultV1 result;
  Bytes mapping;
  Bytes report;
  std::map<std::string, std::string> restoredFileDigests;

  friend bool operator==(const ExportObservation&, const ExportObservation&) = default;
};

TEST_F(ParallelRecovery, EveryWorkerCountInspectsAndRestoresAlike) {
  for (const auto& damageCase : damageCases()) {
    SCOPED_TRACE(damageCase.name);
    const auto session = open(damagedCopy(damageCase));
    const auto& state = Exporter::RestoreSessionAccess::state(session);
    const auto bpmk = Exporter::RestoreSessionAccess::bpmk(session);

    std::optional<VorlakenRecoveryPackageInspectionV1> firstInspection;
    std::optional<ExportObservation> firstExport;
    for (const auto workers : workerCounts) {
      SCOPED_TRACE(std::to_string(workers) + " workers");
      const auto pool = payloadFilePool(workers);
      const auto inspection = VorlakenRecoveryPackageInspectorV1::inspectPackage(
          state.reader.package(), state.libraryDomainIdentifier, state.reader.envelopeSetSHA256(),
          bpmk, VorlakenRecoveryPortableFactorV1::backupPassphrase,
          VorlakenRecoveryInspectionLimitsV1::production, pool);

      const auto destination = parent() / ("restored-" + std::to_string(workers));
      auto result =
          Exporter::writeExport(destination, state.reader, state.packageRoot, bpmk, state.selected,
                                state.model, state.plan, std::nullopt, nullptr, pool);
      EXPECT_EQ(result.outputURL, destination);
      result.outputURL.clear();
      ExportObservation observed{result, testkit::readFile(destination / "library-mapping.json"),
                                 testkit::readFile(destination / "recovery-report.json"),
                                 fileDigests(destination / "All Items")};
      std::filesystem::remove_all(destination);

      if (!firstInspection) {
        firstInspection = inspection;
        firstExport = observed;
        // The damage is seen at all: evidence and report tell of it, or of nothing when intact.
        const auto& evidence = inspection.authenticatedSnapshots().at(0).payloadFileEvidence();
        EXPECT_EQ(evidence.isComplete(), damageCase.damages.empty());
        EXPECT_EQ(observed.result.failedResourceCount == 0, damageCase.damages.empty());
        continue;
      }
      EXPECT_EQ(inspection, *firstInspection);
      EXPECT_EQ(observed, *firstExport);
    }
    EXPECT_THAT(entriesOf(parent()), IsEmpty());
  }
}

// Whichever worker fails first in time, the export fails with the error of the first resource in
// plan order that fails, as when restoring one resource after another, and nothing is left beside
// the destination. A resource fails with integrityFailure when its payload key is gone and with
// outputWriteFailed when its file cannot be created.
TEST_F(ParallelRecovery, TheFirstFailingResourceInPlanOrderFailsTheExport) {
  const auto session = open(package().packageURL);
  const auto& state = Exporter::RestoreSessionAccess::state(session);
  const auto bpmk = Exporter::RestoreSessionAccess::bpmk(session);
  const auto& plan = state.plan;
  // Resources in chunks have a payload key of their own; pack photos share their pack's.
  std::vector<std::size_t> ownKey;
  for (std::size_t position = 0; position < plan.size(); ++position) {
    if (plan[position].resource->parts().front().container() ==
        VorlakenBackupPayloadContainerKindV1::chunk) {
      ownKey.push_back(position);
    }
  }
  ASSERT_GE(ownKey.size(), 2u);
  const std::size_t early = ownKey.front();
  const std::size_t late = ownKey.back();
  const std::size_t last = plan.size() - 1;
  ASSERT_LT(early + 1, late);

  struct Case {
    std::string name;
    std::vector<std::size_t> keyLost;
    std::vector<std::size_t> unwritable;
    std::optional<FaultPoint> faultPoint;
    ErrorCode expected;
  };
  const Case cases[] = {
      {"a late resource loses its key", {late}, {}, std::nullopt, ErrorCode::integrityFailure},
      {"an early resource cannot be written, a late one loses its key",
       {late},
       {early},
       std::nullopt,
       ErrorCode::outputWriteFailed},
      {"an early resource loses its key, the last cannot be written",
       {early},
       {last},
       std::nullopt,
       ErrorCode::integrityFailure},
      {"the first resource's fault point, a late resource loses its key",
       {late},
       {},
       FaultPoint::afterFirstResourceAttempt,
       ErrorCode::outputWriteFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = state.model;
    for (const auto position : c.keyLost) {
      const auto& lost = plan[position].resource->payloadKeyIdentifier();
      std::erase_if(model.payloadKeys, [&](const auto* key) { return key->identifier() == lost; });
    }
    auto damagedPlan = plan;
    for (const auto position : c.unwritable) {
      damagedPlan[position].relativePath = "All Items/absent directory/file";
    }
    for (const auto workers : workerCounts) {
      SCOPED_TRACE(std::to_string(workers) + " workers");
      EXPECT_THAT(
          [&] {
            Exporter::writeExport(parent() / "restored", state.reader, state.packageRoot, bpmk,
                                  state.selected, model, damagedPlan, c.faultPoint, nullptr,
                                  payloadFilePool(workers));
          },
          throwsError(c.expected));
      EXPECT_THAT(entriesOf(parent()), IsEmpty());
    }
  }
}

// Whether `directory` holds a staging directory in which "All Items" has been made: from then on,
// until the documents, every check for an interruption is made by a worker of the pool.
bool restoringInto(const Path& directory) {
  std::error_code error;
  for (std::filesystem::directory_iterator entry(directory, error), end; !error && entry != end;
       entry.increment(error)) {
    if (entry->path().filename().string().starts_with(".vorlaken-recovery-") &&
        std::filesystem::exists(entry->path() / "All Items", error)) {
      return true;
    }
  }
  return false;
}

// A signal noted while the workers examine payload files and restore resources stops every one
// of them; the staging directory, with whatever was restored into it, goes once they all have.
// The signal is noted as soon as "All Items" appears; an export quick enough to finish first is
// tried again.
TEST_F(ParallelRecovery, InterruptionWhileRestoringStopsEveryWorker) {
  const auto session = open(package().packageURL);
  const auto& state = Exporter::RestoreSessionAccess::state(session);
  const auto destination = parent() / "restored";
  constexpr int maximumAttempts = 20;
  for (const auto workers : {std::size_t{2}, std::size_t{8}}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    bool interrupted = false;
    for (int attempt = 0; attempt < maximumAttempts && !interrupted; ++attempt) {
      VorlakenRecoveryExportInterruption interruption;
      std::atomic<bool> finished{false};
      std::thread signal([&] {
        while (!finished.load()) {
          if (restoringInto(parent())) {
            interruption.request(SIGTERM);
            return;
          }
        }
      });
      std::optional<Error> error;
      try {
        Exporter::writeExport(destination, state.reader, state.packageRoot,
                              Exporter::RestoreSessionAccess::bpmk(session), state.selected,
                              state.model, state.plan, std::nullopt, &interruption,
                              payloadFilePool(workers));
      } catch (const Error& thrown) {
        error = thrown;
      }
      finished = true;
      signal.join();
      if (!error) {
        // Published before the signal was noted: nothing to stop.
        std::filesystem::remove_all(destination);
        continue;
      }
      interrupted = true;
      EXPECT_EQ(*error, Error(ErrorCode::outputWriteFailed));
      EXPECT_TRUE(interruption.isRequested());
      EXPECT_FALSE(interruption.isPublished());
      EXPECT_THAT(entriesOf(parent()), IsEmpty());
    }
    EXPECT_TRUE(interrupted) << "every export finished before its interruption was noted";
  }
}

}  // namespace
}  // namespace vorlaken::exportertest
