// The Windows desktop: console attachment and the hidden main window with its
// timer and message loop. The loop waits on the message queue and the stop event together, so it
// sleeps between firings and still ends at once on a stop.
#include <windows.h>

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

#include "platform/desktop.h"
#include "platform/stop.h"
#include "platform/win32_reason.h"

namespace kestovar {
namespace {

constexpr char kClassName[] = "TForm1";
constexpr char kCaption[] = "Kestovar";
constexpr UINT_PTR kTimer1 = 1;
constexpr UINT_PTR kRefreshTimer = 2;     // asks for a fresh status while the window is open
constexpr UINT kRefreshMs = 2000;
constexpr UINT kStatusArrived = WM_APP + 1;  // the board has a new text
constexpr int kPaneId = 100;

bool Usable(HANDLE h) {
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN;
}

// What the window procedure needs; it lives on RunMainWindow's stack while the window exists.
struct Form1 {
  UINT interval_ms = 0;
  const std::function<bool()>* on_timer = nullptr;
  const WindowStatus* status = nullptr;
  const std::function<void()>* end_session = nullptr;
  bool in_cycle = false;
  std::exception_ptr failure;
};

// The board's text with Windows line ends, as an edit control wants them.
std::string ForPane(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The window restored: makes the pane (once), shows the last text and asks for a fresh one.
void OpenPane(HWND hwnd, const Form1& form) {
  if (form.status == nullptr || form.status->board == nullptr) return;
  HWND pane = GetDlgItem(hwnd, kPaneId);
  if (pane == nullptr) {
    pane = CreateWindowExA(WS_EX_CLIENTEDGE, "EDIT", "",
                           WS_CHILD | WS_VISIBLE | WS_VSCROLL | WS_HSCROLL | ES_MULTILINE |
                               ES_READONLY | ES_AUTOVSCROLL | ES_AUTOHSCROLL,
                           0, 0, 760, 380, hwnd, reinterpret_cast<HMENU>(kPaneId),
                           GetModuleHandleA(nullptr), nullptr);
    if (pane == nullptr) return;
    SendMessageA(pane, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(ANSI_FIXED_FONT)), TRUE);
    // Wide enough for the status lines; the window grows to hold the pane (its WM_SIZE then
    // finds the pane and fits it).
    RECT want{0, 0, 760, 380};
    AdjustWindowRect(&want, GetWindowLongA(hwnd, GWL_STYLE), FALSE);
    SetWindowPos(hwnd, nullptr, 0, 0, want.right - want.left, want.bottom - want.top,
                 SWP_NOMOVE | SWP_NOZORDER);
  }
  SetWindowTextA(pane, ForPane(form.status->board->Get()).c_str());
  SetTimer(hwnd, kRefreshTimer, kRefreshMs, nullptr);
  if (form.status->ask) form.status->ask();
}

void ArmTimer(HWND hwnd, const Form1& form) {
  if (form.interval_ms != 0) SetTimer(hwnd, kTimer1, form.interval_ms, nullptr);
}

LRESULT CALLBACK Form1Proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  auto* form = reinterpret_cast<Form1*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
  switch (msg) {
    case WM_TIMER:
      if (form != nullptr && wparam == kRefreshTimer && form->status != nullptr && form->status->ask) {
        form->status->ask();
        return 0;
      }
      // A cycle that runs a message loop of its own must never start a cycle in a cycle.
      if (form == nullptr || wparam != kTimer1 || form->in_cycle) return 0;
      KillTimer(hwnd, kTimer1);
      form->in_cycle = true;
      try {
        const bool again = (*form->on_timer)();
        form->in_cycle = false;
        if (again) {
          ArmTimer(hwnd, *form);
        } else {
          PostQuitMessage(0);
        }
      } catch (...) {
        // An exception must not unwind through the system's frames.
        form->in_cycle = false;
        form->failure = std::current_exception();
        PostQuitMessage(1);
      }
      return 0;
    case WM_SIZE:
      if (form == nullptr) return 0;
      if (wparam == SIZE_MINIMIZED) {
        KillTimer(hwnd, kRefreshTimer);
      } else {
        const HWND pane = GetDlgItem(hwnd, kPaneId);
        if (pane == nullptr) {
          OpenPane(hwnd, *form);
        } else {
          MoveWindow(pane, 0, 0, LOWORD(lparam), HIWORD(lparam), TRUE);
        }
      }
      return 0;
    case kStatusArrived:
      if (form != nullptr && form->status != nullptr && form->status->board != nullptr) {
        const HWND pane = GetDlgItem(hwnd, kPaneId);
        if (pane != nullptr) SetWindowTextA(pane, ForPane(form->status->board->Get()).c_str());
      }
      return 0;
    case WM_ENDSESSION:
      if (wparam) {
        // The process may be ended once this returns: the polling stops first.
        if (form != nullptr && form->end_session != nullptr && *form->end_session) {
          (*form->end_session)();
        }
        DestroyWindow(hwnd);
      }
      return 0;
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcA(hwnd, msg, wparam, lparam);
  }
}

HWND CreateForm1(bool message_only) {
  const HINSTANCE instance = GetModuleHandleA(nullptr);
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = Form1Proc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = kClassName;
  if (RegisterClassExA(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    throw std::runtime_error("cannot register the main window: " + Win32Reason(GetLastError()));
  }
  if (!message_only) {
    // A caption with the system menu only: no minimise, maximise or sizing frame.
    const HWND hwnd = CreateWindowExA(0, kClassName, kCaption, WS_CAPTION | WS_SYSMENU,
                                      CW_USEDEFAULT, CW_USEDEFAULT, 160, 60, nullptr, nullptr,
                                      instance, nullptr);
    if (hwnd != nullptr) {
      ShowWindow(hwnd, SW_SHOWMINNOACTIVE);
      return hwnd;
    }
  }
  const HWND hwnd = CreateWindowExA(0, kClassName, kCaption, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    instance, nullptr);
  if (hwnd == nullptr) {
    throw std::runtime_error("cannot create the main window: " + Win32Reason(GetLastError()));
  }
  return hwnd;
}

}  // namespace

bool UseParentConsole() {
  const bool out = Usable(GetStdHandle(STD_OUTPUT_HANDLE));
  const bool err = Usable(GetStdHandle(STD_ERROR_HANDLE));
  if (out && err) return true;
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return out || err;
  // The streams of a GUI program start unconnected: open them on the console now attached.
  if (!out && std::freopen("CONOUT$", "w", stdout) == nullptr) return false;
  if (!err && std::freopen("CONOUT$", "w", stderr) == nullptr) return false;
  return true;
}

void StatusPane::Set(const std::string& text) {
  intptr_t window = 0;
  {
    std::lock_guard<std::mutex> hold(mu_);
    text_ = text;
    window = window_;
  }
  if (window != 0) PostMessageA(reinterpret_cast<HWND>(window), kStatusArrived, 0, 0);
}

std::string StatusPane::Get() const {
  std::lock_guard<std::mutex> hold(mu_);
  return text_;
}

void StatusPane::Attach(intptr_t window) {
  std::lock_guard<std::mutex> hold(mu_);
  window_ = window;
}

WindowEnd RunMainWindow(bool message_only, uint32_t interval_ms, StopSignal& stop,
                        const std::function<bool()>& on_timer, const WindowStatus* status,
                        const std::function<void()>& end_session) {
  Form1 form;
  form.status = status;
  form.end_session = &end_session;
  // A window timer takes at most about 24.8 days; a longer Time2Read is that long.
  form.interval_ms = interval_ms > 0x7FFF'FFFF ? 0x7FFF'FFFF : interval_ms;
  form.on_timer = &on_timer;
  const HWND hwnd = CreateForm1(message_only);
  SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&form));
  ArmTimer(hwnd, form);
  StatusPane* board = status != nullptr ? status->board : nullptr;
  if (board != nullptr) board->Attach(reinterpret_cast<intptr_t>(hwnd));
  struct Detach {
    StatusPane* board;
    ~Detach() {
      if (board != nullptr) board->Attach(0);
    }
  } detach{board};

  // What the loop sleeps on besides the messages: the stop.
  HANDLE waits[1];
  DWORD handles = 0;
  if (stop.WaitHandle() != -1) waits[handles++] = reinterpret_cast<HANDLE>(stop.WaitHandle());
  WindowEnd end = WindowEnd::kClosed;
  bool running = true;
  while (running) {
    if (stop.Requested()) {
      end = WindowEnd::kStopped;
      break;
    }
    const DWORD r = MsgWaitForMultipleObjectsEx(handles, handles != 0 ? waits : nullptr, INFINITE,
                                                QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    if (r == WAIT_FAILED) {
      const DWORD error = GetLastError();
      DestroyWindow(hwnd);
      throw std::runtime_error("cannot wait for messages: " + Win32Reason(error));
    }
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        running = false;
        break;
      }
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
  }
  KillTimer(hwnd, kTimer1);
  if (IsWindow(hwnd)) {
    SetWindowLongPtrA(hwnd, GWLP_USERDATA, 0);
    DestroyWindow(hwnd);
    // The WM_QUIT that WM_DESTROY posts belongs to this loop, not to whoever runs next.
    MSG msg;
    while (PeekMessageA(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
    }
  }
  if (form.failure) std::rethrow_exception(form.failure);
  return end;
}

}  // namespace kestovar
