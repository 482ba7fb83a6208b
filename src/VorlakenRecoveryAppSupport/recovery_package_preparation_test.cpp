/*
 * Runs the preparation against a scripted cloud item and checks the exact order of requests,
 * reports and sleeps. The fake, the progress callback and the replacement sleep append strings to
 * one list, which is then compared as a whole. A fake counts its readings, so it serves one
 * preparation, and the list is cleared before the next one in the same test. The last test uses
 * the real sleep and a second thread instead.
 */
#include "VorlakenRecoveryAppSupport/recovery_package_preparation.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vorlaken {
namespace {

using testing::ElementsAre;
using testing::Eq;
using testing::IsEmpty;
using testing::Throws;
using Status = VorlakenRecoveryDownloadingStatus;
using Preparation = VorlakenRecoveryPackagePreparation::Polling;
using namespace std::chrono_literals;

const std::filesystem::path packageURL = "/media/cloud/Photos.vorlaken";

// A type of its own, so that a provider exception passed on unchanged can be told from one turned
// into downloadFailed.
class ProviderFailure : public std::runtime_error {
 public:
  ProviderFailure() : std::runtime_error("provider failure") {}
};

// One look at a cloud item: what its properties and its metadata say.
struct Look {
  // Without a value the item counts as neither current nor downloaded, and polling goes on.
  std::optional<Status> status;
  std::optional<double> percent;
  bool downloadingError;
  // Makes properties() throw for this look instead of answering.
  bool unreadable;
};

Look look(std::optional<Status> status, std::optional<double> percent = std::nullopt) {
  return {status, percent, false, false};
}
// Carries a percentage as well, so a test can show that a failed look does not report it.
Look downloadingError(std::optional<double> percent) {
  return {Status::notDownloaded, percent, true, false};
}
Look unreadable() { return {std::nullopt, std::nullopt, false, true}; }

// A cloud item that answers a scripted look per reading of its properties (the first reading
// decides whether it is a cloud item at all); it logs every request, and the test's progress
// callback and sleep log into the same list, so the order of everything is visible.
class FakeCloudItem final : public VorlakenRecoveryCloudItemProvider {
 public:
  FakeCloudItem(std::vector<std::string>& log, std::vector<Look> looks, bool isCloudItem = true)
      : log_(log), looks_(std::move(looks)), isCloudItem_(isCloudItem) {}

  // The request is logged before it is refused, so it still appears in the list.
  bool refuseDownload = false;
  bool firstReadingFails = false;

  VorlakenRecoveryCloudItemProperties properties(const std::filesystem::path& item) override {
    EXPECT_EQ(item, packageURL);
    log_.push_back("properties");
    if (readings_++ == 0) {
      if (firstReadingFails) {
        throw ProviderFailure();
      }
      // The script is not consulted yet: even an item whose first look is current answers
      // notDownloaded here.
      return {isCloudItem_, Status::notDownloaded, false};
    }
    // The count is already raised, so the second reading has readings_ at 2 and takes looks_[0].
    // Looking more often than scripted makes at() throw std::out_of_range, which fails the test
    // instead of polling on.
    current_ = looks_.at(readings_ - 2);
    if (current_.unreadable) {
      throw ProviderFailure();
    }
    return {true, current_.status, current_.downloadingError};
  }

  void startDownloading(const std::filesystem::path& item) override {
    EXPECT_EQ(item, packageURL);
    log_.push_back("download");
    if (refuseDownload) {
      throw ProviderFailure();
    }
  }

  // Answers from the same look as the latest reading of the properties. It is not logged; only the
  // report that follows shows it.
  std::optional<double> percentDownloaded(const std::filesystem::path& item) override {
    EXPECT_EQ(item, packageURL);
    return current_.percent;
  }

 private:
  // Refers to the test's own list, which must outlive the fake.
  std::vector<std::string>& log_;
  std::vector<Look> looks_;
  bool isCloudItem_;
  std::size_t readings_ = 0;
  Look current_ = look(std::nullopt);
};

std::string describe(std::optional<double> fraction) {
  if (!fraction) {
    return "report none";
  }
  char text[32];
  // Two decimals keep the expected strings exact: 0.1 becomes "report 0.10". A missing fraction
  // has its own text and can not be mistaken for 0.00.
  std::snprintf(text, sizeof text, "report %.2f", *fraction);
  return text;
}

class PackagePreparation : public testing::Test {
 protected:
  VorlakenRecoveryPackagePreparation::ProgressCallback callback() {
    return [this](std::optional<double> fraction) { log_.push_back(describe(fraction)); };
  }

  Preparation polling() {
    return {.interval = 350ms,
            .sleep = [this](std::chrono::milliseconds interval, const std::stop_token&) {
              // Records the requested interval and returns at once, so the polling tests take no
              // real time.
              log_.push_back("sleep " + std::to_string(interval.count()));
              // Stands for a stop that arrives during the sleep; the preparation has to notice it
              // after the sleep returns.
              if (stopDuringSleep_) {
                stop_.request_stop();
              }
            }};
  }

  void prepare(FakeCloudItem& item, bool withCallback = true) {
    VorlakenRecoveryPackagePreparation::prepareForRead(
        packageURL, withCallback ? callback() : nullptr, stop_.get_token(), item, polling());
  }

  std::vector<std::string> log_;
  std::stop_source stop_;
  bool stopDuringSleep_ = false;
};

TEST_F(PackagePreparation, LocalPackageIsReadyAtOnce) {
  // The overload without a provider must behave like the explicit local provider below, and log
  // nothing but the final report.
  VorlakenRecoveryPackagePreparation::prepareForRead(packageURL, callback(), stop_.get_token());
  EXPECT_THAT(log_, ElementsAre("report 1.00"));

  log_.clear();
  VorlakenRecoveryLocalItemProvider local;
  VorlakenRecoveryPackagePreparation::prepareForRead(packageURL, callback(), stop_.get_token(),
                                                     local, polling());
  EXPECT_THAT(log_, ElementsAre("report 1.00"));

  log_.clear();
  // An empty script is enough: the only reading is the first, which does not use it.
  FakeCloudItem notInTheCloud(log_, {}, /*isCloudItem=*/false);
  prepare(notInTheCloud);
  EXPECT_THAT(log_, ElementsAre("properties", "report 1.00"));
}

TEST_F(PackagePreparation, PercentageBecomesAFractionFromZeroToOne) {
  struct Case {
    std::optional<double> percent;
    std::string report;
  };
  // The percentage is divided by 100 and clamped, so 150 gives 1.00 and -5 gives 0.00. A missing
  // value and NaN both report none.
  const std::vector<Case> cases = {
      {45, "report 0.45"},
      {150, "report 1.00"},
      {-5, "report 0.00"},
      {0, "report 0.00"},
      {100, "report 1.00"},
      {std::nullopt, "report none"},
      {std::numeric_limits<double>::quiet_NaN(), "report none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    log_.clear();
    // The look is already current, so the loop ends after one pass. The final 1.00 is a report of
    // its own, and a percentage of 100 or 150 therefore logs it twice.
    FakeCloudItem item(log_, {look(Status::current, c.percent)});
    prepare(item);
    // An item that is already current still costs one request and one look.
    EXPECT_THAT(log_, ElementsAre("properties", "download", "properties", c.report, "report 1.00"));
  }
}

TEST_F(PackagePreparation, PollsUntilTheItemIsLocal) {
  for (const Status done : {Status::current, Status::downloaded}) {
    for (const bool withCallback : {true, false}) {
      log_.clear();
      // Three looks mean two sleeps. The middle one has neither status nor percentage, which must
      // not end the polling.
      FakeCloudItem item(log_,
                         {look(Status::notDownloaded, 10), look(std::nullopt), look(done, 90)});
      prepare(item, withCallback);
      if (withCallback) {
        EXPECT_THAT(log_, ElementsAre("properties", "download", "properties", "report 0.10",
                                      "sleep 350", "properties", "report none", "sleep 350",
                                      "properties", "report 0.90", "report 1.00"));
      } else {
        // Without a callback the requests and sleeps stay the same; only the reports are gone.
        EXPECT_THAT(log_, ElementsAre("properties", "download", "properties", "sleep 350",
                                      "properties", "sleep 350", "properties"));
      }
    }
  }
}

TEST_F(PackagePreparation, FailuresEndThePreparation) {
  // Compares the whole exception by equality, so another error code would not match.
  auto throwsDownloadFailed =
      Throws<VorlakenRecoveryPackagePreparationError>(Eq(VorlakenRecoveryPackagePreparationError(
          VorlakenRecoveryPackagePreparationErrorCode::downloadFailed)));

  // The second look holds 20 percent and an error. The list ends at its reading, because the error
  // is tested before progress is reported.
  FakeCloudItem laterError(log_, {look(Status::notDownloaded, 10), downloadingError(20)});
  EXPECT_THAT([&] { prepare(laterError); }, throwsDownloadFailed);
  EXPECT_THAT(log_, ElementsAre("properties", "download", "properties", "report 0.10", "sleep 350",
                                "properties"));

  log_.clear();
  FakeCloudItem refused(log_, {});
  refused.refuseDownload = true;
  EXPECT_THAT([&] { prepare(refused); }, throwsDownloadFailed);
  EXPECT_THAT(log_, ElementsAre("properties", "download"));

  log_.clear();
  // The first reading fails before a download is requested, and the provider's own exception comes
  // out.
  FakeCloudItem unreadableAtOnce(log_, {});
  unreadableAtOnce.firstReadingFails = true;
  EXPECT_THROW(prepare(unreadableAtOnce), ProviderFailure);
  EXPECT_THAT(log_, ElementsAre("properties"));

  log_.clear();
  // A later failed reading keeps its type too: only a refused request or a reported download error
  // becomes downloadFailed.
  FakeCloudItem unreadableLater(log_, {look(Status::notDownloaded), unreadable()});
  EXPECT_THROW(prepare(unreadableLater), ProviderFailure);
  EXPECT_THAT(log_, ElementsAre("properties", "download", "properties", "report none", "sleep 350",
                                "properties"));
}

TEST_F(PackagePreparation, CancellationIsTestedBeforeEveryLookAndEndsASleep) {
  // The second look would complete the item, but the stop made during the first sleep prevents it
  // from being read.
  FakeCloudItem item(log_, {look(Status::notDownloaded, 10), look(Status::current, 90)});
  stopDuringSleep_ = true;
  EXPECT_THROW(prepare(item), VorlakenRecoveryCancellationError);
  EXPECT_THAT(log_,
              ElementsAre("properties", "download", "properties", "report 0.10", "sleep 350"));

  log_.clear();
  // With a stop requested before the call, the first reading and the download request still
  // happen, since the token is first tested at the head of the polling loop.
  std::stop_source stopped;
  stopped.request_stop();
  FakeCloudItem cancelledFirst(log_, {look(Status::current, 90)});
  EXPECT_THROW(VorlakenRecoveryPackagePreparation::prepareForRead(
                   packageURL, callback(), stopped.get_token(), cancelledFirst, polling()),
               VorlakenRecoveryCancellationError);
  EXPECT_THAT(log_, ElementsAre("properties", "download"));
}

// The real sleep, woken by a stop requested from another thread.
TEST(PackagePreparationThreads, StopWakesTheSleep) {
  // Needs no lock: the second thread only requests the stop and does not touch the list.
  std::vector<std::string> log;
  FakeCloudItem item(log, {look(Status::notDownloaded), look(Status::notDownloaded)});
  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  // The empty sleep selects the real one. With an interval of an hour, the test ends promptly only
  // if the stop wakes it.
  EXPECT_THROW(VorlakenRecoveryPackagePreparation::prepareForRead(
                   packageURL, nullptr, stop.get_token(), item,
                   {.interval = std::chrono::hours(1), .sleep = {}}),
               VorlakenRecoveryCancellationError);
  // EXPECT_THROW records a mismatch without leaving the test, so the join is reached; destroying a
  // thread that is still joinable would end the program.
  canceller.join();
  EXPECT_THAT(log, ElementsAre("properties", "download", "properties"));
}

}  // namespace
}  // namespace vorlaken
