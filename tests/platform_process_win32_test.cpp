// The Windows process backend: the named mutex as the single-instance rule, the executable's
// folder, small files.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/process.h"
#include "portable_support.h"

namespace kestovar {
namespace {

// Tries the lock on a thread of its own, as another copy would (a thread that owns the mutex
// would simply take it again) and drops it there.
LockOutcome TryFromAnotherThread() {
  LockOutcome outcome = LockOutcome::kFailed;
  std::thread other([&] {
    std::unique_ptr<InstanceLock> lock;
    std::string error;
    outcome = AcquireInstanceLock(InstanceLockDir(), &lock, &error);
  });
  other.join();
  return outcome;
}

TEST(PlatformProcessWin32, TheMutexRefusesASecondCopy) {
  std::unique_ptr<InstanceLock> lock;
  std::string error;
  ASSERT_EQ(AcquireInstanceLock(InstanceLockDir(), &lock, &error), LockOutcome::kAcquired) << error;
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(TryFromAnotherThread(), LockOutcome::kHeldElsewhere);
  EXPECT_EQ(TryFromAnotherThread(), LockOutcome::kHeldElsewhere);
  lock.reset();
  EXPECT_EQ(TryFromAnotherThread(), LockOutcome::kAcquired);  // released, and dropped again there
  EXPECT_EQ(AcquireInstanceLock(InstanceLockDir(), &lock, &error), LockOutcome::kAcquired);
}

// A copy in another session (or the service) holds only the machine's mutex, or only the
// session's: either refuses this copy, and what this copy took of the other is given back.
TEST(PlatformProcessWin32, EitherMutexHeldElsewhereRefusesASecondCopy) {
  for (const char* name : {"Global\\Kestovar", "Kestovar"}) {
    SCOPED_TRACE(name);
    HANDLE other = CreateMutexA(nullptr, TRUE, name);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(TryFromAnotherThread(), LockOutcome::kHeldElsewhere);
    ReleaseMutex(other);
    CloseHandle(other);
    EXPECT_EQ(TryFromAnotherThread(), LockOutcome::kAcquired);
  }
}

TEST(PlatformProcessWin32, TheExecutablesFolder) {
  const std::string dir = ExecutableDir();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.back(), '\\');
  EXPECT_TRUE(std::filesystem::exists(dir + "kestovar_tests.exe")) << dir;
}

TEST(PlatformProcessWin32, SmallFiles) {
  testing::TempDir dir;
  const std::string p = dir / "k.ini";
  std::ofstream(p, std::ios::binary) << "[General]\r\nBrKA=2\r\n";
  std::string error;
  EXPECT_EQ(ReadSmallFile(p, &error), "[General]\r\nBrKA=2\r\n");
  EXPECT_TRUE(PathExists(p));
  EXPECT_TRUE(PathExists(dir.path()));
  EXPECT_FALSE(PathExists(dir / "none.ini"));
  EXPECT_EQ(ReadSmallFile(dir / "none.ini", &error), std::nullopt);
  EXPECT_FALSE(error.empty());
  error.clear();
  EXPECT_EQ(ReadSmallFile(dir.path(), &error), std::nullopt);  // a folder is no file
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace kestovar
