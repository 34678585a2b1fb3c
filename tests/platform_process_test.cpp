// The process services on POSIX: the executable's folder, small files and the instance lock.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform_test_support.h"

namespace kestovar {
namespace {

using testing::TempDir;

TEST(PlatformProcess, ExecutableDirIsTheBuildFolder) {
  // The driver is built next to this test program.
  const std::string driver = KESTOVAR_BIN;
  // Cutting after the last slash keeps the slash itself, so /b/kestovar gives /b/ and a file name
  // can be appended as it is.
  EXPECT_EQ(ExecutableDir(), driver.substr(0, driver.rfind('/') + 1));
}

TEST(PlatformProcess, ReadSmallFile) {
  TempDir dir;
  // The length is given because the text holds a zero byte: 5 + 2 + 7 + 1 + 4 = 19. Without it the
  // string would end after 14 bytes and the tail would go untested.
  const std::string content("[KA1]\r\nComNo=3\0tail", 19);
  {
    // The inner scope closes the stream, so the bytes are in the file before it is read back.
    std::ofstream out(dir / "Kestovar.ini", std::ios::binary);
    out << content;
  }
  std::string error;
  EXPECT_EQ(ReadSmallFile(dir / "Kestovar.ini", &error), std::optional<std::string>(content));

  EXPECT_EQ(ReadSmallFile(dir.path(), &error), std::nullopt);
  EXPECT_EQ(error, "Is a directory");
  EXPECT_EQ(ReadSmallFile(dir / "missing.ini", &error), std::nullopt);
  EXPECT_EQ(error, "No such file or directory");
}

TEST(PlatformProcess, PathExistsForAnyKindOfEntry) {
  TempDir dir;
  // The link's target is never created. A check that followed links would call this entry missing,
  // so the link itself has to be looked at.
  ASSERT_EQ(symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  EXPECT_TRUE(PathExists(dir.path()));
  EXPECT_TRUE(PathExists(dir / "dangling"));
  EXPECT_FALSE(PathExists(dir / "nowhere"));
}

TEST(PlatformProcess, InstanceLockIsHeldOnceAtATime) {
  TempDir dir;
  std::unique_ptr<InstanceLock> first;
  std::unique_ptr<InstanceLock> second;
  std::string error;
  ASSERT_EQ(AcquireInstanceLock(dir.path(), &first, &error), LockOutcome::kAcquired);
  ASSERT_NE(first, nullptr);
  struct stat st {};
  ASSERT_EQ(stat((dir / "Kestovar.lock").c_str(), &st), 0);
  // The umask can only be read by setting it: the inner call sets 0 and returns the old mask, the
  // outer one puts that back. With 022 the file has mode 0644, with 077 it has 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~static_cast<unsigned>(umask(umask(0))));

  // flock locks belong to the open file description, so a second open conflicts even here.
  EXPECT_EQ(AcquireInstanceLock(dir.path(), &second, &error), LockOutcome::kHeldElsewhere);
  EXPECT_EQ(second, nullptr);

  // The lock lives as long as its object, so it must be dropped before the next attempt can
  // succeed.
  first.reset();
  EXPECT_EQ(AcquireInstanceLock(dir.path() + "/", &second, &error), LockOutcome::kAcquired);
  EXPECT_NE(second, nullptr);
}

TEST(PlatformProcess, InstanceLockFailsInAMissingFolder) {
  TempDir dir;
  std::unique_ptr<InstanceLock> lock;
  std::string error;
  EXPECT_EQ(AcquireInstanceLock(dir / "missing", &lock, &error), LockOutcome::kFailed);
  EXPECT_EQ(lock, nullptr);
  EXPECT_EQ(error, "cannot open lock " + (dir / "missing") +
                       "/Kestovar.lock: No such file or directory");
}

TEST(PlatformProcess, InstanceLockDirComesFromTheEnvironment) {
  const char* saved = getenv("KESTOVAR_LOCK_DIR");
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  const std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
  struct stat st {};
  const std::string fallback =
      stat("/run/lock", &st) == 0 && S_ISDIR(st.st_mode) ? "/run/lock" : "/tmp";

  setenv("KESTOVAR_LOCK_DIR", "/srv/kestovar-locks", 1);
  EXPECT_EQ(InstanceLockDir(), "/srv/kestovar-locks") << "taken as set, even when missing";
  // An empty value counts as unset, so both give the same fallback.
  setenv("KESTOVAR_LOCK_DIR", "", 1);
  EXPECT_EQ(InstanceLockDir(), fallback);
  unsetenv("KESTOVAR_LOCK_DIR");
  EXPECT_EQ(InstanceLockDir(), fallback);

  // If the variable was unset at the start, the unsetenv above has already restored that.
  if (old) setenv("KESTOVAR_LOCK_DIR", old->c_str(), 1);
}

}  // namespace
}  // namespace kestovar
