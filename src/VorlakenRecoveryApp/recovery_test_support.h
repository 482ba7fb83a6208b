#pragma once

// Fakes of the view model's services and a harness that drives a model through the journey;
// included by the tests of this module only.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "VorlakenLocalization/strings.h"
#include "VorlakenLocalization/system_language.h"
#include "VorlakenLocalization/user_defaults.h"
#include "VorlakenRecoveryApp/recovery_services.h"
#include "VorlakenRecoveryApp/recovery_view_model.h"
#include "VorlakenRecoveryAppSupport/recovery_executable_locator.h"
#include "VorlakenTestKit/test_bytes.h"
#include "VorlakenTestKit/trusted_bundle.h"

#include <sys/stat.h>
#include <unistd.h>

namespace vorlaken {

// Reaches the credential session the model holds, to see that a dropped one was invalidated.
struct RecoveryViewModelTestPeer {
  static std::shared_ptr<VorlakenRecoveryCredentialSession> session(
      const RecoveryViewModel& model) {
    return model.credentialSession_;
  }
};

namespace recovery_test {

using Path = std::filesystem::path;
using Phase = RecoveryViewModel::Phase;
using Factor = VorlakenRecoveryAppFactor;
using JSON = nlohmann::json;

// Work runs only when the test says so, on the test's thread: every interleaving is the test's.
class FakeScheduler final : public RecoveryTaskScheduler {
 public:
  void runInBackground(std::function<void()> work) override {
    background_.push_back(std::move(work));
  }
  void postToInterface(std::function<void()> work) override {
    interface_.push_back(std::move(work));
  }

  // Runs the oldest piece of background work; false when there is none.
  bool runBackground() { return runFirst(background_); }
  // Runs the oldest piece of posted interface work; false when there is none.
  bool runInterface() { return runFirst(interface_); }
  // Runs everything, background first, until nothing is left.
  void settle() {
    while (runBackground() || runInterface()) {
    }
  }
  std::size_t backgroundCount() const { return background_.size(); }
  std::size_t interfaceCount() const { return interface_.size(); }

 private:
  static bool runFirst(std::deque<std::function<void()>>& queue) {
    if (queue.empty()) {
      return false;
    }
    std::function<void()> work = std::move(queue.front());
    queue.pop_front();
    work();
    return true;
  }

  std::deque<std::function<void()>> background_;
  std::deque<std::function<void()>> interface_;
};

class FakeChooser final : public RecoveryFileChooser {
 public:
  std::optional<Path> chooseItem(const RecoveryOpenPanelRequest& request) override {
    openRequests.push_back(request);
    return next(itemAnswers);
  }
  std::optional<Path> chooseNewLocation(const RecoverySavePanelRequest& request) override {
    saveRequests.push_back(request);
    return next(locationAnswers);
  }

  std::deque<std::optional<Path>> itemAnswers;
  std::deque<std::optional<Path>> locationAnswers;
  std::vector<RecoveryOpenPanelRequest> openRequests;
  std::vector<RecoverySavePanelRequest> saveRequests;

 private:
  static std::optional<Path> next(std::deque<std::optional<Path>>& answers) {
    if (answers.empty()) {
      return std::nullopt;
    }
    std::optional<Path> answer = std::move(answers.front());
    answers.pop_front();
    return answer;
  }
};

class FakeProbe final : public RecoveryFileProbe {
 public:
  bool isDirectory(const Path& path) const override { return directories.count(path) != 0; }
  bool exists(const Path& path) const override {
    return directories.count(path) != 0 || files.count(path) != 0;
  }

  std::set<Path> directories;
  std::set<Path> files;
};

// Answers every reveal with `shown`, at once; with nothing, keeps the answer for the test to give.
class FakeRevealer final : public RecoveryFileRevealer {
 public:
  void reveal(const Path& item, Completion completion) override {
    revealed.push_back(item);
    if (shown) {
      completion(*shown);
    } else {
      pending.push_back(std::move(completion));
    }
  }

  std::optional<bool> shown = true;
  std::vector<Path> revealed;
  std::vector<Completion> pending;
};

class FakeRunner final : public RecoveryToolRunner {
 public:
  struct Call {
    std::vector<std::string> arguments;
    std::string credential;
    std::chrono::duration<double> timeout;
  };
  // Gives the result of one run, or throws.
  using Response = std::function<VorlakenRecoveryProcessResult()>;

  VorlakenRecoveryProcessResult run(const std::vector<std::string>& arguments,
                                    std::span<const std::uint8_t> credential,
                                    std::chrono::duration<double> timeout,
                                    const std::stop_token& /*cancellation*/,
                                    VorlakenRecoveryExportStaging* exportStaging) override {
    calls.push_back({arguments, std::string(credential.begin(), credential.end()), timeout});
    staging = exportStaging;
    if (duringRun) {
      duringRun();
    }
    staging = nullptr;
    if (responses.empty()) {
      throw std::logic_error("FakeRunner: no response left");
    }
    Response response = std::move(responses.front());
    responses.pop_front();
    return response();
  }
  void cancelCurrentOperation() noexcept override { ++cancellations; }
  void abandonCurrentOperation() noexcept override { ++abandonments; }

  // Inside duringRun: the export's child reports the staging directory at `directory` (which
  // exists) and ends with `waitStatus`, as the real runner tells it.
  void childEnded(const Path& directory, int waitStatus) const {
    struct stat status {};
    if (staging == nullptr || ::lstat(directory.c_str(), &status) != 0) {
      throw std::logic_error("FakeRunner: no export, or no such staging directory");
    }
    staging->childEnded(std::to_string(status.st_dev) + " " + std::to_string(status.st_ino) + " " +
                            directory.filename().string() + "\n",
                        waitStatus);
  }

  std::deque<Response> responses;
  std::vector<Call> calls;
  // Runs inside run(), as if the child were running meanwhile.
  std::function<void()> duringRun;
  // The export's staging report while run() runs, null for any other run.
  VorlakenRecoveryExportStaging* staging = nullptr;
  int cancellations = 0;
  int abandonments = 0;
};

class FakePreparer final : public RecoveryPackagePreparer {
 public:
  void prepareForRead(const Path& packageURL,
                      const VorlakenRecoveryPackagePreparation::ProgressCallback& onProgress,
                      const std::stop_token& cancellation) override {
    prepared.push_back(packageURL);
    if (behaviour) {
      behaviour(onProgress, cancellation);
    } else if (onProgress) {
      onProgress(1.0);
    }
  }

  std::function<void(const VorlakenRecoveryPackagePreparation::ProgressCallback&,
                     const std::stop_token&)>
      behaviour;
  std::vector<Path> prepared;
};

// A fresh private directory, removed with its contents when the object goes.
class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vorlaken-app-test.XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::abort();
    }
    path_ = pattern;
  }
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  ~TemporaryDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const Path& path() const noexcept { return path_; }

 private:
  Path path_;
};

// The directory of the running test program, where the build puts the resource bundles, or a
// private copy of them where others could replace the build tree.
inline Path programDirectory() {
  return testkit::trustedBundleDirectory(testkit::runningProgramDirectory());
}

// The bundle around the running test program, as the desktop program finds its own.
inline VorlakenRecoveryBundle testProgramBundle() {
  return VorlakenRecoveryBundle::atDirectory(programDirectory());
}

// The hidden staging folders `vorlaken-recovery` made in `directory`.
inline std::vector<std::string> stagingIn(const Path& directory) {
  std::vector<std::string> names;
  for (const std::string& name : testkit::directoryNames(directory)) {
    if (name.rfind(".vorlaken-recovery-", 0) == 0) {
      names.push_back(name);
    }
  }
  return names;
}

// The staging folder in `directory` that is not among `known` and has begun to fill. The tool
// makes the folder a moment before the one inside it that fills, and a restore may end and take
// its folder away at any time: a folder not there is one that has not begun to fill.
inline std::optional<std::string> fillingStagingFolder(const Path& directory,
                                                       const std::vector<std::string>& known) {
  for (const std::string& name : stagingIn(directory)) {
    std::error_code error;
    if (std::find(known.begin(), known.end(), name) == known.end() &&
        !std::filesystem::is_empty(directory / name / "All Items", error) && !error) {
      return name;
    }
  }
  return std::nullopt;
}

class FixedSystemLanguage final : public VorlakenSystemLanguage {
 public:
  explicit FixedSystemLanguage(std::vector<std::string> preferred = {"en-US"})
      : preferred_(std::move(preferred)) {}

  std::vector<std::string> preferredLanguages() const override { return preferred_; }
  icu::Locale currentLocale() const override { return icu::Locale("en_US"); }

 private:
  std::vector<std::string> preferred_;
};

// The catalogue of the bundle beside the test program (or of `resourceBundle`), in the interface
// language `language` ("en", "de", ..., or "system"), for one scope; the system prefers the
// languages `preferred`.
class ScopedInterfaceLanguage {
 public:
  explicit ScopedInterfaceLanguage(std::string_view language = "en",
                                   std::vector<std::string> preferred = {"en-US"},
                                   std::optional<Path> resourceBundle = std::nullopt) {
    scopes().push_back({std::string(language), std::move(preferred),
                        resourceBundle
                            ? std::move(*resourceBundle)
                            : VorlakenStrings::resourceBundleDirectory(programDirectory())});
    apply(scopes().back());
  }
  ScopedInterfaceLanguage(const ScopedInterfaceLanguage&) = delete;
  ScopedInterfaceLanguage& operator=(const ScopedInterfaceLanguage&) = delete;
  // An inner scope hands the language back to the scope around it, never to the host's.
  ~ScopedInterfaceLanguage() {
    scopes().pop_back();
    if (scopes().empty()) {
      VorlakenStrings::configure({});
    } else {
      apply(scopes().back());
    }
  }

 private:
  struct Scope {
    std::string language;
    std::vector<std::string> preferred;
    Path resourceBundle;
  };

  static std::vector<Scope>& scopes() {
    static std::vector<Scope> open;
    return open;
  }
  static void apply(const Scope& scope) {
    auto defaults = std::make_shared<VorlakenInMemoryUserDefaults>();
    defaults->setString(scope.language,
                        VorlakenInterfaceLanguagePreferenceStore::defaultStorageKey);
    VorlakenStrings::configure({scope.resourceBundle, std::move(defaults),
                                std::make_shared<FixedSystemLanguage>(scope.preferred)});
  }
};

// A copy of the program's string tables below a folder that every user may change, so the
// catalogue refuses every table in it.
class RefusedStringTables {
 public:
  RefusedStringTables() {
    std::filesystem::copy(VorlakenStrings::resourceBundleDirectory(programDirectory()), path(),
                          std::filesystem::copy_options::recursive);
    std::filesystem::permissions(holder_.path(), std::filesystem::perms::all);
  }

  Path path() const { return holder_.path() / std::string(VorlakenStrings::resourceBundleName); }

 private:
  TemporaryDirectory holder_;
};

inline std::vector<std::uint8_t> bytesOf(std::string_view text) {
  return {text.begin(), text.end()};
}

inline std::string textOf(std::span<const std::uint8_t> bytes) {
  return {bytes.begin(), bytes.end()};
}

inline VorlakenRecoveryProcessResult processResult(std::int32_t exitCode,
                                                   std::string standardOutput,
                                                   std::string standardError = "") {
  return {exitCode, bytesOf(standardOutput), bytesOf(standardError)};
}

// A snapshot entry of an inspection document as the command line writes it.
struct SnapshotSpec {
  std::string code;
  std::int64_t createdAt = 1'717'250'400'000;
  bool retainedTip = false;
  std::uint64_t items = 6;
  std::uint64_t resources = 6;
  std::uint64_t bytes = 4'954'112;
  bool complete = true;
};

inline std::string selectionCode(char digit) { return std::string(64, digit); }

inline JSON inspectionJSON(const std::vector<SnapshotSpec>& snapshots,
                           const std::string& disposition = "canonical-tip") {
  JSON list = JSON::array();
  for (const SnapshotSpec& s : snapshots) {
    list.push_back({{"counts",
                     {{"albums", 1},
                      {"folders", 1},
                      {"items", s.items},
                      {"memberships", 4},
                      {"resources", s.resources},
                      {"tombstones", 0}}},
                    {"createdAtUTCMilliseconds", s.createdAt},
                    {"encryptedPayloadByteCount", s.bytes + 4096},
                    {"generation", 1},
                    {"logicalPlaintextByteCount", s.bytes},
                    {"payloadFileEvidence",
                     {{"complete", s.complete},
                      {"matchingFileCount", s.complete ? 3 : 2},
                      {"mismatchedFileCount", 0},
                      {"missingFileCount", s.complete ? 0 : 1},
                      {"requiredFileCount", 3},
                      {"unreadableFileCount", 0}}},
                    {"retainedTip", s.retainedTip},
                    {"selectionCode", s.code},
                    {"writerEpoch", 1}});
  }
  return {{"authenticatedCommitCount", snapshots.size()},
          {"authenticatedHeadCount", 1},
          {"branchDisposition", disposition},
          {"canonicalTipSelectionCode", nullptr},
          {"formatIdentifier", "com.vorlaken.backup.v1"},
          {"formatVersion", 1},
          {"maximumWriterEpoch", 1},
          {"preservedBranches", JSON::array()},
          {"schemaIdentifier", "com.vorlaken.recovery.cli-inspection.v1"},
          {"snapshots", list},
          {"unlockedFactor", "backup-passphrase"}};
}

// Two snapshots, the newer one the retained tip.
inline std::vector<SnapshotSpec> twoSnapshots() {
  return {{selectionCode('a'), 1'717'239'600'000, false, 4, 4, 1'412'096, true},
          {selectionCode('b'), 1'717'326'000'000, true, 6, 6, 4'954'112, true}};
}

inline JSON exportJSON(const std::string& status, std::int64_t recoveredItems,
                       std::int64_t totalItems, std::int64_t recoveredResources,
                       std::int64_t totalResources) {
  return {{"destination", "/restored"},
          {"failedResourceCount", totalResources - recoveredResources},
          {"recoveredItemCount", recoveredItems},
          {"recoveredResourceCount", recoveredResources},
          {"schemaIdentifier", "com.vorlaken.recovery.cli-export.v1"},
          {"selectedSnapshotCode", selectionCode('b')},
          {"status", status},
          {"totalItemCount", totalItems},
          {"totalResourceCount", totalResources}};
}

inline FakeRunner::Response succeedWith(const JSON& document) {
  return [text = document.dump() + "\n"] { return processResult(0, text); };
}

inline FakeRunner::Response failWith(std::int32_t exitCode, const std::string& message) {
  return [exitCode, message] { return processResult(exitCode, "", message); };
}

template <typename Error>
FakeRunner::Response throwing(Error error) {
  return [error]() -> VorlakenRecoveryProcessResult { throw error; };
}

// A model over fakes, with drivers that take it to any phase of the journey.
class Harness {
 public:
  static inline const Path packageURL{"/backups/Family Photos.vorlaken"};
  static inline const Path destinationURL{"/restores/Vorlaken Recovered"};
  static inline const std::string passphrase = "harbour lantern orbit velvet canyon maple";

  // Without a runner, `toolRefusal` says why, as the locator does.
  explicit Harness(bool withRunner = true,
                   std::optional<VorlakenRecoveryTrustRefusal> toolRefusal = std::nullopt)
      : scheduler(std::make_shared<FakeScheduler>()),
        chooser(std::make_shared<FakeChooser>()),
        probe(std::make_shared<FakeProbe>()),
        revealer(std::make_shared<FakeRevealer>()),
        runner(std::make_shared<FakeRunner>()),
        preparer(std::make_shared<FakePreparer>()),
        cleanupProgress(std::make_shared<RecoveryProgressCount>()) {
    probe->directories.insert(packageURL);
    model = RecoveryViewModel::create(
        withRunner ? runner : nullptr,
        {chooser, revealer, scheduler, probe, preparer, cleanupProgress}, std::move(toolRefusal));
    model->setChangeHandler([this] { ++changes; });
  }

  void choosePackage(const Path& path = packageURL) {
    chooser->itemAnswers.push_back(path);
    model->chooseBackup();
  }
  void type(std::string_view credential) { model->setCredential(bytesOf(credential)); }

  // Each driver starts where the one before it ends.
  void toChooseBackup() {
    choosePackage();
    type(passphrase);
  }
  void toPreparingPackage() {
    toChooseBackup();
    model->inspectBackup();
  }
  // The package downloads from a cloud folder: `fraction` of it is there.
  void toPreparingPackageAt(double fraction) {
    toPreparingPackage();
    preparer->behaviour = [fraction](const auto& onProgress, const auto&) { onProgress(fraction); };
    scheduler->runBackground();
    scheduler->runInterface();
  }
  void toInspecting() {
    toPreparingPackage();
    scheduler->runBackground();
    while (scheduler->runInterface()) {
    }
  }
  void toSnapshots(const JSON& inspection = inspectionJSON(twoSnapshots())) {
    toInspecting();
    runner->responses.push_back(succeedWith(inspection));
    scheduler->settle();
  }
  void toExporting() {
    toSnapshots();
    chooser->locationAnswers.push_back(destinationURL);
    model->chooseDestinationAndExport();
  }
  // The command line refused the passphrase: its alert shows over the first step, whose field
  // is empty again.
  void toRefusedPassphrase() {
    toInspecting();
    runner->responses.push_back(
        failWith(3, "The portable credential did not unlock the backup.\n"));
    scheduler->settle();
  }
  // The command line refused the export: its alert shows over the snapshot step, and the
  // credential is still held for another try.
  void toFailedExport() {
    toExporting();
    runner->responses.push_back(failWith(4, "Backup integrity verification failed.\n"));
    scheduler->settle();
  }
  void toComplete(const JSON& result = exportJSON("completed", 6, 6, 6, 6)) {
    toExporting();
    runner->responses.push_back(succeedWith(result));
    scheduler->settle();
  }
  void to(Phase phase) {
    switch (phase) {
      case Phase::chooseBackup:
        return toChooseBackup();
      case Phase::preparingPackage:
        return toPreparingPackage();
      case Phase::inspecting:
        return toInspecting();
      case Phase::snapshots:
        return toSnapshots();
      case Phase::exporting:
        return toExporting();
      case Phase::complete:
        return toComplete();
    }
  }

  std::shared_ptr<VorlakenRecoveryCredentialSession> session() const {
    return RecoveryViewModelTestPeer::session(*model);
  }

  std::shared_ptr<FakeScheduler> scheduler;
  std::shared_ptr<FakeChooser> chooser;
  std::shared_ptr<FakeProbe> probe;
  std::shared_ptr<FakeRevealer> revealer;
  std::shared_ptr<FakeRunner> runner;
  std::shared_ptr<FakePreparer> preparer;
  std::shared_ptr<RecoveryProgressCount> cleanupProgress;
  std::shared_ptr<RecoveryViewModel> model;
  int changes = 0;
};

inline const char* nameOf(Phase phase) {
  switch (phase) {
    case Phase::chooseBackup:
      return "chooseBackup";
    case Phase::preparingPackage:
      return "preparingPackage";
    case Phase::inspecting:
      return "inspecting";
    case Phase::snapshots:
      return "snapshots";
    case Phase::exporting:
      return "exporting";
    case Phase::complete:
      return "complete";
  }
  return "?";
}

inline constexpr std::array<Phase, 6> allPhases{Phase::chooseBackup, Phase::preparingPackage,
                                                Phase::inspecting,   Phase::snapshots,
                                                Phase::exporting,    Phase::complete};

}  // namespace recovery_test

}  // namespace vorlaken
