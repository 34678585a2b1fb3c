// The POSIX file system in a scratch folder: listing, the busy test, renames that never replace,
// deletes and stamps.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform_test_support.h"

namespace kestovar {
namespace {

using testing::TempDir;

// An existing file is truncated and written in place, so it keeps its inode; the tests on stamps
// count on that. The stream is closed on return, so no open of the helper's own can make a later
// busy test say kBusy.
void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Failures come back as text in angle brackets, so a comparison that fails shows whether the open
// or a read went wrong.
std::string ReadAll(FileSystem& fs, const std::string& path) {
  auto reader = fs.OpenRead(path);
  if (!reader) return "<cannot open>";
  std::string text;
  uint8_t buf[7];  // small on purpose: several reads
  for (;;) {
    const long n = reader->Read(buf, sizeof buf);
    if (n < 0) return "<read error>";
    if (n == 0) return text;
    // The count is passed because buf has no terminator and the data may hold a zero byte.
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
  // The system hands out folder entries in no defined order, so they are sorted before the
  // comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.bon", "b.err"}));
  // A trailing separator names the same folder.
  EXPECT_EQ(fs_->ListRegularFiles(dir_.path() + "/").size(), 2u);
  // This call cannot tell a missing folder from an empty one; ListFolder is there for that.
  EXPECT_TRUE(fs_->ListRegularFiles(dir_ / "no-such-folder").empty());
}

TEST_F(PlatformFiles, AFolderThatCannotBeListedIsAnErrorNotAnEmptyFolder) {
  ASSERT_EQ(mkdir((dir_ / "empty").c_str(), 0775), 0);
  WriteFile(dir_ / "plain", "x");
  const FolderListing empty = fs_->ListFolder(dir_ / "empty");
  EXPECT_EQ(empty.error, std::nullopt);
  EXPECT_TRUE(empty.names.empty());
  EXPECT_EQ(fs_->ListFolder(dir_ / "missing").error, std::optional<std::string>("No such file or directory"));
  EXPECT_EQ(fs_->ListFolder(dir_ / "plain/").error, std::optional<std::string>("Not a directory"));
  // No permission: root lists every folder, so the check drops that right first.
  ASSERT_EQ(mkdir((dir_ / "closed").c_str(), 0), 0);
  // The rights are dropped in a child so that this process keeps them for the later tests. A
  // failed expectation in the child would not reach the results here, so the answer comes back as
  // a number: 0 as expected, 1 not.
  const int code = testing::RunInChild([&] {
    // Both have to go: CAP_DAC_READ_SEARCH alone still lets a process list a folder of mode 0.
    if (!testing::DropEffectiveCapability(CAP_DAC_OVERRIDE) ||
        !testing::DropEffectiveCapability(CAP_DAC_READ_SEARCH)) {
      return testing::kChildCannotDrop;
    }
    return fs_->ListFolder(dir_ / "closed").error == std::optional<std::string>("Permission denied") ? 0 : 1;
  });
  if (code != testing::kChildCannotDrop) {
    EXPECT_EQ(code, 0);
  }
}

// The current folder belongs to the whole process, so it is put back before names is checked; a
// failed check then leaves the later tests where they started.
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

// Whatever is not a regular file counts as kNoFile, the same as a missing name. That holds for
// link.bon too, although the file behind it is free.
TEST_F(PlatformFiles, BusyTestOutcomes) {
  WriteFile(dir_ / "free.bon", "x");
  WriteFile(dir_ / "readonly.bon", "x");
  // Root may open a file of mode 0444 for writing, so under root the outcome has to come from the
  // mode bits and not from a refused open.
  ASSERT_EQ(chmod((dir_ / "readonly.bon").c_str(), 0444), 0);
  ASSERT_EQ(mkdir((dir_ / "folder.bon").c_str(), 0775), 0);
  ASSERT_EQ(symlink((dir_ / "free.bon").c_str(), (dir_ / "link.bon").c_str()), 0);
  ASSERT_EQ(mkfifo((dir_ / "fifo.bon").c_str(), 0644), 0);
  WriteFile(dir_ / "held.bon", "x");
  // An open for reading is enough to make the file busy, even one in the same process. It must
  // stay open through the loop.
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
    // Fresh for each case: it turns true when a lease is refused, as in
    // RefusedLeaseFallsBackToTheOpenTest, and must stay false here.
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
  // The mode is set first, because once the file has another owner a change takes CAP_FOWNER.
  // Giving the file away takes CAP_CHOWN, so the test has to run with that right.
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  const int code = testing::RunInChild([&] {
    if (!testing::DropEffectiveCapability(CAP_LEASE)) return testing::kChildCannotDrop;
    bool refused = false;
    const BusyTest outcome = fs_->TestBusy(path, &refused);
    // Both must hold: the fallback still finds the file free, and refused tells the caller that no
    // lease was to be had.
    return outcome == BusyTest::kFree && refused ? 0 : 1;
  });
  if (code == testing::kChildCannotDrop) GTEST_SKIP() << "cannot drop CAP_LEASE here";
  EXPECT_EQ(code, 0);
}

TEST_F(PlatformFiles, OpenReadReadsRegularFilesOnly) {
  // The length of 19 is given because the text holds a zero byte, where a plain literal would end
  // after 12 characters. ReadAll gets it in reads of 7, 7 and 5 bytes if each one fills its
  // buffer.
  const std::string content("line 1\r\nline\0 2\r\n\xC0\xFF", 19);
  WriteFile(dir_ / "r.bon", content);
  EXPECT_EQ(ReadAll(*fs_, dir_ / "r.bon"), content);
  ASSERT_EQ(symlink((dir_ / "r.bon").c_str(), (dir_ / "link.bon").c_str()), 0);
  ASSERT_EQ(mkfifo((dir_ / "fifo.bon").c_str(), 0644), 0);
  EXPECT_EQ(fs_->OpenRead(dir_ / "link.bon"), nullptr);
  // Opening a FIFO for reading normally waits for a writer, and there is none here, so a plain
  // open would hang the test.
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
  // A plain rename() would replace a.bon without a word. After kTargetExists both files must still
  // have their contents.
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

TEST_F(PlatformFiles, TheReaderKnowsTheFileItOpened) {
  const std::string path = dir_ / "r.bon";
  WriteFile(path, "receipt 1");
  auto reader = fs_->OpenRead(path);
  ASSERT_NE(reader, nullptr);
  const FileStamp read = reader->Stamp();
  EXPECT_EQ(fs_->Stamp(path), read);
  EXPECT_EQ(read.size, 9u);
  EXPECT_NE(read.inode, 0u);
  // Another file of the same size and time renamed over it: another file, though size and time agree.
  WriteFile(dir_ / "new", "receipt 2");
  // The nanoseconds are split into seconds and rest: 5'000'000'007 gives 5 s and 7 ns. UTIME_OMIT
  // leaves the access time alone.
  const timespec times[2] = {{0, UTIME_OMIT}, {read.mtime_ns / 1'000'000'000, read.mtime_ns % 1'000'000'000}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir_ / "new").c_str(), times, 0), 0);
  // Both files exist up to this point and the reader still holds the old one, so their inodes
  // differ, and that is what tells them apart once size and time agree.
  ASSERT_EQ(rename((dir_ / "new").c_str(), path.c_str()), 0);
  const std::optional<FileStamp> now = fs_->Stamp(path);
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->size, read.size);
  EXPECT_EQ(now->mtime_ns, read.mtime_ns);
  EXPECT_FALSE(now->SameFile(read));
  EXPECT_EQ(reader->Stamp(), read) << "what was opened, whatever the name holds now";
  // The same file written to in place stays the same file, in another version.
  reader = fs_->OpenRead(path);
  // Appending keeps the inode and takes the size from 9 to 10, so SameFile holds while the stamps
  // as a whole differ.
  std::ofstream(path, std::ios::app) << "\n";
  const std::optional<FileStamp> appended = fs_->Stamp(path);
  ASSERT_TRUE(appended.has_value());
  EXPECT_TRUE(appended->SameFile(reader->Stamp()));
  EXPECT_NE(*appended, reader->Stamp());
  // A link is not followed.
  ASSERT_EQ(symlink(path.c_str(), (dir_ / "link").c_str()), 0);
  ASSERT_TRUE(fs_->Stamp(dir_ / "link").has_value());
  EXPECT_FALSE(fs_->Stamp(dir_ / "link")->SameFile(*appended));
}

// Each case stamps the file, changes something through meanwhile and then deletes by the stamp;
// stays says whether the name must still exist afterwards.
TEST_F(PlatformFiles, DeleteIfSameRemovesOnlyTheFileAsStamped) {
  const std::string path = dir_ / "r.bon";
  struct Case {
    const char* what;
    std::function<void()> meanwhile;
    DeleteOutcome::Kind kind;
    bool stays;
  } cases[] = {
      {"unchanged", [] {}, DeleteOutcome::kDeleted, false},
      {"removed", [&] { unlink(path.c_str()); }, DeleteOutcome::kGone, false},
      {"renamed over", [&] {
         // It has the same length and is made while the first file still exists, so it cannot be
         // given the same inode: kOtherFile has to come from the identity, not from the size.
         WriteFile(dir_ / "other", "abc");
         rename((dir_ / "other").c_str(), path.c_str());
       }, DeleteOutcome::kOtherFile, true},
      {"appended to", [&] { std::ofstream(path, std::ios::app) << "d"; }, DeleteOutcome::kChanged, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(path, "abc");
    const std::optional<FileStamp> stamp = fs_->Stamp(path);
    ASSERT_TRUE(stamp.has_value());
    c.meanwhile();
    const DeleteOutcome out = fs_->DeleteIfSame(path, *stamp);
    EXPECT_EQ(out.kind, c.kind);
    EXPECT_EQ(fs_->Stamp(path).has_value(), c.stays);
  }
  // A folder the driver may not write to: the OS's reason (root may, so that right is dropped).
  ASSERT_EQ(mkdir((dir_ / "ro").c_str(), 0555), 0);
  // The folder is opened up just to put the file in. Deleting an entry takes write permission on
  // the folder, not on the file, so mode 0555 is what must stop it.
  const std::string locked = dir_ / "ro/r.bon";
  ASSERT_EQ(chmod((dir_ / "ro").c_str(), 0755), 0);
  WriteFile(locked, "x");
  ASSERT_EQ(chmod((dir_ / "ro").c_str(), 0555), 0);
  const int code = testing::RunInChild([&] {
    if (!testing::DropEffectiveCapability(CAP_DAC_OVERRIDE)) return testing::kChildCannotDrop;
    const DeleteOutcome out = fs_->DeleteIfSame(locked, *fs_->Stamp(locked));
    return out.kind == DeleteOutcome::kFailed && out.reason == "Permission denied" ? 0 : 1;
  });
  if (code != testing::kChildCannotDrop) {
    EXPECT_EQ(code, 0);
  }
  // Holds in either case: a child that cannot drop the right returns before it deletes.
  EXPECT_TRUE(fs_->Stamp(locked).has_value());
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
  // Seconds times 1'000'000'000 plus the nanoseconds, so no digit of the time set above may be
  // rounded away.
  EXPECT_EQ(touched->mtime_ns, 1'000'000'000'123'456'789);
}

}  // namespace
}  // namespace kestovar
