// SIGUSR1 to the built driver: one status block on stderr, promptly even while idle, with the
// registers, their files and their last receipts as the run left them; nothing written to disk.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform_test_support.h"
#include "run_program.h"

namespace kestovar {
namespace {

using testing::ChildProgram;
using testing::ProgramResult;

const std::string kSale = "1001BREAD       0000015000002000201051";     // 3.00
const std::string kBadSale = "1001BREAD       00000150000020x0201051";  // quantity not a number
const std::string kEnd = "kestovar: end of status\n";

// The lines of the one status block in `err` (from its head line to its end line); empty when
// there is none or more than one.
std::vector<std::string> StatusBlock(const std::string& err) {
  const size_t head = err.find("kestovar: status at ");
  if (head == std::string::npos || err.find("kestovar: status at ", head + 1) != std::string::npos) return {};
  const size_t end = err.find(kEnd, head);
  if (end == std::string::npos) return {};
  std::vector<std::string> lines;
  std::istringstream in(err.substr(head, end + kEnd.size() - head));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every file under `root` with its size, to see that nothing was written.
std::vector<std::pair<std::string, uintmax_t>> Files(const std::string& root) {
  std::vector<std::pair<std::string, uintmax_t>> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out.emplace_back(e.path().string(), e.file_size());
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool WaitGone(const std::string& path, int64_t timeout_ms) {
  const int64_t deadline = testing::NowMs() + timeout_ms;
  while (std::filesystem::exists(path)) {
    if (testing::NowMs() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Collects the child's output until `text` has appeared n times on its stderr.
bool WaitForCount(ChildProgram& p, const std::string& text, size_t n, int64_t timeout_ms) {
  const int64_t deadline = testing::NowMs() + timeout_ms;
  for (;;) {
    size_t count = 0;
    for (size_t at = p.err().find(text); at != std::string::npos; at = p.err().find(text, at + 1)) ++count;
    if (count >= n) return true;
    if (testing::NowMs() > deadline) return false;
    const size_t had = p.err().size();
    p.WaitForErr("\x01 (a text never written)", 20);  // waits on the outputs for 20 ms
    // Outputs closed: WaitForErr no longer waits.
    if (p.err().size() == had) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

class AppStatusEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& d : {ka1, ka2, lock}) std::filesystem::create_directories(d);
  }
  void Put(const std::string& folder, const std::string& name, const std::string& text) {
    // Written beside and renamed in, so the driver never sees half a file.
    const std::string tmp = dir / ("." + name);
    std::ofstream(tmp, std::ios::binary) << text;
    std::filesystem::rename(tmp, folder + "/" + name);
  }
  std::vector<std::string> Env() { return {"KESTOVAR_LOCK_DIR=" + lock}; }

  testing::TempDir dir;
  std::string ka1 = dir / "ka1";
  std::string ka2 = dir / "ka2";
  std::string lock = dir / "lock";
  std::string link = dir / "ttyKA1";
  std::string absent = dir / "ttyNone";
};

TEST_F(AppStatusEndToEnd, BlockShowsRegistersFilesAndLastReceipts) {
  ChildProgram sim(KESTOVAR_SIM_BIN, {"--device-link", link, "--address", "1", "--ident", "4B45535430303031"});
  ASSERT_TRUE(sim.WaitForErr("serving address 1", 5000)) << sim.err();
  const std::string config = dir / "k.ini";
  // Register 2's device does not exist: it never answers.
  std::ofstream(config) << "[General]\nTime2Read=200\nBrKA=2\n"
                        << "[KA1]\nKANo=1\nComNo=1\nDevice=" << link << "\nPath=" << ka1 << "/\nDalas=1\nEndDelay=0\n"
                        << "[KA2]\nKANo=2\nComNo=7\nDevice=" << absent << "\nPath=" << ka2 << "/\nDalas=1\n";
  ChildProgram driver(KESTOVAR_BIN, {"--config", config}, Env());
  const std::string cannot_open = "COM7 (" + absent + "): cannot open";
  ASSERT_TRUE(driver.WaitForErr("kestovar: KA2: " + cannot_open, 10000)) << driver.err();

  Put(ka1, "bad.bon", kBadSale + "\n");
  ASSERT_TRUE(driver.WaitForErr("bad.bon:1: '000020x0' is not a valid integer value", 10000)) << driver.err();
  Put(ka1, "r1.bon", kSale + "\n");
  ASSERT_TRUE(WaitGone(ka1 + "/r1.bon", 20000)) << driver.err();
  Put(ka2, "w1.bon", kSale + "\n");
  ASSERT_TRUE(driver.WaitForErr("kestovar: KA2 (COM7): " + ka2 + "/w1.bon: " + cannot_open, 10000)) << driver.err();

  const auto before = Files(dir.path());
  const size_t seen = driver.err().size();
  driver.Signal(SIGUSR1);
  ASSERT_TRUE(driver.WaitForErr(kEnd, 5000)) << driver.err();
  const std::vector<std::string> block = StatusBlock(driver.err().substr(seen));
  ASSERT_EQ(block.size(), 11u) << driver.err().substr(seen);

  const std::string t = "([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]";
  auto expect_match = [](const std::string& line, const std::string& pattern) {
    EXPECT_TRUE(std::regex_match(line, std::regex(pattern))) << line << "\n  vs " << pattern;
  };
  auto quote = [](const std::string& text) { return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"); };
  expect_match(block[0], "kestovar: status at " + t + ", 2 registers");
  // Its cycle's probe is newer than start-up's.
  EXPECT_EQ(block[1], "KA1 (COM1, " + link + "): answers; identity 4B45535430303031 \"KEST0001\"");
  EXPECT_EQ(block[2], "  receipt files " + ka1 + "/*.bon: none waiting");
  EXPECT_EQ(block[3], "  held back: bad.bon: '000020x0' is not a valid integer value");
  expect_match(block[4], "  last receipt: r1\\.bon completed at " + t + " \\([0-9]+ s ago\\)");
  // A port that cannot be opened is shown as that, with the OS's reason, not as a silent register.
  EXPECT_EQ(block[5], "KA2 (COM7, " + absent + "): its port cannot be opened; identity unknown");
  EXPECT_EQ(block[6], "  port: " + cannot_open + ": No such file or directory");
  EXPECT_EQ(block[7], "  receipt files " + ka2 + "/*.bon: 1 waiting: w1.bon");
  EXPECT_EQ(block[8], "  held back: none");
  expect_match(block[9], "  last receipt: w1\\.bon failed at " + t + " \\([0-9]+ s ago\\): " + quote(cannot_open) + ": .+");
  EXPECT_EQ(block[10], "kestovar: end of status");

  // Nothing on disk changed; the driver goes on and stops as ever.
  EXPECT_EQ(Files(dir.path()), before);
  driver.Signal(SIGTERM);
  const ProgramResult r = driver.Wait(10000);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.code, 0) << r.err;
  sim.Signal(SIGTERM);
  sim.Wait(5000);
}

TEST_F(AppStatusEndToEnd, AnsweredPromptlyWhileIdleAndEachTime) {
  // Time2Read 0: after start-up the driver only waits, for as long as it runs.
  const std::string config = dir / "k.ini";
  std::ofstream(config) << "[General]\nTime2Read=0\nBrKA=1\n[KA1]\nComNo=2\nDevice=" << absent << "\nPath="
                        << ka1 << "/\n";
  Put(ka1, "a.bon", kSale + "\n");
  ChildProgram driver(KESTOVAR_BIN, {"--config", config}, Env());
  ASSERT_TRUE(driver.WaitForErr("cannot open", 10000)) << driver.err();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // into the endless wait

  for (size_t k = 1; k <= 2; ++k) {
    SCOPED_TRACE(k);
    const size_t seen = driver.err().size();
    const int64_t t0 = testing::NowMs();
    driver.Signal(SIGUSR1);
    ASSERT_TRUE(WaitForCount(driver, kEnd, k, 2000)) << driver.err();
    EXPECT_LT(testing::NowMs() - t0, 1000);
    const std::vector<std::string> block = StatusBlock(driver.err().substr(seen));
    ASSERT_EQ(block.size(), 7u) << driver.err().substr(seen);
    EXPECT_EQ(block[1], "KA1 (COM2, " + absent + "): its port cannot be opened; identity unknown");
    EXPECT_EQ(block[2], "  port: COM2 (" + absent + "): cannot open: No such file or directory");
    EXPECT_EQ(block[3], "  receipt files " + ka1 + "/*.bon: 1 waiting: a.bon");
    EXPECT_EQ(block[5], "  last receipt: none since start");
  }
  driver.Signal(SIGTERM);
  const ProgramResult r = driver.Wait(10000);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.code, 0) << r.err;
}

}  // namespace
}  // namespace kestovar
