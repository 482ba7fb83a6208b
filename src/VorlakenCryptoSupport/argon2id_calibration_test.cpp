/*
 * Tests how calibration chooses a cost, which inputs it refuses and how results pass through JSON.
 * Most tests replace the clock with ScriptedMeasure, which returns prepared times and records the
 * candidates it was asked about, so both the choice and the stopping point can be checked exactly.
 * One test runs real derivations and then replays their times through the scripted function.
 * Unless a test builds its own policy, the window is 400 to 800 milliseconds and the candidates
 * run from 3 to 12 passes.
 */
#include "VorlakenCryptoSupport/argon2id_calibration.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenCryptoSupport/strict_json.h"

namespace vorlaken {
namespace {

namespace Calibrator = VorlakenArgon2idCalibrator;
using Policy = VorlakenArgon2idCalibrationPolicy;
using Result = VorlakenArgon2idCalibrationResult;
using Measurement = VorlakenArgon2idCalibrationMeasurement;
using Status = VorlakenArgon2idCalibrationStatus;
using Context = VorlakenPassphraseContext;
using Error = VorlakenArgon2idCalibrationError;
using Code = VorlakenArgon2idCalibrationErrorCode;
using testing::Eq;
using testing::Throws;

// 64 * 1024 * 1024 bytes, the memory limit of the phase zero policy.
constexpr std::int64_t mebibytes64 = 67'108'864;
constexpr double infinity = std::numeric_limits<double>::infinity();

// A measuring function that returns the given times in order and records what it was asked.
struct ScriptedMeasure {
  std::vector<double> times;
  std::vector<std::uint64_t> asked;

  // The returned function refers to this object, which must therefore outlive it and stay where it
  // is. Each object serves one calibration, since asked is not reset.
  Calibrator::MeasureFunction function() {
    return [this](const VorlakenArgon2idParameters& parameters) {
      EXPECT_EQ(parameters.memoryLimitBytes(), mebibytes64);
      asked.push_back(parameters.operationsLimit());
      // A call beyond the script throws, so a calibration that fails to stop in time fails the
      // test instead of reading past the end of times.
      if (asked.size() > times.size()) {
        throw std::logic_error("measured more candidates than scripted");
      }
      return times[asked.size() - 1];
    };
  }
};

// Lists the candidates from 3 to last inclusive, as in the phase zero policy: upTo(5) gives 3, 4,
// 5.
std::vector<std::uint64_t> upTo(std::uint64_t last) {
  std::vector<std::uint64_t> limits;
  for (std::uint64_t n = 3; n <= last; ++n) {
    limits.push_back(n);
  }
  return limits;
}

TEST(Argon2idCalibration, SelectsTheCostWithinOrNearestToTheWindow) {
  struct Case {
    const char* name;
    std::vector<double> times;
    std::uint64_t chosen;
    Status status;
  };
  // The first time belongs to 3 passes, the next to 4, and so on. For {100, 300, 500} the third
  // time is the first to reach 400 and is not above 800, so 5 passes are chosen. Both window edges
  // count as inside.
  const std::vector<Case> cases{
      {"the third candidate lands in the window", {100, 300, 500}, 5, Status::withinTarget},
      {"exactly the minimum is within", {0, 400}, 4, Status::withinTarget},
      {"exactly the maximum is within", {800}, 3, Status::withinTarget},
      {"the first candidate is already too slow", {900}, 3, Status::minimumAboveTarget},
      {"overshoot 200 against shortfall 50 keeps the previous",
       {350, 1000},
       3,
       Status::nearestAvailable},
      {"a tie chooses the costlier", {350, 850}, 4, Status::nearestAvailable},
      {"overshoot 10 against shortfall 300 takes the last",
       {100, 810},
       4,
       Status::nearestAvailable},
      {"nothing reaches the minimum", std::vector<double>(10, 100), 12, Status::maximumBelowTarget},
      {"negative zero is a valid time", {-0.0, 500}, 4, Status::withinTarget},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The two contexts share the same numbers, so their results may differ only in the context
    // they carry.
    for (const auto context : allPassphraseContexts) {
      ScriptedMeasure measure{c.times, {}};
      const auto result =
          Calibrator::calibrate(Policy::phaseZeroPolicy(context), measure.function());
      std::vector<Measurement> expectedMeasurements;
      // Each scripted time must turn up as a measurement, in order, including those of candidates
      // that were not chosen.
      for (std::size_t i = 0; i < c.times.size(); ++i) {
        expectedMeasurements.emplace_back(VorlakenArgon2idParameters(3 + i, mebibytes64),
                                          c.times[i]);
      }
      EXPECT_EQ(result, Result(context, VorlakenArgon2idParameters(c.chosen, mebibytes64),
                               expectedMeasurements, c.status));
      // Later candidates are never measured.
      EXPECT_EQ(measure.asked, upTo(2 + c.times.size()));
    }
  }
}

// The first time, 100, is valid but below the minimum, so calibration goes on to the bad one and
// must stop there. Having asked for 3 and 4 only shows that the bad time is not skipped in favour
// of the valid 500.
TEST(Argon2idCalibration, RefusesATimeThatIsNegativeInfiniteOrNotANumber) {
  for (const double bad : {-1.0, -0.001, infinity, -infinity, std::nan("")}) {
    SCOPED_TRACE(bad);
    ScriptedMeasure measure{{100, bad, 500}, {}};
    EXPECT_THAT(
        [&] {
          Calibrator::calibrate(Policy::phaseZeroPolicy(Context::localPassphrase),
                                measure.function());
        },
        Throws<Error>(Eq(Error(Code::invalidMeasurement))));
    EXPECT_EQ(measure.asked, upTo(4));
  }
}

TEST(Argon2idCalibration, RefusesAPolicyWhenItsCandidatesAreReached) {
  ScriptedMeasure unused{{}, {}};
  EXPECT_THAT(
      [&] {
        Calibrator::calibrate(Policy(Context::backupPassphrase, 400, 800, mebibytes64, {}),
                              unused.function());
      },
      Throws<Error>(Eq(Error(Code::noCandidates))));
  // The empty candidate list is refused before anything is measured.
  EXPECT_TRUE(unused.asked.empty());

  struct Case {
    const char* name;
    std::int64_t memory;
    std::vector<std::uint64_t> candidates;
    VorlakenArgon2idError error;
    // The number of candidates that are measured before the refusal.
    std::size_t measuredFirst;
  };
  // In the first case 3 passes take 100 ms, short of 400, so the loop moves on to 13 and fails
  // there after one measurement. In the other cases the first candidate is refused, so nothing is
  // measured. The last case has two faults, and the one in the passes is reported.
  const std::vector<Case> cases{
      {"13 passes",
       mebibytes64,
       {3, 13},
       VorlakenArgon2idError::operationsLimitOutOfRange(3, 12, 13),
       1},
      {"2 passes",
       mebibytes64,
       {2, 3},
       VorlakenArgon2idError::operationsLimitOutOfRange(3, 12, 2),
       0},
      {"memory not a KiB multiple",
       mebibytes64 + 1,
       {3},
       VorlakenArgon2idError::memoryLimitMustBeKiBAligned(mebibytes64 + 1),
       0},
      {"passes are checked before memory",
       mebibytes64 - 1,
       {13},
       VorlakenArgon2idError::operationsLimitOutOfRange(3, 12, 13),
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint64_t> asked;
    const auto measure = [&](const VorlakenArgon2idParameters& parameters) {
      asked.push_back(parameters.operationsLimit());
      // Below the target minimum, so a valid candidate never ends the calibration.
      return 100.0;
    };
    EXPECT_THAT(
        [&] {
          Calibrator::calibrate(Policy(Context::localPassphrase, 400, 800, c.memory, c.candidates),
                                measure);
        },
        Throws<VorlakenArgon2idError>(Eq(c.error)));
    EXPECT_EQ(asked.size(), c.measuredFirst);
  }
}

// An exception thrown while measuring must reach the caller unchanged, not be turned into a
// calibration error.
TEST(Argon2idCalibration, PassesOnTheMeasuringFunctionsOwnError) {
  const auto measure = [](const VorlakenArgon2idParameters&) -> double {
    throw VorlakenArgon2idError::derivationFailed();
  };
  EXPECT_THAT(
      [&] { Calibrator::calibrate(Policy::phaseZeroPolicy(Context::localPassphrase), measure); },
      Throws<VorlakenArgon2idError>(Eq(VorlakenArgon2idError::derivationFailed())));
}

TEST(Argon2idCalibration, ThePhaseZeroPolicyIsTheSameForBothContexts) {
  for (const auto context : allPassphraseContexts) {
    const auto policy = Policy::phaseZeroPolicy(context);
    EXPECT_EQ(policy, Policy(context, 400, 800, 67'108'864, upTo(12)));
  }
  // Equality takes the context into account, although the numbers are the same.
  EXPECT_FALSE(Policy::phaseZeroPolicy(Context::localPassphrase) ==
               Policy::phaseZeroPolicy(Context::backupPassphrase));
}

TEST(Argon2idCalibration, ContextsAndStatusesAreTheirTexts) {
  EXPECT_EQ(rawValue(Context::localPassphrase), "localPassphrase");
  EXPECT_EQ(rawValue(Context::backupPassphrase), "backupPassphrase");
  EXPECT_EQ(passphraseContextFromRawValue("backupPassphrase"), Context::backupPassphrase);
  // Differs from a known text only in its first letter's case, which is enough to be refused.
  EXPECT_EQ(passphraseContextFromRawValue("BackupPassphrase"), std::nullopt);
  const std::vector<std::pair<Status, const char*>> statuses{
      {Status::withinTarget, "withinTarget"},
      {Status::minimumAboveTarget, "minimumAboveTarget"},
      {Status::nearestAvailable, "nearestAvailable"},
      {Status::maximumBelowTarget, "maximumBelowTarget"},
  };
  for (const auto& [status, text] : statuses) {
    EXPECT_EQ(rawValue(status), text);
    EXPECT_EQ(calibrationStatusFromRawValue(text), status);
  }
  EXPECT_EQ(calibrationStatusFromRawValue("within"), std::nullopt);
}

// Put together by hand for the JSON tests, not by a calibration. 350.5 is a fraction that a double
// holds exactly, so it can be compared with == after decoding.
Result sampleResult() {
  return Result(Context::backupPassphrase, VorlakenArgon2idParameters(4, mebibytes64),
                {Measurement(VorlakenArgon2idParameters(3, mebibytes64), 350.5),
                 Measurement(VorlakenArgon2idParameters(4, mebibytes64), 850)},
                Status::nearestAvailable);
}

TEST(Argon2idCalibration, AResultSurvivesEncodingAndDecoding) {
  const nlohmann::json json = sampleResult();
  EXPECT_EQ(json["context"], "backupPassphrase");
  EXPECT_EQ(json["status"], "nearestAvailable");
  EXPECT_EQ(json["selectedParameters"]["operationsLimit"], 4);
  EXPECT_EQ(json["measurements"][0]["elapsedMilliseconds"], 350.5);
  EXPECT_EQ(json["measurements"][1]["parameters"]["memoryLimitBytes"], mebibytes64);
  // Goes through text and back, so the decoder sees the number types that a parser produces and
  // not those the encoder stored.
  EXPECT_EQ(argon2idCalibrationResultFromJSON(nlohmann::json::parse(json.dump())), sampleResult());
}

TEST(Argon2idCalibration, DecodingRefusesWhatNoResultEncodesTo) {
  using JSONError = VorlakenJSONDecodingError;
  using JSONCode = VorlakenJSONDecodingErrorCode;
  // Encodes a fresh sample for each case and alters only that copy, so the change passed in
  // accounts for the refusal.
  const auto changed = [](const std::function<void(nlohmann::json&)>& change) {
    nlohmann::json json = sampleResult();
    change(json);
    return json;
  };
  struct Case {
    const char* name;
    nlohmann::json json;
    JSONError error;
  };
  const std::vector<Case> cases{
      {"unknown context", changed([](auto& j) { j["context"] = "recoveryKey"; }),
       JSONError(JSONCode::invalidValue)},
      {"unknown status", changed([](auto& j) { j["status"] = "WithinTarget"; }),
       JSONError(JSONCode::invalidValue)},
      {"missing measurements", changed([](auto& j) { j.erase("measurements"); }),
       JSONError(JSONCode::missingKey)},
      {"measurements not a list", changed([](auto& j) { j["measurements"] = 1; }),
       JSONError(JSONCode::wrongType)},
      {"an elapsed time as text",
       changed([](auto& j) { j["measurements"][0]["elapsedMilliseconds"] = "350"; }),
       JSONError(JSONCode::wrongType)},
      {"the context is read first", changed([](auto& j) {
         // Two faults at once: a context of the wrong type and no status. The expected wrongType,
         // not missingKey, shows that the context is read before the status.
         j["context"] = 7;
         j.erase("status");
       }),
       JSONError(JSONCode::wrongType)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { argon2idCalibrationResultFromJSON(c.json); }, Throws<JSONError>(Eq(c.error)));
  }
  // Kept out of the table because the error has another type: 13 is a well-formed integer, and it
  // is the parameters' constructor that refuses it.
  const auto badParameters =
      changed([](auto& j) { j["measurements"][1]["parameters"]["operationsLimit"] = 13; });
  EXPECT_THAT([&] { argon2idCalibrationResultFromJSON(badParameters); },
              Throws<VorlakenArgon2idError>(
                  Eq(VorlakenArgon2idError::operationsLimitOutOfRange(3, 12, 13))));
  // Any elapsed time decodes, an integer or a negative one included.
  const auto negative = changed([](auto& j) { j["measurements"][0]["elapsedMilliseconds"] = -3; });
  EXPECT_EQ(argon2idCalibrationResultFromJSON(negative).measurements()[0].elapsedMilliseconds(),
            -3.0);
}

// The one real calibration of the suite: 64 MiB derivations take seconds in all.
TEST(Argon2idCalibration, ARealRunIsTheSelectionOfItsOwnMeasurements) {
  // The choice depends on the speed of the machine, so the test names no expected number of passes
  // and checks only what holds at any speed.
  const auto result = Calibrator::calibrate(Context::localPassphrase);
  ASSERT_FALSE(result.measurements().empty());
  EXPECT_EQ(result.context(), Context::localPassphrase);
  std::vector<double> times;
  for (const auto& measurement : result.measurements()) {
    EXPECT_EQ(measurement.parameters().memoryLimitBytes(), mebibytes64);
    EXPECT_GT(measurement.elapsedMilliseconds(), 0);
    times.push_back(measurement.elapsedMilliseconds());
  }
  // Feeds the measured times back through the same policy. The whole result must come out equal,
  // the choice, the measurements and the status, which shows that the context overload adds
  // nothing to the selection but its timing.
  ScriptedMeasure replay{times, {}};
  EXPECT_EQ(
      Calibrator::calibrate(Policy::phaseZeroPolicy(Context::localPassphrase), replay.function()),
      result);
}

}  // namespace
}  // namespace vorlaken
