// Folder change events on Windows: a file written or renamed into a watched folder signals the
// one event and is told by name; the sleep waits on it; a folder gone or missing says why.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/folder_watch.h"
#include "platform/stop.h"
#include "portable_support.h"

namespace kestovar {
namespace {

namespace fs = std::filesystem;

// What the watch tells until `path` is among it (the OS tells changes a moment after they are
// made), waiting on its handle as the run loop does; empty when it never is.
std::vector<std::string> TakeUntil(FolderWatch& watch, Clock& clock, const std::string& path) {
  std::vector<std::string> all;
  const int64_t deadline = clock.NowMs() + 5000;
  while (clock.NowMs() < deadline) {
    if (clock.SleepUntilOrWoken(deadline, watch.WaitHandle()) != SleepEnd::kWoken) break;
    const FolderEvents events = watch.Take();
    all.insert(all.end(), events.files.begin(), events.files.end());
    if (std::find(all.begin(), all.end(), path) != all.end()) return all;
  }
  return {};
}

TEST(PlatformFolderWatchWin32, WrittenAndRenamedInFilesAreToldByName) {
  testing::TempDir dir;
  const std::string folder = dir.path() + "\\ka1\\";
  fs::create_directory(folder);
  std::unique_ptr<StopSignal> stop = NewStopSignal();
  std::unique_ptr<Clock> clock = NewSystemClock(*stop);
  std::unique_ptr<FolderWatch> watch = NewFolderWatch();
  ASSERT_EQ(watch->Watch(folder), std::nullopt);
  EXPECT_EQ(watch->Watch(folder), std::nullopt) << "watched already";

  std::ofstream(folder + "r1.bon", std::ios::binary) << "1001BREAD\r\n";
  EXPECT_FALSE(TakeUntil(*watch, *clock, folder + "r1.bon").empty());

  std::ofstream(dir.path() + "\\r2.tmp", std::ios::binary) << "1001BREAD\r\n";
  fs::rename(dir.path() + "\\r2.tmp", folder + "r2.bon");
  EXPECT_FALSE(TakeUntil(*watch, *clock, folder + "r2.bon").empty());

  // Taken: the handle is clear, and the sleep runs to its deadline.
  watch->Take();
  EXPECT_EQ(clock->SleepUntilOrWoken(clock->NowMs() + 200, watch->WaitHandle()), SleepEnd::kDeadline);
}

TEST(PlatformFolderWatchWin32, AFolderThatCannotBeWatchedSaysWhy) {
  testing::TempDir dir;
  std::unique_ptr<FolderWatch> watch = NewFolderWatch();
  const std::optional<std::string> why = watch->Watch(dir.path() + "\\missing\\");
  ASSERT_TRUE(why.has_value());
  EXPECT_FALSE(why->empty());
}

}  // namespace
}  // namespace kestovar
