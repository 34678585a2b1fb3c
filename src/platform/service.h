#pragma once
// The Windows service "Kestovar": registering it with the service control manager, and running
// under it. The control protocol (ServiceControl, service.cpp) builds everywhere; the rest is
// Windows only (service_win32.cpp): on POSIX the systemd unit does this.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kestovar {

inline constexpr char kServiceName[] = "Kestovar";

// The manager's numbers the control protocol uses (winsvc.h, winerror.h), so that the protocol
// below builds and is tested on every OS.
inline constexpr uint32_t kControlStop = 1;          // SERVICE_CONTROL_STOP
inline constexpr uint32_t kControlInterrogate = 4;   // SERVICE_CONTROL_INTERROGATE
inline constexpr uint32_t kControlShutdown = 5;      // SERVICE_CONTROL_SHUTDOWN
inline constexpr uint32_t kNotImplemented = 120;     // ERROR_CALL_NOT_IMPLEMENTED
inline constexpr uint32_t kServiceSpecific = 1066;   // ERROR_SERVICE_SPECIFIC_ERROR

// The states the service reports, as the service control manager knows them.
enum class ServiceState { kStartPending, kRunning, kStopPending, kStopped };

// One status report to the service control manager.
struct ServiceReport {
  ServiceState state = ServiceState::kStartPending;
  bool accepts_stop = false;   // STOP and SHUTDOWN are accepted
  uint32_t checkpoint = 0;     // grows while a pending state goes on
  uint32_t wait_hint_ms = 0;   // how long until the next report or the end of the pending state
  uint32_t win32_exit = 0;     // 0, or ERROR_SERVICE_SPECIFIC_ERROR with service_exit
  uint32_t service_exit = 0;   // the program's exit status, with ERROR_SERVICE_SPECIFIC_ERROR
};

// The service's side of the control protocol, apart from the OS calls, so it can be tested in
// the process: what each control does and what is reported when. A stop asks `on_stop` (which
// requests the program's stop, as SIGTERM does) and reports STOP_PENDING; while the program
// finishes (a receipt's close and its verdict are never cut), a thread of its own reports a new
// checkpoint every second with a wait hint, until Finished.
class ServiceControl {
 public:
  using Reporter = std::function<void(const ServiceReport&)>;

  static constexpr uint32_t kStopWaitHintMs = 3000;  // more than a close verdict takes
  static constexpr uint32_t kTickMs = 1000;          // between STOP_PENDING checkpoints

  ServiceControl(Reporter report, std::function<void()> on_stop);
  ~ServiceControl();  // ends the checkpoint thread
  ServiceControl(const ServiceControl&) = delete;
  ServiceControl& operator=(const ServiceControl&) = delete;

  // Reports START_PENDING, then RUNNING with STOP and SHUTDOWN accepted: the program polls, and
  // answers a stop, from its start-up on.
  void Started();

  // A control from the manager (a SERVICE_CONTROL_* value); the handler's result: 0 (NO_ERROR),
  // or ERROR_CALL_NOT_IMPLEMENTED for a control the service does not take.
  uint32_t Control(uint32_t control);

  // The program ended with `exit_code`: reports STOPPED, with every status but 0 as the
  // service's own exit code (ERROR_SERVICE_SPECIFIC_ERROR), so `sc query` and monitoring see a
  // configuration error (78) as a failure. The manager restarts the service only after a crash
  // (its failure actions are not run for a reported stop): no restart mends a configuration.
  void Finished(int exit_code);

 private:
  // Reports the current state again with the next checkpoint. Called with mu_ held.
  void ReportLocked();
  // The checkpoint thread's loop.
  void Tick();

  const Reporter report_;
  const std::function<void()> on_stop_;
  std::mutex mu_;
  std::condition_variable changed_;
  ServiceReport current_;  // GUARDED_BY(mu_)
  bool finished_ = false;  // GUARDED_BY(mu_)
  std::thread ticker_;
};

// Runs `body` as the service "Kestovar": connects to the service manager on this thread
// (StartServiceCtrlDispatcher) and runs body on the service's thread, reporting through a
// ServiceControl whose stop calls RequestProcessStop. *exit_code gets body's result. False with
// *error when the process was not started by the service manager.
bool RunAsService(const std::function<int()>& body, int* exit_code, std::string* error);

// How the service is registered.
struct ServiceSetup {
  std::optional<std::string> config_path;  // given to the service as --config, as a full path
  // The account the service runs as, one without a password ("NT SERVICE\Kestovar",
  // "NT AUTHORITY\LocalService", "NT AUTHORITY\NetworkService", a managed service account);
  // nullopt or "LocalSystem": LocalSystem.
  std::optional<std::string> account;
};

// True when `account` names LocalSystem (empty, "LocalSystem", "NT AUTHORITY\SYSTEM", any case).
bool IsLocalSystem(const std::string& account);

// Registers the service "Kestovar" (one registered before is set up anew), started automatically
// at boot, running this executable
// (its path quoted) with --service and --config, as the setup's account, restarted by the
// manager after a crash (after 5 s, 5 s, then 60 s; the count reset after a day), never after a
// stop it reported with an exit code; and the Event Log source. %ProgramData%\Kestovar\ (made
// when missing: the configuration, the log and the journal go there) gets DataFolderSddl's
// access, the setup's account modify. False with *error (a service made here does not stay
// registered then); *note tells what was done besides or could not be.
bool InstallService(const ServiceSetup& setup, std::string* note, std::string* error);

// The access list of the service's data folder (%ProgramData%\Kestovar\), in the security
// descriptor language (SDDL): owned by the Administrators, not inheriting %ProgramData%'s (where
// every user may make files and folders), full control for SYSTEM and the Administrators, modify
// for the service's account when it has one (`account_sid`, empty for LocalSystem), read for the
// machine's users; each entry inherited by all made in it. A folder the service reads its
// configuration from and writes its log and journal into must not be one a user can plant
// files, folders or links in.
std::string DataFolderSddl(const std::string& account_sid);

// Gives the folder `dir` (a plain folder, not a link) that access list, for `account` (empty or
// LocalSystem: none of its own). False with *error naming the folder or the account.
bool SecureDataFolder(const std::string& dir, const std::string& account, std::string* error);

// Stops the service when it runs (waiting up to 30 s for it) and removes it. False with *error
// (no such service included).
bool UninstallService(std::string* error);

}  // namespace kestovar
