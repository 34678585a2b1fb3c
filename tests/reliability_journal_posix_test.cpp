// The built driver with its receipt journal, killed with SIGKILL by the simulated register's
// hook the instant a request reaches it (the close, a receipt's first text line), and started
// again: the tape holds each receipt once and the journal tells how it ended. And a journal
// folder that cannot be made: nothing is registered, one message, then registration resumes.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "model_rig.h"
#include "ops/codes.h"
#include "reliability_e2e.h"
#include "reliability_receipts.h"

namespace kestovar {
namespace {

namespace fs = std::filesystem;
using namespace reliability;

const std::string kClose = "AA55012D020120";
const std::string kText = "AA55012E";

// The configuration with [General] Journal= (and `general`, more lines of that section) set.
std::string WriteJournalIni(const std::string& file, int time2read, const std::vector<RegisterIni>& regs,
                            const std::string& journal, const std::string& general = "") {
  WriteIni(file, time2read, regs);
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  s.insert(s.find('\n') + 1, "Journal=" + journal + "\n" + general);
  std::ofstream(file) << s;
  return file;
}

// A register on a pty whose hook kills the driver the instant a chosen request reaches it,
// before the register carries it out (or not, as its faults say) and answers.
class KillingRegister {
 public:
  KillingRegister(RegisterModel& model, const std::string& link, std::string kill_on)
      : server_(std::vector<RegisterModel*>{&model}, link), kill_on_(std::move(kill_on)) {
    server_.OnFrame([this](int64_t, const std::string& hex) {
      if (hex.rfind(kill_on_, 0) != 0) return;
      if (testing::ChildProgram* d = driver.exchange(nullptr)) {
        d->Signal(SIGKILL);
        killed = true;
      }
    });
    server_.Start();
  }
  PtyRegisterServer& server() { return server_; }
  std::atomic<testing::ChildProgram*> driver{nullptr};
  std::atomic<bool> killed{false};

 private:
  PtyRegisterServer server_;
  std::string kill_on_;
};

size_t PaidReceipts(const std::vector<TapeReceipt>& tape) {
  size_t n = 0;
  for (const TapeReceipt& r : tape) n += !r.copy && r.total != 0;
  return n;
}

TEST(ReliabilityJournal, KilledTheInstantTheCloseOrAFirstTextLineReachedTheRegister) {
  struct Case {
    const char* what;
    std::string kill_on;
    std::function<void(RegisterModel&)> fault;
    const char* ended;  // how the journal says the killed attempt ended
  } cases[] = {
      {"the close, carried out", kClose, [](RegisterModel&) {}, "registered"},
      {"the close, its reply lost", kClose,
       [](RegisterModel& m) { m.faults().Add(FaultRule::OnCommand(CMD_KEYS).Skip(2).Times(1).Do(Fault::DropReply())); },
       "registered"},
      {"the close, never reaching the register", kClose,
       [](RegisterModel& m) { m.faults().Add(FaultRule::OnCommand(CMD_KEYS).Skip(2).Times(1).Do(Fault::Silent())); },
       "given up"},
      {"the first text line", kText, [](RegisterModel&) {}, "given up"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    fs::create_directories(dir / "ka1");
    fs::create_directories(dir / "lock");
    RegisterModel model(1, TestIdentity(0x41));
    c.fault(model);
    KillingRegister reg(model, dir / "tty", c.kill_on);
    const std::string file = dir / "ka1/r.bon";
    std::ofstream(file) << ":journal\n" << SaleLine("MILK", 100, 1000) << "\n" << SaleLine("TEA", 250, 2000) << "\n";
    const std::string ini = WriteJournalIni(dir / "k.ini", 200, {{1, dir / "tty", dir / "ka1/", true, true, ""}},
                                            dir / "journal");
    const std::vector<std::string> env = {"KESTOVAR_LOCK_DIR=" + (dir / "lock")};

    auto driver = Start({KESTOVAR_BIN, "--config", ini}, env);
    reg.driver = driver.get();
    const testing::ProgramResult killed = driver->Wait(30000);
    EXPECT_EQ(killed.signal, SIGKILL) << killed.err;
    EXPECT_TRUE(fs::exists(file));
    if (geteuid() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(3500));

    const testing::ProgramResult r = testing::RunToEnd(KESTOVAR_BIN, {"--once", "--config", ini}, env, 60000);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(fs::exists(file));
    const std::vector<TapeReceipt> tape = reg.server().Tape();
    ASSERT_EQ(PaidReceipts(tape), 1u);
    for (const TapeReceipt& t : tape) {
      if (t.total != 0) {
        EXPECT_EQ(t.total, 600u);
      }
    }
    int texts = 0;
    for (const TapeReceipt& t : tape) {
      if (t.total == 0) continue;
      for (const TapeEntry& e : t.entries) texts += e.kind == EntryKind::kText;
    }
    EXPECT_EQ(texts, 1) << "the killed attempt's text is on no later receipt";

    const testing::ProgramResult listing = testing::RunToEnd(KESTOVAR_BIN, {"--journal", "--config", ini}, env);
    EXPECT_EQ(listing.code, 0) << listing.err;
    std::istringstream lines(listing.out);
    std::string first;
    std::getline(lines, first);
    EXPECT_NE(first.find(std::string(" ") + c.ended), std::string::npos) << listing.out;
    EXPECT_NE(first.find("/ka1/r.bon"), std::string::npos) << listing.out;
  }
}

TEST(ReliabilityJournal, AJournalThatCannotBeMadeRegistersNothingUntilItCan) {
  testing::TempDir dir;
  fs::create_directories(dir / "ka1");
  fs::create_directories(dir / "lock");
  RegisterModel model(1, TestIdentity(0x42));
  ServedRegister reg(model, dir / "tty");
  // A file where the journal's parent folder should be: no one, root included, can make it.
  std::ofstream(dir / "state") << "not a folder";
  const std::string ini = WriteJournalIni(dir / "k.ini", 200, {{1, dir / "tty", dir / "ka1/", true, true, ""}},
                                          dir / "state/journal");
  std::ofstream(dir / "ka1/r.bon") << SaleLine("MILK", 100, 1000) << "\n";
  auto driver = Start({KESTOVAR_BIN, "--config", ini}, {"KESTOVAR_LOCK_DIR=" + (dir / "lock")});
  ASSERT_TRUE(driver->WaitForErr("no receipt is begun", 10000)) << driver->err();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(reg.server().Tape().empty());
  EXPECT_TRUE(fs::exists(dir / "ka1/r.bon"));
  fs::remove(dir / "state");
  fs::create_directories(dir / "state");
  for (int k = 0; k < 100 && fs::exists(dir / "ka1/r.bon"); ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(fs::exists(dir / "ka1/r.bon"));
  driver->Signal(SIGTERM);
  const testing::ProgramResult r = driver->Wait(10000);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(PaidReceipts(reg.server().Tape()), 1u);
  size_t messages = 0;
  for (size_t at = r.err.find("journal "); at != std::string::npos; at = r.err.find("journal ", at + 1)) ++messages;
  EXPECT_EQ(messages, 1u) << r.err;
  EXPECT_NE(r.err.find(": Not a directory; no receipt is begun until it can be used"), std::string::npos) << r.err;
}

// A small file system of its own (root only): read-only, then full. Each time nothing is
// registered and the driver says why; once it is writable again the waiting receipt is registered.
TEST(ReliabilityJournal, AReadOnlyAndThenAFullJournalFileSystem) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
  testing::TempDir dir;
  const std::string mnt = dir / "jfs";
  fs::create_directories(mnt);
  if (std::system(("mount -t tmpfs -o size=64k tmpfs '" + mnt + "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  struct Unmount {
    std::string at;
    ~Unmount() { (void)std::system(("umount '" + at + "'").c_str()); }
  } unmount{mnt};
  auto sh = [](const std::string& cmd) { return std::system(cmd.c_str()) == 0; };
  fs::create_directories(dir / "ka1");
  fs::create_directories(dir / "lock");
  fs::create_directories(mnt + "/journal");
  ASSERT_TRUE(sh("mount -o remount,ro '" + mnt + "'"));
  RegisterModel model(1, TestIdentity(0x43));
  ServedRegister reg(model, dir / "tty");
  const std::string ini = WriteJournalIni(dir / "k.ini", 200, {{1, dir / "tty", dir / "ka1/", true, true, ""}},
                                          mnt + "/journal");
  std::ofstream(dir / "ka1/a.bon") << SaleLine("MILK", 100, 1000) << "\n";
  auto driver = Start({KESTOVAR_BIN, "--config", ini}, {"KESTOVAR_LOCK_DIR=" + (dir / "lock")});
  ASSERT_TRUE(driver->WaitForErr("Read-only file system; no receipt is begun until it can be written", 10000))
      << driver->err();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_TRUE(reg.server().Tape().empty());
  ASSERT_TRUE(sh("mount -o remount,rw '" + mnt + "'"));
  auto gone = [&](const std::string& name) {
    for (int k = 0; k < 100 && fs::exists(dir / ("ka1/" + name)); ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return !fs::exists(dir / ("ka1/" + name));
  };
  EXPECT_TRUE(gone("a.bon"));
  EXPECT_EQ(PaidReceipts(reg.server().Tape()), 1u);

  driver->Signal(SIGTERM);
  const testing::ProgramResult first = driver->Wait(10000);
  EXPECT_EQ(first.code, 0);

  // Full: a filler takes every block left, so the next start's journal file gets none. A start
  // writes on in the last file, whose last page still has room, unless that file ends torn: a
  // line cut short by a crash makes the start begin a new one.
  std::string newest;
  for (const auto& e : fs::directory_iterator(mnt + "/journal")) {
    if (e.path().filename().string().rfind("journal-", 0) == 0) newest = std::max(newest, e.path().string());
  }
  ASSERT_FALSE(newest.empty());
  std::ofstream(newest, std::ios::app) << "{\"type\":\"beg";
  (void)std::system(("dd if=/dev/zero of='" + mnt + "/filler' bs=4k 2>/dev/null").c_str());
  std::ofstream(dir / "ka1/b.bon") << SaleLine("TEA", 200, 1000) << "\n";
  driver = Start({KESTOVAR_BIN, "--config", ini}, {"KESTOVAR_LOCK_DIR=" + (dir / "lock")});
  ASSERT_TRUE(driver->WaitForErr("No space left on device; no receipt is begun until it can be written", 10000))
      << driver->err();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(PaidReceipts(reg.server().Tape()), 1u);
  EXPECT_TRUE(fs::exists(dir / "ka1/b.bon"));
  fs::remove(mnt + "/filler");
  EXPECT_TRUE(gone("b.bon"));
  driver->Signal(SIGTERM);
  const testing::ProgramResult second = driver->Wait(10000);
  EXPECT_EQ(second.code, 0);
  EXPECT_EQ(PaidReceipts(reg.server().Tape()), 2u);
  const std::string all = first.err + second.err;
  // One line for each reason.
  size_t ro = 0, full = 0;
  for (size_t at = all.find("Read-only file system;"); at != std::string::npos; at = all.find("Read-only file system;", at + 1)) ++ro;
  for (size_t at = all.find("No space left on device;"); at != std::string::npos; at = all.find("No space left on device;", at + 1)) ++full;
  EXPECT_EQ(ro, 1u) << all;
  EXPECT_EQ(full, 1u) << all;
}

// With lanes, two registers on two lines share the journal; the second is killed at its close.
// The next start judges that close on the second register, not on the first.
TEST(ReliabilityJournal, WithLanesTheKilledCloseIsJudgedOnItsOwnRegister) {
  testing::TempDir dir;
  fs::create_directories(dir / "ka1");
  fs::create_directories(dir / "ka2");
  fs::create_directories(dir / "lock");
  RegisterModel first(1, TestIdentity(0x51));
  RegisterModel second(2, TestIdentity(0x61));
  ServedRegister one(first, dir / "tty1");
  KillingRegister two(second, dir / "tty2", "AA55022D020120");
  std::ofstream(dir / "ka2/r.bon") << SaleLine("MILK", 100, 1000) << "\n" << SaleLine("TEA", 250, 2000) << "\n";
  const std::string ini = WriteJournalIni(dir / "k.ini", 200,
                                          {{1, dir / "tty1", dir / "ka1/", true, true, ""},
                                           {2, dir / "tty2", dir / "ka2/", true, true, ""}},
                                          dir / "journal", "Parallel=1\n");
  const std::vector<std::string> env = {"KESTOVAR_LOCK_DIR=" + (dir / "lock")};
  auto driver = Start({KESTOVAR_BIN, "--config", ini}, env);
  two.driver = driver.get();
  EXPECT_EQ(driver->Wait(30000).signal, SIGKILL) << driver->err();
  ASSERT_TRUE(two.killed);
  // Register 1 gets a receipt of its own meanwhile: its sum is not 0 at the next start.
  std::ofstream(dir / "ka1/s.bon") << SaleLine("SOAP", 300, 1000) << "\n";
  if (geteuid() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  const testing::ProgramResult r = testing::RunToEnd(KESTOVAR_BIN, {"--once", "--config", ini}, env, 60000);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(fs::exists(dir / "ka2/r.bon"));
  EXPECT_FALSE(fs::exists(dir / "ka1/s.bon"));
  EXPECT_EQ(PaidReceipts(two.server().Tape()), 1u);
  EXPECT_EQ(PaidReceipts(one.server().Tape()), 1u);
  const testing::ProgramResult listing = testing::RunToEnd(KESTOVAR_BIN, {"--journal", "--config", ini}, env);
  EXPECT_NE(listing.out.find("KA2 " + (dir / "ka2/r.bon") + " 6.00 registered"), std::string::npos) << listing.out;
}

}  // namespace
}  // namespace kestovar

namespace kestovar {
namespace {

// Two copies with their own lock folders (and registers) but one journal folder: the second
// refuses to start, naming the folder and the first copy's lock, and registers nothing; the first
// goes on registering.
TEST(ReliabilityJournal, TwoCopiesNamingOneJournalFolder) {
  testing::TempDir dir;
  fs::create_directories(dir / "ka1");
  fs::create_directories(dir / "ka2");
  fs::create_directories(dir / "lock1");
  fs::create_directories(dir / "lock2");
  RegisterModel one(1, TestIdentity(0x43));
  RegisterModel two(1, TestIdentity(0x53));
  ServedRegister reg1(one, dir / "tty1");
  ServedRegister reg2(two, dir / "tty2");
  const std::string journal = dir / "journal";
  const std::string ini1 = WriteJournalIni(dir / "a.ini", 200, {{1, dir / "tty1", dir / "ka1/", true, true, ""}}, journal);
  const std::string ini2 = WriteJournalIni(dir / "b.ini", 200, {{1, dir / "tty2", dir / "ka2/", true, true, ""}}, journal);
  auto first = Start({KESTOVAR_BIN, "--config", ini1}, {"KESTOVAR_LOCK_DIR=" + (dir / "lock1")});
  ASSERT_TRUE(first->WaitForErr("answered at start-up", 10000)) << first->err();
  std::ofstream(dir / "ka2/b.bon") << SaleLine("TEA", 200, 1000) << "\n";
  const testing::ProgramResult second =
      testing::RunToEnd(KESTOVAR_BIN, {"--config", ini2}, {"KESTOVAR_LOCK_DIR=" + (dir / "lock2")});
  EXPECT_EQ(second.code, 1);
  EXPECT_NE(second.err.find("kestovar: journal " + journal + ": locked by another copy of kestovar (" + journal +
                            "/journal.lock, process "),
            std::string::npos)
      << second.err;
  EXPECT_NE(second.err.find("each copy needs a journal folder of its own"), std::string::npos) << second.err;
  EXPECT_TRUE(reg2.server().Tape().empty());
  EXPECT_TRUE(fs::exists(dir / "ka2/b.bon"));
  // The first copy still registers its receipts.
  std::ofstream(dir / "ka1/a.bon") << SaleLine("MILK", 100, 1000) << "\n";
  for (int k = 0; k < 100 && fs::exists(dir / "ka1/a.bon"); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(dir / "ka1/a.bon"));
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(10000).code, 0);
  EXPECT_EQ(PaidReceipts(reg1.server().Tape()), 1u);
}

}  // namespace
}  // namespace kestovar
