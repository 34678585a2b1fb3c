#pragma once
// What a service manager (systemd) offers a service it runs: the journal as its stderr, and the
// notify socket for readiness, watchdog pings, a status line and the stop. Spoken directly (a
// datagram per message), so the driver needs no library for it.
#include <cstdint>
#include <memory>
#include <string>

namespace kestovar {

// True when stderr is the journal: $JOURNAL_STREAM names the device and inode of stderr. Lines
// then carry a syslog priority prefix ("<3>", "<6>").
bool StderrIsJournal();

// True when `journal_stream` ("DEV:INODE", as $JOURNAL_STREAM holds it) names the open file `fd`.
bool JournalStreamNames(const std::string& journal_stream, int fd);

// The command that stops the running service, for the operator's hints ("systemctl stop
// kestovar"; Windows: "net stop Kestovar").
const char* StopServiceCommand();

// The notify socket of the service manager.
class ServiceNotifier {
 public:
  virtual ~ServiceNotifier() = default;

  // Sends one message ("READY=1", "WATCHDOG=1", "STATUS=...", "STOPPING=1"); a failure is
  // passed over: the service must go on whether the manager listens or not.
  virtual void Send(const std::string& message) = 0;

  // The interval the watchdog expects pings in, ms; 0 when no watchdog watches this process.
  virtual int64_t WatchdogMs() const = 0;
};

// "RELOADING=1" with the moment the reload began (MONOTONIC_USEC=, which newer service managers
// match the reload by); a READY=1 ends the reload.
std::string ReloadingMessage();

// The notifier $NOTIFY_SOCKET names (a path, or an abstract name written with a leading '@'),
// with the watchdog of $WATCHDOG_USEC when $WATCHDOG_PID is unset or this process. Without
// $NOTIFY_SOCKET (and on Windows) one that sends nothing.
std::unique_ptr<ServiceNotifier> NewServiceNotifier();

}  // namespace kestovar
