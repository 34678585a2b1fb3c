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

const std::string kSim = KESTOVAR_SIM_BIN;

struct Outcome {
  std::string rc;  // the exit status as the shell printed it
  std::string out;
  std::string err;
};

// Runs the tool to its end with `args` (shell words).
Outcome RunSim(const ScratchDir& dir, const std::string& args) {
  const std::string cmd = "'" + kSim + "' " + args + " >'" + dir / "out" + "' 2>'" + dir / "err" +
                          "' </dev/null; echo $? >'" + dir / "rc" + "'";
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
                             "--fault-command", "--fault-skip", "--fault-times", "--version"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  Outcome version = RunSim(dir, "--version");
  EXPECT_EQ(version.rc, "0");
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
  };
  for (const Case& c : cases) {
    Outcome o = RunSim(dir, c.args);
    EXPECT_EQ(o.rc, "64") << c.args;
    EXPECT_EQ(o.err.rfind("kestovar-sim: ", 0), 0u) << c.args << ": " << o.err;
    EXPECT_NE(o.err.find(c.says), std::string::npos) << c.args << ": " << o.err;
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

TEST(SimTool, ServesOnTheLinkPrintsTheTapeAndStopsOnSigterm) {
  ScratchDir dir;
  const std::string link = dir / "ka";
  const std::string tape = dir / "tape.txt";
  // The tool runs in the background; the shell around it records its pid and exit status.
  const std::string inner = "'" + kSim + "' --device-link '" + link +
                            "' --address 1 --ident 1122334455667788 --tape '" + tape + "' >'" +
                            dir / "out" + "' 2>'" + dir / "err" + "' </dev/null & echo $! >'" +
                            dir / "pid" + "'; wait $!; echo $? >'" + dir / "rc" + "'";
  const std::string cmd = "( " + inner + " ) >/dev/null 2>&1 &";
  ASSERT_NE(std::system(cmd.c_str()), -1);
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::is_symlink(link); }, 5000))
      << ReadFile(dir / "err");

  auto stop = NewStopSignal();
  auto ports = NewSystemSerialPorts(*stop);
  auto clock = NewSystemClock(*stop);
  auto exchange = [&](const Bytes& request, size_t reply_bytes) {
    auto port = ports->Open(PortSpec{1, link});
    port->Purge();
    port->Write(request.data(), request.size());
    const int64_t end = clock->NowMs() + 2000;
    Bytes got;
    while (got.size() < reply_bytes && port->WaitReadable(end - clock->NowMs())) {
      uint8_t buf[64];
      const size_t n = port->Read(buf, sizeof buf);
      got.insert(got.end(), buf, buf + n);
    }
    return BytesToHex(got);
  };
  // 01+10+08+(11+22+..+88 = 264) = 27D -> 7D -> 83
  EXPECT_EQ(exchange(Request("AA55011000"), 14), "AA55011008112233445566778883");
  EXPECT_EQ(exchange(Keys(1, {DigitKey('1'), DigitKey('2'), KEY_POINT, DigitKey('3'),
                              DigitKey('4'), KEY_AMOUNT}), 8),
            kAck1);
  EXPECT_EQ(exchange(Keys(1, {KEY_CLOSE}), 8), kAck1);
  EXPECT_TRUE(WaitFor([&] { return ReadFile(dir / "out").find("TOTAL") != std::string::npos; },
                      2000));

  const std::string kill = "kill -TERM \"$(cat '" + dir / "pid" + "')\"";
  ASSERT_NE(std::system(kill.c_str()), -1);
  ASSERT_TRUE(WaitFor([&] { return !ReadFile(dir / "rc").empty(); }, 5000));
  EXPECT_EQ(ReadFile(dir / "rc"), "0\n") << ReadFile(dir / "err");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));

  const std::string out = ReadFile(dir / "out");
  EXPECT_NE(out.find("AMOUNT"), std::string::npos) << out;
  EXPECT_NE(out.find("12.34"), std::string::npos) << out;
  EXPECT_EQ(ReadFile(tape), out) << "the tape file holds what was printed";
}

}  // namespace
}  // namespace kestovar
