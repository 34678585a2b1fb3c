// The serial device goes away in the middle of a receipt (the pseudo-terminal closes, its link is
// removed) and comes back: the running driver reports the error once, keeps polling, deletes
// nothing meanwhile, and registers the file once the device is back.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "model_rig.h"
#include "reliability_e2e.h"
#include "reliability_receipts.h"

namespace kestovar {
namespace {

namespace fs = std::filesystem;
using namespace reliability;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(ReliabilityDeviceLoss, TheDeviceGoesAndComesBack) {
  testing::TempDir dir;
  fs::create_directories(dir / "ka1");
  fs::create_directories(dir / "lock");
  const std::string link = dir / "tty";
  const std::string file = dir / "ka1/r.bon";
  std::ofstream(file) << ":unplugged\n"
                      << SaleLine("MILK", 100, 1000) << "\n" << SaleLine("TEA", 200, 1000) << "\n"
                      << SaleLine("BREAD", 300, 1000) << "\n" << SaleLine("SOAP", 400, 1000) << "\n";
  const std::string ini = WriteIni(dir / "k.ini", 200, {{1, link, dir / "ka1/", true, true, ""}});
  RegisterModel model(1, TestIdentity(0x41));  // the register itself stays on, its receipt open
  auto reg = std::make_unique<ServedRegister>(model, link);
  auto driver = Start({KESTOVAR_BIN, "--config", ini}, {"KESTOVAR_LOCK_DIR=" + (dir / "lock")});

  ASSERT_TRUE(reg->WaitFor([](const auto& f) { return Count(f, "AA55012D0302320F") >= 1; }, 30000)) << driver->err();
  reg->Unplug();
  ASSERT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_TRUE(driver->WaitForErr("COM1 (" + link + "): cannot open: No such file or directory", 5000)) << driver->err();
  driver->WaitForErr("never said", 3000);  // many more polling intervals without the device
  EXPECT_TRUE(fs::exists(file));

  reg = std::make_unique<ServedRegister>(model, link);  // a new pty under the same link
  for (int k = 0; k < 300 && fs::exists(file); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(file));
  driver->Signal(SIGTERM);
  const testing::ProgramResult r = driver->Wait(10000);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.code, 0);

  // Each error was said once, however many cycles met it.
  std::vector<std::string> lines;
  for (const std::string& l : Lines(r.err)) {
    // The healthy driver's lines are not errors.
    if (l.find(": started: ") == std::string::npos && l.find(": registered: ") == std::string::npos &&
        l.find(": answered at start-up") == std::string::npos && l.find(": stopped: ") == std::string::npos) {
      lines.push_back(l);
    }
  }
  EXPECT_FALSE(lines.empty());
  for (const std::string& l : lines) EXPECT_EQ(std::count(lines.begin(), lines.end(), l), 1) << l;
  EXPECT_LE(lines.size(), 3u) << r.err;  // the exchange cut short, the device missing (and its probe)

  const auto tape = reg->server().Tape();
  int registered = 0;
  for (const TapeReceipt& t : tape) {
    if (t.copy || t.total == 0) continue;
    ++registered;
    EXPECT_EQ(t.total, 1000u);
  }
  EXPECT_EQ(registered, 1);
}

}  // namespace
}  // namespace kestovar
