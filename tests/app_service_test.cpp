// The service's control protocol, tested in the process (wine's service manager runs a stop but
// shows none of its reports): what a stop does and reports, the checkpoints while the program
// finishes a receipt's close, and the exit code each end reports.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/service.h"

namespace kestovar {
namespace {

class Recorder {
 public:
  ServiceControl::Reporter Sink() {
    return [this](const ServiceReport& r) {
      std::lock_guard<std::mutex> hold(mu_);
      reports_.push_back(r);
    };
  }
  std::vector<ServiceReport> Reports() {
    std::lock_guard<std::mutex> hold(mu_);
    return reports_;
  }

 private:
  std::mutex mu_;
  std::vector<ServiceReport> reports_;
};

TEST(AppService, AStopIsAskedOnceAndReportsPendingWithCheckpointsUntilTheProgramEnds) {
  Recorder rec;
  int stops = 0;
  ServiceControl control(rec.Sink(), [&] { ++stops; });
  control.Started();
  std::vector<ServiceReport> r = rec.Reports();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].state, ServiceState::kStartPending);
  EXPECT_FALSE(r[0].accepts_stop);
  EXPECT_EQ(r[1].state, ServiceState::kRunning);
  EXPECT_TRUE(r[1].accepts_stop);

  EXPECT_EQ(control.Control(kControlStop), 0u);
  EXPECT_EQ(stops, 1);
  // The program is finishing a receipt's close: the manager hears of it every second.
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * ServiceControl::kTickMs + 400));
  EXPECT_EQ(control.Control(kControlShutdown), 0u);  // a second stop asks nothing more
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(control.Control(kControlInterrogate), 0u);
  EXPECT_EQ(control.Control(0x80), kNotImplemented);  // a user control it does not take
  control.Finished(0);

  r = rec.Reports();
  ASSERT_GE(r.size(), 2u + 3u + 1u);  // the stop, two ticks at least, the interrogation, the end
  uint32_t last_checkpoint = 0;
  for (size_t k = 2; k + 1 < r.size(); ++k) {
    EXPECT_EQ(r[k].state, ServiceState::kStopPending) << k;
    EXPECT_FALSE(r[k].accepts_stop) << k;  // no second stop while one runs
    EXPECT_EQ(r[k].wait_hint_ms, ServiceControl::kStopWaitHintMs) << k;
    EXPECT_GE(r[k].checkpoint, last_checkpoint) << k;
    last_checkpoint = r[k].checkpoint;
  }
  EXPECT_GE(last_checkpoint, 3u);
  EXPECT_EQ(r.back().state, ServiceState::kStopped);
  EXPECT_EQ(r.back().win32_exit, 0u);
  // No checkpoint after the end.
  std::this_thread::sleep_for(std::chrono::milliseconds(ServiceControl::kTickMs + 200));
  EXPECT_EQ(rec.Reports().size(), r.size());
}

// Monitoring reads the exit code `sc query` shows: every end but 0 is the service's own code, a
// configuration error (78) included. (The manager restarts only after a crash, so reporting 78
// starts no restart.)
TEST(AppService, EveryEndButZeroIsReportedAsTheServiceExitCode) {
  struct Case {
    int exit_code;
    uint32_t win32_exit, service_exit;
  } cases[] = {{0, 0, 0}, {1, kServiceSpecific, 1}, {78, kServiceSpecific, 78},
               {64, kServiceSpecific, 64}};
  for (const Case& c : cases) {
    Recorder rec;
    ServiceControl control(rec.Sink(), [] {});
    control.Started();
    control.Finished(c.exit_code);
    const ServiceReport end = rec.Reports().back();
    EXPECT_EQ(end.state, ServiceState::kStopped) << c.exit_code;
    EXPECT_EQ(end.win32_exit, c.win32_exit) << c.exit_code;
    EXPECT_EQ(end.service_exit, c.service_exit) << c.exit_code;
  }
}

}  // namespace
}  // namespace kestovar
