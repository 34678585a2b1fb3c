// The Windows service: the dispatcher, the control handler and the status reports, and its
// registration with the service control manager.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <memory>
#include <vector>

#include "platform/event_log.h"
#include "platform/log_file.h"
#include "platform/paths.h"
#include "platform/service.h"
#include "platform/stop.h"
#include "platform/win32_reason.h"

namespace kestovar {
namespace {

// The dispatcher calls ServiceMain with no context: the one service of this process keeps what
// it needs here while RunAsService runs.
struct Dispatch {
  const std::function<int()>* body = nullptr;
  int exit_code = 0;
  SERVICE_STATUS_HANDLE handle = nullptr;
  std::unique_ptr<ServiceControl> control;
};
Dispatch* g_dispatch = nullptr;

DWORD StateOf(ServiceState s) {
  switch (s) {
    case ServiceState::kStartPending: return SERVICE_START_PENDING;
    case ServiceState::kRunning: return SERVICE_RUNNING;
    case ServiceState::kStopPending: return SERVICE_STOP_PENDING;
    case ServiceState::kStopped: return SERVICE_STOPPED;
  }
  return SERVICE_STOPPED;
}

void SetStatus(SERVICE_STATUS_HANDLE handle, const ServiceReport& r) {
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = StateOf(r.state);
  st.dwControlsAccepted = r.accepts_stop ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  st.dwWin32ExitCode = r.win32_exit;
  st.dwServiceSpecificExitCode = r.service_exit;
  // A checkpoint only means something in a pending state.
  const bool pending = r.state == ServiceState::kStartPending || r.state == ServiceState::kStopPending;
  st.dwCheckPoint = pending ? r.checkpoint : 0;
  st.dwWaitHint = pending ? r.wait_hint_ms : 0;
  SetServiceStatus(handle, &st);
}

DWORD WINAPI OnControl(DWORD control, DWORD, LPVOID, LPVOID context) {
  return static_cast<ServiceControl*>(context)->Control(control);
}

void RenewRestartPolicy();

void WINAPI ServiceMain(DWORD, LPSTR*) {
  Dispatch& d = *g_dispatch;
  auto control = std::make_unique<ServiceControl>(
      [&d](const ServiceReport& r) { SetStatus(d.handle, r); }, [] { RequestProcessStop(); });
  d.handle = RegisterServiceCtrlHandlerExA(kServiceName, OnControl, control.get());
  if (d.handle == nullptr) return;
  d.control = std::move(control);
  d.control->Started();
  RenewRestartPolicy();
  d.exit_code = (*d.body)();
  d.control->Finished(d.exit_code);
}

// Owns a service manager handle.
struct ScHandle {
  SC_HANDLE h;
  explicit ScHandle(SC_HANDLE handle) : h(handle) {}
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() {
    if (h != nullptr) CloseServiceHandle(h);
  }
};

// The manager restarts the service after a crash: 5 s, 5 s, then 60 s; the count is reset after
// a day. A stop the service reports, with whatever exit code, is not a crash: no restart can mend
// a configuration.
bool SetRestartPolicy(SC_HANDLE service, std::string* error) {
  SC_ACTION actions[] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000},
                         {SC_ACTION_RESTART, 60000}};
  SERVICE_FAILURE_ACTIONSA failure{};
  failure.dwResetPeriod = 24 * 3600;
  failure.cActions = 3;
  failure.lpsaActions = actions;
  if (!ChangeServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
    *error = "cannot set the restart of the service \"Kestovar\": " + Win32Reason(GetLastError());
    return false;
  }
  // A service installed by an older build ran its failure actions on a stop with a failure
  // status too; older managers (and wine's) do not know the flag, which is then off anyway.
  SERVICE_FAILURE_ACTIONS_FLAG on_failure_status{FALSE};
  ChangeServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &on_failure_status);
  return true;
}

// The service registered by another installer (the MSI) gets the same restart policy: it is set
// again at each start.
void RenewRestartPolicy() {
  const ScHandle manager{OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (manager.h == nullptr) return;
  const ScHandle service{OpenServiceA(manager.h, kServiceName, SERVICE_CHANGE_CONFIG)};
  if (service.h == nullptr) return;
  std::string error;
  SetRestartPolicy(service.h, &error);
}

}  // namespace

bool RunAsService(const std::function<int()>& body, int* exit_code, std::string* error) {
  Dispatch d;
  d.body = &body;
  g_dispatch = &d;
  char name[] = "Kestovar";
  SERVICE_TABLE_ENTRYA table[] = {{name, ServiceMain}, {nullptr, nullptr}};
  const BOOL ok = StartServiceCtrlDispatcherA(table);
  const DWORD err = GetLastError();
  g_dispatch = nullptr;
  if (!ok) {
    *error = err == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
                 ? std::string("not started by the service control manager")
                 : "cannot connect to the service control manager: " + Win32Reason(err);
    return false;
  }
  *exit_code = d.exit_code;
  return true;
}

bool IsLocalSystem(const std::string& account) {
  return account.empty() || lstrcmpiA(account.c_str(), "LocalSystem") == 0 ||
         lstrcmpiA(account.c_str(), ".\\LocalSystem") == 0 ||
         lstrcmpiA(account.c_str(), "NT AUTHORITY\\SYSTEM") == 0;
}

namespace {

// The SID of `account`: the service accounts by their well-known SIDs (the names the service
// manager takes for them are not all names LookupAccountName knows), others looked up.
bool AccountSid(const std::string& account, std::vector<unsigned char>* sid, std::string* error) {
  struct Known {
    const char* name;
    WELL_KNOWN_SID_TYPE type;
  } known[] = {{"NT AUTHORITY\\LocalService", WinLocalServiceSid},
               {"NT AUTHORITY\\LOCAL SERVICE", WinLocalServiceSid},
               {"LocalService", WinLocalServiceSid},
               {"NT AUTHORITY\\NetworkService", WinNetworkServiceSid},
               {"NT AUTHORITY\\NETWORK SERVICE", WinNetworkServiceSid},
               {"NetworkService", WinNetworkServiceSid}};
  for (const Known& k : known) {
    if (lstrcmpiA(account.c_str(), k.name) != 0) continue;
    DWORD size = SECURITY_MAX_SID_SIZE;
    sid->resize(size);
    if (CreateWellKnownSid(k.type, nullptr, sid->data(), &size)) return true;
    *error = "cannot tell the account " + account + ": " + Win32Reason(GetLastError());
    return false;
  }
  DWORD size = 0, domain_size = 0;
  SID_NAME_USE use{};
  LookupAccountNameA(nullptr, account.c_str(), nullptr, &size, nullptr, &domain_size, &use);
  sid->resize(size);
  std::string domain(domain_size, '\0');
  if (size == 0 ||
      !LookupAccountNameA(nullptr, account.c_str(), sid->data(), &size, domain.data(), &domain_size, &use)) {
    *error = "no such account: " + account + " (" + Win32Reason(GetLastError()) + ")";
    return false;
  }
  return true;
}

}  // namespace

std::string DataFolderSddl(const std::string& account_sid) {
  std::string sddl = "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  // Modify: read, write, run and delete (FILE_GENERIC_READ | WRITE | EXECUTE | DELETE).
  if (!account_sid.empty()) sddl += "(A;OICI;0x1301bf;;;" + account_sid + ")";
  return sddl + "(A;OICI;0x1200a9;;;BU)";  // read and run
}

bool SecureDataFolder(const std::string& dir, const std::string& account, std::string* error) {
  const DWORD attributes = GetFileAttributesA(dir.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    *error = dir + " is not a plain folder: it is left alone, and so is the service";
    return false;
  }
  std::string sid_text;
  if (!IsLocalSystem(account)) {
    std::vector<unsigned char> sid;
    if (!AccountSid(account, &sid, error)) return false;
    char* text = nullptr;
    if (!ConvertSidToStringSidA(sid.data(), &text)) {
      *error = "cannot tell the account " + account + ": " + Win32Reason(GetLastError());
      return false;
    }
    sid_text = text;
    LocalFree(text);
  }
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(DataFolderSddl(sid_text).c_str(),
                                                            SDDL_REVISION_1, &sd, nullptr)) {
    *error = "cannot make the access list of " + dir + ": " + Win32Reason(GetLastError());
    return false;
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  PSID owner = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  GetSecurityDescriptorOwner(sd, &owner, &defaulted);
  // What the folder holds inherits the new entries (the system carries them down).
  const DWORD r = SetNamedSecurityInfoA(const_cast<char*>(dir.c_str()), SE_FILE_OBJECT,
                                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                            PROTECTED_DACL_SECURITY_INFORMATION,
                                        owner, nullptr, dacl, nullptr);
  LocalFree(sd);
  if (r != ERROR_SUCCESS) {
    *error = "cannot set who may use " + dir + ": " + Win32Reason(r);
    return false;
  }
  return true;
}

bool InstallService(const ServiceSetup& setup, std::string* note, std::string* error) {
  note->clear();
  char exe[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, exe, sizeof exe);
  if (n == 0 || n >= sizeof exe) {
    *error = "cannot tell the path of the executable: " + Win32Reason(GetLastError());
    return false;
  }
  // Quoted: a path with spaces is otherwise read up to its first space by the manager.
  std::string command_line = "\"" + std::string(exe, n) + "\" --service";
  if (setup.config_path) {
    char full[MAX_PATH];
    const DWORD m = GetFullPathNameA(setup.config_path->c_str(), sizeof full, full, nullptr);
    if (m == 0 || m >= sizeof full) {
      *error = "cannot tell the full path of " + *setup.config_path + ": " + Win32Reason(GetLastError());
      return false;
    }
    command_line += " --config \"" + std::string(full, m) + "\"";
  }
  const bool system = !setup.account || IsLocalSystem(*setup.account);
  const ScHandle manager{OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE)};
  if (manager.h == nullptr) {
    *error = "cannot open the service control manager: " + Win32Reason(GetLastError());
    return false;
  }
  // An account without a password: the manager takes none for these.
  ScHandle service{CreateServiceA(
      manager.h, kServiceName, "Kestovar fiscal register driver", SERVICE_ALL_ACCESS,
      SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command_line.c_str(),
      nullptr, nullptr, nullptr, system ? nullptr : setup.account->c_str(), nullptr)};
  const bool created = service.h != nullptr;
  if (!created && GetLastError() == ERROR_SERVICE_EXISTS) {
    // Installed before (by hand, or the installer repairing itself): it is set up anew.
    service.h = OpenServiceA(manager.h, kServiceName, SERVICE_ALL_ACCESS);  // none was held
    if (service.h != nullptr &&
        !ChangeServiceConfigA(service.h, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                              SERVICE_ERROR_NORMAL, command_line.c_str(), nullptr, nullptr, nullptr,
                              system ? "LocalSystem" : setup.account->c_str(), "",
                              "Kestovar fiscal register driver")) {
      *error = "cannot change the service \"Kestovar\": " + Win32Reason(GetLastError());
      return false;
    }
    if (service.h != nullptr) *note = "the service was there already: it is set up anew";
  }
  if (service.h == nullptr) {
    *error = "cannot create the service \"Kestovar\": " + Win32Reason(GetLastError());
    return false;
  }
  char text[] = "Puts receipt files onto fiscal cash registers over serial lines.";
  SERVICE_DESCRIPTIONA description{text};
  ChangeServiceConfig2A(service.h, SERVICE_CONFIG_DESCRIPTION, &description);
  bool ok = SetRestartPolicy(service.h, error);
  if (ok) {
    // The service's own folder for its configuration, log and journal (a virtual account exists
    // once its service does, so this comes after the creation).
    const std::string data = MachineDataDir();
    MakeFolder(data);
    ok = SecureDataFolder(data, system ? std::string() : *setup.account, error);
    if (ok && !system) {
      *note += (note->empty() ? "" : "; ") + *setup.account + " may modify " + data +
               " (the log, the journal)";
    }
  }
  if (!ok) {
    if (created) DeleteService(service.h);
    return false;
  }
  std::string event_error;
  if (!InstallEventSource(std::string(exe, n), &event_error)) {
    *note += (note->empty() ? "" : "; ") + event_error + ": the service's events go to its log only";
  }
  return true;
}

namespace {

// Waits, up to `ms` in all, until no other process of the services' session runs this program's
// own file. A service reports itself stopped a moment before its process has ended; the
// installer that runs the removal deletes the file next, and a file still in use is left behind
// until a reboot. Desktop copies (other sessions) are not waited for.
void WaitForServiceCopiesToEnd(DWORD ms) {
  char own[MAX_PATH];
  const DWORD own_n = GetModuleFileNameA(nullptr, own, MAX_PATH);
  if (own_n == 0 || own_n >= MAX_PATH) return;
  const ULONGLONG deadline = GetTickCount64() + ms;
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return;
  PROCESSENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
    DWORD session = 0;
    if (entry.th32ProcessID == GetCurrentProcessId() ||
        (ProcessIdToSessionId(entry.th32ProcessID, &session) && session != 0)) {
      continue;
    }
    const HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
    if (process == nullptr) continue;
    char image[MAX_PATH];
    DWORD n = MAX_PATH;
    if (QueryFullProcessImageNameA(process, 0, image, &n) && lstrcmpiA(image, own) == 0) {
      const ULONGLONG now = GetTickCount64();
      if (now < deadline) WaitForSingleObject(process, static_cast<DWORD>(deadline - now));
    }
    CloseHandle(process);
  }
  CloseHandle(snapshot);
}

}  // namespace

bool UninstallService(std::string* error) {
  const ScHandle manager{OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (manager.h == nullptr) {
    *error = "cannot open the service control manager: " + Win32Reason(GetLastError());
    return false;
  }
  const ScHandle service{
      OpenServiceA(manager.h, kServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE)};
  if (service.h == nullptr) {
    *error = "cannot open the service \"Kestovar\": " + Win32Reason(GetLastError());
    return false;
  }
  SERVICE_STATUS st{};
  // Only a running service is sent the stop (wine starts a stopped one to deliver it).
  const bool stopped = QueryServiceStatus(service.h, &st) && st.dwCurrentState == SERVICE_STOPPED;
  if (!stopped && ControlService(service.h, SERVICE_CONTROL_STOP, &st)) {
    // The manager has no wait for a state: ask every half second, up to 30 s.
    for (int i = 0; i < 60 && st.dwCurrentState != SERVICE_STOPPED; ++i) {
      Sleep(500);
      if (!QueryServiceStatus(service.h, &st)) break;
    }
  }
  if (!DeleteService(service.h) && GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE) {
    *error = "cannot remove the service \"Kestovar\": " + Win32Reason(GetLastError());
    return false;
  }
  std::string ignored;
  RemoveEventSource(&ignored);  // what it wrote stays in the Event Log
  WaitForServiceCopiesToEnd(20'000);
  return true;
}

}  // namespace kestovar
