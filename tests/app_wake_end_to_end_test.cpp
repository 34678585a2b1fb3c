// [General] Wake=1 with the built driver: a receipt dropped into an idle driver's folder is
// registered at once instead of at the next Time2Read, with and without lanes; the wait still
// answers the status and ends at once on a stop; without Wake the clock alone decides.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform_test_support.h"
#include "run_program.h"

namespace kestovar {
namespace {

using testing::ChildProgram;
using testing::ProgramResult;

const std::string kSale = "1001BREAD       0000015000002000201051\n";  // 3.00

// How long until `path` is gone (ms), or -1 when it is still there after timeout_ms.
int64_t MsUntilGone(const std::string& path, int64_t timeout_ms) {
  const int64_t t0 = testing::NowMs();
  while (std::filesystem::exists(path)) {
    if (testing::NowMs() - t0 > timeout_ms) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return testing::NowMs() - t0;
}

class AppWakeEndToEnd : public ::testing::Test {
 protected:
  // `registers` simulated registers, each on its own line and folder; Time2Read a minute, so
  // only a wake can start a cycle within the test.
  void Start(int registers, bool wake, bool parallel) {
    std::filesystem::create_directories(lock);
    std::string ini = "[General]\nTime2Read=60000\nBrKA=" + std::to_string(registers) +
                      "\nWake=" + (wake ? "1" : "0") + "\nParallel=" + (parallel ? "1" : "0") + "\n";
    for (int n = 1; n <= registers; ++n) {
      const std::string link = dir / ("tty" + std::to_string(n));
      sims.push_back(std::make_unique<ChildProgram>(
          KESTOVAR_SIM_BIN, std::vector<std::string>{"--device-link", link, "--address", std::to_string(n)}));
      ASSERT_TRUE(sims.back()->WaitForErr("serving address", 5000)) << sims.back()->err();
      folders.push_back(dir / ("ka" + std::to_string(n)) + "/");
      std::filesystem::create_directories(folders.back());
      ini += "[KA" + std::to_string(n) + "]\nKANo=" + std::to_string(n) + "\nComNo=" + std::to_string(n) +
             "\nDevice=" + link + "\nPath=" + folders.back() + "\nDalas=1\nEndDelay=0\n";
    }
    std::ofstream(dir / "k.ini") << ini;
    driver = std::make_unique<ChildProgram>(KESTOVAR_BIN, std::vector<std::string>{"--config", dir / "k.ini"},
                                            std::vector<std::string>{"KESTOVAR_LOCK_DIR=" + lock});
    ASSERT_TRUE(driver->WaitForErr("kestovar: started", 5000)) << driver->err();
    std::this_thread::sleep_for(std::chrono::milliseconds(800));  // the start-up probes, then the wait
  }
  // Written beside the folder and renamed in, as a careful sales application does.
  std::string Drop(int n, const std::string& name) {
    const std::string tmp = dir / ("." + name);
    std::ofstream(tmp, std::ios::binary) << kSale;
    const std::string path = folders[static_cast<size_t>(n - 1)] + name;
    std::filesystem::rename(tmp, path);
    return path;
  }
  // The dropped file is registered and gone within a few seconds (the interval is a minute).
  void ExpectGoneSoon(const std::string& path) {
    const int64_t ms = MsUntilGone(path, 20'000);
    EXPECT_GE(ms, 0) << path << " never went\n" << driver->err();
    EXPECT_LT(ms, 5'000) << path << ": a receipt takes about a second";
  }
  void TearDown() override {
    if (driver) {
      const int64_t t0 = testing::NowMs();
      driver->Signal(SIGTERM);
      const ProgramResult r = driver->Wait(10000);
      EXPECT_TRUE(r.exited);
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_LT(testing::NowMs() - t0, 2500) << "a stop ends the wait at once";
      EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
    }
    for (auto& sim : sims) sim->Signal(SIGTERM);
  }

  testing::TempDir dir;
  std::string lock = dir / "lock";
  std::vector<std::unique_ptr<ChildProgram>> sims;
  std::vector<std::string> folders;
  std::unique_ptr<ChildProgram> driver;
};

TEST_F(AppWakeEndToEnd, ADroppedReceiptIsRegisteredAtOnceEachTime) {
  Start(1, true, false);
  for (int k = 1; k <= 3; ++k) {
    SCOPED_TRACE(k);
    ExpectGoneSoon(Drop(1, "r" + std::to_string(k) + ".bon"));
  }
  // The wait still answers the status.
  const int64_t t0 = testing::NowMs();
  driver->Signal(SIGUSR1);
  EXPECT_TRUE(driver->WaitForErr("kestovar: end of status", 2000)) << driver->err();
  EXPECT_LT(testing::NowMs() - t0, 1000);
}

TEST_F(AppWakeEndToEnd, EachLaneWakesOnItsOwnFolders) {
  Start(2, true, true);
  ExpectGoneSoon(Drop(2, "b.bon"));
  ExpectGoneSoon(Drop(1, "a.bon"));
}

TEST_F(AppWakeEndToEnd, WithoutWakeTheClockAloneDecides) {
  Start(1, false, false);
  const std::string path = Drop(1, "r.bon");
  EXPECT_EQ(MsUntilGone(path, 2'000), -1) << "waits for its minute";
}

}  // namespace
}  // namespace kestovar
