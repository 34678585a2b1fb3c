// bench_journal: what the receipt journal costs a receipt. A busy till's day (2,000 article
// receipts of the benchmark's kind) is registered by the polling cycle against the register
// model in virtual time, once without a journal and once with one on this machine's disk,
// through a wrapper that counts: appends (each one write and one fdatasync), bytes, folder syncs
// (a file made or dropped), files made, and the wall time spent in the journal's disk calls. In
// virtual time the protocol's floor costs no wall time, so the difference between the two runs
// is what the journal adds to each receipt over the floor. Then the same records with thousands
// of holds live: appends and files per receipt must not grow with them.
// Options: --receipts N (default 2000), --lines N (sale lines a receipt, default 8),
// --holds N (default 5000), --dir PATH (the journal's folder is made in it; default the current
// folder: a tmpfs would hide what an fsync costs).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "jobs/cycle.h"
#include "jobs/report.h"
#include "journal/record.h"
#include "journal/writer.h"
#include "model_port.h"
#include "platform/files.h"
#include "platform/journal_disk.h"
#include "platform/stop.h"
#include "receipt_set.h"
#include "register_model.h"
#include "virtual_clock.h"

namespace kestovar::bench {
namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

double MsSince(Steady::time_point t0) {
  return std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
}

// What the journal asked of the disk.
struct DiskCounts {
  uint64_t appends = 0;  // each a write and an fdatasync
  uint64_t bytes = 0;
  uint64_t files_made = 0;  // each with a folder sync
  uint64_t removed = 0;     // each with a folder sync
  double ms = 0;            // wall time inside the disk's calls
  std::vector<std::string> lines;  // what was appended, when kept
};

// The system's journal disk, counted.
class CountingDisk : public JournalDisk {
 public:
  CountingDisk(JournalDisk& inner, DiskCounts& counts) : inner_(inner), counts_(counts) {}
  std::optional<std::string> EnsureFolder(const std::string& dir) override { return inner_.EnsureFolder(dir); }
  std::optional<std::vector<std::string>> List(const std::string& dir, std::string* error) override {
    return inner_.List(dir, error);
  }
  std::optional<std::string> ReadWhole(const std::string& path, std::string* error) override {
    return inner_.ReadWhole(path, error);
  }
  std::unique_ptr<JournalFile> OpenAppend(const std::string& dir, const std::string& path,
                                         std::string* error) override {
    const bool made = !inner_.Size(path).has_value();
    const Steady::time_point t0 = Steady::now();
    std::unique_ptr<JournalFile> file = inner_.OpenAppend(dir, path, error);
    counts_.ms += MsSince(t0);
    if (!file) return nullptr;
    if (made) ++counts_.files_made;
    return std::make_unique<File>(std::move(file), counts_);
  }
  std::optional<uint64_t> Size(const std::string& path) override { return inner_.Size(path); }
  std::optional<int64_t> ModifiedMs(const std::string& path) override { return inner_.ModifiedMs(path); }
  std::optional<std::string> Remove(const std::string& dir, const std::string& path) override {
    const Steady::time_point t0 = Steady::now();
    std::optional<std::string> why = inner_.Remove(dir, path);
    counts_.ms += MsSince(t0);
    if (!why) ++counts_.removed;
    return why;
  }
  std::unique_ptr<JournalLock> Lock(const std::string& dir, std::string* error, bool* elsewhere) override {
    return inner_.Lock(dir, error, elsewhere);
  }
  bool keep_lines = false;

 private:
  class File : public JournalFile {
   public:
    File(std::unique_ptr<JournalFile> inner, DiskCounts& counts) : inner_(std::move(inner)), counts_(counts) {}
    std::optional<std::string> AppendDurably(std::string_view bytes) override {
      const Steady::time_point t0 = Steady::now();
      std::optional<std::string> why = inner_->AppendDurably(bytes);
      counts_.ms += MsSince(t0);
      ++counts_.appends;
      counts_.bytes += bytes.size();
      return why;
    }

   private:
    std::unique_ptr<JournalFile> inner_;
    DiskCounts& counts_;
  };
  JournalDisk& inner_;
  DiskCounts& counts_;
};

class SilentBeeper : public Beeper {
 public:
  void Beep() override {}
};

struct DayResult {
  uint64_t registered = 0;
  double wall_ms = 0;      // the whole day's registering, in wall time
  DiskCounts disk;
  uint64_t journal_bytes = 0;  // the journal files' sizes at the end
  size_t journal_files = 0;
};

// Registers `receipts` receipts of `lines` sale lines one after the other, with a journal in
// `journal_dir` (none when empty).
DayResult RegisterADay(int receipts, int lines, const std::string& receipt_dir, const std::string& journal_dir) {
  DayResult out;
  VirtualClock clock(1000000);
  std::unique_ptr<StopSignal> stop = NewStopSignal();
  clock.SetStop(stop.get());
  RegisterModel::Identity id{};
  for (size_t k = 0; k < id.size(); ++k) id[k] = static_cast<uint8_t>(0x30 + k);
  RegisterModel model(1, id);
  ModelPorts ports(clock);
  ports.Attach(1, model);
  std::unique_ptr<FileSystem> files = NewSystemFileSystem();
  SilentBeeper beeper;
  State state;
  state.RegisterCount = 1;
  state.CurrentIndex = 1;
  KAP& reg = state.Registers[1];
  reg.KANo = 1;
  reg.ComNo = 1;
  reg.Path = receipt_dir + "/";
  reg.Raz = "bon";
  reg.Artik = true;
  reg.Dalas = true;
  reg.EndDelay = 0;
  reg.StartTime = clock.NowMs() - 100000;
  Context ctx{state, clock, ports, *files, beeper, *stop, nullptr};
  std::vector<std::string> errors;
  ErrorReporter reporter([&](const std::string& line, LineKind kind) {
    if (kind == LineKind::kError || kind == LineKind::kReason) errors.push_back(line);
  });
  std::unique_ptr<JournalDisk> system_disk = NewSystemJournalDisk();
  CountingDisk disk(*system_disk, out.disk);
  std::unique_ptr<ReceiptJournal> journal;
  if (!journal_dir.empty()) journal = std::make_unique<ReceiptJournal>(disk, journal_dir, UtcNowMs);
  ReceiptLedger ledger(*files, journal.get(), state.Numbers());
  PollingCycle cycle(ctx, reporter, &ledger);
  std::string text;
  for (const std::string& l : ArticleReceipt(lines)) text += l + "\r\n";
  const Steady::time_point t0 = Steady::now();
  for (int k = 0; k < receipts; ++k) {
    const std::string path = receipt_dir + "/r" + std::to_string(k) + ".bon";
    std::ofstream(path, std::ios::binary) << text;
    cycle.Timer1Timer();
    if (!fs::exists(path)) ++out.registered;
  }
  out.wall_ms = MsSince(t0);
  for (const std::string& e : errors) std::fprintf(stderr, "bench_journal: %s\n", e.c_str());
  if (!journal_dir.empty()) {
    for (const auto& e : fs::directory_iterator(journal_dir)) {
      out.journal_bytes += fs::file_size(e.path());
      ++out.journal_files;
    }
  }
  return out;
}

// The records of one receipt as the cycle writes them, then `receipts` such receipts written
// with `holds` holds live.
struct HoldsResult {
  DiskCounts disk;
  size_t files = 0;
};

HoldsResult WithHolds(int holds, int receipts, const std::vector<JournalRecord>& one, const std::string& dir) {
  HoldsResult out;
  std::unique_ptr<JournalDisk> system_disk = NewSystemJournalDisk();
  DiskCounts setup;
  CountingDisk setup_disk(*system_disk, setup);
  {
    ReceiptJournal journal(setup_disk, dir, UtcNowMs);
    std::string error;
    if (!journal.Load(&error)) std::fprintf(stderr, "bench_journal: %s\n", error.c_str());
    for (int h = 0; h < holds; ++h) {
      JournalRecord r;
      r.type = RecordType::kHold;
      r.attempt = "held-" + std::to_string(h);
      r.register_index = 1;
      r.file = "/srv/ka1/held" + std::to_string(h) + ".bon";
      r.sha256 = std::string(64, 'a');
      r.reason = "given up after its lines were sent";
      journal.Write(r);
    }
  }
  CountingDisk disk(*system_disk, out.disk);
  ReceiptJournal journal(disk, dir, UtcNowMs);
  std::string error;
  if (!journal.Load(&error)) std::fprintf(stderr, "bench_journal: %s\n", error.c_str());
  const DiskCounts at_start = out.disk;
  for (int k = 0; k < receipts; ++k) {
    const std::string attempt = journal.NewAttempt();
    for (JournalRecord r : one) {
      r.attempt = attempt;
      r.time_ms = 0;
      journal.Write(r);
    }
  }
  out.disk.appends -= at_start.appends;
  out.disk.bytes -= at_start.bytes;
  out.disk.files_made -= at_start.files_made;
  for (const auto& e : fs::directory_iterator(dir)) out.files += e.is_regular_file();
  return out;
}

int Main(int argc, char** argv) {
  int receipts = 2000, lines = 8, holds = 5000;
  std::string base = ".";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 < argc && (a == "--receipts" || a == "--lines" || a == "--holds" || a == "--dir")) {
      const std::string v = argv[++i];
      if (a == "--dir") {
        base = v;
      } else {
        (a == "--receipts" ? receipts : a == "--lines" ? lines : holds) = std::max(1, std::atoi(v.c_str()));
      }
    } else {
      std::fprintf(stderr, "Usage: bench_journal [--receipts N] [--lines N] [--holds N] [--dir PATH]\n");
      return 64;
    }
  }
  const fs::path scratch = fs::absolute(base) / ("kestovar-bench-journal-" + std::to_string(getpid()));
  fs::create_directories(scratch / "ka1");
  const DayResult bare = RegisterADay(receipts, lines, (scratch / "ka1").string(), "");
  const DayResult kept = RegisterADay(receipts, lines, (scratch / "ka1").string(), (scratch / "journal").string());

  // One receipt's records, read back from the journal the day left.
  std::vector<JournalRecord> one;
  {
    std::unique_ptr<JournalDisk> d = NewSystemJournalDisk();
    std::string error;
    std::string last_attempt;
    const std::optional<std::string> text = d->ReadWhole((scratch / "journal" / "journal-000001.jsonl").string(), &error);
    for (size_t at = 0; text && at < text->size();) {
      const size_t end = text->find('\n', at);
      if (end == std::string::npos) break;
      const std::optional<JournalRecord> r = DecodeRecord(std::string_view(*text).substr(at, end - at));
      at = end + 1;
      if (!r || r->attempt.empty()) continue;
      if (r->type == RecordType::kBegun) {
        if (!one.empty()) break;
        last_attempt = r->attempt;
      }
      if (r->attempt == last_attempt) one.push_back(*r);
    }
  }
  const HoldsResult held = WithHolds(holds, 200, one, (scratch / "holds").string());

  const double n = kept.registered > 0 ? static_cast<double>(kept.registered) : 1.0;
  const uint64_t fsyncs = kept.disk.appends + kept.disk.files_made + kept.disk.removed;
  std::printf("bench_journal: %d receipts of %d sale lines (article mode), one register, virtual time\n",
              receipts, lines);
  std::printf("  journal folder on: %s\n", scratch.c_str());
  std::printf("  registered: %llu without a journal, %llu with one\n",
              static_cast<unsigned long long>(bare.registered), static_cast<unsigned long long>(kept.registered));
  std::printf("  records (appends) per receipt:   %.2f\n", static_cast<double>(kept.disk.appends) / n);
  std::printf("  bytes per receipt:               %.0f\n", static_cast<double>(kept.disk.bytes) / n);
  std::printf("  fsyncs per receipt:              %.2f (%llu fdatasync, %llu folder syncs)\n",
              static_cast<double>(fsyncs) / n, static_cast<unsigned long long>(kept.disk.appends),
              static_cast<unsigned long long>(kept.disk.files_made + kept.disk.removed));
  std::printf("  journal files made:              %llu, %zu in the folder, %.2f MB\n",
              static_cast<unsigned long long>(kept.disk.files_made), kept.journal_files,
              static_cast<double>(kept.journal_bytes) / 1e6);
  std::printf("  a day of %d receipts writes:   %.2f MB (%d days fill JournalMaxMB=256)\n", receipts,
              static_cast<double>(kept.disk.bytes) / 1e6,
              kept.disk.bytes > 0 ? static_cast<int>((256.0 * 1048576.0) / static_cast<double>(kept.disk.bytes)) : 0);
  std::printf("  ms per receipt in the journal's disk calls: %.2f\n", kept.disk.ms / n);
  std::printf("  ms per receipt over the floor, without a journal: %.2f; with one: %.2f; the journal's part: %.2f\n",
              bare.wall_ms / n, kept.wall_ms / n, (kept.wall_ms - bare.wall_ms) / n);
  std::printf("  with %d holds live, %d more receipts: %.2f appends and %.0f bytes per receipt, %llu files made, %zu in the folder\n",
              holds, 200, static_cast<double>(held.disk.appends) / 200.0, static_cast<double>(held.disk.bytes) / 200.0,
              static_cast<unsigned long long>(held.disk.files_made), held.files);
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return kept.registered == static_cast<uint64_t>(receipts) && bare.registered == static_cast<uint64_t>(receipts) ? 0 : 1;
}

}  // namespace
}  // namespace kestovar::bench

int main(int argc, char** argv) { return kestovar::bench::Main(argc, argv); }
