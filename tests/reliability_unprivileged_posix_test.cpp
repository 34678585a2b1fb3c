// The built driver run as an unprivileged user in a folder that user owns, against a register
// served on a pty: the busy rule with files held by real processes, the exclusive port, what the
// driver may rename or delete, and the lock file. As root these would prove nothing: root opens
// a read-only file, ignores a port's exclusive flag and may delete anywhere.
#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/stat.h>
#include <grp.h>
#include <pwd.h>

#include <filesystem>
#include <map>
#include <thread>

#include "model_rig.h"
#include "platform/serial.h"
#include "platform/stop.h"
#include "reliability_e2e.h"
#include "reliability_receipts.h"

namespace kestovar {
namespace {

namespace fs = std::filesystem;
using namespace reliability;

const std::string kSale = SaleLine("BREAD", 150, 2000);  // 3.00
const std::string kProbe = "AA55011000";

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

bool OnlyProbes(const std::vector<std::string>& frames) {
  return Count(frames, kProbe) == frames.size();
}

class ReliabilityUnprivileged : public UnprivilegedTest {
 protected:
  void SetUp() override {
    UnprivilegedTest::SetUp();
    if (IsSkipped()) return;
    fs::create_directories(*u / "ka1");
  }
  // Serves the model on a link in the folder, open to the user.
  void Serve() {
    reg = std::make_unique<ServedRegister>(model, *u / "ttyKA1");
    reg->OpenTo(who);
  }
  std::string Ini(const std::string& extra = "") {
    return WriteIni(*u / "k.ini", 200, {{1, *u / "ttyKA1", *u / "ka1/", true, true, extra}});
  }
  std::unique_ptr<testing::ChildProgram> Driver(const std::vector<std::string>& args) {
    return Start(DriverCommand(who, u->bin(), args), u->Env());
  }

  RegisterModel model{1, TestIdentity(0x21)};
  std::unique_ptr<ServedRegister> reg;
};

TEST_F(ReliabilityUnprivileged, AFileAnotherProcessHoldsOpenIsNotReadUntilItIsReleased) {
  struct Case {
    const char* what;
    const char* open;  // how the other process holds the file, as a shell redirection of fd 3
  } cases[] = {{"held open for writing", "exec 3>>\"$1\""}, {"held open for reading", "exec 3<\"$1\""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = *u / "ka1/r.bon";
    std::ofstream(file) << ":held\n" << kSale << "\n";
    const std::string fifo = *u / "release";
    fs::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string ini = Ini();
    u->Hand();
    Serve();
    // Another program (not the driver's user) holds the file until told to let go.
    auto holder = Start({"/bin/sh", "-c", std::string(c.open) + "; echo held >&2; read x < \"$2\"", "sh", file, fifo});
    ASSERT_TRUE(holder->WaitForErr("held", 5000));
    auto driver = Driver({"--once", "--config", ini});
    ASSERT_TRUE(reg->WaitFor([](const auto& f) { return Count(f, kProbe) >= 1; }, 10000)) << driver->err();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // three of its busy tests
    EXPECT_TRUE(OnlyProbes(reg->Frames())) << "read while another process held it";
    EXPECT_TRUE(fs::exists(file));
    std::ofstream(fifo) << "go\n";
    EXPECT_TRUE(holder->Wait(5000).exited);
    const testing::ProgramResult r = driver->Wait(30000);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(reg->server().Tape().size(), 1u);
    reg.reset();
    model = RegisterModel(1, TestIdentity(0x21));
  }
}

TEST_F(ReliabilityUnprivileged, AReadOnlyFileIsBusy) {
  const std::string file = *u / "ka1/r.bon";
  std::ofstream(file) << kSale << "\n";
  const std::string ini = Ini();
  u->Hand();
  fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  Serve();
  const testing::ProgramResult r = Driver({"--once", "--config", ini})->Wait(30000);
  EXPECT_EQ(r.code, 0) << r.err;  // giving a register up ends the cycle orderly
  EXPECT_NE(r.err.find(file + ": file is read-only: the driver must delete it"), std::string::npos)
      << r.err;
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(OnlyProbes(reg->Frames()));  // start-up's probe, nothing for the file
  EXPECT_GE(r.ms, 5000);                   // 10 pauses of 500 ms before giving up
}

// A folder the driver's user may not write in (root's, mode 0755), with a receipt file the user
// may read and write: the receipt could be registered but its file never deleted, so nothing is
// sent for it, and the line names the folder and the user.
TEST_F(ReliabilityUnprivileged, AFolderThatForbidsTheDeleteGivesTheFileUpBeforeAnyRequest) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to leave a folder the driver's user cannot write in";
  const std::string file = *u / "ka1/r.bon";
  std::ofstream(file) << kSale << "\n";
  const std::string ini = Ini();
  u->Hand();
  ASSERT_EQ(chown((*u / "ka1").c_str(), 0, 0), 0);
  fs::permissions(*u / "ka1", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
  Serve();
  const testing::ProgramResult r = Driver({"--once", "--config", ini})->Wait(30000);
  EXPECT_EQ(r.code, 0) << r.err;
  const passwd* pw = getpwuid(who.uid);
  ASSERT_NE(pw, nullptr);
  EXPECT_NE(r.err.find(file + ": the driver could not delete the file once its receipt is registered: the folder " +
                       *u / "ka1/" + " gives the driver's user " + pw->pw_name +
                       " no write and search permission; nothing was sent"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(OnlyProbes(reg->Frames()));  // start-up's probe, nothing for the file
  EXPECT_TRUE(model.tape().empty());
}

TEST_F(ReliabilityUnprivileged, WithoutTheRightToALeaseOnlyTheOpenTestIsMade) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to leave a file the driver's user does not own";
  const std::string file = *u / "ka1/r.bon";
  std::ofstream(file) << kSale << "\n";
  const std::string ini = Ini();
  u->Hand();
  ASSERT_EQ(chown(file.c_str(), 0, 0), 0);  // the sales application's file, writable by all
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
  Serve();
  const testing::ProgramResult r = Driver({"--once", "--config", ini})->Wait(30000);
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string note = "cannot tell whether another program has the file open (no right to take a lease)";
  ASSERT_NE(r.err.find(note), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(note), r.err.rfind(note));  // said once
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(ReliabilityUnprivileged, APortAnotherProgramHoldsIsNotUsedUntilItIsFree) {
  const std::string file = *u / "ka1/r.bon";
  std::ofstream(file) << kSale << "\n";
  const std::string ini = Ini();
  u->Hand();
  Serve();
  std::unique_ptr<StopSignal> stop = NewStopSignal();
  std::unique_ptr<SerialPorts> ports = NewSystemSerialPorts(*stop);
  {
    // Another program has the port, exclusively (the driver's own serial backend sets the flag).
    std::unique_ptr<SerialPort> other = ports->Open(PortSpec{9, *u / "ttyKA1"});
    const testing::ProgramResult r = Driver({"--once", "--config", ini})->Wait(30000);
    EXPECT_EQ(r.code, 1) << r.err;  // the error ended the --once cycle
    EXPECT_NE(r.err.find("COM1 (" + *u / "ttyKA1" + "): cannot open"), std::string::npos) << r.err;
    EXPECT_TRUE(reg->Frames().empty());
    EXPECT_TRUE(fs::exists(file));
  }
  const testing::ProgramResult r = Driver({"--once", "--config", ini})->Wait(30000);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(fs::exists(file));
}

// Every entry under a folder: its kind and its content or link target.
std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    const std::string rel = fs::relative(p, root).string();
    const fs::file_status st = fs::symlink_status(p);
    if (fs::is_symlink(st)) {
      out[rel] = "link to " + fs::read_symlink(p).string();
    } else if (fs::is_directory(st)) {
      out[rel] = "folder";
      if (rel == "lock" || rel == "bin") it.disable_recursion_pending();
    } else if (fs::is_regular_file(st)) {
      out[rel] = "file " + Slurp(p.string());
    } else {
      out[rel] = "other";
    }
  }
  return out;
}

TEST_F(ReliabilityUnprivileged, NothingOutsideTheRegistersFoldersIsRenamedOrDeleted) {
  // Everything below belongs to the driver's user, so only the driver's own rules keep it safe.
  fs::create_directories(*u / "ka2");
  fs::create_directories(*u / "outside");
  auto put = [&](const std::string& rel, const std::string& text) { std::ofstream(*u / rel) << text; };
  put("outside/keep.dat", "keep");
  put("outside/y-target.bon", kSale + "\n");
  put("outside/z.err", kSale + "\n");
  put("Bufer.dat", "the parent's");
  put("ka2/Bufer.dat", "the other register's");
  // The restart line deletes the register's own "Bufer.dat": here a link out of the folder.
  put("ka1/r1.bon", ":before\n" + kSale + "\n#VD0\n:after\n" + kSale + "\n");
  fs::create_symlink(*u / "outside/keep.dat", *u / "ka1/Bufer.dat");
  // A set-aside file whose new name is taken by a link, and one that is itself a link.
  put("ka1/y.err", kSale + "\n");
  fs::create_symlink(*u / "outside/y-target.bon", *u / "ka1/y.bon");
  fs::create_symlink(*u / "outside/z.err", *u / "ka1/z.err");
  put("ka2/w.err", kSale + "\n");  // comes back as w.bon and is registered
  RegisterModel second(2, TestIdentity(0x42));
  const std::string ini =
      WriteIni(*u / "k.ini", 200, {{1, *u / "ttyKA1", *u / "ka1/", true, true, ""}, {2, *u / "ttyKA1", *u / "ka2/", true, true, ""}});
  u->Hand();
  reg = std::make_unique<ServedRegister>(std::vector<RegisterModel*>{&model, &second}, *u / "ttyKA1");
  reg->OpenTo(who);

  std::map<std::string, std::string> expected = Tree(u->dir.path());
  const testing::ProgramResult r = Driver({"--once", "--config", ini})->Wait(60000);
  EXPECT_EQ(r.code, 0) << r.err;
  expected.erase("ka1/r1.bon");
  expected.erase("ka1/Bufer.dat");  // the link, not what it points to
  expected.erase("ka2/w.err");
  expected["lock"] = "folder";
  EXPECT_EQ(Tree(u->dir.path()), expected);
  EXPECT_EQ(reg->server().Tape(0).size(), 2u);  // the part cancelled by the restart line, the receipt
  EXPECT_EQ(reg->server().Tape(1).size(), 1u);  // w
}

TEST_F(ReliabilityUnprivileged, TheLockFileCannotBeRedirected) {
  struct Case {
    const char* what;
    std::function<void(const std::string& lock)> make;
  } cases[] = {
      {"a link to a file that does not exist", [&](const std::string& l) { fs::create_symlink(*u / "victim-new", l); }},
      {"a link to a file of the user's", [&](const std::string& l) { fs::create_symlink(*u / "victim", l); }},
      {"a FIFO", [](const std::string& l) { ASSERT_EQ(mkfifo(l.c_str(), 0644), 0); }},
  };
  std::ofstream(*u / "victim") << "precious";
  const std::string ini = Ini();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string lock = *u / "lock/Kestovar.lock";
    fs::remove(lock);
    c.make(lock);
    u->Hand();
    const testing::ProgramResult r = Driver({"--once", "--config", ini})->Wait(10000);
    EXPECT_FALSE(r.timed_out) << "the driver hangs on the lock file";
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("cannot take the single-instance lock"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(*u / "victim-new"));
  EXPECT_EQ(Slurp(*u / "victim"), "precious");
}

TEST_F(ReliabilityUnprivileged, AFileTheDriverMayNotOpenIsSaidSo) {
  const std::string file = *u / "ka1/r.bon";
  std::ofstream(file) << kSale << "\n";
  const std::string ini = Ini();
  u->Hand();
  // Writable by its owner, root, and by nobody else: not read-only, not held, just not ours.
  ASSERT_EQ(chown(file.c_str(), 0, 0), 0);
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  Serve();
  const testing::ProgramResult r = Driver({"--once", "--config", ini})->Wait(30000);
  EXPECT_EQ(r.code, 0) << r.err;  // still a busy file: the register is given up orderly
  EXPECT_NE(r.err.find(file + ": the driver may not open the file for reading and writing: "
                              "check its owner and permissions"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("held by another program"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(OnlyProbes(reg->Frames()));
}

TEST_F(ReliabilityUnprivileged, APortTheDriverMayNotOpenNamesWhoItRunsAsAndWhoMayOpenIt) {
  std::ofstream(*u / "ka1/r.bon") << kSale << "\n";
  const std::string ini = Ini();
  u->Hand();
  // The pty stays root's: the user may not open it.
  reg = std::make_unique<ServedRegister>(model, *u / "ttyKA1");
  const testing::ProgramResult r = Driver({"--once", "--config", ini})->Wait(30000);
  EXPECT_EQ(r.code, 1) << r.err;
  // Each name is copied at once: the lookups share one static buffer.
  const passwd* pw = getpwuid(who.uid);
  ASSERT_NE(pw, nullptr);
  const std::string user = pw->pw_name;
  const group* gr = getgrgid(who.gid);
  ASSERT_NE(gr, nullptr);
  const std::string user_group = gr->gr_name;
  struct stat st {};
  ASSERT_EQ(stat((*u / "ttyKA1").c_str(), &st), 0);
  const group* dev_group = getgrgid(st.st_gid);
  const std::string dev_group_name = dev_group != nullptr ? dev_group->gr_name : std::to_string(st.st_gid);
  // Once, right after the register: "KA1: COM1 (...)", not "KA1 (COM1): COM1 (...)".
  const std::string line = "kestovar: KA1: COM1 (" + *u / "ttyKA1" + "): cannot open: Permission denied (the driver runs as user " +
                           user + ", groups " + user_group + "; " + *u / "ttyKA1" + " is root:" + dev_group_name + " c";
  EXPECT_NE(r.err.find(line), std::string::npos) << r.err << "\n  wanted: " << line;
  EXPECT_TRUE(reg->Frames().empty());
  EXPECT_TRUE(fs::exists(*u / "ka1/r.bon"));
}

TEST_F(ReliabilityUnprivileged, TheDriverRegistersAReceiptWithoutRoot) {
  const std::string file = *u / "ka1/r.bon";
  std::ofstream(file) << ":no root\n" << kSale << "\n";
  const std::string ini = Ini("LockKeyBord=1\nBonCopy=1\n");
  u->Hand();
  Serve();
  const testing::ProgramResult r = Driver({"--once", "--config", ini})->Wait(30000);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err.find("cannot"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(file + ": registered: total 3.00, 2 lines, "), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(file));
  ASSERT_EQ(reg->server().Tape().size(), 2u);  // the receipt and its copy
  EXPECT_EQ(reg->server().Tape()[0].total, 300u);
}

}  // namespace
}  // namespace kestovar
