#include "app/program.h"

#include <exception>
#include <memory>
#include <optional>

#include "app/check_table.h"
#include "app/config_source.h"
#include "app/options.h"
#include "app/run_loop.h"
#include "app/startup.h"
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
#include "platform/stop.h"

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
int RunDriver(const Options& options, StopSignal& stop, ErrorReporter& reporter,
              std::ostream& err) {
  const ConfigSource source = ReadConfigSource(options.config_path);

  std::unique_ptr<Clock> clock = NewSystemClock(stop);
  std::unique_ptr<SerialPorts> ports = NewSystemSerialPorts(stop);
  std::unique_ptr<FileSystem> files = NewSystemFileSystem();
  std::unique_ptr<Beeper> beeper = NewSystemBeeper();
  LineTrace trace([&err](const std::string& line) { err << line << '\n' << std::flush; });
  State state;
  Context ctx{state, *clock, *ports, *files, *beeper, stop, options.trace ? &trace : nullptr};

  Settings settings;
  try {
    if (FormCreate(ctx, source.ini, reporter, &settings) == StartupEnd::kStopped) return kExitOk;
  } catch (const ConfigRangeError& e) {
    // A half-read table is never polled.
    ReportConfigRange(reporter, source.path, e);
    return kExitConfig;
  }

  PollingCycle cycle(ctx, reporter);
  const CycleRunner run_cycle = [&cycle] { return cycle.Timer1Timer(); };
  const RunEnd end = options.once ? RunOnce(run_cycle)
                                  : RunTimerLoop(*clock, run_cycle, settings.Time2Read);
  return end == RunEnd::kOnceError ? kExitFailure : kExitOk;
}

}  // namespace

int RunProgram(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  ErrorReporter reporter([&err](const std::string& line) { err << line << '\n' << std::flush; });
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
    return RunDriver(*options, *stop, reporter, err);
  } catch (const ConfigFileError& e) {
    reporter.Report(ErrorPlace{0, "", e.path(), 0}, e.what());
    return kExitConfig;
  } catch (const std::exception& e) {
    reporter.Report(ErrorPlace{}, e.what());
    return kExitFailure;
  }
}

}  // namespace kestovar
