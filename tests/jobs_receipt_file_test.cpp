// Reading receipt files: line ends, end marks, line kinds in both modes, the restart line, long
// lines, read failures and the line number of an error, against the register model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "config/errors.h"
#include "jobs/receipt_file.h"
#include "model_rig.h"
#include "ops/amounts.h"

namespace kestovar {
namespace {

constexpr int64_t kExchangeMs = 160;  // an exchange with a register that answers at once

const std::string kSum = "AA55012C00";
const std::string kClear = "AA55012D02011B";
const std::string kClose = "AA55012D020120";

using Frames = std::vector<std::string>;

// A fresh folder, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    const auto base = std::filesystem::temp_directory_path();
    for (;;) {
      path_ = base / ("kestovar-jobs-" + std::to_string(rd()));
      if (std::filesystem::create_directory(path_)) break;
    }
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder as a register's Path: with its trailing separator.
  std::string Folder() const { return path_.string() + "/"; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Hex(std::string_view bytes) {
  std::string out;
  char two[3];
  for (unsigned char c : bytes) {
    std::snprintf(two, sizeof two, "%02X", c);
    out += two;
  }
  return out;
}

// The text request of an ASCII text line: its first 25 bytes, padded with spaces to 36.
std::string TextFrame(const std::string& line) {
  std::string t = line.substr(0, 25);
  t.resize(36, ' ');
  return "AA55012E24" + Hex(t);
}

Frames TextFrames(const std::vector<std::string>& lines) {
  Frames out;
  for (const auto& l : lines) out.push_back(TextFrame(l));
  return out;
}

// A 38-character sale line: "1001", the name, price and quantity fields, all four codes 0.
std::string SaleLine(const std::string& name12, const std::string& price8, const std::string& qty8) {
  return "1001" + name12 + price8 + qty8 + "000000";
}

// The article request of a sale line made by SaleLine.
std::string ArticleFrame(uint16_t number, uint32_t price, uint32_t quantity, const std::string& name12) {
  char head[64];
  std::snprintf(head, sizeof head, "AA55014623%04X%08X%08X", number, price, quantity);
  return head + std::string("0000") + "00000000" + Hex(name12) + "0000" + "10" + "00000000";
}

// The key request selling one whole unit of article n (one digit): n, KEY_ARTICLE.
std::string SaleKeysFrame(int n) { return "AA55012D0302" + Hex(std::string(1, char('0' + n))) + "0F"; }

// Bends the readers of a file system: short reads, a read error after some bytes, and a count of
// readers still open (every exit must close the file).
class BentFiles : public FileSystemWrapper {
 public:
  using FileSystemWrapper::FileSystemWrapper;

  size_t per_read = std::numeric_limits<size_t>::max();
  size_t fail_after = std::numeric_limits<size_t>::max();
  int open = 0;

  std::unique_ptr<FileReader> OpenRead(const std::string& path) override {
    std::unique_ptr<FileReader> inner = FileSystemWrapper::OpenRead(path);
    if (inner == nullptr) return nullptr;
    return std::make_unique<Reader>(*this, std::move(inner));
  }

 private:
  class Reader : public FileReader {
   public:
    Reader(BentFiles& owner, std::unique_ptr<FileReader> inner) : owner_(owner), inner_(std::move(inner)) {
      ++owner_.open;
    }
    ~Reader() override { --owner_.open; }
    long Read(uint8_t* buf, size_t cap) override {
      if (given_ >= owner_.fail_after) return -1;
      const size_t n = std::min({cap, owner_.per_read, owner_.fail_after - given_});
      const long got = inner_->Read(buf, n);
      if (got > 0) given_ += static_cast<size_t>(got);
      return got;
    }
    FileStamp Stamp() const override { return inner_->Stamp(); }
    bool Rewind() override {
      given_ = 0;
      return inner_->Rewind();
    }

   private:
    BentFiles& owner_;
    std::unique_ptr<FileReader> inner_;
    size_t given_ = 0;
  };
};

// A rig whose register 1 has its folder in a temp dir; files go through BentFiles.
struct FileRig {
  explicit FileRig(bool artik) {
    rig.state.Current().Artik = artik;
    rig.state.Current().Path = dir.Folder();
  }
  // Writes the receipt file and reads it.
  ReadEnd Read(const std::string& bytes, long* line = nullptr) {
    WriteBytes(path, bytes);
    return ReadReceiptFile(ctx, path, line);
  }

  ModelRig rig;
  TempDir dir;
  BentFiles files{*rig.fs};
  Context ctx{rig.state, rig.clock, rig.ports, files, rig.beeper, *rig.stop, nullptr};
  std::string path = dir / "r1.bon";
};

const char* ModeName(bool artik) { return artik ? "article mode" : "sum mode"; }

TEST(JobsReceiptFileLines, EndsMarksAndChunksReadTheSameInBothModes) {
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> printed;
  } cases[] = {
      {"CR LF", ":AB\r\n:CD\r\n", {":AB", ":CD"}},
      {"LF", ":AB\n:CD\n", {":AB", ":CD"}},
      {"last line without an end", ":AB\n:CD", {":AB", ":CD"}},
      {"lone CR dropped", ":A\rB\n:C\rD", {":AB", ":CD"}},
      {"CR CR LF", ":AB\r\r\n:CD\n", {":AB", ":CD"}},
      {"CR at the very end", ":AB\r", {":AB"}},
      {"empty lines ignored", "\n\r\n:AB\n\n\r\n:CD\n\n", {":AB", ":CD"}},
      {"Ctrl-Z at a line start ends the file", ":AB\n\x1A:CD\n:EF\n", {":AB"}},
      {"Ctrl-Z after a dropped CR is at the start", ":AB\n\r\x1A:CD\n", {":AB"}},
      {"Ctrl-Z first of all", "\x1A:AB\n", {}},
      {"Ctrl-Z after the last line end", ":AB\r\n:CD\r\n\x1A", {":AB", ":CD"}},
      {"Ctrl-Z inside a line ends its text", ":AB\x1A:XY\r\n:CD\n", {":AB", ":CD"}},
      {"the skipped rest holds CR and Ctrl-Z", ":AB\x1A" "X\rY\x1A\r\n:CD", {":AB", ":CD"}},
      {"Ctrl-Z inside the last line", ":AB\n:CD\x1A" "EF", {":AB", ":CD"}},
      {"every text-line start", ": 1\n 123\n\xA4x\n\xB0x\n\xB4x\n(x\n",
       {": 1", " 123", "\xA4x", "\xB0x", "\xB4x", "(x"}},
      {"other starts ignored", "A\n\tx\n)x\n;x\n\xA5x\n123\n\xC0x\n", {}},
      {"empty file", "", {}},
  };
  for (bool artik : {true, false}) {
    // Whole reads, and one byte a read so that every pair of bytes is split once.
    for (size_t per_read : {std::numeric_limits<size_t>::max(), size_t{1}}) {
      for (const auto& c : cases) {
        FileRig f(artik);
        f.files.per_read = per_read;
        f.Read(c.bytes);
        EXPECT_EQ(f.rig.SentText(), TextFrames(c.printed))
            << c.what << ", " << ModeName(artik) << ", " << per_read << " a read";
        EXPECT_EQ(f.files.open, 0) << c.what;
        EXPECT_EQ(f.rig.state.ReceiptTotal, 0u) << c.what;
      }
    }
  }
}

TEST(JobsReceiptFileLines, LongLinesAreJudgedAsWhole) {
  const std::string long_text = ":" + std::string(299, 'T');
  const std::string tail = std::string(262, 'x');
  for (bool artik : {true, false}) {
    FileRig f(artik);
    // A 300-byte text line is cut to 25 bytes; the 100 KB one too, and nothing after it is lost.
    f.Read(long_text + "\n" + ":" + std::string(100 * 1024, 'Q') + "\r\n:END\n");
    EXPECT_EQ(f.rig.SentText(), TextFrames({long_text, ":" + std::string(24, 'Q'), ":END"}))
        << ModeName(artik);
  }
  // A 300-byte sale line is the 38-byte line: what follows position 38 is never looked at.
  const std::string sale = SaleLine("APPLES      ", "00000150", "00001000");
  FileRig art(true);
  art.Read(sale + tail + "\n");
  EXPECT_EQ(art.rig.SentText(), (Frames{ArticleFrame(1, 150, 1000, "APPLES      "), SaleKeysFrame(1)}));
  EXPECT_EQ(art.rig.state.ReceiptTotal, 150u);
  FileRig sum(false);
  sum.Read(sale + tail + "\n");
  EXPECT_EQ(sum.rig.SentText(), Frames{"AA55012D0605311E353001"});  // 1, point, 5, 0, amount
}

TEST(JobsReceiptFileLines, PaymentLineLengthLimit) {
  // #PY1500 padded with spaces: up to 255 bytes it pays 15.00, longer it is a range error.
  struct Case {
    size_t length;
    bool range_error;
  } cases[] = {{255, false}, {256, true}, {300, true}, {100 * 1024, true}};
  for (const auto& c : cases) {
    FileRig f(true);
    f.rig.state.ReceiptTotal = 1000;
    std::string line = "#PY1500";
    line.resize(c.length, ' ');
    long at = 0;
    if (c.range_error) {
      EXPECT_THROW(f.Read(":AB\n" + line + "\n:CD\n", &at), RangeError) << c.length;
      EXPECT_EQ(f.rig.SentText(), TextFrames({":AB"})) << c.length;
      EXPECT_EQ(at, 2) << c.length;
    } else {
      f.Read(":AB\n" + line + "\n:CD\n", &at);
      EXPECT_EQ(f.rig.SentText(), (Frames{TextFrame(":AB"), "AA55012D0605351E303001", TextFrame(":CD")}));
      EXPECT_TRUE(f.rig.state.PaymentFlag);
    }
    EXPECT_EQ(f.files.open, 0) << c.length;
  }
  // Sum mode ignores payment lines of any length.
  FileRig sum(false);
  sum.Read("#PY1500" + std::string(300, ' ') + "\n");
  EXPECT_TRUE(sum.rig.SentText().empty());
}

TEST(JobsReceiptFileLines, DeductionDigitRunBeyondTheKeptBytes) {
  // The digit run from position 3 reaching position 255 is a range error, however long it goes on.
  FileRig runs(false);
  runs.rig.state.ReceiptTotal = 1000;
  EXPECT_THROW(runs.Read("#-" + std::string(400, '1') + "\n"), RangeError);
  // A run ended early: the rest of a long line does not matter.
  FileRig stops(false);
  stops.rig.state.ReceiptTotal = 1000;
  stops.Read("#-150x" + std::string(400, '9') + "\n");
  EXPECT_EQ(stops.rig.state.ReceiptTotal, 850u);
}

// Hands out ":" followed by `filler` bytes 'A' and then "\n:BC\n", made up on the fly, so the
// line exists nowhere whole.
class HugeLineFiles : public FileSystemWrapper {
 public:
  HugeLineFiles(FileSystem& fs, uint64_t filler) : FileSystemWrapper(fs), filler_(filler) {}
  uint64_t handed_out = 0;

  std::unique_ptr<FileReader> OpenRead(const std::string&) override { return std::make_unique<Reader>(*this); }

 private:
  class Reader : public FileReader {
   public:
    explicit Reader(HugeLineFiles& owner) : owner_(owner) {}
    long Read(uint8_t* buf, size_t cap) override {
      const std::string tail = "\n:BC\n";
      const uint64_t total = 1 + owner_.filler_ + tail.size();
      size_t n = 0;
      for (; n < cap && pos_ < total; ++n, ++pos_) {
        if (pos_ == 0) {
          buf[n] = ':';
        } else if (pos_ <= owner_.filler_) {
          buf[n] = 'A';
        } else {
          buf[n] = static_cast<uint8_t>(tail[pos_ - 1 - owner_.filler_]);
        }
      }
      owner_.handed_out += n;
      return static_cast<long>(n);
    }
    FileStamp Stamp() const override { return {}; }  // made up as it goes: no size known
    bool Rewind() override {
      pos_ = 0;
      return true;
    }

   private:
    HugeLineFiles& owner_;
    uint64_t pos_ = 0;
  };
  uint64_t filler_;
};

// The peak resident size in KiB where the system tells it (Linux), else nullopt.
std::optional<long> PeakResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmHWM:") {
      long kib = 0;
      if (in >> kib) return kib;
      return std::nullopt;
    }
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

TEST(JobsReceiptFileLines, AHugeLineCostsNoMemory) {
  constexpr uint64_t kFiller = 64ull * 1024 * 1024;
  ModelRig rig;
  HugeLineFiles files(*rig.fs, kFiller);
  Context ctx{rig.state, rig.clock, rig.ports, files, rig.beeper, *rig.stop, nullptr};
  rig.state.MaxReceiptBytes = 0;  // no bound: the whole line is read
  const std::optional<long> before = PeakResidentKiB();
  ReadReceiptFile(ctx, "huge.bon");
  const std::optional<long> after = PeakResidentKiB();
  // Read twice: once to judge its text (auto), once for its lines.
  EXPECT_EQ(files.handed_out, 2 * (kFiller + 6));
  EXPECT_EQ(rig.SentText(), TextFrames({":" + std::string(24, 'A'), ":BC"}));
  if (before && after) {
    EXPECT_LT(*after - *before, 32 * 1024) << "KiB of peak growth";
  }
}

TEST(JobsReceiptFileLines, SaleLineNeedsThirtyEightBytes) {
  // The worked sale line, and the same without its last byte.
  const std::string line38 = "1001\xD5\xEB\xFF\xE1        000001500000200020105" "1";
  const std::string line37 = line38.substr(0, 37);
  ASSERT_EQ(line38.size(), 38u);
  const Frames sold = {"AA55014623000100000096000007D001020000000095ABBFA1202020202020202001051000000000",
                       "AA55012D0504321A310F"};
  struct Case {
    bool artik;
    const std::string& line;
    Frames sent;
    uint32_t total;
  } cases[] = {
      {true, line38, sold, 300},
      {true, line37, {}, 0},
      // Sum mode: 1.50 x 2 summed, then keyed as one amount: 3, point, 0, 0, KEY_AMOUNT.
      {false, line38, {"AA55012D0605331E303001"}, 300},
      {false, line37, {}, 0},
  };
  for (const auto& c : cases) {
    FileRig f(c.artik);
    f.Read(c.line + "\r\n");
    EXPECT_EQ(f.rig.SentText(), c.sent) << ModeName(c.artik) << ", " << c.line.size();
    EXPECT_EQ(f.rig.state.ReceiptTotal, c.total);
    EXPECT_EQ(f.rig.model.open_sum(), c.total);
  }
}

TEST(JobsReceiptFileLines, HashLinesInEachMode) {
  // Before each line the register holds 6.00 and 4.00 and ReceiptTotal is 10.00.
  const Frames none;
  const std::string amount1000 = "AA55012D070631301E303001";  // 1, 0, point, 0, 0, KEY_AMOUNT
  struct Case {
    const char* line;
    bool artik;
    Frames sent;
    uint32_t total;
    bool payment;
  } cases[] = {
      // Article mode: the register takes 10% (1.00) off; the total follows its sum.
      {"#-%10", true, {kSum, "AA55012D05041F313025", kSum}, 900, false},
      {"#-%10", false, {"AA55012D0605391E303001"}, 900, false},
      // Article mode: pays 15.00, so 5.00 is keyed first with KEY_AMOUNT.
      {"#PY1500", true, {"AA55012D0605351E303001"}, 1500, true},
      {"#PY1500", false, {amount1000}, 1000, false},
      {"#-150", true, none, 1000, false},
      {"#-150", false, {"AA55012D0605381E353001"}, 850, false},
      // Character 2 is not read: "#550" takes 0.50 off, "#50" takes 0 ("0" from position 3).
      {"#550", true, none, 1000, false},
      {"#550", false, {"AA55012D0605391E353001"}, 950, false},
      {"#A50", false, {"AA55012D0605391E353001"}, 950, false},
      {"#50", true, none, 1000, false},
      {"#50", false, {amount1000}, 1000, false},
      {"#5", true, none, 1000, false},
      {"#5", false, {amount1000}, 1000, false},
      // "#VD" voids the 4.00 and the total becomes the register's 6.00.
      {"#VD", true, {kClear, kSum}, 600, false},
      {"#VD", false, {amount1000}, 1000, false},
      {"#VD ", true, none, 1000, false},
      {"#VD ", false, {amount1000}, 1000, false},
      {"#vd", true, none, 1000, false},
      {"#vd", false, {amount1000}, 1000, false},
      {"#VD00", true, none, 1000, false},
      {"#VD00", false, {amount1000}, 1000, false},
      {"#vd0", true, none, 1000, false},
      {"#VD0", false, {amount1000}, 1000, false},
      {"#py1500", true, none, 1000, false},
      {"#P", true, none, 1000, false},
  };
  for (const auto& c : cases) {
    FileRig f(c.artik);
    EnterAmount(f.ctx, 600);
    EnterAmount(f.ctx, 400);
    const size_t from = f.rig.ports.sent().size();
    f.rig.state.ReceiptTotal = 1000;
    f.Read(std::string(c.line) + "\r\n");
    EXPECT_EQ(f.rig.SentText(from), c.sent) << c.line << ", " << ModeName(c.artik);
    EXPECT_EQ(f.rig.state.ReceiptTotal, c.total) << c.line << ", " << ModeName(c.artik);
    EXPECT_EQ(f.rig.state.PaymentFlag, c.payment) << c.line << ", " << ModeName(c.artik);
  }
}

TEST(JobsReceiptFileSumMode, SalesKeyedAsOneAmountAtTheEnd) {
  FileRig f(false);
  // 0.5 kg at 10.00 and one at 7.34, with a text line between: 12.34 keyed once, after the text.
  f.Read(SaleLine("PLUMS       ", "00001000", "00000500") + "\n:NOTE\n" +
         SaleLine("PEARS       ", "00000734", "00001000") + "\n");
  EXPECT_EQ(f.rig.SentText(), (Frames{TextFrame(":NOTE"), "AA55012D070631321E333401"}));
  EXPECT_EQ(f.rig.state.ReceiptTotal, 1234u);
  EXPECT_EQ(f.rig.model.open_sum(), 1234u);
  EXPECT_EQ(f.rig.state.ArticleNumber, 0);
}

TEST(JobsReceiptFileRestart, CancelsTheFirstPartAndStartsAgain) {
  FileRig f(true);
  WriteBytes(f.dir / "Bufer.dat", "buffer");
  const std::string apples = "APPLES      ", pears = "PEARS       ", plums = "PLUMS       ";
  f.Read(SaleLine(apples, "00000150", "00001000") + "\r\n" + SaleLine(pears, "00000250", "00001000") +
         "\r\n#VD0\r\n" + SaleLine(plums, "00000475", "00001000") + "\r\n");
  EXPECT_EQ(f.rig.SentText(), (Frames{
                                  ArticleFrame(1, 150, 1000, apples), SaleKeysFrame(1),
                                  ArticleFrame(2, 250, 1000, pears), SaleKeysFrame(2),
                                  // Cancel: 4.00 open, clear pears, 1.50 open, clear apples, 0.
                                  kSum, kClear, kSum, kClear, kSum, kClose,
                                  // The new receipt numbers its articles from 1 again.
                                  ArticleFrame(1, 475, 1000, plums), SaleKeysFrame(1),
                              }));
  ASSERT_EQ(f.rig.model.tape().size(), 1u);
  const auto& cancelled = f.rig.model.tape()[0].entries;
  ASSERT_EQ(cancelled.size(), 2u);
  EXPECT_TRUE(cancelled[0].voided && cancelled[1].voided);
  EXPECT_EQ(f.rig.model.tape()[0].total, 0u);
  ASSERT_EQ(f.rig.model.open_entries().size(), 1u);
  EXPECT_EQ(f.rig.model.open_entries()[0].name, plums);
  EXPECT_EQ(f.rig.state.ReceiptTotal, 475u);
  EXPECT_EQ(f.rig.model.open_sum(), 475u);
  EXPECT_FALSE(std::filesystem::exists(f.dir / "Bufer.dat"));
}

TEST(JobsReceiptFileRestart, WaitsUntil2700MsAfterStartTime) {
  // Nothing open: the cancel is a sum query, the close and Pause(4000). Then the wait, then the
  // text line's 100 ms of pauses before its request.
  struct Case {
    const char* what;
    int64_t start_time;
  } cases[] = {{"start-up long ago", -100000}, {"start-up recent", 2000}, {"start-up just now", 4400}};
  for (const auto& c : cases) {
    FileRig f(true);
    f.rig.state.Current().StartTime = c.start_time;
    f.rig.state.ReceiptTotal = 500;
    f.Read("#VD0\n:AB\n");  // no Bufer.dat: nothing to delete, no error
    const auto sched = f.rig.Schedule();
    ASSERT_EQ(sched.size(), 3u) << c.what;
    EXPECT_EQ(sched[0].second, kSum);
    EXPECT_EQ(sched[1].second, kClose);
    EXPECT_EQ(sched[2].second, TextFrame(":AB"));
    const int64_t cancelled = sched[1].first + kExchangeMs + 4000;
    const int64_t released = std::max(cancelled, c.start_time + 2701);
    EXPECT_EQ(sched[2].first, released + 100) << c.what;
    EXPECT_EQ(f.rig.state.ReceiptTotal, 0u) << c.what;
  }
}

TEST(JobsReceiptFileFailures, UnopenableFileReadsAsEmpty) {
  for (bool artik : {true, false}) {
    FileRig missing(artik);
    EXPECT_EQ(ReadReceiptFile(missing.ctx, missing.dir / "gone.bon"), ReadEnd::kUnreadable);
    EXPECT_TRUE(missing.rig.SentText().empty()) << ModeName(artik);
    FileRig folder(artik);
    std::filesystem::create_directory(folder.dir / "sub.bon");
    EXPECT_EQ(ReadReceiptFile(folder.ctx, folder.dir / "sub.bon"), ReadEnd::kUnreadable);
    EXPECT_TRUE(folder.rig.SentText().empty()) << ModeName(artik);
    EXPECT_EQ(folder.rig.state.ReceiptTotal, 0u);
  }
}

TEST(JobsReceiptFileFailures, ReadErrorEndsTheFileThere) {
  struct Case {
    const char* what;
    size_t fail_after;
    std::vector<std::string> printed;
  } cases[] = {
      {"at a line end", 8, {":AB", ":CD"}},
      {"inside a line: its start is the last line", 6, {":AB", ":C"}},
      {"at once", 0, {}},
  };
  // The bytes as stored are read line by line; auto and utf-8 read the whole file before any
  // line is sent, so there a read error sends nothing (JobsReceiptEncoding).
  for (bool artik : {true, false}) {
    for (const auto& c : cases) {
      FileRig f(artik);
      f.rig.state.Current().Encoding = ReceiptEncoding::kWindows1251;
      f.files.per_read = 3;  // the error comes after several reads
      f.files.fail_after = c.fail_after;
      EXPECT_EQ(f.Read(":AB\n:CD\n:EF\n"), ReadEnd::kUnreadable) << c.what;
      EXPECT_EQ(f.rig.SentText(), TextFrames(c.printed)) << c.what << ", " << ModeName(artik);
      EXPECT_EQ(f.files.open, 0);
    }
  }
  // Sum mode: a total of what was read is not the file's total, so it is not keyed.
  FileRig f(false);
  const std::string first = SaleLine("PLUMS       ", "00000200", "00001000") + "\n";
  f.files.fail_after = first.size();
  EXPECT_EQ(f.Read(first + SaleLine("PEARS       ", "00000300", "00001000") + "\n"), ReadEnd::kUnreadable);
  EXPECT_TRUE(f.rig.SentText().empty());
  // Read whole, the same file keys its total.
  FileRig whole(false);
  EXPECT_EQ(whole.Read(first + SaleLine("PEARS       ", "00000300", "00001000") + "\n"), ReadEnd::kWhole);
  EXPECT_EQ(whole.rig.SentText(), Frames{"AA55012D0605351E303001"});  // 5, point, 0, 0, KEY_AMOUNT
}

TEST(JobsReceiptFileFailures, ErrorNamesItsLineAndClosesTheFile) {
  // A price field of 150 followed by five spaces is not a whole number.
  const std::string bad = SaleLine("APPLES      ", "150     ", "00001000");
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> printed;  // the text lines before it stay sent
  } cases[] = {
      {"after an empty line", ":AB\n\n" + bad + "\n:CD\n", {":AB"}},
      {"CR LF, last line without an end", ":AB\r\n\r\n" + bad, {":AB"}},
      {"a lone CR ends no line", ":A\rB\n:C\rD\n" + bad + "\r\n:EF\r\n", {":AB", ":CD"}},
  };
  for (bool artik : {true, false}) {
    for (const auto& c : cases) {
      FileRig f(artik);
      long line = 0;
      try {
        f.Read(c.bytes, &line);
        ADD_FAILURE() << c.what << ": no error";
      } catch (const ConversionError& e) {
        EXPECT_STREQ(e.what(), "'150     ' is not a valid integer value");
      }
      EXPECT_EQ(line, 3) << c.what << ", " << ModeName(artik);
      EXPECT_EQ(f.files.open, 0) << c.what;
      EXPECT_EQ(f.rig.SentText(), TextFrames(c.printed)) << c.what << ", " << ModeName(artik);
      // Article mode: the line took its number before its field failed.
      EXPECT_EQ(f.rig.state.ArticleNumber, artik ? 1 : 0);
    }
  }
}

}  // namespace
}  // namespace kestovar
