// bench_wake: how long a receipt dropped into an idle driver's folder waits for its first request,
// with [General] Wake=1 and without it (the clock alone, Time2Read=1000). Each run has its own
// `kestovar` and `kestovar-sim`; receipts are dropped one at a time (written beside the folder and
// renamed in), each once the one before is gone and the driver has gone back to its wait, after
// pauses spread over the whole interval. Then the driver idles: its CPU over wall, and the frames
// the register saw meanwhile. Prints one table.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "bench_os.h"
#include "driver_lines.h"
#include "receipt_floor.h"
#include "receipt_set.h"
#include "run_plan.h"
#include "sim_register.h"

namespace kestovar::bench {
namespace {

namespace fs = std::filesystem;

constexpr int kTime2ReadMs = 1000;
constexpr int kIdleMs = 10'000;

// Targets with Wake=1.
constexpr double kMaxDropMs = 20.0;  // median and worst
constexpr double kMaxIdleCpu = 0.001;

struct Job {
  std::string label;
  bool wake = false;
  int drops = 100;
};

struct Result {
  Job job;
  std::string error;
  std::vector<double> waits_ms;   // drop to first request, each receipt
  size_t exchanges = 0;           // of each receipt (all the same, else an error)
  size_t want_exchanges = 0;      // what the rules ask for
  size_t idle_frames = 0;         // frames between receipts and in the idle spell
  double idle_cpu_over_wall = -1;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t k = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(k, v.size() - 1)];
}

Result Run(const Job& job) {
  Result r;
  r.job = job;
  try {
    ScratchDir dir("kestovar-bench-wake-");
    const std::string folder = dir.path + "/f/";
    fs::create_directory(folder);
    const std::vector<std::string> lines = SumReceipt(1);
    ReceiptFloor floor(false, true);
    for (const std::string& l : lines) floor.Line(l);
    floor.Finish();
    r.want_exchanges = floor.exchanges().size();

    SimRegister sim(dir.path, 1);
    FrameLog& log = sim.log();
    const std::string ini = dir.path + "/Kestovar.ini";
    WriteFile(ini, "[General]\nTime2Read=" + std::to_string(kTime2ReadMs) + "\nBrKA=1\nWake=" +
                       (job.wake ? "1" : "0") + "\n[KA1]\nKANo=1\nComNo=1\nDevice=" + sim.device() +
                       "\nPath=" + folder + "\nRaz=bon\nArtik=0\nDalas=1\nEndDelay=0\n");
    const std::string err_file = dir.path + "/driver.err";
    Child child(KESTOVAR_BIN, {"--config", ini}, {"KESTOVAR_LOCK_DIR=" + dir.path}, "/dev/null", err_file);
    auto failed = [&](const std::string& what) {
      const std::string err = ErrorLines(ReadFile(err_file));
      return std::runtime_error(what + (err.empty() ? "" : "; the driver reported: " + err.substr(0, err.find('\n'))));
    };
    // Start-up's probe, then the clock waits of the first seconds after start-up are over.
    if (!log.WaitFor([](const Frames& f) { return !f.empty(); }, MonotonicMs() + 10'000)) {
      throw failed("start-up never probed the register");
    }
    SleepUs(3'000'000);

    size_t seen = log.Get().size();
    for (int k = 0; k < job.drops; ++k) {
      // Spread over the interval, so that the clock's phase at the drop takes every value.
      SleepUs((250 + (k * 373) % kTime2ReadMs) * 1000);
      if (log.Get().size() != seen) r.idle_frames += log.Get().size() - seen;
      seen = log.Get().size();
      const std::string tmp = dir.path + "/r.tmp";
      const std::string receipt = folder + "r" + std::to_string(k) + ".bon";
      {
        FileWriter out(tmp);
        for (const std::string& l : lines) out.Write(l + "\r\n");
        out.Close();
      }
      fs::rename(tmp, receipt);
      const int64_t dropped_ns = MonotonicNs();
      const int64_t deadline = MonotonicMs() + 3 * kTime2ReadMs + 10'000;
      if (!log.WaitFor([&](const Frames& f) { return f.size() > seen; }, deadline)) {
        throw failed("receipt " + std::to_string(k) + " was never begun");
      }
      r.waits_ms.push_back(static_cast<double>(log.Get()[seen].first - dropped_ns) / 1e6);
      if (!log.WaitFor([&](const Frames& f) { return !f.empty() && IsClose(f.back().second); }, deadline)) {
        throw failed("receipt " + std::to_string(k) + " was never closed");
      }
      while (fs::exists(receipt) && MonotonicMs() < deadline) SleepUs(1000);
      if (fs::exists(receipt)) throw failed("receipt " + std::to_string(k) + " was never deleted");
      const size_t exchanges = log.Get().size() - seen;
      if (r.exchanges == 0) r.exchanges = exchanges;
      if (exchanges != r.want_exchanges) {
        throw failed("receipt " + std::to_string(k) + " took " + std::to_string(exchanges) +
                     " exchanges, the rules ask for " + std::to_string(r.want_exchanges));
      }
      seen = log.Get().size();
    }

    // Idle: nothing in the folder; the driver only waits.
    SleepUs(500'000);
    seen = log.Get().size();
    const double cpu0 = child.CpuSeconds();
    const int64_t t0 = MonotonicNs();
    SleepUs(int64_t{kIdleMs} * 1000);
    const double cpu1 = child.CpuSeconds();
    const int64_t t1 = MonotonicNs();
    r.idle_frames += log.Get().size() - seen;
    if (cpu0 >= 0 && cpu1 >= 0) r.idle_cpu_over_wall = (cpu1 - cpu0) / (static_cast<double>(t1 - t0) / 1e9);

    child.Signal(SIGTERM);
    const Child::End end = child.WaitUntil(MonotonicMs() + 5000);
    sim.Stop();
    const std::string err = ErrorLines(ReadFile(err_file));
    if (!end.exited || end.code != 0) {
      r.error = "the driver did not end with exit code 0 on SIGTERM";
    } else if (!err.empty()) {
      r.error = "the driver reported: " + err.substr(0, err.find('\n'));
    }
  } catch (const std::exception& e) {
    r.error = e.what();
  }
  return r;
}

int Main(int argc, char** argv) {
  bool serial = false;
  int drops = 100;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--serial") {
      serial = true;
    } else if (a == "--drops" && i + 1 < argc) {
      drops = std::atoi(argv[++i]);
    } else {
      std::cerr << "Usage: bench_wake [--serial] [--drops N]\n"
                   "  --serial   one run after the other instead of both at once\n"
                   "  --drops N  receipts dropped into each driver (default 100)\n";
      return a == "--help" ? 0 : 64;
    }
  }
  if (drops < 1) {
    std::cerr << "bench_wake: --drops wants a count of 1 or more\n";
    return 64;
  }
  const std::vector<Job> plan = {{"Wake=1", true, drops}, {"Wake=0 (the clock alone)", false, drops}};
  std::fprintf(stderr, "bench_wake: %zu runs %s, %d drops each; about %d s\n", plan.size(),
               serial ? "one after another" : "at once", drops, (serial ? 2 : 1) * (drops * 2 + 15));
  const std::string load_before = LoadAverage();
  const std::vector<Result> results = RunPlan<Result>(plan, serial, Run);
  std::printf("machine: %d cores (nproc), load average %s before, %s after; Time2Read=%d\n\n", CoreCount(),
              load_before.c_str(), LoadAverage().c_str(), kTime2ReadMs);
  std::printf("%-26s %6s %10s %10s %10s %10s %6s %11s %12s\n", "run", "drops", "median ms", "p90 ms", "worst ms",
              "best ms", "exch", "idle frames", "idle cpu/wall");
  bool ok = true;
  for (const Result& r : results) {
    if (!r.error.empty()) {
      ok = false;
      std::printf("%-26s FAILED: %s\n", r.job.label.c_str(), r.error.c_str());
      continue;
    }
    std::printf("%-26s %6zu %10.2f %10.2f %10.2f %10.2f %6zu %11zu %12.5f\n", r.job.label.c_str(), r.waits_ms.size(),
                Percentile(r.waits_ms, 0.5), Percentile(r.waits_ms, 0.9), Percentile(r.waits_ms, 1.0),
                Percentile(r.waits_ms, 0.0), r.exchanges, r.idle_frames, r.idle_cpu_over_wall);
  }
  std::printf("\n");
  for (const Result& r : results) {
    if (!r.error.empty() || !r.job.wake) continue;
    const double median = Percentile(r.waits_ms, 0.5), worst = Percentile(r.waits_ms, 1.0);
    std::printf("drop to first request with Wake=1: median %.2f ms, worst %.2f ms (target <= %.0f ms each): %s\n",
                median, worst, kMaxDropMs, median <= kMaxDropMs && worst <= kMaxDropMs ? "met" : "MISSED");
    std::printf("idle with Wake=1: CPU/wall %.5f (target <= %.3f): %s\n", r.idle_cpu_over_wall, kMaxIdleCpu,
                r.idle_cpu_over_wall >= 0 && r.idle_cpu_over_wall <= kMaxIdleCpu ? "met" : "MISSED");
    std::printf("no extra exchange: %zu a receipt (the rules: %zu), %zu while idle: %s\n", r.exchanges,
                r.want_exchanges, r.idle_frames, r.exchanges == r.want_exchanges && r.idle_frames == 0 ? "met" : "MISSED");
  }
  if (!ok) std::printf("some runs FAILED: their figures are missing above\n");
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace kestovar::bench

int main(int argc, char** argv) { return kestovar::bench::Main(argc, argv); }
