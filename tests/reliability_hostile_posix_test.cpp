// Hostile receipt folders on POSIX: entries that are not regular files (folders, FIFOs, links)
// and names that break careless code. Each has one clear outcome and none hangs (a FIFO is tried
// in a child process that an alarm ends).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "model_rig.h"
#include "ops/codes.h"
#include "platform_test_support.h"
#include "reliability_receipts.h"

namespace kestovar {
namespace {

namespace fs = std::filesystem;
using reliability::SaleLine;

const std::string kSale = SaleLine("BREAD", 150, 2000);  // 3.00

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Runs one cycle in a child process that an alarm ends after 10 s; its exit code tells what the
// cycle saw: 0 orderly, 1 error, 2 stopped, 99 the check failed.
int CycleInChild(CycleRig& rig, const std::function<bool()>& check) {
  return testing::RunInChild([&] {
    alarm(10);
    const CycleEnd end = rig.Cycle();
    if (!check()) return 99;
    return end == CycleEnd::kOrderly ? 0 : end == CycleEnd::kError ? 1 : 2;
  });
}

TEST(ReliabilityHostile, EntriesThatAreNotRegularFilesArePassedOver) {
  testing::TempDir elsewhere;
  const std::string outside = elsewhere / "receipt.bon";
  std::ofstream(outside) << kSale << "\n";
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> make;
  } cases[] = {
      {"a folder named x.bon", [](const std::string& p) { fs::create_directory(p); }},
      {"a FIFO named x.bon", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }},
      {"a symbolic link to /dev/zero", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }},
      {"a symbolic link to a receipt file elsewhere", [&](const std::string& p) { fs::create_symlink(outside, p); }},
      {"a dangling symbolic link", [&](const std::string& p) { fs::create_symlink(elsewhere / "none.bon", p); }},
  };
  for (const auto& c : cases) {
    CycleRig rig;
    const std::string path = rig.reg().Path + "x.bon";
    c.make(path);
    const int end = CycleInChild(rig, [&] { return rig.ports.sent().empty(); });
    EXPECT_EQ(end, 0) << c.what << " (-1: the cycle hung or crashed; 99: something was sent)";
    EXPECT_TRUE(rig.Exists(1, "x.bon")) << c.what;  // never deleted
  }
  EXPECT_EQ(Slurp(outside), kSale + "\n");
  EXPECT_FALSE(fs::exists(elsewhere / "none.bon"));
}

// Lists every entry of a folder as if it were a regular file: an entry that changes between the
// search and the open (a file replaced by a FIFO or a link) must not block or be followed.
class ListsEverything : public FileSystemWrapper {
 public:
  using FileSystemWrapper::FileSystemWrapper;
  FolderListing ListFolder(const std::string& dir) override {
    FolderListing out;
    for (const auto& e : fs::directory_iterator(dir)) out.names.push_back(e.path().filename().string());
    return out;
  }
};

TEST(ReliabilityHostile, AnEntryThatChangesAfterTheSearchNeitherBlocksNorIsFollowed) {
  testing::TempDir elsewhere;
  const std::string outside = elsewhere / "receipt.bon";
  std::ofstream(outside) << kSale << "\n";
  for (const bool fifo : {true, false}) {
    CycleRig rig;
    ListsEverything lister(*rig.real_fs);
    Context ctx{rig.state, rig.clock, rig.lines, lister, rig.beeper, *rig.stop, nullptr};
    PollingCycle cycle(ctx, rig.reporter);
    const std::string path = rig.reg().Path + "x.bon";
    if (fifo) {
      ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    } else {
      fs::create_symlink(outside, path);
    }
    const int end = testing::RunInChild([&] {
      alarm(10);
      cycle.Timer1Timer();
      return rig.Registered().empty() ? 0 : 99;  // read as a file without lines at most
    });
    EXPECT_EQ(end, 0) << (fifo ? "FIFO" : "link") << " (-1: hung; 99: its lines were read)";
  }
  EXPECT_EQ(Slurp(outside), kSale + "\n");  // the link's target is never read, moved or deleted
}

TEST(ReliabilityHostile, NamesThatBreakCarelessCodeAreRegistered) {
  const std::vector<std::string> names = {"my receipt.bon", "it's \"quoted\".bon", "-rf.bon", "--help.bon",
                                          "a\nb.bon", "\xD1\x87\xD0\xB5\xD0\xBA \xE2\x84\x96" "1.bon", " .bon",
                                          "*.bon", "x.bon.bon"};
  CycleRig rig;
  for (const std::string& n : names) rig.Put(1, n, ":" + std::to_string(n.size()) + "\n" + kSale + "\n");
  EXPECT_EQ(rig.Cycle(), CycleEnd::kOrderly);
  for (const std::string& n : names) EXPECT_FALSE(rig.Exists(1, n)) << n;
  EXPECT_EQ(rig.Registered().size(), names.size());
  EXPECT_TRUE(rig.errors.empty());
}

TEST(ReliabilityHostile, AnErrorNamingAFileWithANewlineStaysOneLine) {
  CycleRig rig;
  rig.Put(1, "bad\nname.bon", "1001BREAD       150     00001000201051\n");  // not a number
  EXPECT_EQ(rig.Cycle(), CycleEnd::kError);
  ASSERT_EQ(rig.errors.size(), 1u);
  EXPECT_EQ(rig.errors[0].find('\n'), std::string::npos) << rig.errors[0];
  EXPECT_NE(rig.errors[0].find(rig.reg().Path + "bad\\x0Aname.bon:1: "), std::string::npos) << rig.errors[0];
  EXPECT_NE(rig.errors[0].find("is not a valid integer value"), std::string::npos) << rig.errors[0];
}

}  // namespace
}  // namespace kestovar
