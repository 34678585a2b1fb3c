// The built driver, as an unprivileged user, against folders that would make it deaf: thousands
// of set-aside files, a folder it may not list. The other registers must be served and a stop
// must take effect within seconds; an unreadable folder is an error, not an empty folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "model_rig.h"
#include "reliability_e2e.h"
#include "reliability_receipts.h"

namespace kestovar {
namespace {

namespace fs = std::filesystem;
using namespace reliability;

const std::string kSale = SaleLine("BREAD", 150, 2000);  // 3.00
constexpr int kSetAside = 10000;

size_t CountEnding(const std::string& dir, const std::string& ext) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.path().extension() == ext;
  return n;
}

// Polls until `done` holds or timeout_ms passes.
bool Within(int64_t timeout_ms, const std::function<bool()>& done) {
  const int64_t until = testing::NowMs() + timeout_ms;
  while (!done()) {
    if (testing::NowMs() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class ReliabilityFolders : public UnprivilegedTest {
 protected:
  void SetUp() override {
    UnprivilegedTest::SetUp();
    if (IsSkipped()) return;
    fs::create_directories(*u / "ka1");
    fs::create_directories(*u / "ka2");
  }
  // Two registers on one line; register 1's Raz is txt, so its renamed files are no receipts.
  std::string Ini() {
    RegisterIni one{1, *u / "ttyKA", *u / "ka1/", true, true, ""};
    one.raz = "txt";
    return WriteIni(*u / "k.ini", 100, {one, {2, *u / "ttyKA", *u / "ka2/", true, true, ""}});
  }
  void PutSetAside() {
    for (int k = 0; k < kSetAside; ++k) std::ofstream(*u / ("ka1/s" + std::to_string(k) + ".err")) << ":x\n";
  }
  // A receipt that appears whole, owned by the driver's user (as the sales application's would be).
  std::string PutReceipt(const std::string& rel) {
    const std::string tmp = *u / "receipt.tmp";
    std::ofstream(tmp) << kSale << "\n";
    GiveTo(who, tmp);
    fs::rename(tmp, *u / rel);
    return *u / rel;
  }
  void Serve() {
    reg = std::make_unique<ServedRegister>(std::vector<RegisterModel*>{&one, &two}, *u / "ttyKA");
    reg->OpenTo(who);
  }
  std::unique_ptr<testing::ChildProgram> Driver(const std::string& ini) {
    return Start(DriverCommand(who, u->bin(), {"--config", ini}), u->Env());
  }
  // The driver started on register 1's folder of set-aside files, once its renames have begun.
  std::unique_ptr<testing::ChildProgram> DriverRenaming() {
    PutSetAside();
    const std::string ini = Ini();
    u->Hand();
    Serve();
    auto driver = Driver(ini);
    EXPECT_TRUE(Within(30000, [&] { return CountEnding(*u / "ka1", ".bon") > 0; })) << driver->err();
    return driver;
  }

  RegisterModel one{1, TestIdentity(0x21)}, two{2, TestIdentity(0x42)};
  std::unique_ptr<ServedRegister> reg;
};

TEST_F(ReliabilityFolders, TenThousandSetAsideFilesLetAnotherRegistersReceiptThrough) {
  auto driver = DriverRenaming();
  const std::string receipt = PutReceipt("ka2/r.bon");
  // Loose bounds: a loaded machine is slower, but not minutes slower.
  EXPECT_TRUE(Within(10000, [&] { return !fs::exists(receipt); })) << "still waiting behind the renames";
  EXPECT_TRUE(Within(60000, [&] { return CountEnding(*u / "ka1", ".err") == 0; }));
  driver->Signal(SIGTERM);
  const testing::ProgramResult r = driver->Wait(10000);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err.find("KA1 (COM1): " + *u / "ka1/"), std::string::npos) << "nothing to say about the renames: " << r.err;
  EXPECT_EQ(reg->server().Tape(1).size(), 1u);
  EXPECT_EQ(CountEnding(*u / "ka1", ".bon"), static_cast<size_t>(kSetAside));
}

TEST_F(ReliabilityFolders, ASigtermDuringTheSetAsideRenamesEndsTheDriverWithinSeconds) {
  auto driver = DriverRenaming();
  driver->Signal(SIGTERM);
  const testing::ProgramResult r = driver->Wait(30000);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_LT(r.ms, 2500) << "a stop must take effect within about 2 s";
}

TEST_F(ReliabilityFolders, AFolderTheDriverMayNotListIsAnErrorUntilItCanBeListedAgain) {
  const std::string ini = Ini();
  u->Hand();
  ASSERT_EQ(chmod((*u / "ka2").c_str(), 0), 0);
  Serve();
  auto driver = Driver(ini);
  const std::string line = "kestovar: KA2 (COM2): cannot list the receipt folder " + *u / "ka2/" + ": Permission denied";
  ASSERT_TRUE(driver->WaitForErr(line, 10000)) << driver->err();
  // Register 1 is served meanwhile.
  const std::string first = PutReceipt("ka1/a.txt");
  EXPECT_TRUE(Within(10000, [&] { return !fs::exists(first); }));
  driver->Signal(SIGUSR1);
  EXPECT_TRUE(driver->WaitForErr("  receipt files " + *u / "ka2/" + "*.bon: cannot list the folder: Permission denied\n", 10000))
      << driver->err();
  ASSERT_EQ(chmod((*u / "ka2").c_str(), 0755), 0);
  const std::string second = PutReceipt("ka2/b.bon");
  EXPECT_TRUE(driver->WaitForErr("kestovar: KA2 (COM2): the receipt folder " + *u / "ka2/" + " can be listed again", 10000))
      << driver->err();
  EXPECT_TRUE(Within(10000, [&] { return !fs::exists(second); }));
  driver->Signal(SIGTERM);
  const testing::ProgramResult r = driver->Wait(10000);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err.find(line), r.err.rfind(line)) << "said once:\n" << r.err;
  EXPECT_EQ(reg->server().Tape(0).size(), 1u);
  EXPECT_EQ(reg->server().Tape(1).size(), 1u);
}

}  // namespace
}  // namespace kestovar
