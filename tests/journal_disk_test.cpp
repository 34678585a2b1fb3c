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
  EXPECT_EQ(content->records.size(), 20u);
  std::vector<std::string> attempts;
  for (const JournalRecord& r : content->records) attempts.push_back(r.attempt);
  std::sort(attempts.begin(), attempts.end());
  EXPECT_EQ(std::unique(attempts.begin(), attempts.end()), attempts.end()) << "attempt names are unique";
  // The next start reads it all back.
  ReceiptJournal next(*disk, folder, [&] { return now + 1; });
  ASSERT_TRUE(next.Load(&error)) << error;
  EXPECT_TRUE(next.TakeNotes().empty());
  for (int lane = 1; lane <= 4; ++lane) {
    const std::optional<PendingAttempt> p = next.TakePending(lane);
    ASSERT_TRUE(p) << lane;
    EXPECT_EQ(p->begun.file, "f4");
  }
}

}  // namespace
}  // namespace kestovar
