// The built driver with Parallel over three simulated registers in real time: two on lines of
// their own, two addresses sharing a third line. Every receipt is registered on its own
// register, the status block shows all of them at once, and a SIGTERM ends every lane.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform_test_support.h"
#include "run_program.h"

namespace kestovar {
namespace {

using testing::ChildProgram;
using testing::ProgramResult;

const std::string kSale = "1001BREAD       0000015000002000201051";  // 3.00

std::string Read(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

bool WaitGone(const std::vector<std::string>& paths, int64_t timeout_ms) {
  const int64_t deadline = testing::NowMs() + timeout_ms;
  for (;;) {
    bool any = false;
    for (const std::string& p : paths) any = any || std::filesystem::exists(p);
    if (!any) return true;
    if (testing::NowMs() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST(AppLanesEndToEnd, EveryLineIsServedAtOnceAndAStopEndsThemAll) {
  testing::TempDir dir;
  const std::string lock = dir / "lock";
  std::filesystem::create_directories(lock);
  // KA1 on line A, KA2 on line B, KA3 (address 3) on line B too, KA4 on line C.
  struct Sim {
    std::string link, tape, address;
  };
  const std::vector<Sim> sims = {{dir / "ttyA", dir / "tapeA", "1"},
                                 {dir / "ttyB", dir / "tapeB", "2"},
                                 {dir / "ttyC", dir / "tapeC", "4"}};
  std::vector<std::unique_ptr<ChildProgram>> running;
  for (const Sim& s : sims) {
    std::vector<std::string> args = {"--device-link", s.link, "--address", s.address, "--tape", s.tape};
    if (s.address == "2") args.insert(args.end(), {"--also-address", "3"});
    running.push_back(std::make_unique<ChildProgram>(KESTOVAR_SIM_BIN, args));
    ASSERT_TRUE(running.back()->WaitForErr("serving address", 5000)) << running.back()->err();
  }
  const std::vector<std::pair<std::string, std::string>> regs = {
      {"1", sims[0].link}, {"2", sims[1].link}, {"3", sims[1].link}, {"4", sims[2].link}};
  std::string ini = "[General]\nTime2Read=200\nParallel=1\nBrKA=4\n";
  std::vector<std::string> files;
  for (size_t k = 0; k < regs.size(); ++k) {
    const std::string n = std::to_string(k + 1);
    const std::string folder = dir / ("ka" + n);
    std::filesystem::create_directories(folder);
    ini += "[KA" + n + "]\nKANo=" + regs[k].first + "\nComNo=" + n + "\nDevice=" + regs[k].second +
           "\nPath=" + folder + "/\nArtik=1\nDalas=1\nEndDelay=0\n";
    files.push_back(folder + "/r" + n + ".bon");
  }
  const std::string cfg = dir / "k.ini";
  std::ofstream(cfg) << ini;

  ChildProgram driver(KESTOVAR_BIN, {"--config", cfg}, {"KESTOVAR_LOCK_DIR=" + lock});
  for (size_t k = 0; k < files.size(); ++k) {
    std::ofstream(files[k], std::ios::binary) << ":Lane test " << k + 1 << "\r\n" << kSale << "\r\n";
  }
  EXPECT_TRUE(WaitGone(files, 30000));

  // One block with all four registers.
  driver.Signal(SIGUSR1);
  EXPECT_TRUE(driver.WaitForErr("kestovar: end of status", 5000)) << driver.err();
  driver.Signal(SIGTERM);
  const ProgramResult r = driver.Wait(5000);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("kestovar: status at "), std::string::npos) << r.err;
  size_t at = 0;
  for (int i = 1; i <= 4; ++i) {
    at = r.err.find("KA" + std::to_string(i) + " (COM" + std::to_string(i) + ", ", at);
    ASSERT_NE(at, std::string::npos) << "KA" << i << " in order:\n" << r.err;
  }
  for (int i = 1; i <= 4; ++i) {
    const std::string ka = "kestovar: KA" + std::to_string(i) + " (COM" + std::to_string(i) + "): ";
    EXPECT_NE(r.err.find(ka + "answered at start-up"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(ka + files[static_cast<size_t>(i - 1)] + ": registered: "), std::string::npos) << r.err;
  }
  // The lanes' receipts counted together; nothing went wrong.
  EXPECT_NE(r.err.find("kestovar: stopped: 4 receipts registered since start"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;

  running.clear();  // the simulators stop
  // Each register's receipt is on its own line's tape.
  EXPECT_NE(Read(sims[0].tape).find("Lane test 1"), std::string::npos);
  const std::string shared = Read(sims[1].tape);
  EXPECT_NE(shared.find("Lane test 2"), std::string::npos) << shared;
  EXPECT_NE(shared.find("Lane test 3"), std::string::npos) << shared;
  EXPECT_NE(Read(sims[2].tape).find("Lane test 4"), std::string::npos);
}

}  // namespace
}  // namespace kestovar
