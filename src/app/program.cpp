#include "app/program.h"

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "app/check_table.h"
#include "app/config_check.h"
#include "app/config_source.h"
#include "app/driver_lines.h"
#include "app/drop_wake.h"
#include "app/drop_wake.h"
#include "app/log_output.h"
#include "app/metrics.h"
#include "app/journal_commands.h"
#include "app/lane_notifier.h"
#include "app/lanes.h"
#include "app/options.h"
#include "app/probe.h"
#include "app/reload.h"
#include "app/run_loop.h"
#include "app/startup.h"
#include "app/status.h"
#include "app/status_board.h"
#include "app/status_clock.h"
#include "app/status_protocol.h"
#include "app/trace.h"
#include "app/watchdog_clock.h"
#include "config/configuration.h"
#include "config/errors.h"
#include "config/range_check.h"
#include "jobs/cycle.h"
#include "jobs/report.h"
#include "journal/writer.h"
#include "ledger/ledger.h"
#include "link/context.h"
#include "platform/beep.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/folder_watch.h"
#include "platform/folder_watch.h"
#include "platform/journal_disk.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/reload_signal.h"
#include "platform/serial.h"
#include "platform/service_manager.h"
#include "platform/status_signal.h"
#include "platform/stop.h"
#include "platform/wall_time.h"

namespace kestovar {
namespace {

// "kestovar: FILE:LINE: [KA1] EndDelay=70000: Range check error (0..65535)".
void ReportConfigRange(ErrorReporter& reporter, const std::string& path,
                       const ConfigRangeError& e) {
  reporter.Report(ErrorPlace{0, "", path, e.line()}, e.Describe());
}

// The configuration's warnings, each one line naming the file and the line; their count.
size_t WarnAboutConfiguration(const ConfigSource& source, const State& state, FileSystem& files,
                              const ConfigCheckScope& scope, ErrorReporter& reporter) {
  // A missing default file is the documented "every default applies": nothing to warn about.
  if (!source.found) return 0;
  const std::vector<ConfigWarning> warnings = CheckConfiguration(source.ini, state, files, scope);
  for (const ConfigWarning& w : warnings) {
    reporter.Warn(ErrorPlace{0, "", source.path, w.line}, w.text);
  }
  return warnings.size();
}

// --check: reads the configuration as start-up would and prints what it will do, warning of
// what the file may not mean.
int RunCheck(const Options& options, std::ostream& out, ErrorReporter& reporter) {
  const ConfigSource source = ReadConfigSource(options.config_path);
  State state;
  Settings settings;
  try {
    settings = LoadConfiguration(source.ini, state);
  } catch (const ConfigRangeError& e) {
    ReportConfigRange(reporter, source.path, e);
    return kExitConfig;
  }
  std::unique_ptr<FileSystem> files = NewSystemFileSystem();
  size_t warnings = WarnAboutConfiguration(source, state, *files, {}, reporter);
  // Checking the defaults is seldom what was meant: the file is elsewhere, or misnamed.
  if (!source.found) {
    reporter.Warn(ErrorPlace{}, "no configuration file: " + DescribeSource(source));
    ++warnings;
  }
  out << PrintableLines(FormatCheckTable(state, settings, DescribeSource(source), ServiceStateFolder()))
      << std::flush;
  return options.strict && warnings > 0 ? kExitFailure : kExitOk;
}

// The system's services for one run.
struct SystemServices {
  explicit SystemServices(StopSignal& stop)
      : clock(NewSystemClock(stop)), ports(NewSystemSerialPorts(stop)),
        files(NewSystemFileSystem()), beeper(NewSystemBeeper()) {}
  std::unique_ptr<Clock> clock;
  std::unique_ptr<SerialPorts> ports;
  std::unique_ptr<FileSystem> files;
  std::unique_ptr<Beeper> beeper;
};

// --probe, with the lock held: each register asked once; 0 when all answered.
int RunProbeMode(const Options& options, StopSignal& stop, ErrorReporter& reporter,
                 LogOutput& log, std::ostream& out) {
  const ConfigSource source = ReadConfigSource(options.config_path);
  SystemServices sys(stop);
  LineTrace trace([&log](const std::string& line) { log.Line(LogPriority::kDebug, line); });
  State state;
  try {
    LoadConfiguration(source.ini, state);
  } catch (const ConfigRangeError& e) {
    ReportConfigRange(reporter, source.path, e);
    return kExitConfig;
  }
  Context ctx{state, *sys.clock, *sys.ports, *sys.files, *sys.beeper, stop,
              options.trace ? &trace : nullptr};
  return RunProbe(ctx, out) ? kExitOk : kExitFailure;
}

// Writes a status block where the shell wants it, as one piece.
void WriteStatus(const std::string& block, LogOutput& log, const ShellHooks& hooks) {
  if (hooks.status) {
    log.Exclusive([&] { hooks.status(block); });
  } else {
    log.Block(LogPriority::kInfo, block);
  }
}

// The status for whoever asked: the block for the log when the signal asked, and each client
// its answer.
void DeliverStatus(const StatusSnapshot& snap, StatusRequest& request, LogOutput& log,
                   const ShellHooks& hooks) {
  if (request.TakeLogAsked()) WriteStatus(FormatStatus(snap, LocalTimeOfDay), log, hooks);
  request.AnswerClients([&snap](std::string_view line) {
    return AnswerStatusRequest(line, snap, LocalTimeOfDay, UtcNowMs());
  });
}

// The receipt journal, when one is configured; it is read before the first receipt.
struct SystemJournal {
  SystemJournal(const Settings& settings, const std::optional<std::string>& state_folder) {
    if (const std::string folder = JournalFolder(settings, state_folder); !folder.empty()) {
      disk = NewSystemJournalDisk();
      journal = std::make_unique<ReceiptJournal>(*disk, folder, UtcNowMs, JournalLimitsOf(settings));
    }
  }
  std::unique_ptr<JournalDisk> disk;
  std::unique_ptr<ReceiptJournal> journal;
};

// What every run of the polling shares, from start-up to the stop, across reloads.
struct DriverRun {
  const Options& options;
  StopSignal& stop;
  StatusRequest& status;
  ReloadRequest& reload;
  ErrorReporter& reporter;
  LogOutput& log;
  const ShellHooks& hooks;
  ServiceNotifier& notifier;
  SystemServices& sys;
  LineTrace& trace;
  ReceiptJournal* journal;  // null: none
  ReceiptLedger& ledger;    // every receipt's fate, whichever register or lane serves it
  MetricsCounts& counts;    // receipts since start, for the metrics file
  int64_t started_ms;       // when the driver started (the system clock)
  ResultFiles& results;     // the sales application's answers (Results=)
};

// The metrics file of a run, when one is configured: `gather` makes the registers' part of it.
// Written at the next sleep after a receipt, and at least every minute.
class MetricsChore {
 public:
  MetricsChore(DriverRun& run, const Settings& settings, std::function<std::vector<RegisterStatus>()> gather)
      : run_(run), gather_(std::move(gather)) {
    if (!settings.MetricsFile.empty()) file_ = std::make_unique<MetricsFile>(settings.MetricsFile, run.reporter);
  }
  void operator()() {
    if (!file_) return;
    const int64_t now = run_.sys.clock->NowMs();
    if (!run_.counts.TakeChanged() && !file_->Due(now, kMetricsEveryMs)) return;
    try {
      MetricsSnapshot snap;
      snap.registers = gather_();
      snap.totals = run_.counts.Get();
      snap.now_ms = now;
      snap.started_ms = run_.started_ms;
      if (run_.journal != nullptr) snap.journal_writable = run_.journal->Writable();
      file_->Write(FormatMetrics(snap), now);
    } catch (const std::exception& e) {
      run_.reporter.Report(ErrorPlace{}, std::string("cannot write the metrics file: ") + e.what(), LineKind::kReason);
    }
  }

 private:
  DriverRun& run_;
  std::function<std::vector<RegisterStatus>()> gather_;
  std::unique_ptr<MetricsFile> file_;
};

// Parallel: one lane per serial line, each on a thread of its own with its own system clock and
// ports (whose sleeps feed the watchdog and answer status requests from the board), until every
// lane has ended (kReload: each at its quiet point). The journal, the error lines, the trace and
// the status are shared.
RunEnd RunLanes(DriverRun& run, const State& state, const Settings& settings, CarriedOver& carried) {
  StatusBoard board;
  board.Publish(0, ViewRegisters(state, {}, nullptr), 0);  // every register, none probed yet
  const std::vector<LanePlan> plans = PlanLanes(state);
  LaneNotifier notifier(run.notifier, plans.size());

  const std::function<void()> answer = [&] {
    try {
      StatusSnapshot snap = GatherStatus(board.Views(), *run.sys.files, run.sys.clock->NowMs());
      snap.completed = board.Completed();
      if (run.journal != nullptr) snap.journal_folder = run.journal->folder();
      DeliverStatus(snap, run.status, run.log, run.hooks);
    } catch (const std::exception& e) {
      run.reporter.Report(ErrorPlace{}, std::string("cannot write the status: ") + e.what(),
                          LineKind::kReason);
    }
  };
  // A lane's clock: the system's, feeding the watchdog through the lanes' gate, answering status.
  struct LaneClock : public Clock {
    LaneClock(StopSignal& lane_stop, int64_t watchdog_ms, std::function<void()> ping,
              StatusRequest& status, std::function<void()> answer)
        : system(NewSystemClock(lane_stop)), watchdog(*system, watchdog_ms, std::move(ping)),
          clock(watchdog, status, std::move(answer)) {}
    int64_t NowMs() override { return clock.NowMs(); }
    bool SleepUntil(int64_t deadline_ms) override { return clock.SleepUntil(deadline_ms); }
    using Clock::SleepUntilOrWoken;
    SleepEnd SleepUntilOrWoken(int64_t deadline_ms, const intptr_t* wakes, size_t count,
                               size_t* woken) override {
      return clock.SleepUntilOrWoken(deadline_ms, wakes, count, woken);
    }
    std::unique_ptr<Clock> system;
    WatchdogClock watchdog;
    StatusClock clock;
  };
  MetricsChore metrics(run, settings, [&] {
    return GatherStatus(board.Views(), *run.sys.files, run.sys.clock->NowMs()).registers;
  });
  size_t made = 0;  // lanes are made in order, on this thread
  const LaneServicesMaker make = [&](StopSignal& lane_stop) {
    const size_t lane = made++;
    LaneServices s;
    auto clock = std::make_unique<LaneClock>(lane_stop, run.notifier.WatchdogMs(),
                                             [&notifier, lane] { notifier.Ping(lane); }, run.status, answer);
    clock->clock.SetChore([&metrics] { metrics(); }, kMetricsEveryMs);
    s.ports = std::make_unique<ExchangePorts>(NewSystemSerialPorts(lane_stop), clock->clock);
    s.clock = std::move(clock);
    return s;
  };
  LaneShared shared{run.stop, *run.sys.files, *run.sys.beeper, run.options.trace ? &run.trace : nullptr,
                    run.reporter, board};
  shared.ledger = &run.ledger;
  shared.reload = &run.reload;
  shared.results = &run.results;
  if (settings.Wake && !run.options.once) shared.new_watch = NewFolderWatch;
  std::vector<std::unique_ptr<Lane>> lanes = MakeLanes(state, shared, make);
  // The receipts registered so far are counted once, by the first lane.
  CarriedOver rest = carried;
  rest.cycles.completed = 0;
  for (size_t k = 0; k < lanes.size(); ++k) {
    lanes[k]->TakeOver(k == 0 ? carried : rest);
    lanes[k]->OnOutcome([&run](int number, const ReceiptOutcome& o) { run.counts.Count(number, o); });
  }

  notifier.Ready(StatusSummary(board.Views(), board.Completed()));
  for (auto& lane : lanes) {
    // Sent when it changed: one datagram per lane's cycle at most.
    lane->AfterCycle([&] { notifier.Status(StatusSummary(board.Views(), board.Completed())); });
  }
  LaneThreads threads(lanes, settings.Time2Read, run.options.once);
  if (run.hooks.lanes_wait) run.hooks.lanes_wait(run.stop, run.status, [&threads] { return threads.AllEnded(); });
  const RunEnd end = threads.Join();
  CarriedOver next;
  for (const auto& lane : lanes) lane->HandOver(&next);
  carried = std::move(next);
  return end;
}

// The one cycle over every register, from its start-up probes to a stop or a reload.
// *stopped_in_startup tells a stop during the probes.
RunEnd RunOneCycle(DriverRun& run, State& state, const Settings& settings, CarriedOver& carried,
                   bool* stopped_in_startup) {
  ServiceNotifier& notifier = run.notifier;
  // Every sleep feeds the service manager's watchdog, the long wait between cycles included.
  WatchdogClock watchdog(*run.sys.clock, notifier.WatchdogMs(), [&notifier] { notifier.Send("WATCHDOG=1"); });
  // The status block, written at the next sleep outside an exchange after a request. It only
  // reads.
  std::vector<bool> answered;  // filled once start-up has probed every register
  const PollingCycle* cycle_seen = nullptr;
  StatusClock clock(watchdog, run.status, [&] {
    try {
      StatusSnapshot snap = GatherStatus(state, answered, cycle_seen, *run.sys.files, clock.NowMs(),
                                         &carried.port_errors);
      if (cycle_seen == nullptr) snap.completed = carried.cycles.completed;
      if (run.journal != nullptr) snap.journal_folder = run.journal->folder();
      DeliverStatus(snap, run.status, run.log, run.hooks);
    } catch (const std::exception& e) {
      run.reporter.Report(ErrorPlace{}, std::string("cannot write the status: ") + e.what(),
                          LineKind::kReason);
    }
  });
  MetricsChore metrics(run, settings, [&] {
    return GatherStatus(state, answered, cycle_seen, *run.sys.files, clock.NowMs(), &carried.port_errors).registers;
  });
  clock.SetChore([&metrics] { metrics(); }, kMetricsEveryMs);
  ExchangePorts exchange_ports(*run.sys.ports, clock);
  // With Wake the cycle's file system notes what the cycle itself touched, so that only a drop
  // ends the wait early.
  std::optional<DropWake> wake;
  if (settings.Wake && !run.options.once) wake.emplace(state, *run.sys.files, run.reporter, NewFolderWatch());
  Context ctx{state, clock, exchange_ports, wake ? wake->files() : *run.sys.files, *run.sys.beeper, run.stop,
              run.options.trace ? &run.trace : nullptr};

  // After a reload only the registers that are new or changed are probed; the cycle goes on
  // with the register it would have served next.
  const uint8_t next_index = state.CurrentIndex;
  const auto probe = [&](int i) { return carried.Probes(state.NumberOf(i)); };
  const auto probed = [&](int i) {
    const int number = state.NumberOf(i);
    if (probe(i)) carried.answered[number] = !state.Registers[i].Ident.empty();
    answered.push_back(carried.answered.count(number) != 0 ? carried.answered[number]
                                                          : !state.Registers[i].Ident.empty());
  };
  if (StartupProbes(ctx, run.reporter, probed, &carried.port_errors, probe) == StartupEnd::kStopped) {
    *stopped_in_startup = true;
    return RunEnd::kStopped;
  }
  if (!carried.everything) state.CurrentIndex = next_index;

  PollingCycle cycle(ctx, run.reporter, &run.ledger);
  cycle.AnswerInto(&run.results);
  cycle.Remember(carried.cycles);
  cycle.EndAfterReceiptWhen([&run] { return run.reload.Pending(); });
  cycle.OnOutcome([&run](int number, const ReceiptOutcome& o) { run.counts.Count(number, o); });
  cycle_seen = &cycle;
  std::string summary = StatusSummary(state, answered, &cycle, &carried.port_errors);
  notifier.Send("READY=1\nSTATUS=" + summary);
  const CycleRunner run_cycle = [&] {
    const CycleEnd end = cycle.Timer1Timer();
    // Sent when it changed: one datagram per cycle at most.
    if (std::string now = StatusSummary(state, answered, &cycle, &carried.port_errors); now != summary) {
      summary = std::move(now);
      notifier.Send("STATUS=" + summary);
    }
    return end;
  };
  RunEnd end;
  if (run.options.once) {
    end = RunOnce(run_cycle);
  } else if (run.hooks.loop) {
    end = run.hooks.loop(clock, run.stop, run.status, run_cycle, settings.Time2Read, wake ? &*wake : nullptr);
  } else {
    end = RunTimerLoop(clock, run_cycle, settings.Time2Read, wake ? &*wake : nullptr, &run.reload);
  }
  carried.cycles = cycle.Memory();
  return end;
}

// A reload at a quiet point: the configuration read again; a valid one replaces `state` and
// `settings` (one line says what changed, and which registers are probed again), an invalid
// one is reported line by line and changes nothing.
void Reload(DriverRun& run, ConfigSource& source, State& state, Settings& settings, CarriedOver& carried) {
  ConfigSource next;
  try {
    next = ReadConfigSource(run.options.config_path);
  } catch (const ConfigFileError& e) {
    run.reporter.Report(ErrorPlace{0, "", e.path(), 0}, std::string(e.what()) + "; reload refused, the running configuration stays");
    return;
  }
  State fresh;
  Settings fresh_settings;
  try {
    fresh_settings = LoadStartup(fresh, next.ini);
  } catch (const ConfigRangeError& e) {
    std::vector<ConfigRangeError> errors = FindRangeErrors(next.ini);
    if (errors.empty()) errors.push_back(e);
    for (const ConfigRangeError& error : errors) ReportConfigRange(run.reporter, next.path, error);
    run.reporter.Report(ErrorPlace{0, "", next.path, 0},
                        "reload refused: " + std::to_string(errors.size()) +
                            (errors.size() == 1 ? " value" : " values") +
                            " out of range; the running configuration stays");
    return;
  }
  ConfigCheckScope scope;
  scope.folders = false;  // the probes below make them, and say so
  WarnAboutConfiguration(next, fresh, *run.sys.files, scope, run.reporter);
  // The journal holds what this run registered: it moves at the next start.
  if (JournalFolder(fresh_settings, run.hooks.state_folder) != JournalFolder(settings, run.hooks.state_folder)) {
    run.reporter.Warn(ErrorPlace{0, "", next.path, 0},
                      "[General] Journal= changes at the next start; until then the journal stays " +
                          (run.journal != nullptr ? run.journal->folder() : std::string("off")));
    fresh_settings.Journal = settings.Journal;
  }
  std::vector<int> to_probe;
  CarryOver(state, &fresh, &to_probe);
  run.reporter.Notice(ErrorPlace{}, "reloaded " + DescribeSource(next) + ": " +
                                        DescribeChanges(state, settings, fresh, fresh_settings));
  carried.everything = false;
  carried.probe.clear();
  for (int n : to_probe) {
    carried.probe.insert(n);
    carried.ForgetRegister(n);
  }
  for (int n = fresh.RegisterCount + 1; n <= state.RegisterCount && n <= 10; ++n) carried.ForgetRegister(n);
  source = std::move(next);
  state = fresh;
  settings = fresh_settings;
}

// Start-up, the run loop and its reloads, with the lock held.
int RunDriver(const Options& options, StopSignal& stop, StatusRequest& status, ReloadRequest& reload,
              ErrorReporter& reporter, LogOutput& log, const ShellHooks& hooks,
              const std::string& lock_dir) {
  ConfigSource source = ReadConfigSource(options.config_path);

  SystemServices sys(stop);
  std::unique_ptr<ServiceNotifier> notifier = NewServiceNotifier();
  LineTrace trace([&log](const std::string& line) { log.Line(LogPriority::kDebug, line); });
  State state;

  Settings settings;
  try {
    settings = LoadStartup(state, source.ini);
  } catch (const ConfigRangeError& e) {
    // A half-read table is never polled.
    ReportConfigRange(reporter, source.path, e);
    return kExitConfig;
  }
  // Said once the table is read, before the probes: what this run serves, and what the file
  // may not mean (start-up reports a folder it cannot create itself).
  reporter.Notice(ErrorPlace{}, StartedLine(KESTOVAR_VERSION, DescribeSource(source), state,
                                            DescribeLock(lock_dir)));
  ConfigCheckScope scope;
  scope.folders = false;
  WarnAboutConfiguration(source, state, *sys.files, scope, reporter);

  SystemJournal journal(settings, hooks.state_folder);
  if (journal.journal) {
    // A journal another copy writes would have its receipts judged by this copy's registers. A
    // folder that cannot be read yet is taken up later, before the first receipt.
    std::string why;
    bool elsewhere = false;
    if (!journal.journal->Load(&why, &elsewhere) && elsewhere) {
      reporter.Report(ErrorPlace{}, "journal " + journal.journal->folder() + ": " + why +
                                        ": each copy needs a journal folder of its own ([General] Journal=)");
      return kExitFailure;
    }
  }
  // One ledger for the process, kept across reloads.
  ReceiptLedger ledger(*sys.files, journal.journal.get(), state.Numbers());
  MetricsCounts counts;
  ResultFiles results(reporter);
  DriverRun run{options, stop, status, reload, reporter, log, hooks, *notifier, sys, trace,
                journal.journal.get(), ledger, counts, sys.clock->NowMs(), results};
  CarriedOver carried;
  for (;;) {
    bool stopped_in_startup = false;
    // Without registers there are no lanes: the one cycle (which does nothing) keeps the
    // program polling until the stop, as without Parallel.
    const RunEnd end = settings.Parallel && state.RegisterCount > 0
                           ? RunLanes(run, state, settings, carried)
                           : RunOneCycle(run, state, settings, carried, &stopped_in_startup);
    // Before the first cycle nothing was registered; after a reload the run ends as any other.
    if (stopped_in_startup && carried.everything) {
      reporter.Notice(ErrorPlace{}, "stopped during start-up");
      return kExitOk;
    }
    // A stop asked while the polling made room for a reload wins: no reload, the orderly end.
    if (end != RunEnd::kReload || stop.Requested()) {
      notifier->Send("STOPPING=1");
      reporter.Notice(ErrorPlace{}, StoppedLine(carried.cycles.completed));
      return end == RunEnd::kOnceError ? kExitFailure : kExitOk;
    }
    // The service manager hears of the reload until the next READY (sent once the probes of
    // what changed are done).
    notifier->Send(ReloadingMessage());
    reload.Take();
    Reload(run, source, state, settings, carried);
    // What a register no longer configured left open of a file waits for the operator now.
    ledger.SetRegisters(state.Numbers());
  }
}

}  // namespace

int RunProgram(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  return RunProgram(args, out, err, ShellHooks{});
}

int RunProgram(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
               const ShellHooks& given) {
  const ShellHooks& hooks = given;
  // Error lines, trace lines and status blocks are written one writer at a time: with lanes they
  // come from several threads.
  LogOutput log(err, StderrIsJournal());
  ErrorReporter::KindSink errors;
  if (hooks.errors) {
    errors = [&log, &hooks](const std::string& line, LineKind kind) {
      log.Exclusive([&] { hooks.errors(line, kind); });
    };
  } else {
    errors = [&log](const std::string& line, LineKind kind) { log.Line(PriorityOf(kind), line); };
  }
  // Where names are bytes (POSIX), the lines are made text: the service manager keeps text only.
  ErrorReporter reporter(errors, LinesAreUtf8() ? LineText::kUtf8 : LineText::kBytes);
  try {
    std::string usage_error;
    const std::optional<Options> options = ParseOptions(args, &usage_error);
    if (!options) {
      reporter.Report(ErrorPlace{}, usage_error + " (try 'kestovar --help')");
      return kExitUsage;
    }
    if (options->help) {
      out << UsageText() << std::flush;
      return kExitOk;
    }
    if (options->version) {
      out << "kestovar " << KESTOVAR_VERSION << '\n' << std::flush;
      return kExitOk;
    }
    if (options->status) {
      if (!hooks.ask_status) {
        reporter.Report(ErrorPlace{}, "--status is not served here");
        return kExitFailure;
      }
      return hooks.ask_status(options->json, out, reporter);
    }
    if (options->check) return RunCheck(*options, out, reporter);
    if (options->journal) return RunJournalListing(*options, hooks.state_folder, out, reporter);
    if (options->release) return RunRelease(*options, hooks.state_folder, out, reporter);

    // The stop is armed before anything can take long, so a signal at any later point ends
    // the program the orderly way.
    std::unique_ptr<StopSignal> stop = InstallStopSignal();
    // SIGUSR1 and SIGHUP would otherwise end the process.
    std::unique_ptr<StatusRequest> status = InstallStatusSignal();
    std::unique_ptr<ReloadRequest> reload = InstallReloadSignal();

    const std::string lock_dir = InstanceLockDir();
    std::unique_ptr<InstanceLock> lock;
    std::string lock_error;
    switch (AcquireInstanceLock(lock_dir, &lock, &lock_error)) {
      case LockOutcome::kAcquired: break;
      case LockOutcome::kHeldElsewhere:
        // Started by hand, a silent exit would look like a register that does not answer.
        if (options->once || options->trace || options->probe) {
          reporter.Report(ErrorPlace{}, "another copy of kestovar is running (" +
                                            DescribeLock(lock_dir) +
                                            "): stop it first, e.g. " + StopServiceCommand());
          return options->probe ? kExitFailure : kExitOk;
        }
        return kExitOk;
      case LockOutcome::kFailed:
        // The reason names the lock file.
        reporter.Report(ErrorPlace{}, "cannot take the single-instance lock: " + lock_error);
        return kExitFailure;
    }
    if (options->probe) return RunProbeMode(*options, *stop, reporter, log, out);
    // Served only once the lock is ours: a second copy must not take the first one's socket.
    // A --once run is over before anyone could ask.
    std::unique_ptr<StatusRequest> served;
    if (hooks.serve_status && !options->once) served = hooks.serve_status(*status, reporter);
    return RunDriver(*options, *stop, served ? *served : *status, *reload, reporter, log, hooks, lock_dir);
  } catch (const ConfigFileError& e) {
    reporter.Report(ErrorPlace{0, "", e.path(), 0}, e.what());
    return kExitConfig;
  } catch (const std::exception& e) {
    reporter.Report(ErrorPlace{}, e.what());
    return kExitFailure;
  }
}

}  // namespace kestovar
