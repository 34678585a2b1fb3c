// `kestovar --journal` and `kestovar --release` run as programs over a journal folder that a
// driver's journal wrote: the listing's lines and JSON, a release that the next start honours,
// and the errors of a file not held back, a bad TIME and no journal at all.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "journal/reader.h"
#include "journal/writer.h"
#include "platform/journal_disk.h"
#include "platform_test_support.h"
#include "run_program.h"

namespace kestovar {
namespace {

namespace fs = std::filesystem;

// A journal in `folder` holding `file` back: begun, closed with 12.34, outcome unknown (or, with
// `registered`, on the register but not deleted).
void WriteHeldReceipt(JournalDisk& disk, const std::string& folder, const std::string& file,
                      bool registered = false, const std::string& attempt = "a1") {
  ReceiptJournal journal(disk, folder, [] { return int64_t{1766396194000}; });
  std::string error;
  ASSERT_TRUE(journal.Load(&error)) << error;
  JournalRecord r;
  r.type = RecordType::kBegun;
  r.attempt = attempt;
  r.register_index = 1;
  r.port = "COM1";
  r.file = file;
  r.sha256 = "h";
  ASSERT_FALSE(journal.Write(r));
  r.type = RecordType::kClose;
  r.total = 1234;
  ASSERT_FALSE(journal.Write(r));
  r.type = RecordType::kHold;
  r.reason = registered ? "registered but not deleted" : "close outcome unknown";
  r.registered = registered;
  ASSERT_FALSE(journal.Write(r));
  r.type = RecordType::kOutcome;
  r.result = Result::kHeld;
  r.begun_ms = 1766396194000;
  ASSERT_FALSE(journal.Write(r));
}

TEST(AppJournalCommands, ListingAndRelease) {
  testing::TempDir dir;
  const std::string folder = dir / "journal";
  const std::string file = dir / "ka1/r17.bon";
  std::unique_ptr<JournalDisk> disk = NewSystemJournalDisk();
  WriteHeldReceipt(*disk, folder, file);
  {
    // A later start writes an attempt of an hour before (the clock was wrong then), of a file
    // named in Windows-1251 on register 2.
    ReceiptJournal journal(*disk, folder, [] { return int64_t{1766396200000}; });
    std::string error;
    ASSERT_TRUE(journal.Load(&error)) << error;
    JournalRecord r;
    r.type = RecordType::kBegun;
    r.attempt = "a0";
    r.time_ms = 1766392594000;
    r.register_index = 2;
    r.port = "COM2";
    r.file = dir / "ka2/\xD5\xEB\xE5\xE1.bon";
    r.sha256 = "h0";
    ASSERT_FALSE(journal.Write(r));
    r.type = RecordType::kOutcome;
    r.time_ms = 1766392596000;
    r.result = Result::kCompleted;
    r.duration_ms = 1900;
    ASSERT_FALSE(journal.Write(r));
  }
  const std::string bread = "2025-12-22T08:36:34.000Z KA2 " + (dir / "ka2/Хлеб.bon") + " - registered 1.9 s\n";
  std::ofstream(dir / "k.ini") << "[General]\nBrKA=0\nJournal=" << folder << "\n";
  const std::vector<std::string> config = {"--config", dir / "k.ini"};
  auto run = [&](std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.end(), config.begin(), config.end());
    return testing::RunToEnd(KESTOVAR_BIN, args, env);
  };

  // A second receipt whose close took effect but whose file could not be deleted.
  const std::string on_register = dir / "ka1/r18.bon";
  WriteHeldReceipt(*disk, folder, on_register, true, "a2");
  const std::string held = "2025-12-22T09:36:34.000Z KA1 " + file +
                           " 12.34 held (may be on the register: check its tape, then --release) -: close outcome unknown\n";
  const std::string held_on_register = "2025-12-22T09:36:34.000Z KA1 " + on_register +
                                       " 12.34 held (on the register: remove the file) -: registered but not deleted\n";
  testing::ProgramResult r = run({"--journal"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, bread + held + held_on_register) << "in the order begun, the name as text";
  r = run({"--journal", "--json", "--since", "2025-12-22T09:36"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
            "{\"begun\":\"2025-12-22T09:36:34.000Z\",\"register\":1,\"port\":\"COM1\",\"identity\":\"\","
            "\"file\":\"" + file + "\",\"total\":1234,\"outcome\":\"held\","
            "\"reason\":\"close outcome unknown\",\"ended\":\"2025-12-22T09:36:34.000Z\",\"attempt\":\"a1\","
            "\"hold\":\"unknown\"}\n");
  EXPECT_NE(r.out.find("\"hold\":\"registered\""), std::string::npos) << r.out;
  EXPECT_EQ(run({"--journal", "--since", "2025-12-23"}).out, "");
  EXPECT_EQ(run({"--journal", "--until", "2025-12-22T09:00"}).out, bread);
  EXPECT_EQ(run({"--journal", "--register", "1"}).out, held + held_on_register);
  EXPECT_EQ(run({"--journal", "--file", "Хлеб.bon"}).out, bread);
  EXPECT_NE(run({"--journal", "--json", "--file", "Хлеб.bon"}).out.find("\"file_hex\":\""), std::string::npos);
  r = run({"--journal", "--since", "yesterday"});
  EXPECT_EQ(r.code, 64);
  EXPECT_EQ(r.err, "kestovar: --since: 'yesterday' is not a time (YYYY-MM-DD[THH:MM[:SS]], UTC)\n");
  r = run({"--journal", "--until", "2025-12-32"});
  EXPECT_EQ(r.code, 64);
  EXPECT_EQ(r.err, "kestovar: --until: '2025-12-32' is not a time (YYYY-MM-DD[THH:MM[:SS]], UTC)\n");

  r = run({"--release", dir / "ka1/other.bon"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("other.bon: not held back by the journal in " + folder), std::string::npos) << r.err;
  // Never for a receipt on the register: the release would register it twice.
  r = run({"--release", on_register});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("r18.bon: not released: its receipt is on the register (held back since "
                       "2025-12-22T09:36:34.000Z: registered but not deleted), so releasing it would "
                       "register it twice; move or remove the file, and the hold ends with it"),
            std::string::npos)
      << r.err;
  // The file named as the driver knows it, however the folder is spelled.
  fs::create_directories(dir / "ka1");
  const std::string spelled = dir / "ka1/../ka1/./r17.bon";
  r = run({"--release", spelled});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "released " + spelled + " (held back since 2025-12-22T09:36:34.000Z: close outcome unknown); "
                   "the driver registers it at its next cycle\n");
  EXPECT_EQ(run({"--release", file}).code, 1) << "released once";
  // The next start of the driver knows the hold is gone.
  ReceiptJournal next(*disk, folder, [] { return int64_t{1766396195000}; });
  std::string error;
  ASSERT_TRUE(next.Load(&error)) << error;
  EXPECT_EQ(next.Holds().size(), 1u) << "the receipt on the register stays held";
  EXPECT_NE(run({"--journal"}).out.find(" held (released) "), std::string::npos);

  // No Journal= and no service state folder: nothing to read.
  std::ofstream(dir / "none.ini") << "[General]\nBrKA=0\n";
  r = testing::RunToEnd(KESTOVAR_BIN, {"--journal", "--config", dir / "none.ini"}, {"STATE_DIRECTORY="});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("no journal: [General] Journal= is empty"), std::string::npos) << r.err;
}

// A name may hold any byte: each output line stays one line, with control bytes shown as the
// error lines show them, and the JSON listing escapes them as JSON does.
TEST(AppJournalCommands, ANameWithControlBytesStaysOneLine) {
  testing::TempDir dir;
  const std::string folder = dir / "journal";
  const std::string file = dir / "ka1/two\nlines\x1B[31m.bon";
  const std::string shown = dir / "ka1/two\\x0Alines\\x1B[31m.bon";
  std::unique_ptr<JournalDisk> disk = NewSystemJournalDisk();
  WriteHeldReceipt(*disk, folder, file);
  std::ofstream(dir / "k.ini") << "[General]\nBrKA=0\nJournal=" << folder << "\n";

  testing::ProgramResult r = testing::RunToEnd(KESTOVAR_BIN, {"--journal", "--config", dir / "k.ini"});
  EXPECT_EQ(r.out, "2025-12-22T09:36:34.000Z KA1 " + shown +
                       " 12.34 held (may be on the register: check its tape, then --release) -: close outcome unknown\n");
  r = testing::RunToEnd(KESTOVAR_BIN, {"--journal", "--json", "--config", dir / "k.ini"});
  EXPECT_NE(r.out.find("\"file\":\"" + dir / "ka1/two\\u000alines\\u001b[31m.bon\""), std::string::npos) << r.out;
  r = testing::RunToEnd(KESTOVAR_BIN, {"--release", file, "--config", dir / "k.ini"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "released " + shown + " (held back since 2025-12-22T09:36:34.000Z: close outcome unknown); "
                   "the driver registers it at its next cycle\n");
}

// A name in Windows-1251 is released by its bytes, and by the text the listing shows for it (what
// an operator types in a UTF-8 terminal); another name written the same way is not.
TEST(AppJournalCommands, AWindows1251NameIsReleasedByItsTextToo) {
  testing::TempDir dir;
  const std::string folder = dir / "journal";
  std::unique_ptr<JournalDisk> disk = NewSystemJournalDisk();
  WriteHeldReceipt(*disk, folder, dir / "ka1/\xD5\xEB\xE5\xE1.bon", false, "a1");  // "Хлеб"
  WriteHeldReceipt(*disk, folder, dir / "ka1/\xCC\xEB\xFF\xEA\xEE.bon", false, "a2");  // "Мляко"
  std::ofstream(dir / "k.ini") << "[General]\nBrKA=0\nJournal=" << folder << "\n";
  const auto release = [&](const std::string& file) {
    return testing::RunToEnd(KESTOVAR_BIN, {"--release", file, "--config", dir / "k.ini"});
  };
  EXPECT_EQ(release(dir / "ka1/\u0425\u043B\u0435\u0431.bon").code, 0);  // typed as text
  EXPECT_EQ(release(dir / "ka1/\xD5\xEB\xE5\xE1.bon").code, 1) << "released once";
  EXPECT_EQ(release(dir / "ka1/\xCC\xEB\xFF\xEA\xEE.bon").code, 0);  // by its bytes
  EXPECT_EQ(release(dir / "ka1/\u041C\u043B\u044F\u043A\u043E.bon").code, 1) << "released once";
}

}  // namespace
}  // namespace kestovar
