// bench_set_aside: how a folder full of set-aside files ("*.err") weighs on the built driver.
// Two runs, each with its own `kestovar` and simulators on pseudo-terminals:
//   served: register 1's folder holds N "*.err" files (its Raz is txt, so the renamed ".bon"
//           files are not its receipts); once the renames have begun, a receipt is written for
//           register 2. Measured: from that write to the receipt's deletion, and from the
//           driver's start to the last rename.
//   stop:   register 1's folder holds N "*.err" files; a SIGTERM is sent once the renames have
//           begun. Measured: from the SIGTERM to the driver's exit.
// Prints one table. Options: --files N (default 10000), --limit S (seconds a run may take,
// default 600).
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "bench_os.h"
#include "sim_register.h"

namespace kestovar::bench {
namespace {

namespace fs = std::filesystem;

constexpr int kTime2ReadMs = 1000;
constexpr int64_t kWatchUs = 2000;  // polling period of the folder watches
const char kSale[] = "1001BREAD       0000015000002000201051";  // 3.00

// Entries of a folder whose names end in `suffix`.
size_t CountEnding(const std::string& dir, const std::string& suffix) {
  size_t n = 0;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    n += name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
  }
  closedir(d);
  return n;
}

std::string Section(int n, const std::string& device, const std::string& folder, const std::string& raz) {
  return "[KA" + std::to_string(n) + "]\nKANo=" + std::to_string(n) + "\nComNo=" + std::to_string(n) +
         "\nDevice=" + device + "\nPath=" + folder + "\nRaz=" + raz +
         "\nArtik=1\nDalas=1\nEndDelay=0\nBonCopy=0\n";
}

void PutSetAside(const std::string& folder, int files) {
  for (int k = 0; k < files; ++k) WriteFile(folder + "s" + std::to_string(k) + ".err", ":set aside\r\n");
}

struct Row {
  std::string run;
  std::string what;
  double seconds = -1;  // -1: not reached within the limit
  std::string note;
};

void Print(const std::vector<Row>& rows, int files) {
  std::printf("set-aside files: %d, load %s, %d cores\n\n", files, LoadAverage().c_str(), CoreCount());
  std::printf("| run | measured | s | note |\n|---|---|---|---|\n");
  for (const Row& r : rows) {
    if (r.seconds < 0) {
      std::printf("| %s | %s | not within the limit | %s |\n", r.run.c_str(), r.what.c_str(), r.note.c_str());
    } else {
      std::printf("| %s | %s | %.2f | %s |\n", r.run.c_str(), r.what.c_str(), r.seconds, r.note.c_str());
    }
  }
}

std::vector<Row> RunServed(int files, int limit_s) {
  std::vector<Row> rows;
  ScratchDir dir("kestovar-bench-err-");
  const std::string f1 = dir.path + "/ka1/", f2 = dir.path + "/ka2/";
  fs::create_directory(f1);
  fs::create_directory(f2);
  PutSetAside(f1, files);
  const std::string receipt = f2 + "r.bon";
  SimRegister sim1(dir.path, 1), sim2(dir.path, 2);
  const std::string ini = dir.path + "/Kestovar.ini";
  WriteFile(ini, "[General]\nTime2Read=" + std::to_string(kTime2ReadMs) + "\nBrKA=2\n" +
                     Section(1, sim1.device(), f1, "txt") + Section(2, sim2.device(), f2, "bon"));
  const std::string err_file = dir.path + "/driver.err";
  Child child(KESTOVAR_BIN, {"--config", ini}, {"KESTOVAR_LOCK_DIR=" + dir.path}, "/dev/null", err_file);
  const int64_t deadline = MonotonicMs() + int64_t{limit_s} * 1000;
  while (MonotonicMs() < deadline && CountEnding(f1, ".bon") == 0) SleepUs(kWatchUs);
  const int64_t written_ns = MonotonicNs();
  WriteFile(receipt, std::string(kSale) + "\r\n");
  double served = -1, renamed = -1;
  while (MonotonicMs() < deadline && (served < 0 || renamed < 0)) {
    const int64_t now = MonotonicNs();
    if (served < 0 && !fs::exists(receipt)) served = static_cast<double>(now - written_ns) / 1e9;
    if (renamed < 0 && CountEnding(f1, ".err") == 0) renamed = static_cast<double>(now - child.start_ns()) / 1e9;
    SleepUs(kWatchUs);
  }
  child.Signal(SIGTERM);
  child.WaitUntil(MonotonicMs() + 300'000);
  rows.push_back({"served", "register 2's receipt: written (renames under way) to deleted", served, ""});
  rows.push_back({"served", "driver start to the last of register 1's renames", renamed,
                  "first cycle starts 1 s after start-up"});
  return rows;
}

Row RunStop(int files, int limit_s) {
  ScratchDir dir("kestovar-bench-err-");
  const std::string f1 = dir.path + "/ka1/";
  fs::create_directory(f1);
  PutSetAside(f1, files);
  SimRegister sim1(dir.path, 1);
  const std::string ini = dir.path + "/Kestovar.ini";
  WriteFile(ini, "[General]\nTime2Read=" + std::to_string(kTime2ReadMs) + "\nBrKA=1\n" +
                     Section(1, sim1.device(), f1, "txt"));
  Child child(KESTOVAR_BIN, {"--config", ini}, {"KESTOVAR_LOCK_DIR=" + dir.path}, "/dev/null",
              dir.path + "/driver.err");
  const int64_t deadline = MonotonicMs() + int64_t{limit_s} * 1000;
  while (MonotonicMs() < deadline && CountEnding(f1, ".bon") == 0) SleepUs(kWatchUs);
  const size_t before = CountEnding(f1, ".bon");
  const int64_t sent_ns = MonotonicNs();
  child.Signal(SIGTERM);
  const Child::End end = child.WaitUntil(MonotonicMs() + int64_t{limit_s} * 1000);
  Row r{"stop", "SIGTERM (once the renames began) to exit", -1, ""};
  if (!end.timed_out) r.seconds = static_cast<double>(end.end_ns - sent_ns) / 1e9;
  r.note = std::to_string(before) + " renamed at the SIGTERM, " + std::to_string(CountEnding(f1, ".bon")) +
           " at the exit; exit code " + std::to_string(end.code);
  return r;
}

int Main(int argc, char** argv) {
  int files = 10000, limit_s = 600;
  for (int k = 1; k < argc; ++k) {
    const std::string a = argv[k];
    if ((a == "--files" || a == "--limit") && k + 1 < argc) {
      (a == "--files" ? files : limit_s) = std::atoi(argv[++k]);
    } else {
      std::cerr << "usage: bench_set_aside [--files N] [--limit SECONDS]\n";
      return 64;
    }
  }
  try {
    std::vector<Row> rows;
    Row stop;
    std::thread stopper([&] { stop = RunStop(files, limit_s); });
    rows = RunServed(files, limit_s);
    stopper.join();
    rows.push_back(stop);
    Print(rows, files);
  } catch (const std::exception& e) {
    std::cerr << "bench_set_aside: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace kestovar::bench

int main(int argc, char** argv) { return kestovar::bench::Main(argc, argv); }
