// The POSIX file system in a scratch folder: listing, the busy test, renames that never replace,
// deletes and stamps.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform_test_support.h"

namespace kestovar {
namespace {

using testing::TempDir;

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string ReadAll(FileSystem& fs, const std::string& path) {
  auto reader = fs.OpenRead(path);
  if (!reader) return "<cannot open>";
  std::string text;
  uint8_t buf[7];  // small on purpose: several reads
  for (;;) {
    const long n = reader->Read(buf, sizeof buf);
    if (n < 0) return "<read error>";
    if (n == 0) return text;
    text.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  }
}

class PlatformFiles : public ::testing::Test {
 protected:
  PlatformFiles() : fs_(NewSystemFileSystem()) {}
  TempDir dir_;
  std::unique_ptr<FileSystem> fs_;
};

TEST_F(PlatformFiles, ListsRegularFilesOnly) {
  WriteFile(dir_ / "a.bon", "1");
  WriteFile(dir_ / "b.err", "2");
  ASSERT_EQ(mkdir((dir_ / "sub").c_str(), 0775), 0);
  ASSERT_EQ(symlink((dir_ / "a.bon").c_str(), (dir_ / "link.bon").c_str()), 0);
  ASSERT_EQ(symlink((dir_ / "missing").c_str(), (dir_ / "dangling.bon").c_str()), 0);
  ASSERT_EQ(mkfifo((dir_ / "fifo.bon").c_str(), 0644), 0);

  std::vector<std::string> names = fs_->ListRegularFiles(dir_.path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.bon", "b.err"}));
  // A trailing separator names the same folder.
  EXPECT_EQ(fs_->ListRegularFiles(dir_.path() + "/").size(), 2u);
  EXPECT_TRUE(fs_->ListRegularFiles(dir_ / "no-such-folder").empty());
}

TEST_F(PlatformFiles, EmptyFolderNameMeansTheCurrentFolder) {
  WriteFile(dir_ / "here.bon", "x");
  char old_cwd[4096];
  ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  const std::vector<std::string> names = fs_->ListRegularFiles("");
  ASSERT_EQ(chdir(old_cwd), 0);
  EXPECT_EQ(names, std::vector<std::string>{"here.bon"});
}

TEST_F(PlatformFiles, FoldersAreTestedAndCreatedOneLevel) {
  EXPECT_TRUE(fs_->IsDirectory(dir_.path()));
  WriteFile(dir_ / "f", "x");
  EXPECT_FALSE(fs_->IsDirectory(dir_ / "f"));
  EXPECT_FALSE(fs_->IsDirectory(dir_ / "missing"));

  EXPECT_TRUE(fs_->CreateDirectory(dir_ / "new"));
  EXPECT_TRUE(fs_->IsDirectory(dir_ / "new"));
  EXPECT_FALSE(fs_->CreateDirectory(dir_ / "new")) << "exists already";
  EXPECT_FALSE(fs_->CreateDirectory(dir_ / "x/y")) << "two levels";
}

TEST_F(PlatformFiles, BusyTestOutcomes) {
  WriteFile(dir_ / "free.bon", "x");
  WriteFile(dir_ / "readonly.bon", "x");
  ASSERT_EQ(chmod((dir_ / "readonly.bon").c_str(), 0444), 0);
  ASSERT_EQ(mkdir((dir_ / "folder.bon").c_str(), 0775), 0);
  ASSERT_EQ(symlink((dir_ / "free.bon").c_str(), (dir_ / "link.bon").c_str()), 0);
  ASSERT_EQ(mkfifo((dir_ / "fifo.bon").c_str(), 0644), 0);
  WriteFile(dir_ / "held.bon", "x");
  const int holder = open((dir_ / "held.bon").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);

  const struct {
    const char* name;
    BusyTest expected;
  } cases[] = {
      {"missing.bon", BusyTest::kNoFile}, {"folder.bon", BusyTest::kNoFile},
      {"link.bon", BusyTest::kNoFile},    {"fifo.bon", BusyTest::kNoFile},
      {"free.bon", BusyTest::kFree},      {"readonly.bon", BusyTest::kReadOnly},
      {"held.bon", BusyTest::kBusy},
  };
  for (const auto& c : cases) {
    bool refused = false;
    EXPECT_EQ(fs_->TestBusy(dir_ / c.name, &refused), c.expected) << c.name;
    EXPECT_FALSE(refused) << c.name;
  }
  close(holder);
  bool refused = false;
  EXPECT_EQ(fs_->TestBusy(dir_ / "held.bon", &refused), BusyTest::kFree) << "after the close";
  // The test itself leaves nothing open behind: a second test finds the file free again.
  EXPECT_EQ(fs_->TestBusy(dir_ / "held.bon", &refused), BusyTest::kFree);
}

TEST_F(PlatformFiles, RefusedLeaseFallsBackToTheOpenTest) {
  // Without CAP_LEASE, a lease on a file of another owner is refused.
  const std::string path = dir_ / "other-owner.bon";
  WriteFile(path, "x");
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  const int code = testing::RunInChild([&] {
    if (!testing::DropEffectiveCapability(CAP_LEASE)) return testing::kChildCannotDrop;
    bool refused = false;
    const BusyTest outcome = fs_->TestBusy(path, &refused);
    return outcome == BusyTest::kFree && refused ? 0 : 1;
  });
  if (code == testing::kChildCannotDrop) GTEST_SKIP() << "cannot drop CAP_LEASE here";
  EXPECT_EQ(code, 0);
}

TEST_F(PlatformFiles, OpenReadReadsRegularFilesOnly) {
  const std::string content("line 1\r\nline\0 2\r\n\xC0\xFF", 19);
  WriteFile(dir_ / "r.bon", content);
  EXPECT_EQ(ReadAll(*fs_, dir_ / "r.bon"), content);
  ASSERT_EQ(symlink((dir_ / "r.bon").c_str(), (dir_ / "link.bon").c_str()), 0);
  ASSERT_EQ(mkfifo((dir_ / "fifo.bon").c_str(), 0644), 0);
  EXPECT_EQ(fs_->OpenRead(dir_ / "link.bon"), nullptr);
  EXPECT_EQ(fs_->OpenRead(dir_ / "fifo.bon"), nullptr) << "and the open must not block";
  EXPECT_EQ(fs_->OpenRead(dir_.path()), nullptr);
  EXPECT_EQ(fs_->OpenRead(dir_ / "missing.bon"), nullptr);
}

TEST_F(PlatformFiles, RenameNeverReplaces) {
  WriteFile(dir_ / "a.err", "first");
  ASSERT_EQ(fs_->RenameNoReplace(dir_ / "a.err", dir_ / "a.bon"), RenameOutcome::kRenamed);
  EXPECT_EQ(ReadAll(*fs_, dir_ / "a.bon"), "first");
  EXPECT_EQ(fs_->Stamp(dir_ / "a.err"), std::nullopt);

  WriteFile(dir_ / "b.err", "second");
  EXPECT_EQ(fs_->RenameNoReplace(dir_ / "b.err", dir_ / "a.bon"), RenameOutcome::kTargetExists);
  EXPECT_EQ(ReadAll(*fs_, dir_ / "a.bon"), "first");
  EXPECT_EQ(ReadAll(*fs_, dir_ / "b.err"), "second");

  EXPECT_EQ(fs_->RenameNoReplace(dir_ / "missing.err", dir_ / "c.bon"), RenameOutcome::kFailed);
}

TEST_F(PlatformFiles, DeleteReportsTheReason) {
  WriteFile(dir_ / "gone.bon", "x");
  EXPECT_EQ(fs_->Delete(dir_ / "gone.bon"), std::nullopt);
  EXPECT_EQ(fs_->Stamp(dir_ / "gone.bon"), std::nullopt);
  EXPECT_EQ(fs_->Delete(dir_ / "gone.bon"),
            std::optional<std::string>("No such file or directory"));
}

TEST_F(PlatformFiles, StampFollowsSizeAndTime) {
  const std::string path = dir_ / "s.bon";
  WriteFile(path, "abc");
  const auto first = fs_->Stamp(path);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size, 3u);

  WriteFile(path, "abcdef");
  const auto grown = fs_->Stamp(path);
  ASSERT_TRUE(grown.has_value());
  EXPECT_EQ(grown->size, 6u);
  EXPECT_NE(*grown, *first);

  // Same size, another modification time: still another version.
  const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 123'456'789}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  const auto touched = fs_->Stamp(path);
  ASSERT_TRUE(touched.has_value());
  EXPECT_EQ(touched->size, 6u);
  EXPECT_EQ(touched->mtime_ns, 1'000'000'000'123'456'789);
}

}  // namespace
}  // namespace kestovar
