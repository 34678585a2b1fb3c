#include "app/program.h"

#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "app/check_table.h"
#include "app/config_source.h"
#include "app/journal_commands.h"
#include "app/options.h"
#include "app/run_loop.h"
#include "app/startup.h"
#include "app/status.h"
#include "app/status_clock.h"
#include "app/trace.h"
#include "config/configuration.h"
#include "config/errors.h"
#include "jobs/cycle.h"
#include "jobs/report.h"
#include "journal/writer.h"
#include "link/context.h"
#include "platform/beep.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/journal_disk.h"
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

// Start-up and the run loop, with the lock held.
int RunDriver(const Options& options, StopSignal& stop, StatusRequest& status,
              ErrorReporter& reporter, std::ostream& err, const ShellHooks& hooks) {
  const ConfigSource source = ReadConfigSource(options.config_path);

  std::unique_ptr<Clock> system_clock = NewSystemClock(stop);
  std::unique_ptr<SerialPorts> ports = NewSystemSerialPorts(stop);
  std::unique_ptr<FileSystem> files = NewSystemFileSystem();
  std::unique_ptr<Beeper> beeper = NewSystemBeeper();
  LineTrace trace([&err](const std::string& line) { err << line << '\n' << std::flush; });
  State state;

  // The status block, written at the next sleep outside an exchange after a request. It only
  // reads.
  std::vector<bool> answered;  // filled once start-up has probed every register
  const PollingCycle* cycle_seen = nullptr;
  const ReceiptJournal* journal_seen = nullptr;
  StatusClock clock(*system_clock, status, [&] {
    try {
      StatusSnapshot snap = GatherStatus(state, answered, cycle_seen, *files, clock.NowMs());
      if (journal_seen != nullptr) snap.journal_folder = journal_seen->folder();
      const std::string block = FormatStatus(snap, LocalTimeOfDay);
      if (hooks.status) {
        hooks.status(block);
      } else {
        err << block << std::flush;
      }
    } catch (const std::exception& e) {
      reporter.Report(ErrorPlace{}, std::string("cannot write the status: ") + e.what(),
                      LineKind::kReason);
    }
  });
  ExchangePorts exchange_ports(*ports, clock);
  Context ctx{state, clock, exchange_ports, *files, *beeper, stop,
              options.trace ? &trace : nullptr};

  Settings settings;
  try {
    if (FormCreate(ctx, source.ini, reporter, &settings) == StartupEnd::kStopped) return kExitOk;
  } catch (const ConfigRangeError& e) {
    // A half-read table is never polled.
    ReportConfigRange(reporter, source.path, e);
    return kExitConfig;
  }
  for (int i = 1; i <= state.RegisterCount; ++i) answered.push_back(!state.Registers[i].Ident.empty());

  // The receipt journal, when one is configured; it is read before the first receipt.
  std::unique_ptr<JournalDisk> journal_disk;
  std::unique_ptr<ReceiptJournal> journal;
  if (const std::string folder = JournalFolder(settings); !folder.empty()) {
    journal_disk = NewSystemJournalDisk();
    journal = std::make_unique<ReceiptJournal>(*journal_disk, folder, UtcNowMs);
    journal_seen = journal.get();
  }
  PollingCycle cycle(ctx, reporter, journal.get());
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
  if (!hooks.errors) {
    hooks.errors = [&err](const std::string& line, LineKind) { err << line << '\n' << std::flush; };
  }
  ErrorReporter reporter(hooks.errors);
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
    if (options->journal) return RunJournalListing(*options, out, reporter);
    if (options->release) return RunRelease(*options, out, reporter);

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
    return RunDriver(*options, *stop, *status, reporter, err, hooks);
  } catch (const ConfigFileError& e) {
    reporter.Report(ErrorPlace{0, "", e.path(), 0}, e.what());
    return kExitConfig;
  } catch (const std::exception& e) {
    reporter.Report(ErrorPlace{}, e.what());
    return kExitFailure;
  }
}

}  // namespace kestovar
