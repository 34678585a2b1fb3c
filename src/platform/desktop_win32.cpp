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

bool Usable(HANDLE h) {
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN;
}

// What the window procedure needs; it lives on RunMainWindow's stack while the window exists.
struct Form1 {
  UINT interval_ms = 0;
  const std::function<bool()>* on_timer = nullptr;
  bool in_cycle = false;
  std::exception_ptr failure;
};

void ArmTimer(HWND hwnd, const Form1& form) {
  if (form.interval_ms != 0) SetTimer(hwnd, kTimer1, form.interval_ms, nullptr);
}

LRESULT CALLBACK Form1Proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  auto* form = reinterpret_cast<Form1*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
  switch (msg) {
    case WM_TIMER:
      // A message box inside a cycle runs a message loop of its own: never a cycle in a cycle.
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
    case WM_ENDSESSION:
      if (wparam) DestroyWindow(hwnd);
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

WindowEnd RunMainWindow(bool message_only, uint32_t interval_ms, StopSignal& stop,
                        const std::function<bool()>& on_timer) {
  Form1 form;
  // A window timer takes at most about 24.8 days; a longer Time2Read is that long.
  form.interval_ms = interval_ms > 0x7FFF'FFFF ? 0x7FFF'FFFF : interval_ms;
  form.on_timer = &on_timer;
  const HWND hwnd = CreateForm1(message_only);
  SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&form));
  ArmTimer(hwnd, form);

  const HANDLE stop_event = reinterpret_cast<HANDLE>(stop.WaitHandle());
  const DWORD handles = stop.WaitHandle() == -1 ? 0 : 1;
  WindowEnd end = WindowEnd::kClosed;
  bool running = true;
  while (running) {
    if (stop.Requested()) {
      end = WindowEnd::kStopped;
      break;
    }
    const DWORD r = MsgWaitForMultipleObjectsEx(handles, handles != 0 ? &stop_event : nullptr,
                                                INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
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
