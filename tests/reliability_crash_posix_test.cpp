// The built driver killed with SIGKILL at several points of a receipt and started again: what it
// left open on the register is cancelled, and the file is registered once and deleted.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "model_rig.h"
#include "ops/codes.h"
#include "reliability_e2e.h"
#include "reliability_receipts.h"

namespace kestovar {
namespace {

namespace fs = std::filesystem;
using namespace reliability;

const std::string kProbe = "AA55011000";
const std::string kSum = "AA55012C00";
// The key request selling article n (a whole unit): n, KEY_ARTICLE.
std::string SaleKeys(int n) { return "AA55012D03023" + std::to_string(n) + "0F"; }

std::vector<TapeReceipt> WithTotal(const std::vector<TapeReceipt>& tape, bool registered) {
  std::vector<TapeReceipt> out;
  for (const TapeReceipt& r : tape) {
    if (!r.copy && (r.total != 0) == registered) out.push_back(r);
  }
  return out;
}

int Sales(const TapeReceipt& r, bool voided) {
  int n = 0;
  for (const TapeEntry& e : r.entries) n += e.kind == EntryKind::kSale && e.voided == voided;
  return n;
}

TEST(ReliabilityCrash, KilledAndStartedAgainTheFileIsRegisteredOnce) {
  struct Case {
    const char* what;
    std::function<void(RegisterModel&)> fault;
    std::function<bool(const std::vector<std::string>&)> kill_when;
    int left_open_sales;  // sales the killed attempt left open, cancelled by the next start
  } cases[] = {
      // Start-up probes, then the cycle probes again before the file.
      {"after the cycle's probe", [](RegisterModel&) {},
       [](const auto& f) { return Count(f, kProbe) >= 2; }, 0},
      {"after the second sale", [](RegisterModel&) {},
       [](const auto& f) { return Count(f, SaleKeys(2)) >= 1; }, 2},
      // The register's first sums are off, so the reconciliation asks again and again.
      {"during the reconciliation",
       [](RegisterModel& m) { m.faults().Add(FaultRule::OnCommand(CMD_SUM).Skip(1).Times(4).Do(Fault::SumOffset(5))); },
       [](const auto& f) { return Count(f, SaleKeys(4)) >= 1 && Count(f, kSum) >= 3; }, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    fs::create_directories(dir / "ka1");
    fs::create_directories(dir / "lock");
    RegisterModel model(1, TestIdentity(0x31));
    c.fault(model);
    ServedRegister reg(model, dir / "tty");
    const std::string file = dir / "ka1/r.bon";
    std::ofstream(file) << ":crash\n"
                        << SaleLine("MILK", 100, 1000) << "\n" << SaleLine("TEA", 200, 1000) << "\n"
                        << SaleLine("BREAD", 300, 1000) << "\n" << SaleLine("SOAP", 400, 1000) << "\n";
    const std::string ini = WriteIni(dir / "k.ini", 200, {{1, dir / "tty", dir / "ka1/", true, true, ""}});
    const std::vector<std::string> env = {"KESTOVAR_LOCK_DIR=" + (dir / "lock")};

    auto driver = Start({KESTOVAR_BIN, "--config", ini}, env);
    ASSERT_TRUE(reg.WaitFor(c.kill_when, 30000)) << driver->err();
    driver->Signal(SIGKILL);
    EXPECT_EQ(driver->Wait(5000).signal, SIGKILL);
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(reg.server().Tape().empty());
    // A port left open by a killed process keeps its exclusive flag; root ignores it, and the
    // simulated register clears it after 3 s of quiet.
    if (geteuid() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(3500));

    const testing::ProgramResult r = testing::RunToEnd(KESTOVAR_BIN, {"--once", "--config", ini}, env, 60000);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(fs::exists(file));
    const auto tape = reg.server().Tape();
    const auto registered = WithTotal(tape, true);
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(registered[0].total, 1000u);
    EXPECT_EQ(Sales(registered[0], false), 4);
    const auto cancelled = WithTotal(tape, false);
    if (c.left_open_sales == 0) {
      EXPECT_TRUE(cancelled.empty());
    } else {
      ASSERT_EQ(cancelled.size(), 1u);
      EXPECT_EQ(Sales(cancelled[0], true), c.left_open_sales);
      EXPECT_EQ(Sales(cancelled[0], false), 0);
    }
  }
}

}  // namespace
}  // namespace kestovar
