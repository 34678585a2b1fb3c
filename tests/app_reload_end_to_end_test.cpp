// SIGHUP to the built driver: the configuration read again at the next quiet point. A valid
// file adds and removes registers (with lanes and without), probing only what is new; an invalid
// one is reported line by line while the running configuration goes on; a receipt being
// registered is finished first.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "model_rig.h"
#include "reliability_e2e.h"
#include "reliability_receipts.h"

namespace kestovar {
namespace {

namespace fs = std::filesystem;
using namespace reliability;

// 150 is 1.50 and 2000 is a quantity of 2.000, so 1.50 x 2.000 gives the 3.00.
const std::string kSale = SaleLine("BREAD", 150, 2000);  // 3.00

// The receipt folders, the lock and runtime directories and the device paths all sit under one
// temporary directory, so each test starts with empty folders.
class AppReload : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"ka1", "ka2", "lock", "run"}) fs::create_directories(dir / d);
  }
  std::vector<std::string> Env() {
    // The driver and the later --status run get the same two directories. "/" binds tighter than
    // "+", so each path is joined before the name is put in front.
    return {"KESTOVAR_LOCK_DIR=" + dir / "lock", "KESTOVAR_RUNTIME_DIR=" + dir / "run"};
  }
  RegisterIni Reg(int kano, const std::string& tty, const std::string& folder) {
    RegisterIni r;
    r.kano = kano;
    r.device = dir / tty;
    r.path = dir / folder + "/";
    return r;
  }
  // The configuration file, with lanes when `parallel`.
  void Write(const std::vector<RegisterIni>& regs, bool parallel = false, int time2read = 100) {
    WriteIni(ini, time2read, regs);
    // The extra line moves all that follows down by one, which matters to a test that expects line
    // numbers in an error.
    if (parallel) Edit("[General]\n", "[General]\nParallel=1\n");
  }
  // Replaces the first `from` in the configuration file by `to`.
  void Edit(const std::string& from, const std::string& to) {
    std::ifstream in(ini);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // A failed ASSERT leaves only this helper: the calling test goes on, with the file unedited.
    ASSERT_NE(text.find(from), std::string::npos) << text;
    text.replace(text.find(from), from.size(), to);
    // The temporary stream is closed at the end of the statement, so the text is on disk before a
    // caller sends SIGHUP.
    std::ofstream(ini) << text;
  }
  void Put(const std::string& folder, const std::string& name, const std::string& text) {
    std::ofstream(dir / (folder + "/" + name + ".tmp")) << text;
    // The rename within one folder makes the receipt appear whole under its final name; the driver
    // can't pick up a half-written .bon.
    fs::rename(dir / (folder + "/" + name + ".tmp"), dir / (folder + "/" + name));
  }
  // The driver deletes a receipt file once it is registered, so a vanished file is the sign of
  // completion. False means it was still there after `ms`.
  static bool WaitGone(const std::string& path, int64_t ms) {
    const int64_t deadline = testing::NowMs() + ms;
    while (fs::exists(path)) {
      if (testing::NowMs() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  testing::TempDir dir;
  // Built from `dir`, so it must be declared after it.
  std::string ini = dir / "k.ini";
  RegisterModel a{1, TestIdentity(0x31)};
};

TEST_F(AppReload, AValidFileAddsAndRemovesRegistersAndProbesOnlyWhatIsNew) {
  for (const bool parallel : {false, true}) {
    SCOPED_TRACE(parallel ? "Parallel=1" : "Parallel=0");
    RegisterModel a{1, TestIdentity(0x31)};  // each run's own tape
    RegisterModel b{2, TestIdentity(0x41)};
    ServedRegister ra(a, dir / "ttyA");
    ServedRegister rb(b, dir / "ttyB");
    Write({Reg(1, "ttyA", "ka1")}, parallel);
    testing::ChildProgram driver(KESTOVAR_BIN, {"--config", ini}, Env());
    ASSERT_TRUE(driver.WaitForErr("kestovar: KA1 (COM1): answered at start-up", 10000)) << driver.err();
    // The baseline is taken after the start-up answer, so KA1's own first probe is already
    // counted.
    const size_t probes_before = Count(ra.Frames(), "AA55011000");

    const auto write = [&](const std::vector<RegisterIni>& regs) {
      Write(regs, parallel);
      driver.Signal(SIGHUP);
    };
    write({Reg(1, "ttyA", "ka1"), Reg(2, "ttyB", "ka2")});
    // The newline right after the address shows that KA2 is the only change named: KA1 is not
    // listed.
    ASSERT_TRUE(driver.WaitForErr("kestovar: reloaded " + ini + ": KA2 added (COM2 " + dir / "ttyB" + " address 2)\n", 10000))
        << driver.err();
    ASSERT_TRUE(driver.WaitForErr("kestovar: KA2 (COM2): answered at start-up", 10000)) << driver.err();
    EXPECT_EQ(Count(ra.Frames(), "AA55011000"), probes_before) << "KA1 did not change: it is not probed again";
    Put("ka2", "r.bon", kSale + "\n");
    ASSERT_TRUE(WaitGone(dir / "ka2/r.bon", 20000)) << driver.err();
    EXPECT_EQ(rb.server().Tape().size(), 1u);
    // The status socket outlives the reload.
    testing::ProgramResult status = testing::RunToEnd(KESTOVAR_BIN, {"--status"}, Env());
    EXPECT_EQ(status.code, 0) << status.err;
    EXPECT_NE(status.out.find("kestovar: status at "), std::string::npos);
    EXPECT_NE(status.out.find(", 2 registers\n"), std::string::npos) << status.out;

    write({Reg(1, "ttyA", "ka1")});
    ASSERT_TRUE(driver.WaitForErr("kestovar: reloaded " + ini + ": KA2 removed\n", 10000)) << driver.err();
    // Counted once the removal is reported; any later frame to register 2 would show up as a
    // difference.
    const size_t frames_b = rb.Frames().size();
    // s.bon goes in before t.bon. When t.bon is gone, the driver has worked while s.bon lay there,
    // so finding it untouched means something.
    Put("ka2", "s.bon", kSale + "\n");
    Put("ka1", "t.bon", kSale + "\n");
    ASSERT_TRUE(WaitGone(dir / "ka1/t.bon", 20000)) << driver.err();
    EXPECT_TRUE(fs::exists(dir / "ka2/s.bon")) << "a register no longer configured is not served";
    EXPECT_EQ(rb.Frames().size(), frames_b);

    driver.Signal(SIGTERM);
    const testing::ProgramResult r = driver.Wait(10000);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.code, 0) << r.err;
    // r.bon before the second reload and t.bon after it make 2: the count carries on across
    // reloads.
    EXPECT_NE(r.err.find("kestovar: stopped: 2 receipts registered since start"), std::string::npos) << r.err;
    // Both passes share the folders. Left here, s.bon would be registered in the next pass once
    // KA2 is added, and the tape would hold 2 receipts instead of 1.
    fs::remove(dir / "ka2/s.bon");
  }
}

TEST_F(AppReload, AnInvalidFileIsReportedLineByLineAndTheRunningOneGoesOn) {
  ServedRegister ra(a, dir / "ttyA");
  Write({Reg(1, "ttyA", "ka1")});
  testing::ChildProgram driver(KESTOVAR_BIN, {"--config", ini}, Env());
  ASSERT_TRUE(driver.WaitForErr("kestovar: KA1 (COM1): answered at start-up", 10000)) << driver.err();

  // Two values out of range (lines 5 and 12), and a receipt folder that would change: nothing of
  // it is taken.
  Write({Reg(1, "ttyA", "ka2")});
  // The new folder ka2 is valid by itself; these two edits are what makes the whole file refused.
  Edit("KANo=1\n", "KANo=300\n");
  Edit("EndDelay=0\n", "EndDelay=70000\n");
  driver.Signal(SIGHUP);
  // The checks below look at the output once without waiting, so they rely on this closing line
  // having arrived.
  ASSERT_TRUE(driver.WaitForErr("; the running configuration stays\n", 10000)) << driver.err();
  EXPECT_NE(driver.err().find("kestovar: " + ini + ":5: [KA1] KANo=300: Range check error (0..255)\n"), std::string::npos)
      << driver.err();
  EXPECT_NE(driver.err().find("kestovar: " + ini + ":12: [KA1] EndDelay=70000: Range check error (0..65535)\n"),
            std::string::npos)
      << driver.err();
  EXPECT_NE(driver.err().find("kestovar: " + ini + ": reload refused: 2 values out of range; the running configuration stays\n"),
            std::string::npos)
      << driver.err();
  // A file that cannot be read is refused the same way.
  fs::remove(ini);
  // A directory under the configuration's name makes reading fail even for root, which a missing
  // read permission would not. The file has to be removed first to free the name.
  fs::create_directory(ini);
  driver.Signal(SIGHUP);
  ASSERT_TRUE(driver.WaitForErr("cannot read the configuration: Is a directory; reload refused", 10000)) << driver.err();

  // The refused file named ka2 for this register, so a receipt taken from ka1 shows that the
  // folder did not change either.
  Put("ka1", "r.bon", kSale + "\n");
  ASSERT_TRUE(WaitGone(dir / "ka1/r.bon", 20000)) << "the old configuration serves ka1: " << driver.err();
  EXPECT_EQ(ra.server().Tape().size(), 1u);
  // Covers both signals: neither refused reload may have reported success.
  EXPECT_EQ(driver.err().find("kestovar: reloaded"), std::string::npos) << driver.err();
  driver.Signal(SIGTERM);
  const testing::ProgramResult r = driver.Wait(10000);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.code, 0) << r.err;
}

TEST_F(AppReload, AReceiptBeingRegisteredIsFinishedBeforeTheReload) {
  ServedRegister ra(a, dir / "ttyA");
  Write({Reg(1, "ttyA", "ka1")});
  testing::ChildProgram driver(KESTOVAR_BIN, {"--config", ini}, Env());
  ASSERT_TRUE(driver.WaitForErr("kestovar: KA1 (COM1): answered at start-up", 10000)) << driver.err();
  // Four sales of 3.00 make 12.00, and give the receipt several steps during which the signal can
  // arrive.
  Put("ka1", "r.bon", kSale + "\n" + kSale + "\n" + kSale + "\n" + kSale + "\n");
  // The first key press of the receipt: it has begun.
  ASSERT_TRUE(ra.WaitFor([](const std::vector<std::string>& f) { return Count(f, "AA55012D") > 0; }, 10000))
      << driver.err();
  // Only Time2Read differs from the running configuration, so the reload line must name that
  // change alone.
  Write({Reg(1, "ttyA", "ka1")}, false, 200);
  driver.Signal(SIGHUP);
  ASSERT_TRUE(driver.WaitForErr("kestovar: reloaded " + ini + ": Time2Read 100 -> 200\n", 20000)) << driver.err();
  // Positions in the collected error output stand for order in time: the receipt's line must come
  // before the reload's.
  const size_t registered = driver.err().find("r.bon: registered: total 12.00");
  ASSERT_NE(registered, std::string::npos) << driver.err();
  EXPECT_LT(registered, driver.err().find("kestovar: reloaded")) << "the receipt ended before the reload";
  // One entry of 1200, which is 4 x 300, shows the receipt was neither cut short nor registered
  // again after the reload.
  ASSERT_EQ(ra.server().Tape().size(), 1u);
  EXPECT_EQ(ra.server().Tape()[0].total, 1200u);
  EXPECT_FALSE(fs::exists(dir / "ka1/r.bon"));
  driver.Signal(SIGTERM);
  const testing::ProgramResult r = driver.Wait(10000);
  EXPECT_EQ(r.code, 0) << r.err;
}

}  // namespace
}  // namespace kestovar
