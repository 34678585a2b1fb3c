#include "app/program.h"

#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "app/check_table.h"
#include "app/config_source.h"
#include "app/lanes.h"
#include "app/line_output.h"
#include "app/options.h"
#include "app/run_loop.h"
#include "app/startup.h"
#include "app/status.h"
#include "app/status_board.h"
#include "app/status_clock.h"
#include "app/trace.h"
#include "config/configuration.h"
#include "config/errors.h"
#include "jobs/cycle.h"
#include "jobs/report.h"
#include "link/context.h"
#include "platform/beep.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/serial.h"
#include "platform/status_signal.h"
#include "platform/stop.h"
#include "platform/wall_time.h"

namespace kestovar {
namespace {

// "kestovar: FILE:LINE: [KA1] EndDelay: Range check error".
void ReportConfigRange(ErrorReporter& reporter, const std::string& path,
                       const ConfigRangeError& e) {
  reporter.Report(ErrorPlace{0, "", path, e.line()},
                  "[" + e.section() + "] " + e.key() + ": " + e.what());
}

// --check: reads the configuration as start-up would and prints what it will do.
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
  out << FormatCheckTable(state, settings, DescribeSource(source)) << std::flush;
  return kExitOk;
}

// Writes a status block where the shell wants it, as one piece.
void WriteStatus(const std::string& block, LineOutput& output, const ShellHooks& hooks) {
  if (hooks.status) {
    output.Exclusive([&] { hooks.status(block); });
  } else {
    output.Block(block);
  }
}

// Parallel: one lane per serial line, each on a thread of its own with its own system clock and
// ports (whose sleeps answer status requests from the board), until every lane has ended.
int RunParallel(const Options& options, const State& state, const Settings& settings,
                StopSignal& stop, StatusRequest& status, ErrorReporter& reporter,
                LineOutput& output, const ShellHooks& hooks) {
  std::unique_ptr<Clock> main_clock = NewSystemClock(stop);  // only its NowMs is used
  std::unique_ptr<FileSystem> files = NewSystemFileSystem();
  std::unique_ptr<Beeper> beeper = NewSystemBeeper();
  LineTrace trace([&output](const std::string& line) { output.Line(line); });
  StatusBoard board;
  board.Publish(ViewRegisters(state, {}, nullptr));  // every register, none probed yet

  const std::function<void()> answer = [&] {
    try {
      WriteStatus(FormatStatus(GatherStatus(board.Views(), *files, main_clock->NowMs()), LocalTimeOfDay),
                  output, hooks);
    } catch (const std::exception& e) {
      reporter.Report(ErrorPlace{}, std::string("cannot write the status: ") + e.what(),
                      LineKind::kReason);
    }
  };
  const LaneServicesMaker make = [&status, &answer](StopSignal& lane_stop) {
    LaneServices s;
    auto clock = std::make_unique<StatusClock>(NewSystemClock(lane_stop), status, answer);
    s.ports = std::make_unique<ExchangePorts>(NewSystemSerialPorts(lane_stop), *clock);
    s.clock = std::move(clock);
    return s;
  };
  const LaneShared shared{stop, *files, *beeper, options.trace ? &trace : nullptr, reporter, board};
  std::vector<std::unique_ptr<Lane>> lanes = MakeLanes(state, shared, make);

  LaneThreads threads(lanes, settings.Time2Read, options.once);
  if (hooks.lanes_wait) hooks.lanes_wait(stop, [&threads] { return threads.AllEnded(); });
  const RunEnd end = threads.Join();
  return end == RunEnd::kOnceError ? kExitFailure : kExitOk;
}

// Start-up and the run loop, with the lock held.
int RunDriver(const Options& options, StopSignal& stop, StatusRequest& status,
              ErrorReporter& reporter, LineOutput& output, const ShellHooks& hooks) {
  const ConfigSource source = ReadConfigSource(options.config_path);

  State state;
  Settings settings;
  try {
    settings = LoadStartup(state, source.ini);
  } catch (const ConfigRangeError& e) {
    // A half-read table is never polled.
    ReportConfigRange(reporter, source.path, e);
    return kExitConfig;
  }
  // Without registers there are no lanes: the one cycle (which does nothing) keeps the program
  // polling until the stop, as without Parallel.
  if (settings.Parallel && state.RegisterCount > 0) {
    return RunParallel(options, state, settings, stop, status, reporter, output, hooks);
  }

  std::unique_ptr<Clock> system_clock = NewSystemClock(stop);
  std::unique_ptr<SerialPorts> ports = NewSystemSerialPorts(stop);
  std::unique_ptr<FileSystem> files = NewSystemFileSystem();
  std::unique_ptr<Beeper> beeper = NewSystemBeeper();
  LineTrace trace([&output](const std::string& line) { output.Line(line); });

  // The status block, written at the next sleep outside an exchange after a request. It only
  // reads.
  std::vector<bool> answered;  // filled once start-up has probed every register
  const PollingCycle* cycle_seen = nullptr;
  StatusClock clock(*system_clock, status, [&] {
    try {
      const StatusSnapshot snap = GatherStatus(state, answered, cycle_seen, *files, clock.NowMs());
      WriteStatus(FormatStatus(snap, LocalTimeOfDay), output, hooks);
    } catch (const std::exception& e) {
      reporter.Report(ErrorPlace{}, std::string("cannot write the status: ") + e.what(),
                      LineKind::kReason);
    }
  });
  ExchangePorts exchange_ports(*ports, clock);
  Context ctx{state, clock, exchange_ports, *files, *beeper, stop,
              options.trace ? &trace : nullptr};

  if (StartupProbes(ctx, reporter) == StartupEnd::kStopped) return kExitOk;
  for (int i = 1; i <= state.RegisterCount; ++i) answered.push_back(!state.Registers[i].Ident.empty());

  PollingCycle cycle(ctx, reporter);
  cycle_seen = &cycle;
  const CycleRunner run_cycle = [&cycle] { return cycle.Timer1Timer(); };
  const RunEnd end = options.once ? RunOnce(run_cycle)
                                  : hooks.loop(clock, stop, status, run_cycle, settings.Time2Read);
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
                    uint32_t time2read_ms) { return RunTimerLoop(clock, cycle, time2read_ms); };
  }
  // Error lines, trace lines and status blocks are written one at a time: with lanes they come
  // from several threads.
  LineOutput output(err);
  ErrorReporter::KindSink errors;
  if (hooks.errors) {
    errors = [&output, &hooks](const std::string& line, LineKind kind) {
      output.Exclusive([&] { hooks.errors(line, kind); });
    };
  } else {
    errors = [&output](const std::string& line, LineKind) { output.Line(line); };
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
    if (options->check) return RunCheck(*options, out, reporter);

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
      case LockOutcome::kHeldElsewhere: return kExitOk;
      case LockOutcome::kFailed:
        // The reason names the lock file.
        reporter.Report(ErrorPlace{}, "cannot take the single-instance lock: " + lock_error);
        return kExitFailure;
    }
    return RunDriver(*options, *stop, *status, reporter, output, hooks);
  } catch (const ConfigFileError& e) {
    reporter.Report(ErrorPlace{0, "", e.path(), 0}, e.what());
    return kExitConfig;
  } catch (const std::exception& e) {
    reporter.Report(ErrorPlace{}, e.what());
    return kExitFailure;
  }
}

}  // namespace kestovar
