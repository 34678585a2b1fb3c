// The built driver end to end: options and exit codes, --check, the single-instance lock,
// start-up over a pseudo-terminal register, and stopping on a signal.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "link/frame.h"
#include "model_rig.h"
#include "ops/codes.h"
#include "platform/paths.h"
#include "platform/process.h"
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

// Well below the 4.2 s pause after a failed probe, so a driver that slept through that pause
// before stopping would fail.
constexpr int64_t kPromptMs = 2000;  // how soon a stopped or refused copy must be gone

// Binary mode keeps \r\n and \n exactly as the test gives them. The stream closes on return, so a
// driver started afterwards reads the full text.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

// Each test gets its own scratch folder and its own lock folder inside it, so a lock taken in one
// test cannot refuse the driver of another.
class AppProgram : public ::testing::Test {
 protected:
  // The driver does not make the lock folder itself, so it has to be there before a normal run.
  void SetUp() override { std::filesystem::create_directory(lock_dir); }

  // A configuration file in the scratch folder.
  std::string Config(const std::string& text, const std::string& name = "k.ini") {
    // Calling this again with the same name overwrites the file under the same path; the reload
    // test changes a running driver's configuration that way.
    const std::string path = dir / name;
    WriteFile(path, text);
    return path;
  }

  // An empty lock argument means the fixture's folder. Tests pass a missing folder to show that a
  // run never tried to take the lock.
  ProgramResult Run(const std::vector<std::string>& args, std::string lock = "") {
    return RunToEnd(KESTOVAR_BIN, args, {"KESTOVAR_LOCK_DIR=" + (lock.empty() ? lock_dir : lock)});
  }

  // Must stay ahead of lock_dir, whose initializer uses it: members are initialized in the order
  // of their declaration.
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
  // A usage error gives 64 even when a valid --check comes before it or --help after it.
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
    // The lock folder does not exist here, so a run that tried to take the lock would end with 1
    // instead of the expected code.
    const ProgramResult r = Run(c.args, dir / "no-lock-dir");
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  const ProgramResult help = Run({"--help", "--config", dir / "missing.ini"}, dir / "no-lock-dir");
  EXPECT_EQ(help.code, 0);
  // rfind with position 0 can match only at the very start, which makes it a prefix test.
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
  // What the rules make of it: ComNo=4 without a Device gives /dev/ttyS3, KA2 without a ComNo
  // shows 1, BonCopy=2 counts as true, and keys that are not given appear with their defaults.
  const std::string want =
      "configuration: " + cfg + "\n"
      "Time2Read=1000 ms\n"
      "BrKA=2\n"
      "Parallel=false\n"
      "Wake=false\n"
      "MaxReceiptBytes=16777216 bytes\n"
      "Journal=(not set: a service run keeps it in its state folder, $STATE_DIRECTORY; other runs keep none)\n"
      "JournalDays=400 days\n"
      "JournalMaxMB=256 MiB\n"
      "KA1: KANo=1 ComNo=4 Device=\"/dev/ttyS3\" Path=\"" + dir / "ka1/" + "\" Raz=\"bon\" "
      "LockKeyBord=false Artik=true Dalas=true EndDelay=5000 BonCopy=false Encoding=auto Results=none\n"
      "KA2: KANo=32 ComNo=1 Device=\"" + dir / "tty" + "\" Path=\"" + dir / "ka2/r" + "\" "
      "Raz=\"bon\" LockKeyBord=false Artik=false Dalas=false EndDelay=5000 BonCopy=true Encoding=auto Results=none\n";

  // With the lock folder missing a driver run could not start; --check does not need it.
  ProgramResult r = Run({"--check", "--config", cfg}, dir / "no-lock-dir");
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, want);
  // A warning explains a rule; it does not change the exit status.
  EXPECT_EQ(r.err, "kestovar: " + cfg + ":12: warning: [KA2] Path=" + dir / "ka2/r" +
                       " has no trailing '/': it is a file-name prefix, so receipt files are " +
                       dir / "ka2/r*.bon" + " in the folder " + dir / "ka2/" + "\n");

  // The same options in the other order and with a usable lock folder, so the missing lock file
  // below shows that --check takes no lock even where it could.
  r = Run({"--config", cfg, "--check"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, want);
  EXPECT_FALSE(std::filesystem::exists(lock_dir + "/Kestovar.lock"));
  // The receipt folder and the device path are just printed, neither made nor opened.
  EXPECT_FALSE(std::filesystem::exists(dir / "ka1"));
  EXPECT_FALSE(std::filesystem::exists(dir / "tty"));
}

TEST_F(AppProgram, CheckOfAValueOutOfRange) {
  const std::string cfg = Config("[General]\nBrKA=2\n[KA1]\nKANo=1\n[KA2]\nKANo=2\nEndDelay=70000\n");
  const ProgramResult r = Run({"--check", "--config", cfg});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.code, 78);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kestovar: " + cfg + ":7: [KA2] EndDelay=70000: Range check error (0..65535)\n");
}

TEST_F(AppProgram, TheDefaultConfigurationIsBesideTheExecutable) {
  // A copy of the driver in a folder of its own, so the test can put Kestovar.ini beside it.
  const std::string bin_dir = dir / "bin";
  std::filesystem::create_directory(bin_dir);
  const std::string bin = bin_dir + "/kestovar";
  std::filesystem::copy_file(KESTOVAR_BIN, bin);

  // Without one beside it, the system's file is read (the package's; this build's prefix).
  const std::string system = SystemConfigFile();
  // A configuration installed on this machine would be read in place of the defaults, so the
  // expected text could not hold.
  if (PathExists(system)) GTEST_SKIP() << system << " exists on this machine";
  // Starts the copy directly, because the fixture's Run would start the original driver in its own
  // folder.
  ProgramResult r = RunToEnd(bin, {"--check"}, {"KESTOVAR_LOCK_DIR=" + lock_dir});
  EXPECT_EQ(r.code, 0) << r.err;
  // Neither is there: every default applies, and --check says so, which --strict counts.
  const std::string missing = bin_dir + "/Kestovar.ini (missing, and so is " + system + ": every default applies)";
  EXPECT_EQ(r.err, "kestovar: warning: no configuration file: " + missing + "\n");
  // The same warning under --strict turns the exit status from 0 to 1.
  EXPECT_EQ(RunToEnd(bin, {"--check", "--strict"}, {"KESTOVAR_LOCK_DIR=" + lock_dir}).code, 1);
  // BrKA defaults to 1, so a single register is listed even without a file, with KANo 0 and the
  // first serial port.
  EXPECT_EQ(r.out,
            "configuration: " + missing + "\n"
            "Time2Read=1000 ms\n"
            "BrKA=1\n"
            "Parallel=false\n"
      "Wake=false\n"
            "MaxReceiptBytes=16777216 bytes\n"
            "Journal=(not set: a service run keeps it in its state folder, $STATE_DIRECTORY; other runs keep none)\n"
            "JournalDays=400 days\n"
            "JournalMaxMB=256 MiB\n"
            "KA1: KANo=0 ComNo=1 Device=\"/dev/ttyS0\" Path=\"/var/spool/kestovar/\" Raz=\"bon\" "
            "LockKeyBord=false Artik=true Dalas=false EndDelay=5000 BonCopy=false Encoding=auto Results=none\n");

  // A file now lies beside the executable and is taken without --config, as the first line of the
  // output shows. With BrKA=0 no register line follows, and Time2Read=0 is spelled out as never
  // polling.
  WriteFile(bin_dir + "/Kestovar.ini", "[General]\nTime2Read=0\nBrKA=0\n");
  r = RunToEnd(bin, {"--check"}, {"KESTOVAR_LOCK_DIR=" + lock_dir});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "configuration: " + bin_dir + "/Kestovar.ini\nTime2Read=0 (never polls)\nBrKA=0\nParallel=false\nWake=false\nMaxReceiptBytes=16777216 bytes\n"
            "Journal=(not set: a service run keeps it in its state folder, $STATE_DIRECTORY; other runs keep none)\nJournalDays=400 days\nJournalMaxMB=256 MiB\n");

  // A folder in its place cannot be read: a configuration error, as for --config.
  std::filesystem::remove(bin_dir + "/Kestovar.ini");
  // Something with the right name exists but is no file. That must be an error; falling back to
  // the system's file or to the defaults would hide it.
  std::filesystem::create_directory(bin_dir + "/Kestovar.ini");
  r = RunToEnd(bin, {"--check"}, {"KESTOVAR_LOCK_DIR=" + lock_dir});
  EXPECT_EQ(r.code, 78);
  EXPECT_EQ(r.err, "kestovar: " + bin_dir +
                       "/Kestovar.ini: cannot read the configuration: Is a directory\n");
}

TEST_F(AppProgram, ConfigurationErrorsExit78InEveryMode) {
  const std::string bad = Config("[General]\nTime2Read=-1\n", "bad.ini");
  const std::string range =
      "kestovar: " + bad + ":2: [General] Time2Read=-1: Range check error (0..2147483647)\n";
  const std::string missing = dir / "missing.ini";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // A bad value, a missing file and a folder given as the file must each end with 78, with nothing
  // on stdout and one exact message.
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
    // The last argument is the path, which says more in a failure than the option in front.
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
  // 1 and not 78: had the missing configuration been looked at first, the status would be the one
  // for configuration errors.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("kestovar: cannot take the single-instance lock: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(missing_lock_dir + "/Kestovar.lock"), std::string::npos) << r.err;
  // The first line feed is also the last character, so the message is exactly one line.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line";
  EXPECT_FALSE(std::filesystem::exists(missing_lock_dir));  // no other folder is made for it
}

TEST_F(AppProgram, OnceWithoutRegistersEndsOrderly) {
  // BrKA=0 leaves no port to open, so the run has nothing that could fail and needs no simulated
  // register.
  const std::string cfg = Config("[General]\nBrKA=0\nTime2Read=0\n");
  const ProgramResult r = Run({"--once", "--config", cfg});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  // The complete stderr of an orderly run: one line for the start, one for the stop.
  EXPECT_EQ(r.err, "kestovar: started: version " KESTOVAR_VERSION ", configuration " + cfg +
                       ", 0 registers; lock " + lock_dir + "/Kestovar.lock\n"
                       "kestovar: stopped: 0 receipts registered since start\n");
}

TEST_F(AppProgram, OnceEndedByAnErrorExits1) {
  // A receipt waits, but the register's port cannot be opened: the cycle ends with an error.
  std::filesystem::create_directory(dir / "ka1");
  WriteFile(dir / "ka1/r1.bon", "#VD\n");
  // Nothing is ever created at nodev, so opening the port fails on every machine in the same way.
  // ComNo still supplies the name COM2 in the messages.
  const std::string cfg = Config("[General]\nTime2Read=0\n[KA1]\nKANo=1\nComNo=2\nDevice=" +
                                 dir / "nodev" + "\nPath=" + dir / "ka1/\n");
  const ProgramResult r = Run({"--once", "--config", cfg});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  // The leading line feed makes the message start a line of its own, after the one that reports
  // the start. It names both the receipt and the reason.
  EXPECT_NE(r.err.find("\nkestovar: KA1 (COM2): " + dir / "ka1/r1.bon: COM2 (" + dir / "nodev" +
                       "): cannot open: No such file or directory\n"),
            std::string::npos)
      << r.err;
  // A receipt that was not registered must stay in its folder.
  EXPECT_TRUE(std::filesystem::exists(dir / "ka1/r1.bon"));
}

// A register model served on a pseudo-terminal linked at dir/tty1; nullptr when the machine
// gives no pseudo-terminal.
std::unique_ptr<PtyRegisterServer> Serve(RegisterModel& model, const std::string& link) {
  // Only the lack of a pseudo-terminal becomes nullptr, which the tests turn into a skip; another
  // exception still fails the test. The server is handed a pointer to the model, so callers
  // declare the model first and it is destroyed last.
  try {
    auto server = std::make_unique<PtyRegisterServer>(std::vector<RegisterModel*>{&model}, link);
    server->Start();
    return server;
  } catch (const PtyError&) {
    return nullptr;
  }
}

TEST_F(AppProgram, OnceProbesOverThePortAndTracesTheFrames) {
  // The identity is eight bytes counting up from the given one: 0x11 gives 1112131415161718, the
  // text expected in the reply and in the start-up line.
  RegisterModel model(1, TestIdentity(0x11));
  auto server = Serve(model, dir / "tty1");
  if (!server) GTEST_SKIP() << "no pseudo-terminal";
  // Device decides what is opened, here the pseudo-terminal; ComNo=6 just names the port in the
  // messages.
  const std::string cfg = Config("[General]\nBrKA=1\n[KA1]\nKANo=1\nComNo=6\nDalas=1\nDevice=" +
                                 server->DevicePath() + "\nPath=" + dir / "ka1/" + "\n");

  const ProgramResult r = Run({"--once", "--trace", "--config", cfg});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // 01 + 10 + 00 = 0x11: the probe's checksum is 0xEF.
  const std::string reply = ReplyHex(1, CMD_PROBE, "1112131415161718");
  // The whole stderr is compared, which fixes the order too: the start line, the request, its
  // reply, what the probe found, and the stop.
  EXPECT_EQ(r.err, "kestovar: started: version " KESTOVAR_VERSION ", configuration " + cfg +
                       ", 1 register: KA1 COM6 " + server->DevicePath() + " address 1; lock " +
                       lock_dir + "/Kestovar.lock\n"
                       "kestovar: trace COM6 > AA55011000EF CMD_PROBE\n"
                       "kestovar: trace COM6 < " + reply + " CMD_PROBE result 0\n"
                       "kestovar: KA1 (COM6): answered at start-up, identity 1112131415161718\n"
                       "kestovar: stopped: 0 receipts registered since start\n");
  // A driver run makes the missing receipt folder, unlike --check.
  EXPECT_TRUE(std::filesystem::is_directory(dir / "ka1"));
  // The probe was answered the first time and no receipt waits, so exactly one request may have
  // reached the register. The assertion stops the test before an empty journal is indexed.
  ASSERT_EQ(server->Journal().size(), 1u);
  EXPECT_EQ(server->Journal()[0].hex, "AA55011000EF");
}

TEST_F(AppProgram, ASecondCopyExitsAtOnceAndSilently) {
  // Time2Read=0 keeps the first copy waiting after start-up, so it holds the lock until it is
  // signalled.
  const std::string cfg =
      Config("[General]\nTime2Read=0\n[KA1]\nComNo=2\nDevice=" + dir / "nodev" + "\nPath=" +
             dir / "ka1/" + "\n");
  ChildProgram first(KESTOVAR_BIN, {"--config", cfg}, {"KESTOVAR_LOCK_DIR=" + lock_dir});
  // The port error of the start-up probe shows that the first copy holds the lock.
  ASSERT_TRUE(first.WaitForErr("kestovar: KA1: COM2 ", 5000)) << first.err();

  // The second copy's configuration is missing: it never gets that far.
  const ProgramResult second = Run({"--config", dir / "missing.ini"});
  ASSERT_TRUE(second.exited);
  // 0 instead of the 78 a missing configuration gives: the lock is tried first, and finding it
  // held ends the copy without a word.
  EXPECT_EQ(second.code, 0);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "");
  EXPECT_LT(second.ms, kPromptMs);

  // The lock was of use until here; now the first copy is ended, and its own output must show no
  // trace of the second one.
  first.Signal(SIGTERM);
  const ProgramResult r = first.Wait(5000);
  ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? ", timed out" : "");
  EXPECT_EQ(r.code, 0);
  EXPECT_LT(r.ms, kPromptMs);
  EXPECT_EQ(r.out, "");
  const std::string nodev = dir / "nodev";
  // Neither BrKA nor KANo is set, so the defaults give one register with address 0.
  EXPECT_EQ(r.err, "kestovar: started: version " KESTOVAR_VERSION ", configuration " + cfg +
                       ", 1 register: KA1 COM2 " + nodev + " address 0; lock " + lock_dir +
                       "/Kestovar.lock\n"
                       "kestovar: KA1: COM2 (" + nodev +
                       "): cannot open: No such file or directory\n"
                       "kestovar: stopped: 0 receipts registered since start\n");

  // Once it is gone the lock is free again.
  const ProgramResult third = Run({"--config", dir / "missing.ini"});
  // Getting as far as the missing configuration proves that this copy was given the lock.
  EXPECT_EQ(third.code, 78);
}

TEST_F(AppProgram, AStopSignalEndsEveryWaitAtOnce) {
  // A register that never answers: the probe waits for a reply (1 s), then pauses (4.2 s without
  // Dalas), three times over; after start-up, Time2Read 0 waits for nothing but the stop.
  struct Case {
    // Describes the case in a failure message.
    const char* what;
    int sig;
    std::string wait_for;  // the trace line after which the signal is sent
  };
  // The trace line picks the wait: once the missing reply is reported the driver is in its pause,
  // and once the request is out it is waiting for the reply.
  const Case cases[] = {
      {"SIGTERM in the pause after a failed probe", SIGTERM, "< (no reply) result 1\n"},
      {"SIGINT while waiting for a reply", SIGINT, "> AA55011000EF CMD_PROBE\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new model and server for each case, so no request from the run before is left on the port.
    RegisterModel model(1, TestIdentity(0x11));
    // The model drops every reply, which makes start-up last long enough for the signal to land
    // inside a wait.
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
    // Sleeping out the pause or the remaining attempts would take longer than this limit.
    EXPECT_LT(r.ms, kPromptMs);
    // The interrupted probe must not be reported as a fault of the register. The start line also
    // contains KA1, but not right after "kestovar: ", so it does not match.
    EXPECT_EQ(r.err.find("kestovar: KA1"), std::string::npos) << "a stop is no error: " << r.err;
  }
}

// Signals that keep coming while the driver stops and exits: the stop is orderly, and whatever
// lands after it (another stop, a status request) changes neither the end nor the exit status.
TEST_F(AppProgram, SignalsWhileItExitsChangeNothing) {
  const std::string cfg = Config("[General]\nTime2Read=0\nBrKA=0\n");
  // Where a signal lands depends on timing, so the run is repeated to hit different moments of the
  // exit.
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    ChildProgram driver(KESTOVAR_BIN, {"--config", cfg}, {"KESTOVAR_LOCK_DIR=" + lock_dir});
    // Waiting for the start line makes sure the driver is up before the first signal.
    ASSERT_TRUE(driver.WaitForErr("kestovar: started: ", 5000)) << driver.err();
    driver.Signal(SIGTERM);
    // Until the driver has exited (it is not reaped before Wait, so its pid stays its own).
    for (int k = 0; k < 300; ++k) {
      // 300 rounds of four signals, 1200 in all, sent without waiting while the driver shuts down.
      for (int sig : {SIGUSR1, SIGINT, SIGTERM, SIGHUP}) driver.Signal(sig);
    }
    const ProgramResult r = driver.Wait(5000);
    // Death by a signal would show here as not exited, with the number of the signal.
    ASSERT_TRUE(r.exited) << "ended by signal " << r.signal << (r.timed_out ? ", timed out" : "");
    EXPECT_EQ(r.code, 0);
    // Searches for the stop line instead of comparing all of stderr, so a further line caused by
    // one of the other signals does not fail the test.
    EXPECT_NE(r.err.find("kestovar: stopped: 0 receipts registered since start\n"), std::string::npos) << r.err;
  }
}

TEST_F(AppProgram, AStopSignalEndsTheIdleWait) {
  const std::string cfg = Config("[General]\nTime2Read=0\n[KA1]\nComNo=3\nDevice=" + dir / "nodev" +
                                 "\nPath=" + dir / "ka1/\n");
  ChildProgram driver(KESTOVAR_BIN, {"--config", cfg}, {"KESTOVAR_LOCK_DIR=" + lock_dir});
  // Start-up is over once the probe's port error is out: the driver is waiting for the stop.
  ASSERT_TRUE(driver.WaitForErr("cannot open: No such file or directory\n", 5000)) << driver.err();
  // This wait is meant to run out: for 300 ms no "stopped" may appear, which shows that the driver
  // stays in its wait by itself.
  EXPECT_FALSE(driver.WaitForErr("stopped", 300)) << "nothing more until the stop: " << driver.err();
  driver.Signal(SIGTERM);
  const ProgramResult r = driver.Wait(5000);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.code, 0);
  // Time2Read=0 sets no time at which the wait would end, so a prompt exit must come from the
  // signal.
  EXPECT_LT(r.ms, kPromptMs);
}

}  // namespace
}  // namespace kestovar

namespace kestovar {
namespace {

TEST_F(AppProgram, CheckWarnsAndStrictMakesAWarningFail) {
  const std::string cfg = Config("[General]\nBrKA=1\n[KA1]\nKaNum=5\nPath=" + dir / "ka1/" + "\n");
  const std::string warning =
      "kestovar: " + cfg + ":4: warning: [KA1] KaNum: unknown key (nearest known key: KANo)\n";
  // Without --strict the warning leaves the exit status at 0; the same file with it gives 1 and
  // the same text.
  ProgramResult r = Run({"--check", "--config", cfg});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, warning);
  EXPECT_NE(r.out.find("KA1: KANo=0 "), std::string::npos) << r.out;  // read as the rules say
  r = Run({"--check", "--strict", "--config", cfg});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, warning);
  // A clean file passes the strict check.
  r = Run({"--check", "--strict", "--config", Config("[General]\nBrKA=0\n", "clean.ini")});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // --strict without --check is a usage error.
  EXPECT_EQ(Run({"--strict", "--config", cfg}).code, 64);
}

TEST_F(AppProgram, TooManyRegistersBlameBrKA) {
  std::string text = "[General]\nBrKA=11\n";
  for (int n = 1; n <= 11; ++n) text += "[KA" + std::to_string(n) + "]\nKANo=" + std::to_string(n) + "\n";
  const std::string cfg = Config(text);
  // The check and a real run must refuse the file alike.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--check", "--config", cfg}, {"--once", "--config", cfg}}) {
    const ProgramResult r = Run(args);
    EXPECT_EQ(r.code, 78);
    EXPECT_EQ(r.err, "kestovar: " + cfg +
                         ":2: [General] BrKA=11: Range check error (at most 10 registers, KA1..KA10)\n");
  }
}

TEST_F(AppProgram, TheConfigurationsWarningsAreSaidOnceAtStartUp) {
  const std::string cfg = Config("[General]\nTime2Read=0\nBrKA=0\nBrKa=2\n");
  const ProgramResult r = Run({"--once", "--config", cfg});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "kestovar: started: version " KESTOVAR_VERSION ", configuration " + cfg +
                       ", 0 registers; lock " + lock_dir + "/Kestovar.lock\n"
                       "kestovar: " + cfg + ":4: warning: [General] BrKa repeats line 3: the "
                       "first one is read\n"
                       "kestovar: stopped: 0 receipts registered since start\n");
}

// Two simulated registers on pseudo-terminals: register 1 answers, register 2 stays silent.
TEST_F(AppProgram, ProbeSaysWhichRegistersAnswer) {
  // Identity bytes 0x41 to 0x48 are the letters A to H, so the probe can show them as text as well
  // as in hexadecimal.
  RegisterModel answering(1, TestIdentity(0x41));
  RegisterModel silent(2, TestIdentity(0x11));
  silent.faults().Add(FaultRule::Always().Do(Fault::Silent()));
  auto one = Serve(answering, dir / "tty1");
  auto two = Serve(silent, dir / "tty2");
  if (!one || !two) GTEST_SKIP() << "no pseudo-terminal";
  // The end of both sections is the same: one shared folder, with Raz completed differently for
  // each register.
  const std::string ka = "\nDalas=1\nPath=" + dir / "ka/" + "\nRaz=";
  const std::string cfg = Config("[General]\nBrKA=2\n[KA1]\nKANo=1\nComNo=1\nDevice=" +
                                 one->DevicePath() + ka + "one\n[KA2]\nKANo=2\nComNo=2\nDevice=" +
                                 two->DevicePath() + ka + "two\n");
  ProgramResult r = Run({"--probe", "--config", cfg});
  ASSERT_TRUE(r.exited);
  // One silent register is enough for status 1, although the other one answered.
  EXPECT_EQ(r.code, 1) << "one register did not answer";
  // A register that does not answer is a result of the probe, so it belongs in the table on stdout
  // and not on stderr.
  EXPECT_EQ(r.err, "");
  // A pattern because the time to answer differs from run to run; everything else is fixed.
  const std::regex want("KA1 COM1 " + one->DevicePath() +
                        " address 1: answered in [0-9]+ ms, identity 4142434445464748 "
                        "\"ABCDEFGH\", open sum 0\\.00\n"
                        "KA2 COM2 " + two->DevicePath() +
                        " address 2: no answer to the identity request\n");
  EXPECT_TRUE(std::regex_match(r.out, want)) << r.out;
  // One request each, nothing retried: the probe and the sum query to register 1.
  ASSERT_EQ(one->Journal().size(), 2u);
  EXPECT_EQ(one->Journal()[0].hex, "AA55011000EF");
  EXPECT_EQ(one->Journal()[1].hex, "AA55012C00D3");  // CMD_SUM 0x2C: 0x100 - 0x2D
  EXPECT_FALSE(std::filesystem::exists(dir / "ka")) << "the probe makes no folder";

  // With an answering register 2 in its place, every register answers.
  RegisterModel second(2, TestIdentity(0x51));
  auto three = Serve(second, dir / "tty3");
  // An assertion and not a skip: this machine has already given two pseudo-terminals.
  ASSERT_TRUE(three);
  // Written under another name, so the first configuration stays as it was.
  const std::string both = Config("[General]\nBrKA=2\n[KA1]\nKANo=1\nComNo=1\nDevice=" +
                                  one->DevicePath() + ka + "one\n[KA2]\nKANo=2\nComNo=2\nDevice=" +
                                  three->DevicePath() + ka + "two\n", "both.ini");
  // The counterpart to the first run: status 0 needs an answer from both registers.
  r = Run({"--probe", "--config", both});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
}

TEST_F(AppProgram, HandStartedCopiesSayAnotherCopyRuns) {
  const std::string cfg = Config("[General]\nTime2Read=0\nBrKA=0\n");
  ChildProgram first(KESTOVAR_BIN, {"--config", cfg}, {"KESTOVAR_LOCK_DIR=" + lock_dir});
  ASSERT_TRUE(first.WaitForErr("kestovar: started: ", 5000)) << first.err();
  // The message gives the lock's path, so it is clear which lock is held.
  const std::string said = "kestovar: another copy of kestovar is running (" + lock_dir +
                           "/Kestovar.lock): stop it first, e.g. systemctl stop kestovar\n";
  // The options decide how a held lock is reported. A plain start stays silent with 0, --once and
  // --trace add the message and keep 0, while --probe must give 1 because it could not ask the
  // registers.
  const struct {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"--config", cfg}, 0, ""},  // as the service would start it: silent
      {{"--once", "--config", cfg}, 0, said},
      {{"--trace", "--config", cfg}, 0, said},
      {{"--probe", "--config", cfg}, 1, said},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    // Run uses the fixture's lock folder, the one the first copy holds its lock in.
    const ProgramResult r = Run(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
    EXPECT_LT(r.ms, kPromptMs);
  }
  // The first copy lives until all cases are through; ended earlier, it would free the lock and
  // the later cases would start normally.
  first.Signal(SIGTERM);
  EXPECT_TRUE(first.Wait(5000).exited);
}

// A datagram socket the test owns, standing in for the service manager's notify socket.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& name, bool abstract) {
    // A datagram socket keeps each notification a message of its own, and close-on-exec keeps the
    // descriptor out of the driver.
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // An abstract name starts with a zero byte, which the zeroed address already has, so the text
    // goes in from index 1. The name has to fit into sun_path together with that byte.
    std::memcpy(addr.sun_path + (abstract ? 1 : 0), name.data(), name.size());
    // The length covers just the bytes in use. For an abstract name every counted byte is part of
    // the name, so passing the size of the whole structure would bind a different one.
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                            (abstract ? 1 : 0));
    // bind is tried only with a valid descriptor; the constructor does not throw, and the test
    // asks ok() instead.
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<const sockaddr*>(&addr), len) == 0;
    // In NOTIFY_SOCKET a leading @ stands for the zero byte of an abstract name, which could not
    // be put into an environment variable.
    env_ = "NOTIFY_SOCKET=" + (abstract ? "@" + name : name);
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }
  const std::string& env() const { return env_; }

  // The next message, or "" when none comes within timeout_ms.
  std::string Next(int timeout_ms) {
    // Waits for one readable message; a timeout and an error of poll both end in an empty string.
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return "";
    char buf[4096];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    // One recv takes one whole datagram, so notifications sent in quick succession never run
    // together in the result.
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string env_;
};

TEST_F(AppProgram, TellsTheServiceManagerReadyWatchdogAndStopping) {
  // Both forms of NOTIFY_SOCKET have to work, so the whole course is run once for each.
  for (const bool abstract : {false, true}) {
    SCOPED_TRACE(abstract ? "abstract socket name" : "socket path");
    // Abstract names do not live in the scratch folder, so the process number keeps test programs
    // that run at the same time apart.
    NotifySocket sock(abstract ? "kestovar-test-" + std::to_string(getpid()) : dir / "notify",
                      abstract);
    ASSERT_TRUE(sock.ok());
    // No register and Time2Read 0: after start-up the driver only waits, one long wait that
    // must keep the 300 ms watchdog fed.
    const std::string cfg = Config("[General]\nTime2Read=0\nBrKA=0\n");
    // WATCHDOG_USEC is in microseconds: 300000 is the 300 ms within which a ping must come.
    ChildProgram driver(KESTOVAR_BIN, {"--config", cfg},
                        {"KESTOVAR_LOCK_DIR=" + lock_dir, sock.env(), "WATCHDOG_USEC=300000"});
    // Readiness must be the first message; a ping before it would fail here.
    EXPECT_EQ(sock.Next(5000), "READY=1\nSTATUS=0 receipts registered");
    const int64_t start = testing::NowMs();
    int pings = 0;
    while (testing::NowMs() - start < 1000) {
      // Waits up to 400 ms, a little more than the watchdog's limit, to allow for a loaded
      // machine. An empty string, meaning no ping came, ends the test.
      const std::string m = sock.Next(400);
      ASSERT_EQ(m, "WATCHDOG=1") << "a ping within every 300 ms";
      ++pings;
    }
    // One second holds about six pings 150 ms apart; asking for four leaves room for delays, yet a
    // ping only every 300 ms would give about three.
    EXPECT_GE(pings, 4);  // one every 150 ms
    driver.Signal(SIGTERM);
    std::string m;
    // Pings sent before the signal took effect may still be queued, so they are skipped. When
    // nothing comes the result is empty, which ends the loop and fails the comparison below.
    do m = sock.Next(2000); while (m == "WATCHDOG=1");
    EXPECT_EQ(m, "STOPPING=1");
    const ProgramResult r = driver.Wait(5000);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.code, 0);
  }
}

// SIGHUP: the service manager hears RELOADING (with the moment, for a manager that matches it)
// and READY once the configuration is read again; a late SIGHUP changes nothing.
TEST_F(AppProgram, AReloadIsToldToTheServiceManager) {
  NotifySocket sock(dir / "notify", false);
  ASSERT_TRUE(sock.ok());
  const std::string cfg = Config("[General]\nTime2Read=0\nBrKA=0\n");
  ChildProgram driver(KESTOVAR_BIN, {"--config", cfg}, {"KESTOVAR_LOCK_DIR=" + lock_dir, sock.env()});
  // The driver must be ready before the file is changed, or it could read the new text at start-up
  // and have nothing to reload.
  EXPECT_EQ(sock.Next(5000), "READY=1\nSTATUS=0 receipts registered");
  // Overwrites k.ini, the file the running driver was started with; the path returned is the same
  // as cfg.
  Config("[General]\nTime2Read=500\nBrKA=0\n");
  driver.Signal(SIGHUP);
  const std::string reloading = sock.Next(5000);
  // The time differs in each run, so its form alone is checked: digits after MONOTONIC_USEC=, in
  // the same message as RELOADING=1.
  EXPECT_TRUE(std::regex_match(reloading, std::regex("RELOADING=1\nMONOTONIC_USEC=[0-9]+"))) << reloading;
  EXPECT_EQ(sock.Next(5000), "READY=1\nSTATUS=0 receipts registered");
  // The log line names the changed key with its old and new value, which proves that the new text
  // was read and not just announced.
  EXPECT_TRUE(driver.WaitForErr("kestovar: reloaded " + cfg + ": Time2Read 0 -> 500\n", 5000)) << driver.err();
  driver.Signal(SIGTERM);
  // These arrive after the stop was requested. The next message must be STOPPING=1, so none of
  // them may begin another reload.
  for (int k = 0; k < 100; ++k) driver.Signal(SIGHUP);
  EXPECT_EQ(sock.Next(5000), "STOPPING=1");
  const ProgramResult r = driver.Wait(5000);
  // A SIGHUP that was no longer handled would end the process by its default action and show up
  // here.
  ASSERT_TRUE(r.exited) << "ended by signal " << r.signal;
  EXPECT_EQ(r.code, 0);
}

TEST_F(AppProgram, JournalLinesCarryTheirPriority) {
  // stderr as the journal: JOURNAL_STREAM names the file the driver's stderr is.
  const std::string cfg = Config("[General]\nTime2Read=0\nBrKA=0\nTime2Raed=5\n");
  const std::string log = dir / "journal";
  // The redirection comes first, so the file exists when stat prints its device and inode as
  // device:inode, the form JOURNAL_STREAM has. The last exec replaces the shell, so the exit
  // status checked below is the driver's own.
  const std::string cmd = std::string("exec 2>") + log +
                          "; export JOURNAL_STREAM=$(stat -c %d:%i " + log + "); exec " +
                          KESTOVAR_BIN + " --once --config " + cfg;
  const ProgramResult r = RunToEnd("/bin/sh", {"-c", cmd}, {"KESTOVAR_LOCK_DIR=" + lock_dir});
  EXPECT_EQ(r.code, 0);
  std::ifstream f(log);
  const std::string text((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(text, "<6>kestovar: started: version " KESTOVAR_VERSION ", configuration " + cfg +
                      ", 0 registers; lock " + lock_dir + "/Kestovar.lock\n"
                      "<4>kestovar: " + cfg + ":4: warning: [General] Time2Raed: unknown key "
                      "(nearest known key: Time2Read)\n"
                      "<6>kestovar: stopped: 0 receipts registered since start\n");
}

}  // namespace
}  // namespace kestovar
