// The kestovar-sim tool as built: its options, and serving a register on a link.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ops/codes.h"
#include "platform/clock.h"
#include "platform/serial.h"
#include "platform/stop.h"
#include "sim_frames.h"
#include "sim_scratch.h"

namespace kestovar {
namespace {

using namespace simtest;

// Tests the built kestovar-sim program from outside, through a shell, with its output, pid and
// exit status caught in files of a scratch folder. RunSim is for runs that end by themselves, such
// as help and usage errors. ServingSim keeps the tool running in the background, talks to it over
// its link and ends it with SIGTERM. The tests then compare exit status, printed text and reply
// frames.
const std::string kSim = KESTOVAR_SIM_BIN;

struct Outcome {
  std::string rc;  // the exit status as the shell printed it
  std::string out;
  std::string err;
};

// Runs the tool to its end with `args` (shell words).
Outcome RunSim(const ScratchDir& dir, const std::string& args) {
  // The paths are quoted but args is not, so the shell splits it into words. The status goes to a
  // file through echo $?, since the result of system() is that of the whole command line, whose
  // last command is the echo.
  const std::string cmd = "'" + kSim + "' " + args + " >'" + dir / "out" + "' 2>'" + dir / "err" +
                          "' </dev/null; echo $? >'" + dir / "rc" + "'";
  // ADD_FAILURE records the failure but does not return; the files then read as empty strings.
  if (std::system(cmd.c_str()) == -1) ADD_FAILURE() << "cannot run a shell";
  std::string rc = ReadFile(dir / "rc");
  while (!rc.empty() && rc.back() == '\n') rc.pop_back();
  return {rc, ReadFile(dir / "out"), ReadFile(dir / "err")};
}

TEST(SimTool, HelpVersionAndUsageErrors) {
  ScratchDir dir;
  Outcome help = RunSim(dir, "--help");
  EXPECT_EQ(help.rc, "0");
  for (const char* option : {"--device-link", "--address", "--ident", "--tape", "--journal",
                             "--silent", "--delay", "--pace", "--noise", "--bad-checksum",
                             "--status", "--drop-replies", "--sum-offset", "--refuse-close",
                             "--fault-command", "--fault-skip", "--fault-times", "--version",
                             "--reply-address", "--reply-command", "--empty-close"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  Outcome version = RunSim(dir, "--version");
  EXPECT_EQ(version.rc, "0");
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(version.out.rfind("kestovar-sim ", 0), 0u) << version.out;

  struct Case {
    const char* args;
    const char* says;
  };
  const Case cases[] = {
      {"", "--device-link PATH is required"},
      {"--bogus", "unknown option '--bogus'"},
      {"--device-link", "--device-link needs a value"},
      {"--device-link x --address 256", "--address: 256 is not 0..255"},
      {"--device-link x --ident 0102", "--ident: '0102' is not 16 hex digits"},
      {"--device-link x --delay soon", "--delay: 'soon' is not a valid number"},
      {"--device-link x --status 70", "--status: '70' is not 6F or 71"},
      {"--device-link x --fault-times 2", "need a fault option"},
      {"--device-link x --reply-address 1", "--reply-address: '1' is not own or zero"},
      {"--device-link x --reply-command none", "--reply-command: 'none' is not echo or zero"},
      {"--device-link x --empty-close", "--empty-close needs a value"},
  };
  for (const Case& c : cases) {
    Outcome o = RunSim(dir, c.args);
    // 64 is EX_USAGE from sysexits.h, which keeps a wrong command line apart from the runtime
    // failure that ends with 1.
    EXPECT_EQ(o.rc, "64") << c.args;
    EXPECT_EQ(o.err.rfind("kestovar-sim: ", 0), 0u) << c.args << ": " << o.err;
    EXPECT_NE(o.err.find(c.says), std::string::npos) << c.args << ": " << o.err;
    // The first newline must also be the last character. An empty text would pass here, as both
    // sides become the largest size_t, but it fails the prefix check above.
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << "one line: " << o.err;
  }
}

TEST(SimTool, ALinkOverAFileIsARuntimeFailure) {
  ScratchDir dir;
  const std::string path = dir / "not-a-link";
  { std::ofstream(path) << "x"; }
  Outcome o = RunSim(dir, "--device-link '" + path + "'");
  EXPECT_EQ(o.rc, "1");
  EXPECT_EQ(o.err, "kestovar-sim: " + path + ": exists and is not a symbolic link\n");
}

// The tool serving on a link in the background, with its own options after the link's; the
// shell around it records its pid and exit status. Stop() sends SIGTERM and waits for the end.
class ServingSim {
 public:
  ServingSim(const ScratchDir& dir, const std::string& options) : dir_(dir), link_(dir / "ka") {
    // The tool runs in the background of this shell so that $! gives the tool's own pid, the one
    // SIGTERM must reach. wait $! then passes on the tool's exit status, and rc is written only
    // after the tool has ended.
    const std::string inner = "'" + kSim + "' --device-link '" + link_ + "' " + options + " >'" +
                              dir / "out" + "' 2>'" + dir / "err" + "' </dev/null & echo $! >'" +
                              dir / "pid" + "'; wait $!; echo $? >'" + dir / "rc" + "'";
    // The outer & lets system() return at once while the subshell stays behind to wait for the
    // tool.
    const std::string cmd = "( " + inner + " ) >/dev/null 2>&1 &";
    // The link's appearance is the sign that the tool is up; if it ends early or takes over 5 s,
    // started_ stays false.
    started_ = std::system(cmd.c_str()) != -1 &&
               WaitFor([&] { return std::filesystem::is_symlink(link_); }, 5000);
  }
  ~ServingSim() {
    // A filled rc means the tool has already ended, so after an explicit Stop() no second signal
    // is sent to its old pid.
    if (ReadFile(dir_ / "rc").empty()) Stop();  // a test that failed early leaves nothing running
  }
  bool started() const { return started_; }
  const std::string& link() const { return link_; }

  // One request on the link; the reply's hex text once `reply_bytes` have come (or 2 s passed).
  std::string Exchange(const Bytes& request, size_t reply_bytes) {
    auto port = ports_->Open(PortSpec{1, link_});
    port->Purge();
    port->Write(request.data(), request.size());
    const int64_t end = clock_->NowMs() + 2000;
    Bytes got;
    // Each wait gets only what is left of the 2 s, so a reply that trickles in cannot stretch the
    // limit.
    while (got.size() < reply_bytes && port->WaitReadable(end - clock_->NowMs())) {
      uint8_t buf[64];
      const size_t n = port->Read(buf, sizeof buf);
      got.insert(got.end(), buf, buf + n);
    }
    return BytesToHex(got);
  }

  // SIGTERM; the exit status as the shell printed it ("" when it did not end in 5 s).
  std::string Stop() {
    const std::string kill = "kill -TERM \"$(cat '" + dir_ / "pid" + "')\"";
    if (std::system(kill.c_str()) == -1) return "";
    // The result can be ignored: after a timeout rc is still empty, and the empty string is what
    // gets returned. Unlike RunSim, the text keeps its newline, hence the "0\n" in the tests.
    WaitFor([&] { return !ReadFile(dir_ / "rc").empty(); }, 5000);
    return ReadFile(dir_ / "rc");
  }

 private:
  // Held by reference, so the ScratchDir must be declared before the ServingSim. It is then also
  // destroyed later, once the tool has been stopped.
  const ScratchDir& dir_;
  std::string link_;
  bool started_ = false;
  std::unique_ptr<StopSignal> stop_ = NewStopSignal();
  std::unique_ptr<SerialPorts> ports_ = NewSystemSerialPorts(*stop_);
  std::unique_ptr<Clock> clock_ = NewSystemClock(*stop_);
};

TEST(SimTool, ServesOnTheLinkPrintsTheTapeAndStopsOnSigterm) {
  ScratchDir dir;
  const std::string tape = dir / "tape.txt";
  ServingSim sim(dir, "--address 1 --ident 1122334455667788 --tape '" + tape + "'");
  ASSERT_TRUE(sim.started()) << ReadFile(dir / "err");
  // 01+10+08+(11+22+..+88 = 264) = 27D -> 7D -> 83
  EXPECT_EQ(sim.Exchange(Request("AA55011000"), 14), "AA55011008112233445566778883");
  EXPECT_EQ(sim.Exchange(Keys(1, {DigitKey('1'), DigitKey('2'), KEY_POINT, DigitKey('3'),
                                  DigitKey('4'), KEY_AMOUNT}), 8),
            kAck1);
  EXPECT_EQ(sim.Exchange(Keys(1, {KEY_CLOSE}), 8), kAck1);
  // The tape is printed apart from the reply, so the acknowledged close does not mean the text is
  // in the file yet.
  EXPECT_TRUE(WaitFor([&] { return ReadFile(dir / "out").find("TOTAL") != std::string::npos; },
                      2000));

  EXPECT_EQ(sim.Stop(), "0\n") << ReadFile(dir / "err");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(sim.link())));

  // Read again after the stop, when nothing more can be added, so that it can be compared whole
  // with the tape file.
  const std::string out = ReadFile(dir / "out");
  EXPECT_NE(out.find("AMOUNT"), std::string::npos) << out;
  EXPECT_NE(out.find("12.34"), std::string::npos) << out;
  EXPECT_EQ(ReadFile(tape), out) << "the tape file holds what was printed";
}

TEST(SimTool, TheRegisterVariationsAnswerAsAsked) {
  ScratchDir dir;
  ServingSim sim(dir, "--address 1 --ident 1122334455667788 --reply-address zero --reply-command zero "
                      "--empty-close refuse");
  ASSERT_TRUE(sim.started()) << ReadFile(dir / "err");
  // 00+00+08+264 = 26C -> 6C -> 94: address 0 and command 0 in the reply.
  EXPECT_EQ(sim.Exchange(Request("AA55011000"), 14), "AA55000008112233445566778894");
  // Nothing open: the close is refused, 00+00+02+0F+FF = 110 -> 10 -> F0.
  EXPECT_EQ(sim.Exchange(Keys(1, {KEY_CLOSE}), 8), "AA550000020FFFF0");
  EXPECT_EQ(sim.Stop(), "0\n") << ReadFile(dir / "err");
}

}  // namespace
}  // namespace kestovar
