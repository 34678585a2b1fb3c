// The Windows file system backend on a scratch folder: the listing that feeds the one matcher,
// the busy test as an open that shares nothing, renames that never replace, stamps.
#include <windows.h>
// windows.h would rename FileSystem::CreateDirectory to CreateDirectoryA.
#undef CreateDirectory

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/startup.h"
#include "jobs/wildcard.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "portable_support.h"

namespace kestovar {
namespace {

namespace fs = std::filesystem;

// Members are built in the order they are declared, so dir exists before folder is made from its
// path. folder ends in a backslash, which lets the tests add a file name straight to it.
struct FilesRig {
  FilesRig() : folder(dir.path() + "\\ka1\\") { fs::create_directory(folder); }
  // Writes over an existing file in place. The stream is a temporary that closes at the end of its
  // statement, before the path is returned, so it is no open that a busy test could meet.
  std::string Put(const std::string& name, const std::string& text = "x") {
    std::ofstream(folder + name, std::ios::binary) << text;
    return folder + name;
  }
  std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  testing::TempDir dir;
  std::string folder;
  std::unique_ptr<FileSystem> files = NewSystemFileSystem();
};

// Closes a handle when it goes.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    // CreateFileA reports failure with this value and not with null.
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// An open of the file by "another program": held until the object goes.
class HeldOpen {
 public:
  // share says what other opens may do meanwhile; the tests pass anything from reading only up to
  // reading, writing and deleting. A failed open shows through ok().
  HeldOpen(const std::string& path, DWORD share)
      : h_(CreateFileA(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr)) {}
  ~HeldOpen() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};

TEST(PlatformFilesWin32, TheListingHoldsRegularFilesByTheirLongNames) {
  FilesRig rig;
  rig.Put("r1.bon");
  rig.Put("R2.BON");
  rig.Put("x.bonus");  // its 8.3 short name ends in .BON
  rig.Put("a long name.bon");
  fs::create_directory(rig.folder + "d.bon");
  const std::vector<std::string> want = {"R2.BON", "a long name.bon", "r1.bon", "x.bonus"};
  EXPECT_EQ(rig.Sorted(rig.files->ListRegularFiles(rig.folder)), want);
  // The folder without its separator lists the same.
  EXPECT_EQ(rig.Sorted(rig.files->ListRegularFiles(rig.folder.substr(0, rig.folder.size() - 1))),
            want);
  EXPECT_TRUE(rig.files->ListRegularFiles(rig.folder + "none\\").empty());
}

TEST(PlatformFilesWin32, TheReceiptSearchOverABackslashPath) {
  FilesRig rig;
  rig.Put("r1.bon");
  rig.Put("x.bonus");
  rig.Put("s1.bon");
  // Path with a file-name prefix, as written on a till.
  const SearchSpec search = SplitSearch(rig.folder + "r", "*.bon");
  // The path is cut after its last backslash and the rest goes in front of the file pattern: r and
  // *.bon give r*.bon.
  EXPECT_EQ(search.folder, rig.folder);
  EXPECT_EQ(search.pattern, "r*.bon");
  std::vector<std::string> found;
  for (const std::string& name : rig.files->ListRegularFiles(search.folder)) {
    if (WildcardMatch(search.pattern, name)) found.push_back(name);
  }
  EXPECT_EQ(found, std::vector<std::string>{"r1.bon"});
  // Nothing follows the last backslash, so no prefix is added. *.BON must match names in small
  // letters, while x.bonus shows that the match has to reach the end of the name.
  const SearchSpec all = SplitSearch(rig.folder, "*.BON");
  std::vector<std::string> bon;
  for (const std::string& name : rig.files->ListRegularFiles(all.folder)) {
    if (WildcardMatch(all.pattern, name)) bon.push_back(name);
  }
  EXPECT_EQ(rig.Sorted(bon), (std::vector<std::string>{"r1.bon", "s1.bon"}));
}

TEST(PlatformFilesWin32, TheBusyTest) {
  FilesRig rig;
  const std::string p = rig.Put("r.bon");
  bool refused = false;
  EXPECT_EQ(rig.files->TestBusy(p, &refused), BusyTest::kFree);
  {
    // This holder allows others everything and only reads, yet the file is busy: the test's own
    // open shares nothing, so it clashes with the read access held here.
    HeldOpen writer_shares_all(p, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    ASSERT_TRUE(writer_shares_all.ok());
    EXPECT_EQ(rig.files->TestBusy(p, &refused), BusyTest::kBusy);
  }
  EXPECT_EQ(rig.files->TestBusy(p, &refused), BusyTest::kFree);  // released
  {
    auto reader = rig.files->OpenRead(p);  // our own reader counts as well
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(rig.files->TestBusy(p, &refused), BusyTest::kBusy);
  }
  // Leaving out the write permission sets the read-only attribute on Windows. It is taken off
  // again below, since Windows resists deleting a file that carries it.
  fs::permissions(p, fs::perms::owner_read);
  EXPECT_EQ(rig.files->TestBusy(p, &refused), BusyTest::kReadOnly);
  fs::permissions(p, fs::perms::owner_write, fs::perm_options::add);
  EXPECT_EQ(rig.files->TestBusy(rig.folder + "none.bon", &refused), BusyTest::kNoFile);
  fs::create_directory(rig.folder + "d.bon");
  EXPECT_EQ(rig.files->TestBusy(rig.folder + "d.bon", &refused), BusyTest::kNoFile);
  EXPECT_FALSE(refused);
}

TEST(PlatformFilesWin32, TheReaderSharesReadingOnly) {
  FilesRig rig;
  const std::string p = rig.Put("r.bon", "0123456789");
  auto reader = rig.files->OpenRead(p);
  ASSERT_NE(reader, nullptr);
  // Others may read it meanwhile, but neither write nor delete it.
  EXPECT_TRUE(HeldOpen(p, FILE_SHARE_READ).ok());
  // This open shares reading and writing itself, so only the reader's own sharing can be what
  // refuses it.
  const HANDLE w = CreateFileA(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(w, INVALID_HANDLE_VALUE);
  if (w != INVALID_HANDLE_VALUE) CloseHandle(w);
  EXPECT_TRUE(rig.files->Delete(p).has_value());
  uint8_t buf[4];
  std::string text;
  // The 10 bytes come as 4, 4 and 2 if each read fills the buffer. 0 ends the loop, and so does an
  // error, which then shows as missing text.
  for (long n; (n = reader->Read(buf, sizeof buf)) > 0;) text.append(buf, buf + n);
  EXPECT_EQ(text, "0123456789");
  // Closing the reader ends its hold on the file, and the same Delete now works.
  reader.reset();
  EXPECT_EQ(rig.files->Delete(p), std::nullopt);
  EXPECT_FALSE(fs::exists(p));
  EXPECT_EQ(rig.files->OpenRead(p), nullptr);
  EXPECT_EQ(rig.files->OpenRead(rig.folder), nullptr);  // a folder is no file to read
}

TEST(PlatformFilesWin32, DeleteTellsTheSystemsReason) {
  FilesRig rig;
  const std::optional<std::string> reason = rig.files->Delete(rig.folder + "none.bon");
  ASSERT_TRUE(reason.has_value());
  EXPECT_FALSE(reason->empty());
  // System messages from FormatMessage end in a full stop and a line break; the reason must come
  // without them, so that it fits inside a longer message.
  EXPECT_NE(reason->back(), '\n');
  EXPECT_NE(reason->back(), '.');
}

TEST(PlatformFilesWin32, RenameNeverReplaces) {
  FilesRig rig;
  const std::string a = rig.Put("a.err", "new");
  const std::string b = rig.Put("a.bon", "old");
  // Both files must come through a refused rename: the target with its old text, the source under
  // its old name.
  EXPECT_EQ(rig.files->RenameNoReplace(a, b), RenameOutcome::kTargetExists);
  std::ifstream kept(b);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "old");
  EXPECT_TRUE(fs::exists(a));
  EXPECT_EQ(rig.files->RenameNoReplace(a, rig.folder + "c.bon"), RenameOutcome::kRenamed);
  EXPECT_FALSE(fs::exists(a));
  EXPECT_TRUE(fs::exists(rig.folder + "c.bon"));
  // The source was renamed to c.bon just above, so it is missing while d.bon is free: kFailed, not
  // kTargetExists.
  EXPECT_EQ(rig.files->RenameNoReplace(a, rig.folder + "d.bon"), RenameOutcome::kFailed);
}

TEST(PlatformFilesWin32, FoldersAndStamps) {
  FilesRig rig;
  EXPECT_TRUE(rig.files->IsDirectory(rig.folder));
  EXPECT_TRUE(rig.files->CreateDirectory(rig.folder + "sub"));
  EXPECT_TRUE(rig.files->IsDirectory(rig.folder + "sub"));
  EXPECT_FALSE(rig.files->CreateDirectory(rig.folder + "sub"));  // there already
  EXPECT_FALSE(rig.files->CreateDirectory(rig.folder + "no\\such"));  // one level only
  const std::string p = rig.Put("r.bon", "abc");
  EXPECT_FALSE(rig.files->IsDirectory(p));
  const std::optional<FileStamp> first = rig.files->Stamp(p);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size, 3u);
  // Some time after 2020 and before 2100, in nanoseconds since 1970.
  EXPECT_GT(first->mtime_ns, int64_t{1'577'836'800} * 1'000'000'000);
  // A raw FILETIME counts steps of 100 ns since 1601, which now makes about 1.3e17. That is below
  // the lower limit of about 1.58e18, so a missed conversion is caught.
  EXPECT_LT(first->mtime_ns, int64_t{4'102'444'800} * 1'000'000'000);
  rig.Put("r.bon", "abcd");
  EXPECT_NE(rig.files->Stamp(p), first);
  EXPECT_EQ(rig.files->Stamp(rig.folder + "none"), std::nullopt);
}

TEST(PlatformFilesWin32, AFolderThatCannotBeListedIsAnErrorNotAnEmptyFolder) {
  FilesRig rig;
  fs::create_directory(rig.folder + "empty");
  const FolderListing empty = rig.files->ListFolder(rig.folder + "empty\\");
  EXPECT_EQ(empty.error, std::nullopt);
  EXPECT_TRUE(empty.names.empty());
  // Only the presence of an error is checked, as the wording depends on the language of the
  // system.
  EXPECT_TRUE(rig.files->ListFolder(rig.folder + "none\\").error.has_value());
  const std::string plain = rig.Put("plain");
  EXPECT_TRUE(rig.files->ListFolder(plain + "\\").error.has_value());
}

TEST(PlatformFilesWin32, TheReaderKnowsTheFileItOpened) {
  FilesRig rig;
  const std::string p = rig.Put("r.bon", "receipt 1");
  auto reader = rig.files->OpenRead(p);
  ASSERT_NE(reader, nullptr);
  const FileStamp read = reader->Stamp();
  EXPECT_EQ(rig.files->Stamp(p), read);
  EXPECT_EQ(read.size, 9u);
  // Has to go before the move below: the open reader shares no deleting, so Windows would refuse
  // to replace the file.
  reader.reset();
  // Another file of the same size and time moved over it is another file.
  const std::string other = rig.Put("new", "receipt 2");
  {  // to the 100 ns, as an unpacked archive sets it
    FILETIME written{};
    Handle from(CreateFileA(p.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    Handle to(CreateFileA(other.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    // The null arguments leave out the creation and access times. The end of the block closes both
    // handles, which must happen before the move.
    ASSERT_TRUE(GetFileTime(from.get(), nullptr, nullptr, &written));
    ASSERT_TRUE(SetFileTime(to.get(), nullptr, nullptr, &written));
  }
  ASSERT_TRUE(MoveFileExA(other.c_str(), p.c_str(), MOVEFILE_REPLACE_EXISTING));
  const std::optional<FileStamp> now = rig.files->Stamp(p);
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->size, read.size);
  EXPECT_EQ(now->mtime_ns, read.mtime_ns);
  EXPECT_FALSE(now->SameFile(read));
}

TEST(PlatformFilesWin32, DeleteIfSameRemovesOnlyTheFileAsStamped) {
  FilesRig rig;
  const std::string p = rig.folder + "r.bon";
  // Lives outside the table because the file must stay open after meanwhile has returned, until
  // DeleteIfSame has run.
  std::unique_ptr<HeldOpen> holder;
  struct Case {
    const char* what;
    std::function<void()> meanwhile;
    DeleteOutcome::Kind kind;
    bool stays;
  } cases[] = {
      {"unchanged", [] {}, DeleteOutcome::kDeleted, false},
      {"removed", [&] { fs::remove(p); }, DeleteOutcome::kGone, false},
      {"moved over", [&] {
         // Made while the stamped file still exists, so the two cannot share an identity; the
         // length is the same, 3 bytes.
         const std::string other = rig.Put("other", "abc");
         MoveFileExA(other.c_str(), p.c_str(), MOVEFILE_REPLACE_EXISTING);
       }, DeleteOutcome::kOtherFile, true},
      {"appended to", [&] { std::ofstream(p, std::ios::app) << "d"; }, DeleteOutcome::kChanged, true},
      {"held open by a program that shares no delete",
       [&] { holder = std::make_unique<HeldOpen>(p, FILE_SHARE_READ | FILE_SHARE_WRITE); },
       DeleteOutcome::kFailed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rig.Put("r.bon", "abc");
    const std::optional<FileStamp> stamp = rig.files->Stamp(p);
    ASSERT_TRUE(stamp.has_value());
    c.meanwhile();
    const DeleteOutcome out = rig.files->DeleteIfSame(p, *stamp);
    EXPECT_EQ(out.kind, c.kind);
    // A reason comes with kFailed and with no other outcome.
    EXPECT_EQ(out.kind == DeleteOutcome::kFailed, !out.reason.empty());
    holder.reset();
    EXPECT_EQ(fs::exists(p), c.stays);
  }
}

TEST(PlatformFilesWin32, ThePlacesOfThisSystem) {
  EXPECT_EQ(DefaultReceiptPath(), "c:\\temp\\");
  EXPECT_EQ(std::string(PathSeparators()), "\\/");
  // The folder start-up makes for a Path written the Windows way.
  const std::pair<const char*, const char*> cases[] = {
      {"c:\\temp\\", "c:\\temp"}, {"c:\\ka1\\r", "c:\\ka1"}, {"c:\\", "c:"},
      {"\\x", "\\"},           {"d:/ka1/", "d:/ka1"},     {"c:\\a/b\\", "c:\\a/b"},
  };
  for (const auto& [path, folder] : cases) EXPECT_EQ(ReceiptFolder(path), folder) << path;
}

}  // namespace
}  // namespace kestovar
