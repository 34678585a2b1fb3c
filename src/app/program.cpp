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
#include "app/log_output.h"
#include "app/journal_commands.h"
#include "app/lane_notifier.h"
#include "app/lanes.h"
#include "app/options.h"
#include "app/probe.h"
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
#include "jobs/cycle.h"
#include "jobs/report.h"
#include "journal/writer.h"
#include "link/context.h"
#include "platform/beep.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/folder_watch.h"
#include "platform/journal_disk.h"
#include "platform/process.h"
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
      journal = std::make_unique<ReceiptJournal>(*disk, folder, UtcNowMs);
    }
  }
  std::unique_ptr<JournalDisk> disk;
  std::unique_ptr<ReceiptJournal> journal;
};

// Parallel: one lane per serial line, each on a thread of its own with its own system clock and
// ports (whose sleeps feed the watchdog and answer status requests from the board), until every
// lane has ended. The journal, the error lines, the trace and the status are shared.
int RunParallel(const Options& options, const State& state, const Settings& settings,
                StopSignal& stop, StatusRequest& status, ErrorReporter& reporter, LogOutput& log,
                const ShellHooks& hooks, ServiceNotifier& service) {
  SystemServices sys(stop);  // its clock's NowMs and its files and beeper are shared
  LineTrace trace([&log](const std::string& line) { log.Line(LogPriority::kDebug, line); });
  SystemJournal journal(settings, hooks.state_folder);
  StatusBoard board;
  board.Publish(0, ViewRegisters(state, {}, nullptr), 0);  // every register, none probed yet
  const std::vector<LanePlan> plans = PlanLanes(state);
  LaneNotifier notifier(service, plans.size());

  const std::function<void()> answer = [&] {
    try {
      StatusSnapshot snap = GatherStatus(board.Views(), *sys.files, sys.clock->NowMs());
      snap.completed = board.Completed();
      if (journal.journal) snap.journal_folder = journal.journal->folder();
      DeliverStatus(snap, status, log, hooks);
    } catch (const std::exception& e) {
      reporter.Report(ErrorPlace{}, std::string("cannot write the status: ") + e.what(),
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
  size_t made = 0;  // lanes are made in order, on this thread
  const LaneServicesMaker make = [&](StopSignal& lane_stop) {
    const size_t lane = made++;
    LaneServices s;
    auto clock = std::make_unique<LaneClock>(lane_stop, service.WatchdogMs(),
                                             [&notifier, lane] { notifier.Ping(lane); }, status, answer);
    s.ports = std::make_unique<ExchangePorts>(NewSystemSerialPorts(lane_stop), clock->clock);
    s.clock = std::move(clock);
    return s;
  };
  LaneShared shared{stop, *sys.files, *sys.beeper, options.trace ? &trace : nullptr, reporter, board};
  shared.journal = journal.journal.get();
  if (settings.Wake && !options.once) shared.new_watch = NewFolderWatch;
  std::vector<std::unique_ptr<Lane>> lanes = MakeLanes(state, shared, make);

  notifier.Ready(StatusSummary(board.Views(), 0));
  for (auto& lane : lanes) {
    // Sent when it changed: one datagram per lane's cycle at most.
    lane->AfterCycle([&] { notifier.Status(StatusSummary(board.Views(), board.Completed())); });
  }
  LaneThreads threads(lanes, settings.Time2Read, options.once);
  if (hooks.lanes_wait) hooks.lanes_wait(stop, status, [&threads] { return threads.AllEnded(); });
  const RunEnd end = threads.Join();
  notifier.Stopping();
  reporter.Notice(ErrorPlace{}, StoppedLine(board.Completed()));
  return end == RunEnd::kOnceError ? kExitFailure : kExitOk;
}

// Start-up and the run loop, with the lock held.
int RunDriver(const Options& options, StopSignal& stop, StatusRequest& status,
              ErrorReporter& reporter, LogOutput& log, const ShellHooks& hooks,
              const std::string& lock_dir) {
  const ConfigSource source = ReadConfigSource(options.config_path);

  SystemServices sys(stop);
  std::unique_ptr<ServiceNotifier> notifier = NewServiceNotifier();
  LineTrace trace([&log](const std::string& line) { log.Line(LogPriority::kDebug, line); });
  State state;

  // Said once the table is read, before the probes: what this run serves, and what the file
  // may not mean (start-up reports a folder it cannot create itself).
  const auto loaded = [&] {
    reporter.Notice(ErrorPlace{}, StartedLine(KESTOVAR_VERSION, DescribeSource(source), state,
                                              DescribeLock(lock_dir)));
    ConfigCheckScope scope;
    scope.folders = false;
    WarnAboutConfiguration(source, state, *sys.files, scope, reporter);
  };
  Settings settings;
  try {
    settings = LoadStartup(state, source.ini);
  } catch (const ConfigRangeError& e) {
    // A half-read table is never polled.
    ReportConfigRange(reporter, source.path, e);
    return kExitConfig;
  }
  loaded();
  // Without registers there are no lanes: the one cycle (which does nothing) keeps the program
  // polling until the stop, as without Parallel.
  if (settings.Parallel && state.RegisterCount > 0) {
    return RunParallel(options, state, settings, stop, status, reporter, log, hooks, *notifier);
  }

  // Every sleep feeds the service manager's watchdog, the long wait between cycles included.
  WatchdogClock watchdog(*sys.clock, notifier->WatchdogMs(),
                         [&notifier] { notifier->Send("WATCHDOG=1"); });
  // The status block, written at the next sleep outside an exchange after a request. It only
  // reads.
  std::vector<bool> answered;  // filled once start-up has probed every register
  std::map<int, PortFailure> startup_port_errors;  // start-up's ports that could not be opened
  const PollingCycle* cycle_seen = nullptr;
  const ReceiptJournal* journal_seen = nullptr;
  StatusClock clock(watchdog, status, [&] {
    try {
      StatusSnapshot snap = GatherStatus(state, answered, cycle_seen, *sys.files, clock.NowMs(),
                                         &startup_port_errors);
      if (journal_seen != nullptr) snap.journal_folder = journal_seen->folder();
      DeliverStatus(snap, status, log, hooks);
    } catch (const std::exception& e) {
      reporter.Report(ErrorPlace{}, std::string("cannot write the status: ") + e.what(),
                      LineKind::kReason);
    }
  });
  ExchangePorts exchange_ports(*sys.ports, clock);
  // With Wake the cycle's file system notes what the cycle itself touched, so that only a drop
  // ends the wait early.
  std::optional<DropWake> wake;
  if (settings.Wake && !options.once) wake.emplace(state, *sys.files, reporter, NewFolderWatch());
  Context ctx{state, clock, exchange_ports, wake ? wake->files() : *sys.files, *sys.beeper, stop,
              options.trace ? &trace : nullptr};

  if (StartupProbes(ctx, reporter, {}, &startup_port_errors) == StartupEnd::kStopped) {
    reporter.Notice(ErrorPlace{}, "stopped during start-up");
    return kExitOk;
  }
  for (int i = 1; i <= state.RegisterCount; ++i) answered.push_back(!state.Registers[i].Ident.empty());

  SystemJournal journal(settings, hooks.state_folder);
  journal_seen = journal.journal.get();
  PollingCycle cycle(ctx, reporter, journal.journal.get());
  cycle_seen = &cycle;
  std::string summary = StatusSummary(state, answered, &cycle, &startup_port_errors);
  notifier->Send("READY=1\nSTATUS=" + summary);
  const CycleRunner run_cycle = [&] {
    const CycleEnd end = cycle.Timer1Timer();
    // Sent when it changed: one datagram per cycle at most.
    if (std::string now = StatusSummary(state, answered, &cycle, &startup_port_errors);
        now != summary) {
      summary = std::move(now);
      notifier->Send("STATUS=" + summary);
    }
    return end;
  };
  const RunEnd end = options.once ? RunOnce(run_cycle)
                                  : hooks.loop(clock, stop, status, run_cycle, settings.Time2Read,
                                               wake ? &*wake : nullptr);
  notifier->Send("STOPPING=1");
  reporter.Notice(ErrorPlace{}, StoppedLine(cycle.completed()));
  return end == RunEnd::kOnceError ? kExitFailure : kExitOk;
}

}  // namespace

int RunProgram(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  return RunProgram(args, out, err, ShellHooks{});
}

int RunProgram(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
               const ShellHooks& given) {
  ShellHooks hooks = given;
  if (!hooks.loop) {
    hooks.loop = [](Clock& clock, StopSignal&, StatusRequest&, const CycleRunner& cycle,
                    uint32_t time2read_ms, CycleWake* wake) {
      return RunTimerLoop(clock, cycle, time2read_ms, wake);
    };
  }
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
  ErrorReporter reporter(errors);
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
    // SIGUSR1 would otherwise end the process.
    std::unique_ptr<StatusRequest> status = InstallStatusSignal();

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
    return RunDriver(*options, *stop, served ? *served : *status, reporter, log, hooks, lock_dir);
  } catch (const ConfigFileError& e) {
    reporter.Report(ErrorPlace{0, "", e.path(), 0}, e.what());
    return kExitConfig;
  } catch (const std::exception& e) {
    reporter.Report(ErrorPlace{}, e.what());
    return kExitFailure;
  }
}

}  // namespace kestovar
