// bench_lanes: what Parallel buys in a shop with several registers. Ten `kestovar-sim` registers
// on ten lines, one 20-sale article receipt each, all in their folders when the driver starts:
// the time until the last file is gone with Parallel=0 and with Parallel=1, their ratio, each
// register's own time against its floor, and the driver's CPU over wall and peak memory. Then two
// registers sharing one line: one after the other, at the floor of both. Prints one table.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_os.h"
#include "driver_lines.h"
#include "link/frame.h"
#include "receipt_floor.h"
#include "receipt_set.h"
#include "run_plan.h"
#include "sim_register.h"

namespace kestovar::bench {
namespace {

namespace fs = std::filesystem;

constexpr int kSales = 20;
constexpr int kTime2ReadMs = 1000;
// The watch sleeps this long between looks at a file, so a deletion is noted up to about 0.2 ms
// late. That delay is part of the measured time.
constexpr int64_t kDeleteWatchUs = 200;

// Targets.
constexpr double kMinRatio = 9.5;
// Missing one of these targets prints MISSED but does not change the exit code. The peak memory
// bound is strict, while a figure equal to one of the others still counts as met.
constexpr double kMaxOverMsPerExchange = 2.0;
constexpr double kMaxCpuOverWall = 0.01;
constexpr double kMaxPeakMb = 8.0;

// A run: `lines` serial lines, each with `per_line` registers (addresses 1, 2, ... on line 1,
// then on), one receipt each.
struct Job {
  std::string label;
  int lines = 10;
  int per_line = 1;
  bool parallel = false;
  bool dalas = true;
};

// One register's receipt in a run.
struct RegisterTime {
  int64_t probe_ns = 0;    // its cycle's identity probe reached the simulator
  int64_t deleted_ns = 0;  // its file was seen gone
  double over_ms_per_exchange = 0;
};

// The figures count only while `error` is empty: PrintTable shows a failed run as its error text
// and leaves it out of every comparison.
struct Result {
  Job job;
  std::string error;
  int64_t floor_ms = 0;    // one receipt's floor
  size_t exchanges = 0;    // one receipt's exchanges
  double last_s = 0;       // from the first cycle probe of the run to the last deletion
  double worst_over = 0;   // the highest over ms/exchange of its registers
  // Both CPU figures and the peak start at -1, meaning not measured. As the table's maxima start
  // at 0, a -1 never raises them.
  double cpu_window = -1;  // driver CPU over wall from the first probe to the last deletion
  double cpu_run = -1;     // over the driver's whole life
  long peak_kb = -1;
  std::vector<RegisterTime> regs;
};

// The address byte of a request given as hex text.
int Address(const std::string& hex) { return hex.size() >= 6 ? HexToBytes(hex.substr(4, 2))[0] : -1; }

// Sets up one run in its own scratch folder, starts the driver, lets one watcher thread per
// register collect times, then works out the figures. Exceptions end up in `error`, so a failed
// run still returns a Result. The child is declared after the simulators and the folder, so on
// every way out it is destroyed before them.
Result RunJob(const Job& job) {
  Result r;
  r.job = job;
  try {
    ScratchDir dir("kestovar-bench-lanes-");
    ReceiptFloor floor(true, job.dalas);
    const std::vector<std::string> lines = ArticleReceipt(kSales);
    // The floor is fed the same lines that are written to the receipt files below, so the floor
    // and the measured time describe the same receipt.
    for (const std::string& l : lines) floor.Line(l);
    floor.Finish();
    r.floor_ms = floor.floor_ms();
    r.exchanges = floor.exchanges().size();

    // The simulators, one per line; register n is address n on its line.
    std::vector<std::unique_ptr<SimRegister>> sims;
    struct Reg {
      int line = 0;
      int address = 0;
      std::string file;
    };
    std::vector<Reg> regs;
    // Addresses run on across lines. Ten lines with one register each get 1 to 10; one line with
    // two gets a simulator at address 1 with 2 as a further address. The entry at index k
    // therefore has address k + 1, which is also its KA number.
    int next = 1;
    for (int l = 0; l < job.lines; ++l) {
      std::vector<std::string> also;  // the line's further addresses
      for (int k = 1; k < job.per_line; ++k) also.insert(also.end(), {"--also-address", std::to_string(next + k)});
      sims.push_back(std::make_unique<SimRegister>(dir.path, next, also));
      for (int k = 0; k < job.per_line; ++k) regs.push_back({l, next + k, ""});
      next += job.per_line;
    }
    std::string ini = "[General]\nTime2Read=" + std::to_string(kTime2ReadMs) + "\nParallel=" +
                      (job.parallel ? "1" : "0") + "\nBrKA=" + std::to_string(regs.size()) + "\n";
    for (size_t k = 0; k < regs.size(); ++k) {
      const std::string n = std::to_string(k + 1);
      const std::string folder = dir.path + "/ka" + n + "/";
      fs::create_directory(folder);
      regs[k].file = folder + "r.bon";
      FileWriter out(regs[k].file);
      for (const std::string& l : lines) out.Write(l + "\r\n");
      out.Close();
      // Registers on one line get the same Device but different ComNo values, so Device is what
      // tells the driver's configuration that they share a line.
      ini += "[KA" + n + "]\nKANo=" + std::to_string(regs[k].address) + "\nComNo=" + n + "\nDevice=" +
             sims[static_cast<size_t>(regs[k].line)]->device() + "\nPath=" + folder +
             "\nRaz=bon\nArtik=1\nDalas=" + (job.dalas ? "1" : "0") + "\nEndDelay=0\n";
    }
    const std::string ini_path = dir.path + "/Kestovar.ini";
    WriteFile(ini_path, ini);
    const std::string err_file = dir.path + "/driver.err";
    // The lock folder is this run's scratch folder, so drivers of runs going on at once do not
    // share one. Stderr goes to a file that is read once the driver has ended.
    Child child(KESTOVAR_BIN, {"--config", ini_path}, {"KESTOVAR_LOCK_DIR=" + dir.path}, "/dev/null", err_file);
    // The allowance is summed over all registers because with Parallel=0 they are served in turn.
    // Ten registers with a floor of 10 s would get 10 * 20 + 120 = 320 s.
    const int64_t deadline =
        MonotonicMs() + static_cast<int64_t>(regs.size()) * (2 * r.floor_ms) + 120'000;

    // Each register: its cycle probe (its second probe on the line), then, once its close is on
    // the line, the moment its file is gone.
    r.regs.resize(regs.size());
    // Sized before the threads start, like `r.regs`: each watcher writes only its own element and
    // nothing reallocates, so no lock is needed. Both are read only after the joins.
    std::vector<std::string> errors(regs.size());
    double cpu_first = -1;
    std::atomic<int> probed{0};  // registers whose cycle probe was seen
    std::vector<std::thread> watchers;
    for (size_t k = 0; k < regs.size(); ++k) {
      // `k` is captured by value because the loop goes on changing it while the thread runs; the
      // rest is captured by reference and must outlive the joins.
      watchers.emplace_back([&, k] {
        const int address = regs[k].address;
        FrameLog& log = sims[static_cast<size_t>(regs[k].line)]->log();
        // Counts the frames of this register only, since registers on one line share one log.
        auto mine = [address](const Frames& f, auto pred) {
          size_t n = 0;
          for (const auto& [at, hex] : f) n += Address(hex) == address && pred(hex);
          return n;
        };
        auto probes = [&](const Frames& f) { return mine(f, [](const std::string& h) { return Command(h) == 0x10; }); };
        if (!log.WaitFor([&](const Frames& f) { return probes(f) >= 2; }, deadline)) {
          errors[k] = "KA" + std::to_string(k + 1) + " was never probed by a cycle";
          return;
        }
        // Each match overwrites the one before, so with probes at 5 ms and 40 ms the 40 ms one
        // stays.
        for (const auto& [at, hex] : log.Get()) {
          if (Address(hex) == address && Command(hex) == 0x10) r.regs[k].probe_ns = at;  // the last: the cycle's
        }
        probed.fetch_add(1);
        // Waiting for the close first keeps the fast file polling to the short stretch before the
        // deletion. It also means that a file which vanishes without a close is reported as an
        // error, not timed.
        if (!log.WaitFor([&](const Frames& f) { return mine(f, [](const std::string& h) { return IsClose(h); }) >= 1; },
                         deadline)) {
          errors[k] = "KA" + std::to_string(k + 1) + "'s receipt was never closed";
          return;
        }
        while (fs::exists(regs[k].file) && MonotonicMs() < deadline) SleepUs(kDeleteWatchUs);
        // The loop also ends at the deadline, so the time is taken either way and the check after
        // it tells the two cases apart.
        r.regs[k].deleted_ns = MonotonicNs();
        if (fs::exists(regs[k].file)) errors[k] = "KA" + std::to_string(k + 1) + "'s file was never deleted";
      });
    }
    // The CPU clock from the first cycle probe on any line.
    while (probed.load() == 0 && MonotonicMs() < deadline) SleepUs(1000);
    // Read up to about 1 ms after a watcher has reported its probe, because the loop above polls
    // at that interval.
    cpu_first = child.CpuSeconds();
    for (std::thread& t : watchers) t.join();
    // CPU time and peak memory must be read before the SIGTERM, while the process still exists to
    // be asked.
    const double cpu_last = child.CpuSeconds();
    r.peak_kb = child.PeakRssKb();
    child.Signal(SIGTERM);
    // A driver that has not ended after 5 s is killed, which leaves `exited` false and is reported
    // as an error below.
    const Child::End end = child.WaitUntil(MonotonicMs() + 5000);
    bool sims_ok = true;
    // Stop() stands first in the condition so that every simulator is stopped even after one has
    // failed.
    for (auto& sim : sims) sims_ok = sim->Stop() && sims_ok;

    // Only the first register's error is kept; the throw goes to the catch at the end of this
    // function.
    for (const std::string& e : errors) {
      if (!e.empty()) throw std::runtime_error(e);
    }
    int64_t first = r.regs[0].probe_ns, last = 0;
    for (RegisterTime& t : r.regs) {
      first = std::min(first, t.probe_ns);
      last = std::max(last, t.deleted_ns);
      const double measured = static_cast<double>(t.deleted_ns - t.probe_ns) / 1e6;
      // With a floor of 4000 ms, 100 exchanges and 4050 ms measured, this gives 0.5 ms per
      // exchange. It is negative when the register was quicker than the floor.
      t.over_ms_per_exchange = (measured - static_cast<double>(r.floor_ms)) / static_cast<double>(r.exchanges);
      // Starts from 0, so a register below its floor does not show here, only in the per-register
      // list.
      r.worst_over = std::max(r.worst_over, t.over_ms_per_exchange);
    }
    r.last_s = static_cast<double>(last - first) / 1e9;
    if (cpu_first >= 0 && cpu_last >= 0) r.cpu_window = (cpu_last - cpu_first) / r.last_s;
    // Unlike the window figure, this one includes the driver's start, its idle time and its
    // shutdown.
    r.cpu_run = end.cpu_s / (static_cast<double>(end.end_ns - child.start_ns()) / 1e9);

    const std::string err = ErrorLines(ReadFile(err_file));
    if (!end.exited || end.code != 0) {
      r.error = "the driver did not end with exit code 0 on SIGTERM";
    } else if (!err.empty()) {
      r.error = "the driver reported: " + err.substr(0, err.find('\n'));
    } else if (!sims_ok) {
      r.error = "a kestovar-sim did not end cleanly";
    } else if (job.per_line == 1) {
      // Only runs with one register per line have their tapes checked, against the total the floor
      // calculation arrived at.
      for (size_t k = 0; k < sims.size() && r.error.empty(); ++k) {
        if (!TapeHoldsOneReceipt(sims[k]->Tape(), floor.total())) {
          r.error = "line " + std::to_string(k + 1) + "'s tape does not hold the one receipt of total " + TapeTotal(floor.total());
        }
      }
    }
  } catch (const std::exception& e) {
    r.error = e.what();
  }
  return r;
}

void PrintTable(const std::vector<Result>& results, const std::string& load_before, const std::string& load_after) {
  std::printf("machine: %d cores (nproc), load average %s before, %s after\n\n", CoreCount(), load_before.c_str(),
              load_after.c_str());
  std::printf("one receipt: %d article sales; every register's folder holds one when the driver starts\n\n", kSales);
  std::printf("%-34s %8s %8s %10s %10s %9s %9s %8s\n", "run", "regs", "floor s", "last gone", "worst over",
              "cpu/wall", "cpu/wall", "peak RSS");
  std::printf("%-34s %8s %8s %10s %10s %9s %9s %8s\n", "", "", "(one)", "s", "ms/exch", "receipts", "run", "MB");
  bool all_ok = true;
  double worst_over = 0, worst_cpu = 0, worst_peak = 0;
  for (const Result& r : results) {
    if (!r.error.empty()) {
      all_ok = false;
      std::printf("%-34s FAILED: %s\n", r.job.label.c_str(), r.error.c_str());
      continue;
    }
    std::printf("%-34s %8zu %8.3f %10.3f %10.3f %9.5f %9.5f %8.2f\n", r.job.label.c_str(), r.regs.size(),
                static_cast<double>(r.floor_ms) / 1000.0, r.last_s, r.worst_over, r.cpu_window, r.cpu_run,
                static_cast<double>(r.peak_kb) / 1024.0);
    worst_over = std::max(worst_over, r.worst_over);
    worst_cpu = std::max({worst_cpu, r.cpu_window, r.cpu_run});
    worst_peak = std::max(worst_peak, static_cast<double>(r.peak_kb) / 1024.0);
  }
  std::printf("\neach register's ms over its floor per exchange, KA1 first:\n");
  for (const Result& r : results) {
    if (!r.error.empty()) continue;
    std::printf("%-34s", r.job.label.c_str());
    for (const RegisterTime& t : r.regs) std::printf(" %.3f", t.over_ms_per_exchange);
    std::printf("\n");
  }
  std::printf("\n");
  // Serial and parallel runs are compared only at the same Dalas setting, since that setting
  // changes the floor.
  for (bool dalas : {true, false}) {
    const Result* serial = nullptr;
    const Result* parallel = nullptr;
    for (const Result& r : results) {
      if (!r.error.empty() || r.job.lines != 10 || r.job.dalas != dalas) continue;
      (r.job.parallel ? parallel : serial) = &r;
    }
    // Either run may be absent, having failed or been left out by --only; then no ratio is
    // printed.
    if (serial == nullptr || parallel == nullptr) continue;
    // For example, 100 s serial against 10.2 s parallel gives 9.80, which meets the target of 9.5.
    const double ratio = serial->last_s / parallel->last_s;
    std::printf("ten lines, Dalas=%d: last file gone after %.3f s with Parallel=0, %.3f s with Parallel=1: "
                "ratio %.3f of the ideal 10 (target >= %.1f): %s\n",
                dalas ? 1 : 0, serial->last_s, parallel->last_s, ratio, kMinRatio, ratio >= kMinRatio ? "met" : "MISSED");
  }
  for (const Result& r : results) {
    if (!r.error.empty() || r.job.per_line != 2) continue;
    const double both = 2.0 * static_cast<double>(r.floor_ms) / 1000.0;
    std::printf("two registers on one line: both gone after %.3f s, the floor of both %.3f s (one after the other)\n",
                r.last_s, both);
  }
  std::printf("every register within %.3f ms per exchange of its own floor (target <= %.0f): %s\n", worst_over,
              kMaxOverMsPerExchange, worst_over <= kMaxOverMsPerExchange ? "met" : "MISSED");
  std::printf("highest CPU/wall %.5f (target <= %.2f): %s\n", worst_cpu, kMaxCpuOverWall,
              worst_cpu <= kMaxCpuOverWall ? "met" : "MISSED");
  std::printf("highest peak RSS %.2f MB (target < %.0f): %s\n", worst_peak, kMaxPeakMb,
              worst_peak < kMaxPeakMb ? "met" : "MISSED");
  if (!all_ok) std::printf("some runs FAILED: their figures are missing above\n");
}

constexpr char kUsage[] =
    "Usage: bench_lanes [--serial] [--only TEXT]\n"
    "  --serial  one run at a time instead of all at once (slower; less contention)\n"
    "  --only T  only the runs whose name contains T (e.g. --only 'Dalas=1')\n";

int Main(int argc, char** argv) {
  bool serial = false;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Without a value after it, --only falls through to the unknown option branch and exits with
    // 64.
    if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (a == "--serial") {
      serial = true;
    } else if (a == "--help") {
      std::cout << kUsage;
      return 0;
    } else {
      std::cerr << "bench_lanes: unknown option '" << a << "'\n" << kUsage;
      return 64;
    }
  }
  std::vector<Job> plan;
  for (bool dalas : {true, false}) {
    for (bool parallel : {false, true}) {
      plan.push_back({std::string("10 lines, Dalas=") + (dalas ? "1" : "0") + ", Parallel=" + (parallel ? "1" : "0"),
                      10, 1, parallel, dalas});
    }
  }
  plan.push_back({"2 registers on 1 line, Parallel=1", 1, 2, true, true});
  // With no --only the text is empty, which is found in every label, so the whole plan stays.
  std::erase_if(plan, [&](const Job& j) { return j.label.find(only) == std::string::npos; });
  std::fprintf(stderr, "bench_lanes: %zu runs %s; several minutes (ten Dalas=0 receipts one after another)\n",
               plan.size(), serial ? "one after another" : "at once");

  // Taken before the runs start; the second reading is made in the PrintTable call, after they
  // have all returned.
  const std::string load_before = LoadAverage();
  const std::vector<Result> results = RunPlan<Result>(plan, serial, RunJob);
  PrintTable(results, load_before, LoadAverage());
  // The exit code reflects failed runs only, not missed targets.
  for (const Result& r : results) {
    if (!r.error.empty()) return 1;
  }
  return 0;
}

}  // namespace
}  // namespace kestovar::bench

int main(int argc, char** argv) { return kestovar::bench::Main(argc, argv); }
