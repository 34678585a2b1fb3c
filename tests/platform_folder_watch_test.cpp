// Folder change events on Linux: what inotify tells of a receipt folder, the sleep they end, and
// the drop wake over a real polling cycle, whose own steps (the busy test's open for writing, a
// set-aside file renamed back) must wake nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/drop_wake.h"
#include "model_rig.h"
#include "platform/clock.h"
#include "platform/folder_watch.h"
#include "platform/stop.h"
#include "platform_test_support.h"

namespace kestovar {
namespace {

namespace fs = std::filesystem;

const std::string kSale = "1001BREAD       0000015000002000201051\n";

void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(PlatformFolderWatch, FilesClosedAfterWritingAndMovedInAreTold) {
  testing::TempDir dir;
  const std::string folder = dir / "ka1/";
  fs::create_directory(folder);
  std::unique_ptr<FolderWatch> watch = NewFolderWatch();
  std::string caveat = "x";
  ASSERT_EQ(watch->Watch(folder, &caveat), std::nullopt);
  EXPECT_EQ(caveat, "");  // a local file system
  EXPECT_EQ(watch->Watch(folder), std::nullopt) << "watched already";
  EXPECT_TRUE(watch->Take().files.empty());

  // Written and closed: told once it is closed, not while it is being written.
  const int fd = open((folder + "r1.bon").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, kSale.data(), kSale.size()), static_cast<ssize_t>(kSale.size()));
  EXPECT_TRUE(watch->Take().files.empty()) << "still open";
  close(fd);
  EXPECT_EQ(watch->Take().files, std::vector<std::string>{folder + "r1.bon"});

  // Read and closed, a folder made: nothing.
  std::ifstream(folder + "r1.bon").get();
  fs::create_directory(folder + "sub");
  EXPECT_TRUE(watch->Take().files.empty());

  // Written beside and renamed in, renamed inside: the new names.
  Write(dir / "tmp", kSale);
  fs::rename(dir / "tmp", folder + "r2.bon");
  fs::rename(folder + "r1.bon", folder + "r3.bon");
  EXPECT_EQ(watch->Take().files, (std::vector<std::string>{folder + "r2.bon", folder + "r3.bon"}));
  EXPECT_FALSE(watch->Take().lost);
}

TEST(PlatformFolderWatch, AFolderThatCannotBeWatchedSaysWhyAndAFolderGoneIsWatchedAgain) {
  testing::TempDir dir;
  std::unique_ptr<FolderWatch> watch = NewFolderWatch();
  EXPECT_EQ(watch->Watch(dir / "missing/"), "No such file or directory");
  Write(dir / "file", "x");
  EXPECT_EQ(watch->Watch(dir / "file/"), "Not a directory");

  const std::string folder = dir / "ka1/";
  fs::create_directory(folder);
  ASSERT_EQ(watch->Watch(folder), std::nullopt);
  fs::remove_all(folder);
  EXPECT_TRUE(watch->Take().files.empty());  // the watch ended with the folder
  fs::create_directory(folder);
  Write(folder + "r.bon", kSale);
  EXPECT_TRUE(watch->Take().files.empty()) << "not watched until watched again";
  ASSERT_EQ(watch->Watch(folder), std::nullopt);
  Write(folder + "r.bon", kSale);
  EXPECT_EQ(watch->Take().files, std::vector<std::string>{folder + "r.bon"});
}

TEST(PlatformFolderWatch, TheSleepEndsOnADropAndAStopWinsOverIt) {
  testing::TempDir dir;
  const std::string folder = dir.path() + "/";
  std::unique_ptr<FolderWatch> watch = NewFolderWatch();
  ASSERT_EQ(watch->Watch(folder), std::nullopt);
  std::unique_ptr<StopSignal> stop = NewStopSignal();
  std::unique_ptr<Clock> clock = NewSystemClock(*stop);

  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Write(folder + "r.bon", kSale);
  });
  const int64_t t0 = testing::SteadyMs();
  EXPECT_EQ(clock->SleepUntilOrWoken(clock->NowMs() + 60'000, watch->WaitHandle()), SleepEnd::kWoken);
  const int64_t took = testing::SteadyMs() - t0;
  writer.join();
  EXPECT_GE(took, 90);
  EXPECT_LT(took, 5'000);
  // Not taken: the handle stays signalled. Taken, the sleep runs to its deadline.
  EXPECT_EQ(clock->SleepUntilOrWoken(clock->NowMs() + 60'000, watch->WaitHandle()), SleepEnd::kWoken);
  watch->Take();
  EXPECT_EQ(clock->SleepUntilOrWoken(clock->NowMs() + 30, watch->WaitHandle()), SleepEnd::kDeadline);
  Write(folder + "r.bon", kSale);
  stop->Request();
  EXPECT_EQ(clock->SleepUntilOrWoken(clock->NowMs() + 60'000, watch->WaitHandle()), SleepEnd::kStopped);
}

// A drop wake with real events over a real polling cycle on virtual time.
struct WakeRig {
  WakeRig() { wake.Arm(); }
  bool Take() { return wake.Take(); }
  CycleEnd Cycle() { return cycle.Timer1Timer(); }

  CycleRig rig{1};
  DropWake wake{rig.state, rig.files, rig.reporter, NewFolderWatch()};
  Context ctx{rig.state, rig.clock, rig.lines, wake.files(), rig.beeper, *rig.stop, nullptr};
  PollingCycle cycle{ctx, rig.reporter};
};

TEST(PlatformFolderWatchDropWake, OnlyADropWakesNotTheCyclesOwnSteps) {
  WakeRig w;
  CycleRig& rig = w.rig;
  EXPECT_FALSE(w.Take());

  rig.Put(1, "r1.bon", kSale);
  EXPECT_TRUE(w.Take()) << "a receipt file written";
  EXPECT_EQ(w.Cycle(), CycleEnd::kOrderly);
  EXPECT_FALSE(rig.Exists(1, "r1.bon"));
  EXPECT_FALSE(w.Take()) << "the busy test's close of the file registered";

  // Held back for its content: the busy test of its attempt wakes nothing, and the cycles after
  // do not touch it.
  rig.Put(1, "bad.bon", "1001BREAD       150     00001000201051\n");
  EXPECT_TRUE(w.Take());
  EXPECT_EQ(w.Cycle(), CycleEnd::kError);
  EXPECT_FALSE(w.Take()) << "the busy test of the held file";

  // A set-aside file: no receipt file of this register while it is ".err"; renamed to ".bon" by
  // the cycle, it waits for the next interval as without Wake.
  rig.Put(1, "x.err", kSale);
  EXPECT_FALSE(w.Take());
  EXPECT_EQ(w.Cycle(), CycleEnd::kOrderly);
  EXPECT_TRUE(rig.Exists(1, "x.bon"));
  EXPECT_FALSE(w.Take()) << "the cycle's own rename";

  // A register that does not answer: its attempt's busy test wakes nothing either.
  rig.model().faults().Add(FaultRule::Always().Do(Fault::Silent()));
  EXPECT_EQ(w.Cycle(), CycleEnd::kOrderly);
  EXPECT_TRUE(rig.Exists(1, "x.bon"));
  EXPECT_FALSE(w.Take()) << "the busy test of a file given up";
  rig.model().faults().Clear();

  // Other names wake nothing; the sales application's rewrite of a held file, and a file
  // written beside and renamed in, wake the cycle.
  rig.Put(1, "notes.txt", "x");
  rig.Put(1, ".r2.tmp", kSale);
  EXPECT_FALSE(w.Take());
  rig.Put(1, "bad.bon", kSale);
  EXPECT_TRUE(w.Take()) << "a held file rewritten";
  fs::rename(rig.reg().Path + ".r2.tmp", rig.reg().Path + "r2.bon");
  EXPECT_TRUE(w.Take()) << "a file moved in";
  EXPECT_EQ(w.Cycle(), CycleEnd::kOrderly);
  EXPECT_FALSE(rig.Exists(1, "bad.bon"));
  EXPECT_FALSE(rig.Exists(1, "r2.bon"));
  EXPECT_FALSE(rig.Exists(1, "x.bon"));
  EXPECT_FALSE(w.Take());
}

TEST(PlatformFolderWatchDropWake, AFolderThatCannotBeWatchedIsReportedOnceAndFallsBackToTheClock) {
  CycleRig rig{2};
  fs::remove_all(rig.reg(2).Path);
  DropWake wake{rig.state, rig.files, rig.reporter, NewFolderWatch()};
  wake.Arm();
  wake.Arm();
  EXPECT_TRUE(rig.errors.empty());
  ASSERT_EQ(rig.notices.size(), 1u);
  EXPECT_EQ(rig.notices[0], "kestovar: KA2 (COM2): warning: cannot watch the receipt folder " + rig.reg(2).Path +
                                " for new files (No such file or directory): it is looked at every Time2Read ms");
  // Register 1's folder is watched all the same.
  rig.Put(1, "r.bon", kSale);
  EXPECT_TRUE(wake.Take());
  // Made again, the folder is watched from the next wait on.
  fs::create_directory(rig.reg(2).Path);
  wake.Arm();
  rig.Put(2, "r.bon", kSale);
  EXPECT_TRUE(wake.Take());
  EXPECT_EQ(rig.notices.size(), 1u);
}

}  // namespace
}  // namespace kestovar
