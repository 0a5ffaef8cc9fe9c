/*
 * Runs the service operator against real SysV-style scripts in a temporary folder, chosen through
 * environment variables, while a RecordingClock logs every wait so that retry schedules can be
 * compared exactly. Each run first pauses for the configured time, then retries start or stop with
 * the delays in kSeries. A stop runs two such series, separated by 3 s waits, and fails only when
 * the second one fails. Tests change a script's behaviour mid-run from the clock's callback, wrap
 * the service control to inject failures, and check outcomes, error texts, log lines and the
 * recorded waits.
 */
#include "operators/service/service_operator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/log/log.h"
#include "common/process/launcher.h"
#include "common/seam.h"
#include "operators/select.h"
#include "operators/service/service_control.h"
#include "settings/config.h"
#include "settings/run_values.h"
#include "tests/support/log_capture.h"
#include "tests/support/service/sysv_services.h"
#include "tests/support/recording_clock.h"

namespace kestrane::operators {
namespace {

using testing::Behaviour;
using Waits = std::vector<std::int64_t>;

// The delays triple from 1 s up to 729 s and are then capped at 900 s, so one full series waits
// 1+3+9+27+81+243+729+900+900 = 2893 s.
const Waits kSeries = {1, 3, 9, 27, 81, 243, 729, 900, 900};  // the nine delays of one series

Waits Concat(std::initializer_list<Waits> parts) {
  Waits all;
  for (const Waits& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

model::Operation ServiceOperation(std::string action, std::string name, bool restoreOnFailure = false) {
  model::Operation operation;
  operation.Type = "Service";
  operation.Action = std::move(action);
  operation.Name = std::move(name);
  operation.RestoreOnFailure = restoreOnFailure;
  return operation;
}

// Real SysV services in a temporary script folder; every wait recorded, none slept.
class ServiceOperatorTest : public ::testing::Test {
 protected:

  // Builds a fresh operator for each run and passes run_, so tests can change the configured pause
  // or platform service first.
  Outcome Run(const model::Operation& operation, clock::Clock& clock, service::ServiceControl& services) {
    return ServiceOperator(operation, "/unused/package", services, clock).Process("tx-7", run_);
  }
  Outcome Run(const model::Operation& operation, clock::Clock& clock) { return Run(operation, clock, system_); }
  std::string Logs() const { return logs_.Text(); }
  // Counts occurrences, overlapping ones included, since each search restarts one character after
  // the last hit.
  size_t LogCount(const std::string& text) const {
    size_t count = 0;
    for (size_t at = Logs().find(text); at != std::string::npos; at = Logs().find(text, at + 1)) ++count;
    return count;
  }

  testing::SysVServices services_;
  testing::ScopedEnv manager_{"KESTRANE_SERVICE_MANAGER", "sysv"};
  // Members are built in declaration order: services_ exists before this reads its folder, and
  // both variables are set before system_ is constructed.
  testing::ScopedEnv initDir_{"KESTRANE_INIT_DIR", services_.InitDir()};
  testing::LogCapture logs_;
  service::SystemServiceControl system_;
  settings::RunValues run_;  // the configuration's pause: 30 seconds
};

TEST_F(ServiceOperatorTest, StartRunsTheServiceAtTheFirstAttempt) {
  services_.Add("demo");
  testing::RecordingClock clock;
  const Outcome outcome = Run(ServiceOperation("Start", "demo"), clock);
  EXPECT_FALSE(outcome.rollback);
  EXPECT_FALSE(outcome.err) << outcome.err.Text();
  EXPECT_TRUE(services_.IsRunning("demo"));
  // The 30 s pause, then 1 s before the first attempt, which succeeds.
  EXPECT_EQ(clock.Waits(), (Waits{30, 1}));
  for (const char* line : {"INFO   Pause Service operation for 30 seconds", "INFO   Performing Action Start on demo service.",
                           "INFO   Service - 1 start attempt: after: 1s",
                           "INFO   Successfully started service - demo, after 1 attempt(s)"}) {
    EXPECT_NE(Logs().find(line), std::string::npos) << line << "\n" << Logs();
  }
}

TEST_F(ServiceOperatorTest, StartRetriesWithGrowingDelaysUntilTheServiceRuns) {
  services_.Add("demo", Behaviour::kStartRefused);
  testing::RecordingClock clock([&](clock::Duration) {
    if (clock.Waits().size() == 4) services_.SetBehaviour("demo", Behaviour::kNormal);  // before attempt 3
  });
  const Outcome outcome = Run(ServiceOperation("Start", "demo"), clock);
  EXPECT_FALSE(outcome.rollback);
  EXPECT_FALSE(outcome.err);
  // Attempts 1 and 2 follow the 1 s and 3 s waits and are refused; after the 9 s wait the script
  // behaves normally and attempt 3 succeeds.
  EXPECT_EQ(clock.Waits(), (Waits{30, 1, 3, 9}));
  EXPECT_EQ(LogCount("KSServiceOperationStartError Failed to Start Service demo, Error : "), 2u) << Logs();
  EXPECT_NE(Logs().find("Service - 3 start attempt: after: 9s"), std::string::npos);
  EXPECT_NE(Logs().find("Successfully started service - demo, after 3 attempt(s)"), std::string::npos);
}

TEST_F(ServiceOperatorTest, FailedStartRequestWithARunningServiceCountsAsStarted) {
  services_.Add("demo", Behaviour::kStartFailsButRuns);
  testing::RecordingClock clock;
  // restoreOnFailure is on, so the false rollback shows the failed request was not treated as a
  // failure.
  const Outcome outcome = Run(ServiceOperation("Start", "demo", /*restoreOnFailure=*/true), clock);
  EXPECT_FALSE(outcome.rollback);
  EXPECT_FALSE(outcome.err);
  EXPECT_EQ(clock.Waits(), (Waits{30, 1}));
  EXPECT_EQ(LogCount("Failed to Start Service demo, Error : "), 1u);
}

TEST_F(ServiceOperatorTest, ServiceThatNeverStartsExhaustsNineAttempts) {
  for (const bool restoreOnFailure : {false, true}) {
    // Each pass gets its own scripts and points the folder variable at them for that pass.
    testing::SysVServices services;
    services.Add("demo", Behaviour::kStartRefused);
    testing::ScopedEnv initDir("KESTRANE_INIT_DIR", services.InitDir());
    testing::RecordingClock clock;
    const Outcome outcome = Run(ServiceOperation("Start", "demo", restoreOnFailure), clock);
    EXPECT_EQ(outcome.rollback, restoreOnFailure);
    EXPECT_EQ(outcome.err.Text(),
              "Internal | ProcessRunning | KSServiceOperationStartError : Failed to Start Service demo after 9 retry");
    // Nine attempts after the pause, each preceded by the next delay of the series.
    EXPECT_EQ(clock.Waits(), Concat({{30}, kSeries}));
    // The eighth delay is the first 900 s one, logged as 15m0s.
    EXPECT_NE(Logs().find("Service - 8 start attempt: after: 15m0s"), std::string::npos);
  }
}

TEST_F(ServiceOperatorTest, StopOfAStoppedServiceSendsNoRequest) {
  services_.Add("demo");
  testing::RecordingClock clock;
  const Outcome outcome = Run(ServiceOperation("Stop", "demo"), clock);
  EXPECT_FALSE(outcome.rollback);
  EXPECT_FALSE(outcome.err);
  EXPECT_EQ(clock.Waits(), (Waits{30, 3, 3, 3}));  // the pause and 9 s
  // Only status queries reach the script; no stop request is sent.
  EXPECT_EQ(services_.Calls("demo"), (std::vector<std::string>{"status", "status", "status"}));
  EXPECT_EQ(LogCount("Service - demo already stopped"), 2u);
}

TEST_F(ServiceOperatorTest, StopEndsARunningService) {
  services_.Add("demo");
  services_.StartNow("demo");
  testing::RecordingClock clock;
  const Outcome outcome = Run(ServiceOperation("Stop", "demo"), clock);
  EXPECT_FALSE(outcome.rollback);
  EXPECT_FALSE(outcome.err);
  EXPECT_FALSE(services_.IsRunning("demo"));
  // Pause, 3 s, then the first attempt after 1 s stops it; the last two 3 s waits come before the
  // second series, which finds the service stopped.
  EXPECT_EQ(clock.Waits(), (Waits{30, 3, 1, 3, 3}));
  EXPECT_NE(Logs().find("Successfully stopped service - demo, after 1 attempt(s)"), std::string::npos);
}

TEST_F(ServiceOperatorTest, ServiceThatNeverStopsRunsBothSeries) {
  services_.Add("demo", Behaviour::kStopIgnored);
  services_.StartNow("demo");
  testing::RecordingClock clock;
  const Outcome outcome = Run(ServiceOperation("Stop", "demo", /*restoreOnFailure=*/true), clock);
  EXPECT_TRUE(outcome.rollback);
  EXPECT_EQ(outcome.err.Text(),
            "Internal | ProcessRunning | KSServiceOperationStopError : Failed to Stop Service demo after 9 retry");
  // Two full series, with a 3 s wait before the first and two between them.
  EXPECT_EQ(clock.Waits(), Concat({{30, 3}, kSeries, {3, 3}, kSeries}));
  const Waits waits = clock.Waits();
  // 30 + 3 + 2 × 2893 + 6 = 5825 s recorded, about 97 minutes.
  EXPECT_EQ(std::accumulate(waits.begin(), waits.end(), std::int64_t{0}), 30 + 3 + 2 * 2893 + 6);
  EXPECT_TRUE(services_.IsRunning("demo"));
}

TEST_F(ServiceOperatorTest, FailedStopRequestWithAStoppedServiceCountsAsStopped) {
  services_.Add("demo", Behaviour::kStopFailsButStops);
  services_.StartNow("demo");
  testing::RecordingClock clock;
  const Outcome outcome = Run(ServiceOperation("Stop", "demo", /*restoreOnFailure=*/true), clock);
  EXPECT_FALSE(outcome.rollback);
  EXPECT_FALSE(outcome.err) << outcome.err.Text();
  EXPECT_FALSE(services_.IsRunning("demo"));
  EXPECT_EQ(clock.Waits(), (Waits{30, 3, 1, 3, 3}));
  EXPECT_EQ(LogCount("KSServiceOperationStopError Failed to Stop Service demo, Error : "), 1u) << Logs();
  EXPECT_EQ(LogCount("Successfully stopped service - demo, after 1 attempt(s)"), 1u) << Logs();
  EXPECT_EQ(LogCount("Service - demo already stopped"), 1u) << "the second series finds it stopped";
}

TEST_F(ServiceOperatorTest, StopSucceedsInTheSecondSeries) {
  services_.Add("demo", Behaviour::kStopIgnored);
  services_.StartNow("demo");
  testing::RecordingClock clock([&](clock::Duration) {
    // Twelve waits are the pause, a 3 s wait, the nine of the first series, and the first 3 s wait
    // after it; the script turns normal then, so the second series' first attempt succeeds.
    if (clock.Waits().size() == 2 + kSeries.size() + 1) services_.SetBehaviour("demo", Behaviour::kNormal);
  });
  const Outcome outcome = Run(ServiceOperation("Stop", "demo", /*restoreOnFailure=*/true), clock);
  EXPECT_FALSE(outcome.rollback);
  EXPECT_FALSE(outcome.err) << outcome.err.Text();
  EXPECT_FALSE(services_.IsRunning("demo"));
  EXPECT_EQ(clock.Waits(), Concat({{30, 3}, kSeries, {3, 3, 1}}));
  EXPECT_NE(Logs().find("Successfully stopped service - demo, after 1 attempt(s)"), std::string::npos) << Logs();
  // Only the second series' result decides the outcome.
  EXPECT_EQ(LogCount("Failed to Stop Service demo after 9 retry"), 0u) << "the first series' failure is not reported";
}

// A state query that fails counts as "not stopped"; it is a detail for DEBUG, never a warning.
TEST_F(ServiceOperatorTest, AFailedStateQueryCountsAsNotStoppedWithoutAWarning) {
  services_.Add("demo");
  services_.StartNow("demo");
  class FirstQueryFails final : public service::ServiceControlWrapper {
   public:
    using ServiceControlWrapper::ServiceControlWrapper;
    // Only the first state query fails; later ones pass through to the real control.
    Result<bool> IsStopped(const service::ServiceManager& manager) override {
      if (++queries_ == 1) return Errorf("status of demo timed out");
      return ServiceControlWrapper::IsStopped(manager);
    }

   private:
    int queries_ = 0;
  } flaky(system_);
  testing::RecordingClock clock;
  const Outcome outcome = Run(ServiceOperation("Stop", "demo"), clock, flaky);
  EXPECT_FALSE(outcome.err) << outcome.err.Text();
  EXPECT_FALSE(services_.IsRunning("demo"));
  // Same waits as a normal stop: the failed query counted as running, so a stop request was sent.
  EXPECT_EQ(clock.Waits(), (Waits{30, 3, 1, 3, 3}));
  EXPECT_EQ(Logs().find("WARN"), std::string::npos) << Logs();
  const size_t query = Logs().find("Unable to query the state of service demo");
  // The level check runs only if the message was logged; it looks at the text from the previous
  // line break up to the message.
  if (query != std::string::npos) {
    const size_t line = Logs().rfind('\n', query);
    EXPECT_NE(Logs().substr(line == std::string::npos ? 0 : line, query - line).find("DEBUG"), std::string::npos)
        << Logs();
  }
}

TEST_F(ServiceOperatorTest, BaseServiceActsOnThePlatformService) {
  services_.Add("Ovandrelith");
  services_.Add("named");
  testing::RecordingClock clock;
  model::Operation operation = ServiceOperation("Start", "named");
  // Name is ignored: the service acted on comes from the run values' platform service name, which
  // for a default RunValues is Ovandrelith, as the assertions show.
  operation.BaseService = true;
  const Outcome outcome = Run(operation, clock);
  EXPECT_FALSE(outcome.err) << outcome.err.Text();
  EXPECT_TRUE(services_.IsRunning("Ovandrelith"));
  EXPECT_FALSE(services_.IsRunning("named"));
  EXPECT_NE(Logs().find("Performing Action Start on Ovandrelith service."), std::string::npos);
}

TEST_F(ServiceOperatorTest, RefusedOperationsAskForRollbackWhateverRestoreOnFailureSays) {
  services_.Add("demo");
  // An unsupported action, an action in the wrong letter case, a service with no script, and a
  // name starting with ".".
  struct Case {
    model::Operation operation;
    std::string error;
  } cases[] = {
      {ServiceOperation("Restart", "demo"), "Internal | Operational | KSServiceManagerError : Restart for demo Service"},
      {ServiceOperation("start", "demo"), "Internal | Operational | KSServiceManagerError : start for demo Service"},
      {ServiceOperation("Start", "ghost"), "Internal | Operational | KSServiceManagerError : Unable to find ghost Service"},
      {ServiceOperation("Stop", "../../bin/evil"),
       "Internal | Operational | KSServiceManagerError : Failed to create service reference: ../../bin/evil error: "
       "invalid service name \"../../bin/evil\": must not start with \".\""},
  };
  // Each is refused after the pause and before any attempt, so only the 30 s wait is recorded, and
  // each asks for rollback even though restoreOnFailure is off.
  for (const Case& c : cases) {
    testing::RecordingClock clock;
    const Outcome outcome = Run(c.operation, clock);
    EXPECT_TRUE(outcome.rollback) << c.error;
    EXPECT_EQ(outcome.err.Text(), c.error);
    EXPECT_EQ(clock.Waits(), (Waits{30}));
  }
  EXPECT_FALSE(services_.IsRunning("demo"));
}

// A pause beyond the clock's range is clamped to the longest wait it holds.
TEST_F(ServiceOperatorTest, PauseBelowOneSecondMeansThirtyAndAHugeOneIsClamped) {
  services_.Add("demo");
  for (const auto& [configured, pause] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {0, 30}, {-5, 30}, {1, 1}, {45, 45}, {INT64_MAX, 9223372036}}) {
    run_.config.ServiceOpPauseTimeSeconds = configured;
    testing::RecordingClock clock;
    ASSERT_FALSE(Run(ServiceOperation("Start", "demo"), clock).err);
    EXPECT_EQ(clock.Waits().front(), pause) << configured;
    EXPECT_NE(Logs().find(Sprintf("Pause Service operation for %d seconds", pause)), std::string::npos);
  }
}

// The operator that operator selection makes for a "Service" operation.
TEST_F(ServiceOperatorTest, PauseComesFromTheConfigurationAndTheBaseServiceFromTheRunValues) {
  services_.Add("agentd");
  run_.platformServiceName = "agentd";
  model::Operation operation = ServiceOperation("Start", "ignored");
  operation.BaseService = true;
  process::SpawnLauncher launcher;
  testing::RecordingClock clock;
  ProgramFileActions fileActions(launcher, clock);
  ProgramOperators operators(fileActions, system_, clock);
  for (const auto& [configured, pause] : std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 30}, {7, 7}}) {
    run_.config.ServiceOpPauseTimeSeconds = configured;
    // The clock is shared across passes, so each pass's pause is the first wait recorded after
    // this count.
    const size_t before = clock.Waits().size();
    const std::unique_ptr<Operator> op =
        operators.NewOperator("1.0", "Service", operation, "/unused/package", nullptr, nullptr, nullptr);
    EXPECT_FALSE(op->Process("tx", run_).err);
    ASSERT_GT(clock.Waits().size(), before);
    EXPECT_EQ(clock.Waits()[before], pause);
  }
  EXPECT_TRUE(services_.IsRunning("agentd"));
}

TEST_F(ServiceOperatorTest, UnexpectedFailureIsContained) {
  class Throwing final : public service::ServiceControlWrapper {
   public:
    using ServiceControlWrapper::ServiceControlWrapper;
    // Throws instead of returning an error; the outcome shows the exception is caught and turned
    // into a KSServiceManagerError with rollback.
    Result<service::ServiceManager> Open(const std::string&) override { throw std::runtime_error("handle table full"); }
  } failing(system_);
  testing::RecordingClock clock;
  const Outcome outcome = Run(ServiceOperation("Start", "demo"), clock, failing);
  EXPECT_TRUE(outcome.rollback);
  EXPECT_EQ(outcome.err.Text(), "Internal | Operational | KSServiceManagerError : Recovered Error : handle table full");
}

TEST_F(ServiceOperatorTest, ClosedManagerAnswersNothing) {
  services_.Add("demo");
  Result<service::ServiceManager> manager = system_.Open("demo");
  ASSERT_TRUE(manager.ok()) << manager.error().Text();
  ASSERT_TRUE(system_.IsStopped(*manager).ok());
  system_.Close(*manager);
  // A second Close is allowed; afterwards queries fail and Start returns an error without touching
  // the script.
  system_.Close(*manager);
  EXPECT_FALSE(system_.IsRunning(*manager).ok());
  EXPECT_TRUE(system_.Start(*manager));
  EXPECT_FALSE(services_.IsRunning("demo"));
}

}  // namespace
}  // namespace kestrane::operators
