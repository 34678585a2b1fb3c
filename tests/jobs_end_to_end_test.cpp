// The built driver and the built simulator together, in real time over a pseudo-terminal: a
// receipt registered and deleted, one that stays, and a stop right after a close.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "platform_test_support.h"
#include "run_program.h"

namespace kestovar {
namespace {

using testing::ChildProgram;
using testing::ProgramResult;

const std::string kSale = "1001BREAD       0000015000002000201051";  // 3.00

class JobsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(lock);
  }

  // Starts the simulator on the link and waits until it serves.
  std::unique_ptr<ChildProgram> StartSim(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--device-link", link, "--address", "1", "--tape", tape};
    args.insert(args.end(), extra.begin(), extra.end());
    auto sim = std::make_unique<ChildProgram>(KESTOVAR_SIM_BIN, args);
    EXPECT_TRUE(sim->WaitForErr("serving address 1", 5000)) << sim->err();
    return sim;
  }

  std::string Config(const std::string& extra = "") {
    const std::string path = dir / "k.ini";
    std::ofstream(path) << "[General]\nTime2Read=200\nBrKA=1\n[KA1]\nKANo=1\nComNo=1\nDevice=" << link
                        << "\nPath=" << folder << "/\nRaz=bon\nArtik=1\nDalas=1\nEndDelay=0\n" << extra;
    return path;
  }

  void Put(const std::string& name, const std::string& text) {
    std::ofstream(folder + "/" + name, std::ios::binary) << text;
  }
  bool Exists(const std::string& name) { return std::filesystem::exists(folder + "/" + name); }
  std::string Tape() {
    std::ifstream f(tape);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::vector<std::string> Env() { return {"KESTOVAR_LOCK_DIR=" + lock}; }

  testing::TempDir dir;
  std::string folder = dir / "ka1";
  std::string lock = dir / "lock";
  std::string link = dir / "ttyKA1";
  std::string tape = dir / "tape.txt";
};

TEST_F(JobsEndToEnd, AnArticleReceiptIsRegisteredAndDeleted) {
  auto sim = StartSim();
  Put("r1.bon", ":Shop 17\r\n" + kSale + "\r\n#PY500\r\n");
  const ProgramResult r = testing::RunToEnd(KESTOVAR_BIN, {"--once", "--config", Config()}, Env(), 20000);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.code, 0) << r.err;
  // The healthy driver's lines: start-up, the register, the receipt (its total, its three
  // lines, and the eight exchanges: probe, open sum, text, article, sale, payment, the sum that
  // reconciles, the close), the stop.
  const std::regex want(
      "kestovar: started: version " KESTOVAR_VERSION ", configuration " + Config() +
      ", 1 register: KA1 COM1 " + link + " address 1; lock " + lock + "/Kestovar.lock\n"
      "kestovar: KA1 \\(COM1\\): answered at start-up, identity 4B45535430303031 \"KEST0001\"\n"
      "kestovar: KA1 \\(COM1\\): " + folder + "/r1.bon: registered: total 5.00, 3 lines, "
      "8 exchanges, [0-9]+\\.[0-9] s\n"
      "kestovar: stopped: 1 receipt registered since start\n");
  EXPECT_TRUE(std::regex_match(r.err, want)) << r.err;
  EXPECT_FALSE(Exists("r1.bon"));
  const std::string t = Tape();
  EXPECT_NE(t.find("BREAD"), std::string::npos) << t;
  EXPECT_NE(t.find("5.00"), std::string::npos) << t;  // brought up to the amount paid
}

TEST_F(JobsEndToEnd, AReceiptWhoseSumDiffersStays) {
  auto sim = StartSim({"--sum-offset", "7", "--fault-skip", "1"});
  Put("r1.bon", kSale + "\n");
  const ProgramResult r = testing::RunToEnd(KESTOVAR_BIN, {"--once", "--config", Config()}, Env(), 30000);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Exists("r1.bon"));
  EXPECT_NE(r.err.find("kestovar: KA1 (COM1): " + folder + "/r1.bon: register sum 3.07 differs from file total 3.00"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Tape(), "");
}

TEST_F(JobsEndToEnd, StopRightAfterTheCloseStillDeletesTheFile) {
  // The close (the receipt's first key request) is answered 800 ms late; the stop comes
  // while the driver waits for that reply.
  auto sim = StartSim({"--journal", "--delay", "800", "--fault-command", "2D"});
  Put("r1.bon", ":only text\n");
  ChildProgram driver(KESTOVAR_BIN, {"--config", Config("BonCopy=1\n")}, Env());
  ASSERT_TRUE(sim->WaitForErr("AA55012D020120", 20000)) << sim->err();
  driver.Signal(SIGTERM);
  const ProgramResult r = driver.Wait(20000);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(Exists("r1.bon"));
  EXPECT_NE(Tape().find("only text"), std::string::npos);
  sim->Signal(SIGTERM);
  sim->Wait(5000);
  EXPECT_EQ(sim->err().find("AA55012D03023120"), std::string::npos) << "no copy after a stop";
}

TEST_F(JobsEndToEnd, ARegisterThatAnswersWithAddressZeroAndRefusesAnEmptyClose) {
  // A register unlike our default model: replies from address 0 with command byte 0, and a close
  // with nothing open refused.
  auto sim = StartSim({"--journal", "--reply-address", "zero", "--reply-command", "zero", "--empty-close", "refuse"});
  Put("a.bon", ":Thank you\n");
  Put("b.bon", kSale + "\n");
  const ProgramResult r = testing::RunToEnd(KESTOVAR_BIN, {"--once", "--config", Config()}, Env(), 30000);
  EXPECT_EQ(r.code, 0) << r.err;
  // Both registered with the exchanges the protocol asks: probe, open sum, the line, the sum
  // that reconciles, the close (and the sale's article programming); no error line.
  EXPECT_NE(r.err.find("/a.bon: registered: total 0.00, 1 lines, 5 exchanges"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("/b.bon: registered: total 3.00, 1 lines, 6 exchanges"), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 5) << r.err;  // started, answered, a, b, stopped
  EXPECT_FALSE(Exists("a.bon"));
  EXPECT_FALSE(Exists("b.bon"));
  const std::string tape_once = Tape();
  EXPECT_NE(tape_once.find("Thank you"), std::string::npos) << tape_once;
  EXPECT_NE(tape_once.find("BREAD"), std::string::npos) << tape_once;
  // A restart registers nothing again.
  const ProgramResult again = testing::RunToEnd(KESTOVAR_BIN, {"--once", "--config", Config()}, Env(), 30000);
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_NE(again.err.find("stopped: 0 receipts registered since start"), std::string::npos) << again.err;
  EXPECT_EQ(Tape(), tape_once);
  sim->Signal(SIGTERM);
  sim->Wait(5000);
  // Two sum queries a receipt (the open sum, the reconciliation), none after either close.
  const std::string journal = sim->err();
  size_t sums = 0;
  for (size_t at = journal.find("AA55012C00D3"); at != std::string::npos; at = journal.find("AA55012C00D3", at + 1)) ++sums;
  EXPECT_EQ(sums, 4u) << journal;
}

}  // namespace
}  // namespace kestovar
