// bench_receipts: how close the built driver stays to the register protocol's floor, how much CPU
// it spends while it waits, how flat its memory stays, and how long start-up takes. Each receipt
// is registered by its own `kestovar` against its own `kestovar-sim` (replying at once) on
// a pseudo-terminal; the receipt's time runs from its cycle's identity probe, as the simulator's
// journal reports it, to the deletion of its file. Prints one table.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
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

// Section number, KANo, ComNo and the simulator's address in a receipt run. Runs going at once can
// share it because each has its own scratch folder and simulator.
constexpr int kRegisterAddress = 1;
constexpr int kStartupRegisters = 10;
// The two sizes are also the keys under which PrintTable looks up the peaks, so the plan and the
// memory verdict must use the same constants.
constexpr uint64_t kSmallFileBytes = 1024;
constexpr uint64_t kLargeFileBytes = 100ull * 1024 * 1024;
// A receipt's driver runs as it does in service, polling every second (so its first cycle starts
// a second after start-up), until a SIGTERM ends it once its file is gone.
constexpr int kTime2ReadMs = 1000;
// Polling period of the watch for the file's deletion, once the close request is on the line.
constexpr int64_t kDeleteWatchUs = 200;

// Targets.
constexpr double kMaxOverMsPerExchange = 2.0;
// Held against two ratios of each receipt run, probe to deletion and exec to exit. 0.01 allows 10
// ms of CPU per second of wall time.
constexpr double kMaxCpuOverWall = 0.01;
// A peak must stay strictly below this, in units of 1024 KB, while the spread between the two
// files may equal its own limit.
constexpr double kMaxPeakMb = 8.0;
constexpr double kMaxPeakSpreadMb = 1.0;
constexpr double kMaxDecodingCost = 0.05;  // of the 100 MB file's read time as stored

// Decides which verdicts a run feeds: receipts the time per exchange and the CPU share, memory
// runs the peak RSS and the decoding cost. Start-up gets a table row but no target.
enum class Kind { kReceipt, kMemory, kStartup };

// Plan fills this by position up to sim_args, so a new field belongs after those; journal and
// encoding are set by name.
struct Job {
  std::string label;
  Kind kind = Kind::kReceipt;
  // These two switches go both to the floor calculation and into the driver's ini. If the two
  // differed, the expected exchanges would belong to other settings than the driver's.
  bool artik = true;
  bool dalas = true;
  std::vector<std::string> lines;  // the receipt, unless big_bytes
  uint64_t big_bytes = 0;          // a generated sum-mode file of this size
  std::vector<std::string> sim_args;  // more options for every kestovar-sim (a register variant)
  bool journal = false;            // the driver keeps a receipt journal (each record fsync'ed)
  std::string encoding{};          // the register's Encoding; empty: not written (auto)
};

// Filled step by step, so a run that fails halfway keeps the figures it had reached; with error
// set, the table prints the error instead of them.
struct Result {
  Job job;
  std::string error;  // empty: the run went as the rules say
  size_t exchanges = 0;
  int64_t floor_ms = 0;
  // Probe to deletion for a receipt or memory run, exec to exit for start-up.
  double measured_ms = 0;
  size_t line_bytes = 0;
  double floor_9600_ms = 0;
  // -1 means the CPU reading was not available; the table then shows a ratio of -1 rather than a
  // false zero.
  double window_cpu_s = -1, window_wall_s = 0;  // probe to deletion
  double run_cpu_s = 0, run_wall_s = 0;          // exec to exit
  // Stays -1 for start-up, which takes no reading; the table prints "-" for it.
  long peak_kb = -1;
  // For --detail: each request's lateness against the floor (ms), and the command it carried.
  std::vector<std::pair<double, uint8_t>> lateness;
};

// n becomes the section name, KANo and ComNo at once. An empty encoding leaves the key out
// altogether instead of writing a blank value; "utf-8" adds a last line Encoding=utf-8.
std::string RegisterSection(int n, const std::string& device, const std::string& folder,
                            bool artik, bool dalas, int end_delay, const std::string& encoding = "") {
  return "[KA" + std::to_string(n) + "]\nKANo=" + std::to_string(n) + "\nComNo=" + std::to_string(n) +
         "\nDevice=" + device + "\nPath=" + folder + "\nRaz=bon\nLockKeyBord=0\nArtik=" +
         (artik ? "1" : "0") + "\nDalas=" + (dalas ? "1" : "0") +
         "\nEndDelay=" + std::to_string(end_delay) + "\nBonCopy=0\n" +
         (encoding.empty() ? "" : "Encoding=" + encoding + "\n");
}

// Compares the frames of the cycle with the exchanges the rules ask for.
std::string CheckExchanges(const Frames& frames,
                           const ReceiptFloor& floor) {
  // frames[0] is the start-up probe and belongs to no cycle, so exchange k is compared with frame
  // k + 1: 3 exchanges need 4 frames. The caller must pass at least one frame, or the subtraction
  // in the message would wrap.
  const auto& want = floor.exchanges();
  if (frames.size() != want.size() + 1) {
    return "the driver sent " + std::to_string(frames.size() - 1) + " frames in the cycle, the rules ask for " +
           std::to_string(want.size());
  }
  // The size check above keeps frames[k + 1] in range.
  for (size_t k = 0; k < want.size(); ++k) {
    const std::string& hex = frames[k + 1].second;
    // The journal holds two hex digits per byte, so a 6-byte request is 12 characters. Only
    // command and length are compared here; the amounts are covered by the tape check in
    // RunReceipt.
    if (Command(hex) != want[k].command || hex.size() != 2 * want[k].request_bytes) {
      return "exchange " + std::to_string(k + 1) + " is " + hex + ", the rules ask for command " +
             HexByte(want[k].command) + " in " + std::to_string(want[k].request_bytes) + " bytes";
    }
  }
  return "";
}

// One receipt registered by one `kestovar` of its own.
Result RunReceipt(const Job& job) {
  Result r;
  r.job = job;
  try {
    // Declared before the simulator and the driver, so it is destroyed after both and they do not
    // lose their folder while running.
    ScratchDir dir("kestovar-bench-");
    const std::string folder = dir.path + "/f/";
    fs::create_directory(folder);
    const std::string receipt = folder + "r.bon";

    ReceiptFloor floor(job.artik, job.dalas);
    {
      // The receipt is written and closed before the driver starts, so no cycle can meet a
      // half-written file.
      FileWriter out(receipt);
      // Each line goes to the file and to the floor calculation in one step, so the expected
      // exchanges describe exactly the file the driver reads. The floor gets the line without its
      // CR LF.
      auto put = [&](const std::string& line) {
        out.Write(line + "\r\n");
        floor.Line(line);
      };
      if (job.big_bytes > 0) {
        BigSumReceipt(job.big_bytes, put);
      } else {
        for (const std::string& line : job.lines) put(line);
      }
      out.Close();
    }
    // Must follow the last line and precede the reading of any figure below.
    floor.Finish();
    r.exchanges = floor.exchanges().size();
    r.floor_ms = floor.floor_ms();
    r.line_bytes = floor.line_bytes();
    r.floor_9600_ms = floor.floor_at_9600_ms();

    // Started before the ini is written, because the ini names the simulator's device.
    SimRegister sim(dir.path, kRegisterAddress, job.sim_args);
    FrameLog& log = sim.log();

    const std::string ini = dir.path + "/Kestovar.ini";
    WriteFile(ini, "[General]\nTime2Read=" + std::to_string(kTime2ReadMs) + "\nBrKA=1\n" +
                       (job.journal ? "Journal=" + dir.path + "/journal\n" : std::string()) +
                       // The memory files are far larger than any receipt the bound lets through.
                       (job.kind == Kind::kMemory ? "MaxReceiptBytes=0\n" : "") +
                       RegisterSection(kRegisterAddress, sim.device(), folder, job.artik, job.dalas, 0,
                                       job.encoding));
    const std::string err_file = dir.path + "/driver.err";
    // The lock folder is the run's own scratch folder, so drivers running at once do not meet in a
    // shared one. Standard error goes to a file that the failure messages and the final check
    // read.
    Child child(KESTOVAR_BIN, {"--config", ini}, {"KESTOVAR_LOCK_DIR=" + dir.path}, "/dev/null",
                err_file);
    // One deadline for the three waits below together: twice the floor plus a minute, so a floor
    // of 30 s gives 120 s.
    const int64_t deadline = MonotonicMs() + 2 * r.floor_ms + 60'000;
    // Builds the exception and leaves the throw to the caller. The message carries the frame count
    // and the first line the driver reported, which tell a silent driver from one that stopped
    // midway.
    auto failed = [&](const std::string& what) {
      const std::string err = ErrorLines(ReadFile(err_file));
      return std::runtime_error(what + " (" + std::to_string(log.Get().size()) + " frames" +
                                (err.empty() ? "" : "; the driver reported: " + err.substr(0, err.find('\n'))) +
                                ")");
    };

    // The cycle's probe: the second frame (the first is start-up's).
    if (!log.WaitFor([](const auto& f) { return f.size() >= 2; }, deadline)) {
      throw failed("the cycle never probed the register");
    }
    const double cpu_at_probe = child.CpuSeconds();
    if (!log.WaitFor([](const auto& f) { return !f.empty() && IsClose(f.back().second); }, deadline)) {
      throw failed("the receipt was never closed");
    }
    while (fs::exists(receipt) && MonotonicMs() < deadline) SleepUs(kDeleteWatchUs);
    // Taken before the CPU and memory readings so that they do not lengthen the measured time. The
    // watch adds up to about one polling period.
    const int64_t deleted_ns = MonotonicNs();
    // CPU and peak RSS are read while the driver still runs, before the SIGTERM.
    const double cpu_at_delete = child.CpuSeconds();
    r.peak_kb = child.PeakRssKb();
    // The watch ends on deletion or on the deadline; this second look tells the two apart.
    if (fs::exists(receipt)) throw failed("the file was never deleted");

    // The driver is ended before the simulator, so the register can still answer while the driver
    // shuts down.
    child.Signal(SIGTERM);
    const Child::End end = child.WaitUntil(MonotonicMs() + 5000);
    const bool sim_ok = sim.Stop();

    // Fetched after both have ended, so a stray frame sent after the close request is counted too
    // and fails the exchange check.
    const Frames frames = log.Get();
    // The wait for two frames makes frames[1] exist. The subtraction needs the journal's times and
    // MonotonicNs to be on the same clock.
    r.measured_ms = static_cast<double>(deleted_ns - frames[1].first) / 1e6;
    // Bounded by both lists, because the frame count has not been checked yet. A request seen
    // 152.5 ms after the probe where the floor says 150 is recorded as 2.5.
    for (size_t k = 1; k < frames.size() && k <= floor.exchanges().size(); ++k) {
      const double at = static_cast<double>(frames[k].first - frames[1].first) / 1e6;
      r.lateness.emplace_back(at - static_cast<double>(floor.exchanges()[k - 1].sent_at_ms), Command(frames[k].second));
    }
    r.window_wall_s = r.measured_ms / 1000.0;
    // Either reading may be negative when unavailable; a difference built on one would be
    // meaningless, so the field then keeps its -1.
    if (cpu_at_probe >= 0 && cpu_at_delete >= 0) r.window_cpu_s = cpu_at_delete - cpu_at_probe;
    r.run_cpu_s = end.cpu_s;
    r.run_wall_s = static_cast<double>(end.end_ns - child.start_ns()) / 1e9;

    const std::string err = ErrorLines(ReadFile(err_file));
    // The first check that fails gives the error, so the order runs from cause to effect: how the
    // driver ended, what it reported, what it sent, and last what the register printed.
    if (!end.exited || end.code != 0) {
      r.error = "the driver did not end with exit code 0 on SIGTERM (" +
                (end.timed_out ? std::string("still running after 5 s") :
                 end.exited ? "exit code " + std::to_string(end.code) : "signal " + std::to_string(end.signal)) +
                (err.empty() ? "" : "; it reported: " + err.substr(0, err.find('\n'))) + ")";
    } else if (!err.empty()) {
      r.error = "the driver reported: " + err.substr(0, err.find('\n'));
    } else if (Command(frames[0].second) != 0x10) {
      r.error = "start-up sent " + frames[0].second + " instead of a probe";
    } else if (std::string e = CheckExchanges(frames, floor); !e.empty()) {
      r.error = e;
    } else if (!sim_ok) {
      r.error = "kestovar-sim did not end cleanly";
    } else if (!TapeHoldsOneReceipt(sim.Tape(), floor.total())) {
      r.error = "the register's tape does not hold the one receipt of total " + TapeTotal(floor.total());
    }
  } catch (const std::exception& e) {
    // Turns a failure into a result, so one bad run becomes a FAILED row and the others still get
    // theirs.
    r.error = e.what();
  }
  return r;
}

// Start-up with ten registers that all answer: exec to the end of a --once run whose cycle finds
// every folder empty (that cycle only lists folders).
Result RunStartup(const Job& job) {
  Result r;
  r.job = job;
  try {
    ScratchDir dir("kestovar-bench-");
    std::vector<std::unique_ptr<SimRegister>> sims;
    std::string ini = "[General]\nTime2Read=1000\nBrKA=" + std::to_string(kStartupRegisters) + "\n";
    for (int n = 1; n <= kStartupRegisters; ++n) {
      // The ten simulators share one scratch folder and are told apart by their number.
      sims.push_back(std::make_unique<SimRegister>(dir.path, n, job.sim_args));
      // Folders that do not exist yet, as at a first start: start-up makes them.
      ini += RegisterSection(n, sims.back()->device(), dir.path + "/ka" + std::to_string(n) + "/",
                             true, true, 0);
      // One probe per register, added up as if they were probed in turn: ten registers give 10
      // exchanges, 10 settle times and 200 bytes.
      r.exchanges += 1;
      r.floor_ms += kSettleMs;
      r.line_bytes += 6 + 14;
      r.floor_9600_ms += kSettleMs + 6 * kLineMsPerByte;
    }
    const std::string ini_path = dir.path + "/Kestovar.ini";
    WriteFile(ini_path, ini);
    const std::string err_file = dir.path + "/driver.err";
    // With --once the driver ends by itself, so no signal is sent; a run still going after a
    // minute counts as failed.
    Child child(KESTOVAR_BIN, {"--config", ini_path, "--once"}, {"KESTOVAR_LOCK_DIR=" + dir.path},
                "/dev/null", err_file);
    const Child::End end = child.WaitUntil(MonotonicMs() + 60'000);
    bool sims_ok = true;
    // Stop() stands left of && on purpose: the other way round, one failure would short-circuit
    // and leave the remaining simulators unstopped.
    for (auto& sim : sims) sims_ok = sim->Stop() && sims_ok;

    r.run_cpu_s = end.cpu_s;
    r.run_wall_s = static_cast<double>(end.end_ns - child.start_ns()) / 1e9;
    r.measured_ms = static_cast<double>(end.end_ns - child.start_ns()) / 1e6;
    // There is no probe-to-deletion window here, so both CPU columns show the whole run.
    r.window_cpu_s = r.run_cpu_s;
    r.window_wall_s = r.run_wall_s;
    const std::string err = ErrorLines(ReadFile(err_file));
    if (end.timed_out || !end.exited || end.code != 0) {
      r.error = "the driver did not end its --once run with exit code 0";
    } else if (!err.empty()) {
      r.error = "the driver reported: " + err.substr(0, err.find('\n'));
    } else if (!sims_ok) {
      r.error = "a kestovar-sim did not end cleanly";
    }
    // Runs only if the checks above passed, and ends at the first register that fails. Index n is
    // register n + 1.
    for (int n = 0; n < kStartupRegisters && r.error.empty(); ++n) {
      const Frames frames = sims[static_cast<size_t>(n)]->log().Get();
      // Exactly one frame proves that the cycle over empty folders sent nothing after the start-up
      // probe.
      if (frames.size() != 1 || Command(frames[0].second) != 0x10) {
        r.error = "register " + std::to_string(n + 1) + " saw " + std::to_string(frames.size()) +
                  " frames, one probe expected";
      }
    }
  } catch (const std::exception& e) {
    r.error = e.what();
  }
  return r;
}

// Memory runs take the receipt path too; they differ in the generated file and the lifted size
// bound.
Result Run(const Job& job) { return job.kind == Kind::kStartup ? RunStartup(job) : RunReceipt(job); }

// Gives 13 runs, or 11 with quick. The labels are what --only searches, so rewording one changes
// which runs a filter picks.
std::vector<Job> Plan(bool quick) {
  std::vector<Job> plan;
  for (bool dalas : {true, false}) {
    const std::string timing = dalas ? "Dalas=1" : "Dalas=0";
    for (int n : {1, 20, 100}) {
      if (quick && n == 100) continue;
      plan.push_back({"article " + std::to_string(n) + " sale" + (n == 1 ? "" : "s") + " " + timing,
                      Kind::kReceipt, true, dalas, ArticleReceipt(n), 0, {}});
    }
    plan.push_back({"sum 1000 sales " + timing, Kind::kReceipt, false, dalas, SumReceipt(1000), 0, {}});
  }
  // These two leave the encoding empty, which is what admits them to the peak RSS verdict in
  // PrintTable.
  plan.push_back({"sum 1 KB file (memory) Dalas=1", Kind::kMemory, false, true, {}, kSmallFileBytes, {}});
  plan.push_back({"sum 100 MB file (memory) Dalas=1", Kind::kMemory, false, true, {}, kLargeFileBytes, {}});
  // The same file read as stored and decoded as UTF-8: what judging and decoding its text cost.
  for (const char* encoding : {"windows-1251", "utf-8"}) {
    Job job{std::string("sum 100 MB file, ") + encoding, Kind::kMemory, false, true, {}, kLargeFileBytes, {}};
    // A named encoding keeps the run out of the peak comparison and gives its read time a key of
    // its own.
    job.encoding = encoding;
    plan.push_back(job);
  }
  plan.push_back({"start-up, 10 registers", Kind::kStartup, true, true, {}, 0, {}});
  return plan;
}

// Lets a figure share a text column with "-"; Fixed(7.256, 2) gives "7.26".
std::string Fixed(double v, int decimals) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Prints one row per result while gathering the sums, then the verdicts. A verdict whose runs are
// absent, through --only or a failure, is left out rather than reported as met.
void PrintTable(const std::vector<Result>& results, int cores, const std::string& load_before,
                const std::string& load_after) {
  std::printf("machine: %d cores (nproc), load average %s before, %s after\n\n", cores,
              load_before.c_str(), load_after.c_str());
  std::printf("%-33s %5s %9s %10s %7s %9s %8s %10s %9s %8s %8s\n", "run", "exch", "floor s",
              "measured s", "ratio", "over ms/", "bytes", "9600 Bd s", "cpu/wall", "cpu/wall",
              "peak RSS");
  std::printf("%-33s %5s %9s %10s %7s %9s %8s %10s %9s %8s %8s\n", "", "", "", "", "", "exchange",
              "", "(floor)", "receipt", "run", "MB");
  double over_sum = 0;
  size_t exch_sum = 0;
  double worst_cpu = 0;
  std::map<uint64_t, double> peaks;      // the memory files' peak RSS by size (auto only)
  std::map<std::string, double> read_s;  // the 100 MB file's read time by encoding
  bool all_ok = true;
  for (const Result& r : results) {
    if (!r.error.empty()) {
      all_ok = false;
      std::printf("%-33s FAILED: %s\n", r.job.label.c_str(), r.error.c_str());
      // Skipping the rest keeps a failed run's partial figures out of the sums and verdicts.
      continue;
    }
    // A floor of 1500 ms measured at 1512 over 8 exchanges gives 12 ms over, 1.50 per exchange.
    const double over = r.measured_ms - static_cast<double>(r.floor_ms);
    const double per = r.exchanges > 0 ? over / static_cast<double>(r.exchanges) : 0;
    const double cpu_window = r.window_cpu_s >= 0 && r.window_wall_s > 0 ? r.window_cpu_s / r.window_wall_s : -1;
    const double cpu_run = r.run_wall_s > 0 ? r.run_cpu_s / r.run_wall_s : -1;
    const std::string peak = r.peak_kb >= 0 ? Fixed(static_cast<double>(r.peak_kb) / 1024.0, 2) : "-";
    std::printf("%-33s %5zu %9.3f %10.3f %7.4f %9.2f %8zu %10.3f %9.5f %8.5f %8s\n", r.job.label.c_str(),
                r.exchanges, static_cast<double>(r.floor_ms) / 1000.0,
                r.measured_ms / 1000.0, r.measured_ms / static_cast<double>(r.floor_ms), per, r.line_bytes,
                r.floor_9600_ms / 1000.0, cpu_window, cpu_run, peak.c_str());
    // Memory runs stay out because their excess is file reading, not lateness on the line. Excess
    // and exchanges are summed separately, so long receipts weigh more in the average than short
    // ones.
    if (r.job.kind == Kind::kReceipt) {
      over_sum += over;
      exch_sum += r.exchanges;
      // worst_cpu starts at 0, so an unknown ratio of -1 does not affect it.
      worst_cpu = std::max({worst_cpu, cpu_window, cpu_run});
    }
    if (r.job.kind == Kind::kMemory && r.job.encoding.empty()) {
      // operator[] starts a new size at 0; repeated runs then keep the highest peak, the strictest
      // reading.
      double& peak = peaks[r.job.big_bytes];
      peak = std::max(peak, static_cast<double>(r.peak_kb) / 1024.0);
    }
    if (r.job.kind == Kind::kMemory && r.job.big_bytes == kLargeFileBytes) {
      // With --repeat, the least: what the machine's load added least to.
      const std::string encoding = r.job.encoding.empty() ? "auto" : r.job.encoding;
      const auto it = read_s.find(encoding);
      if (it == read_s.end() || over / 1000.0 < it->second) read_s[encoding] = over / 1000.0;
    }
  }
  std::printf("\n");
  // Also guards the division when no receipt run succeeded or was chosen.
  if (exch_sum > 0) {
    const double avg = over_sum / static_cast<double>(exch_sum);
    std::printf("receipts: %.3f ms over the floor per exchange on average over %zu exchanges (target <= %.0f): %s\n",
                avg, exch_sum, kMaxOverMsPerExchange, avg <= kMaxOverMsPerExchange ? "met" : "MISSED");
    std::printf("receipts: highest CPU/wall %.5f (target <= %.2f): %s\n", worst_cpu, kMaxCpuOverWall,
                worst_cpu <= kMaxCpuOverWall ? "met" : "MISSED");
  }
  // The spread needs both file sizes.
  if (peaks.size() == 2) {
    const double small = peaks[kSmallFileBytes];
    const double large = peaks[kLargeFileBytes];
    const double spread = std::fabs(large - small);
    // For example 6.10 and 6.90 MB are met with 0.80 between them, while 6.10 and 7.20 miss on the
    // spread alone.
    const bool met = small < kMaxPeakMb && large < kMaxPeakMb && spread <= kMaxPeakSpreadMb;
    std::printf("memory: peak RSS %.2f MB (1 KB file) and %.2f MB (100 MB file), %.2f MB apart "
                "(target < %.0f MB each, <= %.0f MB apart): %s\n",
                small, large, spread, kMaxPeakMb, kMaxPeakSpreadMb, met ? "met" : "MISSED");
  }
  if (read_s.count("windows-1251") != 0) {
    // Reading the file is what the 100 MB rows take beyond their floor.
    const double stored = read_s["windows-1251"];
    for (const char* encoding : {"auto", "utf-8"}) {
      // A baseline of zero or less, possible when a run beats its floor, cannot be divided by.
      if (read_s.count(encoding) == 0 || stored <= 0) continue;
      // Relative to the time as stored: 10.0 s against 10.4 s is +4.0%, within the 5% target. A
      // negative cost also counts as met.
      const double cost = (read_s[encoding] - stored) / stored;
      std::printf("encoding: reading the 100 MB file took %.3f s as stored, %.3f s under %s: %+.1f%% "
                  "(target <= %.0f%%): %s\n",
                  stored, read_s[encoding], encoding, 100 * cost, 100 * kMaxDecodingCost,
                  cost <= kMaxDecodingCost ? "met" : "MISSED");
    }
  }
  if (!all_ok) std::printf("some runs FAILED: their figures are missing above\n");
}

constexpr char kUsage[] =
    "Usage: bench_receipts [--quick] [--serial] [--only TEXT] [--detail] [--journal] [--repeat N]\n"
    "                      [--sim-args TEXT]\n"
    "  --quick   leave out the 100-sale article receipts (the Dalas=0 one alone takes minutes)\n"
    "  --serial  one run at a time instead of all at once (slower; less contention)\n"
    "  --only T  only the runs whose name contains T (e.g. --only 'Dalas=0')\n"
    "  --detail  also print how late each request of each receipt was against the floor\n"
    "  --journal every receipt also run with a receipt journal (its fsyncs on this disk)\n"
    "  --repeat N  every run N times (the 100 MB file's read times: the least of each)\n"
    "  --sim-args T  more kestovar-sim options, split at spaces (e.g. a register variant:\n"
    "            --sim-args '--reply-address zero --reply-command zero --empty-close refuse')\n";

int Main(int argc, char** argv) {
  bool quick = false, serial = false, detail = false, journal = false;
  int repeat = 1;
  std::string only;
  std::vector<std::string> sim_args;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An option that takes a value but comes last on the line fails this test and ends up as an
    // unknown option.
    if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (a == "--repeat" && i + 1 < argc) {
      // atoi gives 0 for text that is not a number, so the check below rejects that as well.
      repeat = std::atoi(argv[++i]);
      if (repeat < 1) {
        std::cerr << "bench_receipts: --repeat wants a count of 1 or more\n" << kUsage;
        return 64;
      }
    } else if (a == "--sim-args" && i + 1 < argc) {
      std::istringstream words(argv[++i]);
      // Splits at whitespace only; quotes inside the text do not hold words together.
      for (std::string w; words >> w;) sim_args.push_back(w);
    } else if (a == "--quick") {
      quick = true;
    } else if (a == "--detail") {
      detail = true;
    } else if (a == "--journal") {
      journal = true;
    } else if (a == "--serial") {
      serial = true;
    } else if (a == "--help") {
      std::cout << kUsage;
      return 0;
    } else {
      std::cerr << "bench_receipts: unknown option '" << a << "'\n" << kUsage;
      return 64;
    }
  }
  std::vector<Job> plan = Plan(quick);
  // An empty filter is found at position 0 of any label, so without --only nothing is removed.
  std::erase_if(plan, [&](const Job& s) { return s.label.find(only) == std::string::npos; });
  for (Job& s : plan) s.sim_args = sim_args;
  if (journal) {
    // The count is fixed before the loop because the twins are appended to the same vector. They
    // are added after the filter, so --only matches the plain label and cannot pick the "+journal"
    // suffix.
    const size_t n = plan.size();
    for (size_t k = 0; k < n; ++k) {
      if (plan[k].kind != Kind::kReceipt) continue;
      // A copy, not a reference: push_back may move the vector's storage.
      Job twin = plan[k];
      twin.label += " +journal";
      twin.journal = true;
      plan.push_back(twin);
    }
  }
  // Repeated runs take turns, so a spell of load falls on each kind alike.
  const std::vector<Job> once = plan;
  // Inserts from a separate copy, as a vector's own range may not be inserted into itself. Runs A,
  // B with a repeat of 2 become A, B, A, B.
  for (int k = 1; k < repeat; ++k) plan.insert(plan.end(), once.begin(), once.end());
  int64_t longest = 0;
  for (const Job& s : plan) {
    if (s.kind != Kind::kReceipt) continue;
    ReceiptFloor f(s.artik, s.dalas);
    for (const std::string& l : s.lines) f.Line(l);
    f.Finish();
    // Runs in turn add up, runs at once last as long as the slowest. Only receipt runs are
    // counted, so this is a rough estimate: 12345 ms prints as 12 + 5 = 17 s.
    longest = serial ? longest + f.floor_ms() : std::max(longest, f.floor_ms());
  }
  std::fprintf(stderr, "bench_receipts: %zu runs %s; about %lld s\n", plan.size(),
               serial ? "one after another" : "at once", static_cast<long long>(longest / 1000 + 5));

  const std::string load_before = LoadAverage();
  const std::vector<Result> results = RunPlan<Result>(plan, serial, Run);
  PrintTable(results, CoreCount(), load_before, LoadAverage());
  if (detail) {
    std::printf("\nlateness of each request against the floor, ms (command in hex):\n");
    for (const Result& r : results) {
      // Start-up records no lateness. A failed receipt run that got as far as measuring it is
      // still listed, which helps to find where it went off.
      if (r.lateness.empty()) continue;
      std::printf("%s:", r.job.label.c_str());
      for (const auto& [late, command] : r.lateness) std::printf(" %.2f/%02X", late, command);
      std::printf("\n");
    }
  }
  // Only a failed run changes the exit status; a missed target is printed but still returns 0.
  for (const Result& r : results) {
    if (!r.error.empty()) return 1;
  }
  return 0;
}

}  // namespace
}  // namespace kestovar::bench

int main(int argc, char** argv) { return kestovar::bench::Main(argc, argv); }
