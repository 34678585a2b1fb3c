// The built driver end to end: options and exit codes, --check, the single-instance lock,
// start-up over a pseudo-terminal register, and stopping on a signal.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "link/frame.h"
#include "model_rig.h"
#include "ops/codes.h"
#include "platform/pty.h"
#include "platform_test_support.h"
#include "pty_server.h"
#include "register_model.h"
#include "run_program.h"

namespace kestovar {
namespace {

using testing::ChildProgram;
using testing::ProgramResult;
using testing::RunToEnd;

constexpr int64_t kPromptMs = 2000;  // how soon a stopped or refused copy must be gone

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

class AppProgram : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directory(lock_dir); }

  // A configuration file in the scratch folder.
  std::string Config(const std::string& text, const std::string& name = "k.ini") {
    const std::string path = dir / name;
    WriteFile(path, text);
    return path;
  }

  ProgramResult Run(const std::vector<std::string>& args, std::string lock = "") {
    return RunToEnd(KESTOVAR_BIN, args, {"KESTOVAR_LOCK_DIR=" + (lock.empty() ? lock_dir : lock)});
  }

  testing::TempDir dir;
  std::string lock_dir = dir / "lock";
};

TEST_F(AppProgram, UsageHelpAndVersion) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;  // exact, or a prefix when ends_with is false
    std::string err;
  };
  const std::string hint = " (try 'kestovar --help')\n";
  const Case cases[] = {
      {{"--frob"}, 64, "", "kestovar: unknown option '--frob'" + hint},
      {{"ka1.ini"}, 64, "", "kestovar: unexpected argument 'ka1.ini'" + hint},
      {{"--config"}, 64, "", "kestovar: --config needs a FILE" + hint},
      {{"--check", "--frob", "--help"}, 64, "", "kestovar: unknown option '--frob'" + hint},
      {{"--version"}, 0, std::string("kestovar ") + KESTOVAR_VERSION + "\n", ""},
      // --help and --version come before the configuration and the lock.
      {{"--version", "--config", dir / "missing.ini"}, 0,
       std::string("kestovar ") + KESTOVAR_VERSION + "\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const ProgramResult r = Run(c.args, dir / "no-lock-dir");
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  const ProgramResult help = Run({"--help", "--config", dir / "missing.ini"}, dir / "no-lock-dir");
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out.rfind("Usage: kestovar", 0), 0u) << help.out;
  for (const char* option : {"--config FILE", "--once", "--check", "--trace", "--version"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  EXPECT_EQ(help.err, "");
}

TEST_F(AppProgram, CheckPrintsTheTableAndTouchesNoLockOrFolder) {
  const std::string cfg = Config(
      "[General]\r\nTime2Read=0x3E8\r\nBrKA=2\r\n"
      "[KA1]\r\nKANo=1\r\nComNo=4\r\nPath=" + dir / "ka1/" + "\r\nDalas=1\r\n"
      "[ka2]\r\nkano=$20\r\nDevice=" + dir / "tty" + "\r\nPath=\"" + dir / "ka2/r" +
      "\"\r\nArtik=0\r\nBonCopy=2\r\n");
  const std::string want =
      "configuration: " + cfg + "\n"
      "Time2Read=1000 ms\n"
      "BrKA=2\n"
      "Parallel=false\n"
      "KA1: KANo=1 ComNo=4 Device=\"/dev/ttyS3\" Path=\"" + dir / "ka1/" + "\" Raz=\"bon\" "
      "LockKeyBord=false Artik=true Dalas=true EndDelay=5000 BonCopy=false\n"
      "KA2: KANo=32 ComNo=1 Device=\"" + dir / "tty" + "\" Path=\"" + dir / "ka2/r" + "\" "
      "Raz=\"bon\" LockKeyBord=false Artik=false Dalas=false EndDelay=5000 BonCopy=true\n";

  // With the lock folder missing a driver run could not start; --check does not need it.
  ProgramResult r = Run({"--check", "--config", cfg}, dir / "no-lock-dir");
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.err, "");

  r = Run({"--config", cfg, "--check"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, want);
  EXPECT_FALSE(std::filesystem::exists(lock_dir + "/Kestovar.lock"));
  EXPECT_FALSE(std::filesystem::exists(dir / "ka1"));
  EXPECT_FALSE(std::filesystem::exists(dir / "tty"));
}

TEST_F(AppProgram, CheckOfAValueOutOfRange) {
  const std::string cfg = Config("[General]\nBrKA=2\n[KA1]\nKANo=1\n[KA2]\nKANo=2\nEndDelay=70000\n");
  const ProgramResult r = Run({"--check", "--config", cfg});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.code, 78);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kestovar: " + cfg + ":7: [KA2] EndDelay: Range check error\n");
}

TEST_F(AppProgram, TheDefaultConfigurationIsBesideTheExecutable) {
  // A copy of the driver in a folder of its own, so the test can put Kestovar.ini beside it.
  const std::string bin_dir = dir / "bin";
  std::filesystem::create_directory(bin_dir);
  const std::string bin = bin_dir + "/kestovar";
  std::filesystem::copy_file(KESTOVAR_BIN, bin);

  ProgramResult r = RunToEnd(bin, {"--check"}, {"KESTOVAR_LOCK_DIR=" + lock_dir});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "configuration: " + bin_dir + "/Kestovar.ini (missing: every default applies)\n"
            "Time2Read=1000 ms\n"
            "BrKA=1\n"
            "Parallel=false\n"
            "KA1: KANo=0 ComNo=1 Device=\"/dev/ttyS0\" Path=\"/var/spool/kestovar/\" Raz=\"bon\" "
            "LockKeyBord=false Artik=true Dalas=false EndDelay=5000 BonCopy=false\n");

  WriteFile(bin_dir + "/Kestovar.ini", "[General]\nTime2Read=0\nBrKA=0\n");
  r = RunToEnd(bin, {"--check"}, {"KESTOVAR_LOCK_DIR=" + lock_dir});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "configuration: " + bin_dir + "/Kestovar.ini\nTime2Read=0 (never polls)\nBrKA=0\nParallel=false\n");

  // A folder in its place cannot be read: a configuration error, as for --config.
  std::filesystem::remove(bin_dir + "/Kestovar.ini");
  std::filesystem::create_directory(bin_dir + "/Kestovar.ini");
  r = RunToEnd(bin, {"--check"}, {"KESTOVAR_LOCK_DIR=" + lock_dir});
  EXPECT_EQ(r.code, 78);
  EXPECT_EQ(r.err, "kestovar: " + bin_dir +
                       "/Kestovar.ini: cannot read the configuration: Is a directory\n");
}

TEST_F(AppProgram, ConfigurationErrorsExit78InEveryMode) {
  const std::string bad = Config("[General]\nTime2Read=-1\n", "bad.ini");
  const std::string range = "kestovar: " + bad + ":2: [General] Time2Read: Range check error\n";
  const std::string missing = dir / "missing.ini";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--config", bad}, range},
      {{"--once", "--config", bad}, range},
      {{"--config", missing},
       "kestovar: " + missing + ": cannot read the configuration: No such file or directory\n"},
      {{"--once", "--config", dir.path()},
       "kestovar: " + dir.path() + ": cannot read the configuration: Is a directory\n"},
      {{"--check", "--config", dir.path()},
       "kestovar: " + dir.path() + ": cannot read the configuration: Is a directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const ProgramResult r = Run(c.args);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.code, 78);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(AppProgram, ALockThatCannotBeTakenExits1BeforeTheConfigurationIsRead) {
  const std::string missing_lock_dir = dir / "no-lock-dir";
  // The configuration is bad too, but the lock comes first.
  const ProgramResult r = Run({"--config", dir / "missing.ini"}, missing_lock_dir);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("kestovar: cannot take the single-instance lock: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(missing_lock_dir + "/Kestovar.lock"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line";
  EXPECT_FALSE(std::filesystem::exists(missing_lock_dir));  // no other folder is made for it
}

TEST_F(AppProgram, OnceWithoutRegistersEndsOrderly) {
  const ProgramResult r = Run({"--once", "--config", Config("[General]\nBrKA=0\nTime2Read=0\n")});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST_F(AppProgram, OnceEndedByAnErrorExits1) {
  // A receipt waits, but the register's port cannot be opened: the cycle ends with an error.
  std::filesystem::create_directory(dir / "ka1");
  WriteFile(dir / "ka1/r1.bon", "#VD\n");
  const std::string cfg = Config("[General]\nTime2Read=0\n[KA1]\nKANo=1\nComNo=2\nDevice=" +
                                 dir / "nodev" + "\nPath=" + dir / "ka1/\n");
  const ProgramResult r = Run({"--once", "--config", cfg});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("kestovar: KA1 (COM2): ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(dir / "ka1/r1.bon"), std::string::npos) << r.err;
  EXPECT_TRUE(std::filesystem::exists(dir / "ka1/r1.bon"));
}

// A register model served on a pseudo-terminal linked at dir/tty1; nullptr when the machine
// gives no pseudo-terminal.
std::unique_ptr<PtyRegisterServer> Serve(RegisterModel& model, const std::string& link) {
  try {
    auto server = std::make_unique<PtyRegisterServer>(std::vector<RegisterModel*>{&model}, link);
    server->Start();
    return server;
  } catch (const PtyError&) {
    return nullptr;
  }
}

TEST_F(AppProgram, OnceProbesOverThePortAndTracesTheFrames) {
  RegisterModel model(1, TestIdentity(0x11));
  auto server = Serve(model, dir / "tty1");
  if (!server) GTEST_SKIP() << "no pseudo-terminal";
  const std::string cfg = Config("[General]\nBrKA=1\n[KA1]\nKANo=1\nComNo=6\nDalas=1\nDevice=" +
                                 server->DevicePath() + "\nPath=" + dir / "ka1/" + "\n");

  const ProgramResult r = Run({"--once", "--trace", "--config", cfg});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // 01 + 10 + 00 = 0x11: the probe's checksum is 0xEF.
  const std::string reply = ReplyHex(1, CMD_PROBE, "1112131415161718");
  EXPECT_EQ(r.err, "kestovar: trace COM6 > AA55011000EF CMD_PROBE\n"
                   "kestovar: trace COM6 < " + reply + " CMD_PROBE result 0\n");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "ka1"));
  ASSERT_EQ(server->Journal().size(), 1u);
  EXPECT_EQ(server->Journal()[0].hex, "AA55011000EF");
}

TEST_F(AppProgram, ASecondCopyExitsAtOnceAndSilently) {
  const std::string cfg =
      Config("[General]\nTime2Read=0\n[KA1]\nComNo=2\nDevice=" + dir / "nodev" + "\nPath=" +
             dir / "ka1/" + "\n");
  ChildProgram first(KESTOVAR_BIN, {"--config", cfg}, {"KESTOVAR_LOCK_DIR=" + lock_dir});
  // The port error of the start-up probe shows that the first copy holds the lock.
  ASSERT_TRUE(first.WaitForErr("kestovar: KA1 (COM2): ", 5000)) << first.err();

  // The second copy's configuration is missing: it never gets that far.
  const ProgramResult second = Run({"--config", dir / "missing.ini"});
  ASSERT_TRUE(second.exited);
  EXPECT_EQ(second.code, 0);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "");
  EXPECT_LT(second.ms, kPromptMs);

  first.Signal(SIGTERM);
  const ProgramResult r = first.Wait(5000);
  ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? ", timed out" : "");
  EXPECT_EQ(r.code, 0);
  EXPECT_LT(r.ms, kPromptMs);
  EXPECT_EQ(r.out, "");
  const std::string err_line = r.err.substr(0, r.err.find('\n'));
  EXPECT_NE(err_line.find(dir / "nodev"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;

  // Once it is gone the lock is free again.
  const ProgramResult third = Run({"--config", dir / "missing.ini"});
  EXPECT_EQ(third.code, 78);
}

TEST_F(AppProgram, AStopSignalEndsEveryWaitAtOnce) {
  // A register that never answers: the probe waits for a reply (1 s), then pauses (4.2 s without
  // Dalas), three times over; after start-up, Time2Read 0 waits for nothing but the stop.
  struct Case {
    const char* what;
    int sig;
    std::string wait_for;  // the trace line after which the signal is sent
  };
  const Case cases[] = {
      {"SIGTERM in the pause after a failed probe", SIGTERM, "< (no reply) result 1\n"},
      {"SIGINT while waiting for a reply", SIGINT, "> AA55011000EF CMD_PROBE\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RegisterModel model(1, TestIdentity(0x11));
    model.faults().Add(FaultRule::Always().Do(Fault::Silent()));
    auto server = Serve(model, dir / "tty1");
    if (!server) GTEST_SKIP() << "no pseudo-terminal";
    const std::string cfg = Config("[General]\nTime2Read=0\n[KA1]\nKANo=1\nComNo=1\nDalas=0\n"
                                   "Device=" + server->DevicePath() + "\nPath=" + dir / "ka1/\n");
    ChildProgram driver(KESTOVAR_BIN, {"--trace", "--config", cfg},
                        {"KESTOVAR_LOCK_DIR=" + lock_dir});
    ASSERT_TRUE(driver.WaitForErr(c.wait_for, 5000)) << driver.err();
    driver.Signal(c.sig);
    const ProgramResult r = driver.Wait(5000);
    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? ", timed out" : "");
    EXPECT_EQ(r.code, 0);
    EXPECT_LT(r.ms, kPromptMs);
    EXPECT_EQ(r.err.find("kestovar: KA1"), std::string::npos) << "a stop is no error: " << r.err;
  }
}

TEST_F(AppProgram, AStopSignalEndsTheIdleWait) {
  const std::string cfg = Config("[General]\nTime2Read=0\n[KA1]\nComNo=3\nDevice=" + dir / "nodev" +
                                 "\nPath=" + dir / "ka1/\n");
  ChildProgram driver(KESTOVAR_BIN, {"--config", cfg}, {"KESTOVAR_LOCK_DIR=" + lock_dir});
  // Start-up is over once the probe's port error is out: the driver is waiting for the stop.
  ASSERT_TRUE(driver.WaitForErr("kestovar: KA1 (COM3): ", 5000)) << driver.err();
  EXPECT_FALSE(driver.WaitForErr("\nkestovar:", 300)) << "one error line only: " << driver.err();
  driver.Signal(SIGTERM);
  const ProgramResult r = driver.Wait(5000);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.code, 0);
  EXPECT_LT(r.ms, kPromptMs);
}

}  // namespace
}  // namespace kestovar
