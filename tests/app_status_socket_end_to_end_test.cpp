// `kestovar --status [--json]` against the built driver over its status socket: the same facts
// as the SIGUSR1 block, the JSON document, who may open the socket, and clients that never read
// or never write, which must delay neither the answers to others nor the driver's stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "json_value.h"
#include "platform_test_support.h"
#include "run_program.h"

namespace kestovar {
namespace {

using testing::ChildProgram;
using testing::ProgramResult;

constexpr int64_t kPromptMs = 2000;

class AppStatusSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& d : {lock, run}) std::filesystem::create_directories(d);
  }
  std::vector<std::string> Env() { return {"KESTOVAR_LOCK_DIR=" + lock, "KESTOVAR_RUNTIME_DIR=" + run}; }
  ProgramResult Status(std::vector<std::string> args) {
    args.insert(args.begin(), "--status");
    return testing::RunToEnd(KESTOVAR_BIN, args, Env());
  }

  testing::TempDir dir;
  std::string lock = dir / "lock";
  std::string run = dir / "run";
  std::string socket_path = run + "/status.socket";
};

TEST_F(AppStatusSocket, TheRunningCopyAnswersWithItsBlockOrItsJson) {
  ChildProgram sim(KESTOVAR_SIM_BIN, {"--device-link", dir / "ttyKA1", "--address", "1", "--ident", "4B45535430303031"});
  ASSERT_TRUE(sim.WaitForErr("serving address 1", 5000)) << sim.err();
  const std::string config = dir / "k.ini";
  std::ofstream(config) << "[General]\nTime2Read=200\nBrKA=2\n"
                        << "[KA1]\nKANo=1\nComNo=1\nDevice=" << dir / "ttyKA1" << "\nPath=" << dir / "ka1/" << "\nDalas=1\n"
                        << "[KA2]\nKANo=2\nComNo=7\nDevice=" << dir / "ttyNone" << "\nPath=" << dir / "ka2/" << "\nDalas=1\n";
  ChildProgram driver(KESTOVAR_BIN, {"--config", config}, Env());
  ASSERT_TRUE(driver.WaitForErr("kestovar: KA2: COM7 (" + dir / "ttyNone" + "): cannot open", 10000)) << driver.err();

  struct stat st {};
  ASSERT_EQ(lstat(socket_path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  ProgramResult r = Status({});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("kestovar: status at ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\nKA1 (COM1, " + dir / "ttyKA1" + "): answered at start-up; identity 4B45535430303031 \"KEST0001\"\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nKA2 (COM7, " + dir / "ttyNone" + "): its port cannot be opened; identity unknown\n"
                       "  port: COM7 (" + dir / "ttyNone" + "): cannot open: No such file or directory\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - 24), "kestovar: end of status\n");

  r = Status({"--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  std::string error;
  const std::optional<testing::Json> doc = testing::ParseJson(r.out, &error);
  ASSERT_TRUE(doc.has_value()) << error << "\n" << r.out;
  const testing::Json& regs = (*doc)["registers"];
  ASSERT_EQ(regs.items.size(), 2u);
  EXPECT_EQ(regs[0]["condition"].text, "answers");
  EXPECT_EQ(regs[0]["identity"].text, "4B45535430303031");
  EXPECT_EQ(regs[1]["condition"].text, "port error");
  EXPECT_EQ(regs[1]["port_error"]["reason"].text, "No such file or directory");
  EXPECT_EQ((*doc)["receipts_registered"].number, 0);

  // A client's answer goes to the client only: the driver's log has no status block.
  EXPECT_EQ(driver.err().find("kestovar: status at"), std::string::npos) << driver.err();

  driver.Signal(SIGTERM);
  const ProgramResult end = driver.Wait(10000);
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0) << end.err;
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socket_path)));
  r = Status({});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("kestovar: --status: no running copy serves its status at " + socket_path), std::string::npos)
      << r.err;
  sim.Signal(SIGTERM);
  sim.Wait(5000);
}

TEST_F(AppStatusSocket, AClientThatNeverReadsOrNeverWritesDelaysNeitherOthersNorTheStop) {
  // Ten registers with a hundred long names each: the JSON answer is larger than a socket holds,
  // so a client that does not read it keeps it half written.
  std::string ini = "[General]\nTime2Read=0\nBrKA=10\n";
  for (int n = 1; n <= 10; ++n) {
    const std::string folder = dir / ("ka" + std::to_string(n));
    std::filesystem::create_directories(folder);
    for (int k = 0; k < 100; ++k) {
      std::ofstream(folder + "/" + std::string(240, static_cast<char>('a' + k % 26)) + std::to_string(k) + ".bon") << "x";
    }
    ini += "[KA" + std::to_string(n) + "]\nComNo=" + std::to_string(n) + "\nDevice=" + dir / "none" +
           "\nPath=" + folder + "/\n";
  }
  std::ofstream(dir / "k.ini") << ini;
  ChildProgram driver(KESTOVAR_BIN, {"--config", dir / "k.ini"}, Env());
  ASSERT_TRUE(driver.WaitForErr("kestovar: KA10: COM10", 10000)) << driver.err();

  const int deaf = testing::ConnectLocal(socket_path);
  const int mute = testing::ConnectLocal(socket_path);
  ASSERT_GE(deaf, 0);
  ASSERT_GE(mute, 0);
  const std::string request = "status json\n";
  ASSERT_EQ(send(deaf, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));

  // Another client is answered in full, at once.
  const int64_t t0 = testing::NowMs();
  ProgramResult r = Status({"--json"});
  EXPECT_LT(testing::NowMs() - t0, kPromptMs);
  EXPECT_EQ(r.code, 0) << r.err;
  // A local socket buffers up to net.core.wmem_default bytes for its sender.
  size_t buffered = 212992;
  std::ifstream("/proc/sys/net/core/wmem_default") >> buffered;
  EXPECT_GT(r.out.size(), buffered) << "the answer fits a socket's buffer: the test proves nothing";
  EXPECT_TRUE(testing::ParseJson(r.out).has_value());

  // And the stop is as prompt as ever, with both still connected.
  driver.Signal(SIGTERM);
  const ProgramResult end = driver.Wait(10000);
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0) << end.err;
  EXPECT_LT(end.ms, kPromptMs);
  close(deaf);
  close(mute);
}

}  // namespace
}  // namespace kestovar
