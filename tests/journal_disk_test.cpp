// The system's journal disk (POSIX here, Win32 under wine) and the journal written through it:
// appends land whole and in order, a file is created once, the folder lists only regular files,
// and a journal written by one run is read back by the next.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "journal/reader.h"
#include "journal/writer.h"
#include "platform/journal_disk.h"
#include "portable_support.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kestovar {
namespace {

namespace fs = std::filesystem;

TEST(JournalDisk, AppendsReadBackInOrderAndAFileIsMadeOnce) {
  testing::TempDir dir;
  std::unique_ptr<JournalDisk> disk = NewSystemJournalDisk();
  const std::string folder = dir / "j";
  EXPECT_FALSE(disk->EnsureFolder(folder));
  EXPECT_FALSE(disk->EnsureFolder(folder));  // there already
  const std::string path = JournalPath(folder, "a.jsonl");
  std::string why;
  {
    std::unique_ptr<JournalFile> f = disk->OpenAppend(folder, path, &why);
    ASSERT_TRUE(f) << why;
    EXPECT_FALSE(f->AppendDurably("one\n"));
    EXPECT_FALSE(f->AppendDurably(std::string(100000, 'x') + "\n"));
  }
  {
    std::unique_ptr<JournalFile> f = disk->OpenAppend(folder, path, &why);
    ASSERT_TRUE(f) << why;
    EXPECT_FALSE(f->AppendDurably("two\n"));
  }
  EXPECT_EQ(disk->ReadWhole(path, &why), "one\n" + std::string(100000, 'x') + "\ntwo\n");
  EXPECT_EQ(disk->Size(path), 100009u);
  fs::create_directories(fs::path(folder) / "sub");
  const std::optional<std::vector<std::string>> names = disk->List(folder, &why);
  ASSERT_TRUE(names) << why;
  EXPECT_EQ(*names, std::vector<std::string>{"a.jsonl"});
  EXPECT_FALSE(disk->Remove(folder, path));
  EXPECT_FALSE(disk->ReadWhole(path, &why));
  EXPECT_EQ(why, "missing");
  EXPECT_FALSE(disk->Size(path));
  // A file where the folder should be.
  std::ofstream(dir / "file") << "x";
  EXPECT_EQ(disk->EnsureFolder(dir / "file"), "not a folder");
  EXPECT_FALSE(disk->List(dir / "missing", &why));
}

TEST(JournalDisk, AJournalOfOneRunIsReadByTheNextAndSharedByThreads) {
  testing::TempDir dir;
  std::unique_ptr<JournalDisk> disk = NewSystemJournalDisk();
  const std::string folder = dir / "j";
  int64_t now = 1766396194000;
  {
    ReceiptJournal journal(*disk, folder, [&] { return now; });
    std::string error;
    ASSERT_TRUE(journal.Load(&error)) << error;
    // Lanes share one journal: records of several threads land whole.
    std::vector<std::thread> lanes;
    for (int lane = 1; lane <= 4; ++lane) {
      lanes.emplace_back([&journal, lane] {
        for (int k = 0; k < 5; ++k) {
          JournalRecord r;
          r.type = RecordType::kBegun;
          r.time_ms = 1;
          r.attempt = journal.NewAttempt();
          r.register_index = lane;
          r.file = "f" + std::to_string(k);
          EXPECT_FALSE(journal.Write(r));
        }
      });
    }
    for (std::thread& t : lanes) t.join();
  }
  std::string error;
  const std::optional<JournalContent> content = ReadJournal(*disk, folder, &error);
  ASSERT_TRUE(content);
  std::vector<std::string> attempts;
  for (const JournalRecord& r : content->records) {
    if (r.type == RecordType::kBegun) attempts.push_back(r.attempt);
  }
  EXPECT_EQ(attempts.size(), 20u);
  std::sort(attempts.begin(), attempts.end());
  EXPECT_EQ(std::unique(attempts.begin(), attempts.end()), attempts.end()) << "attempt names are unique";
  // The next start reads it all back.
  ReceiptJournal next(*disk, folder, [&] { return now + 1; });
  ASSERT_TRUE(next.Load(&error)) << error;
  EXPECT_TRUE(next.TakeNotes().empty());
  const std::vector<PendingAttempt> pending = next.TakePending();
  ASSERT_EQ(pending.size(), 20u) << "no outcome was written";
  for (const PendingAttempt& p : pending) EXPECT_EQ(p.begun.type, RecordType::kBegun);
}

#ifndef _WIN32
// A release written with sudo into the service's folder: the service's user must still read it
// and append to the journal files root made. A file already there keeps its owner.
TEST(JournalDisk, AFileRootMakesInAnotherUsersFolderIsTheFoldersUsers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  testing::TempDir dir;
  const std::string folder = dir / "j";
  std::unique_ptr<JournalDisk> disk = NewSystemJournalDisk();
  ASSERT_FALSE(disk->EnsureFolder(folder));
  const uid_t user = 65534;  // any user but root
  const gid_t group = 65533;
  ASSERT_EQ(chown(folder.c_str(), user, group), 0);
  JournalRecord release;
  release.type = RecordType::kRelease;
  release.time_ms = 1;
  release.attempt = "a1";
  release.file = "/srv/ka1/r.bon";
  release.reason = "operator";
  ASSERT_FALSE(AppendRelease(*disk, folder, release));
  const std::string path = JournalPath(folder, "releases.jsonl");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user);
  EXPECT_EQ(st.st_gid, group);
  // Made by root in root's own folder: root's.
  const std::string own = JournalPath(dir.path(), "own.jsonl");
  std::string why;
  ASSERT_TRUE(disk->OpenAppend(dir.path(), own, &why)) << why;
  ASSERT_EQ(stat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}
#endif

}  // namespace
}  // namespace kestovar
