// Error message boxes on a thread of their own. The thread waits for work on a condition
// variable and shows one MessageBox at a time. While it is up, the thread is inside the box's own
// message loop: a count that changed reaches it as a thread message, which a WH_GETMESSAGE hook
// on that thread sees and answers by rewriting the box's text (growing the box to fit).
#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/error_boxes.h"

namespace kestovar {
namespace {

constexpr char kCaption[] = "Kestovar";
constexpr UINT kRefresh = WM_APP + 1;  // thread message: the count changed
constexpr UINT kDismiss = WM_APP + 2;  // thread message: close the box, the program ends
constexpr int kTextId = 0xFFFF;        // the static control that carries a message box's text

HWND FindBoxOfThisThread() {
  HWND found = nullptr;
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND hwnd, LPARAM out) -> BOOL {
        char cls[16] = {};
        GetClassNameA(hwnd, cls, sizeof cls);
        if (lstrcmpA(cls, "#32770") != 0) return TRUE;
        *reinterpret_cast<HWND*>(out) = hwnd;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

// Sets the box's text and grows the box (and moves its buttons down) by what the text needs more.
void SetBoxText(HWND box, const std::string& text) {
  const HWND label = GetDlgItem(box, kTextId);
  if (label == nullptr) return;
  RECT before{};
  GetWindowRect(label, &before);
  SetWindowTextA(label, text.c_str());
  const HDC dc = GetDC(label);
  const HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageA(label, WM_GETFONT, 0, 0)));
  RECT need{0, 0, before.right - before.left, 0};
  DrawTextA(dc, text.c_str(), -1, &need, DT_CALCRECT | DT_WORDBREAK | DT_EXPANDTABS | DT_NOPREFIX);
  SelectObject(dc, old);
  ReleaseDC(label, dc);
  const int grow = need.bottom - (before.bottom - before.top);
  if (grow <= 0) return;
  SetWindowPos(label, nullptr, 0, 0, before.right - before.left, need.bottom,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  // Everything below the text moves down with it.
  for (HWND child = GetWindow(box, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
    RECT r{};
    GetWindowRect(child, &r);
    if (child == label || r.top < before.bottom) continue;
    POINT p{r.left, r.top + grow};
    ScreenToClient(box, &p);
    SetWindowPos(child, nullptr, p.x, p.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  RECT frame{};
  GetWindowRect(box, &frame);
  SetWindowPos(box, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top + grow,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace

struct ErrorBoxes::Impl {
  explicit Impl(std::string log) : log_path(std::move(log)) {}

  // The box thread: shows a box whenever one is asked for, until `quit`.
  void Run();
  // On the box thread, inside the box's loop: a thread message for it.
  void OnThreadMessage(UINT message);

  const std::string log_path;
  std::mutex mu;
  std::condition_variable changed;
  std::string first;     // GUARDED_BY(mu): the error the box shows
  unsigned more = 0;     // GUARDED_BY(mu): errors since, counted in it
  bool wanted = false;   // GUARDED_BY(mu): a box is up or about to be
  bool quit = false;     // GUARDED_BY(mu)
  bool ready = false;    // GUARDED_BY(mu): the thread has its message queue
  DWORD thread_id = 0;   // GUARDED_BY(mu)
  std::thread thread;

  // The hook has no context argument: each box thread keeps its own object here.
  static thread_local Impl* current;
  static LRESULT CALLBACK OnGetMessage(int code, WPARAM wparam, LPARAM lparam);
};

thread_local ErrorBoxes::Impl* ErrorBoxes::Impl::current = nullptr;

LRESULT CALLBACK ErrorBoxes::Impl::OnGetMessage(int code, WPARAM wparam, LPARAM lparam) {
  auto* msg = reinterpret_cast<MSG*>(lparam);
  if (code == HC_ACTION && wparam == PM_REMOVE && msg->hwnd == nullptr && current != nullptr &&
      (msg->message == kRefresh || msg->message == kDismiss)) {
    current->OnThreadMessage(msg->message);
  }
  return CallNextHookEx(nullptr, code, wparam, lparam);
}

void ErrorBoxes::Impl::OnThreadMessage(UINT message) {
  const HWND box = FindBoxOfThisThread();
  if (box == nullptr) return;
  if (message == kDismiss) {
    PostMessageA(box, WM_COMMAND, IDOK, 0);
    return;
  }
  std::string text;
  {
    std::lock_guard<std::mutex> hold(mu);
    text = Compose(first, more, log_path);
  }
  SetBoxText(box, text);
}

void ErrorBoxes::Impl::Run() {
  current = this;
  MSG msg;
  PeekMessageA(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // makes the thread's queue
  const HHOOK hook = SetWindowsHookExA(WH_GETMESSAGE, OnGetMessage, nullptr, GetCurrentThreadId());
  std::unique_lock<std::mutex> lock(mu);
  thread_id = GetCurrentThreadId();
  ready = true;
  changed.notify_all();
  for (;;) {
    changed.wait(lock, [this] { return quit || wanted; });
    if (quit) break;
    const std::string text = Compose(first, more, log_path);
    lock.unlock();
    // No MB_SETFOREGROUND and no owner: the box waits on the taskbar, not under the cashier's keys.
    MessageBoxA(nullptr, text.c_str(), kCaption, MB_OK | MB_ICONERROR);
    lock.lock();
    wanted = false;
    more = 0;
    changed.notify_all();
  }
  lock.unlock();
  if (hook != nullptr) UnhookWindowsHookEx(hook);
  current = nullptr;
}

ErrorBoxes::ErrorBoxes(std::string log_path) : impl_(std::make_unique<Impl>(std::move(log_path))) {
  impl_->thread = std::thread([impl = impl_.get()] { impl->Run(); });
  std::unique_lock<std::mutex> lock(impl_->mu);
  impl_->changed.wait(lock, [this] { return impl_->ready; });
}

ErrorBoxes::~ErrorBoxes() {
  DWORD tid = 0;
  bool up = false;
  {
    std::lock_guard<std::mutex> hold(impl_->mu);
    impl_->quit = true;
    up = impl_->wanted;
    tid = impl_->thread_id;
    impl_->changed.notify_all();
  }
  // The box's loop takes the message once the box exists, so a box about to open closes too.
  if (up) PostThreadMessageA(tid, kDismiss, 0, 0);
  impl_->thread.join();
}

void ErrorBoxes::Show(const std::string& text) {
  DWORD tid = 0;
  {
    std::lock_guard<std::mutex> hold(impl_->mu);
    if (!impl_->wanted) {
      impl_->first = text;
      impl_->more = 0;
      impl_->wanted = true;
      impl_->changed.notify_all();
      return;
    }
    ++impl_->more;
    tid = impl_->thread_id;
  }
  PostThreadMessageA(tid, kRefresh, 0, 0);
}

void ErrorBoxes::WaitClosed() {
  std::unique_lock<std::mutex> lock(impl_->mu);
  impl_->changed.wait(lock, [this] { return !impl_->wanted; });
}

std::string ErrorBoxes::Compose(const std::string& first, unsigned more, const std::string& log_path) {
  if (more == 0) return first;
  std::string text = first + "\n\nand " + std::to_string(more) + " more: see the log";
  if (!log_path.empty()) text += "\n" + log_path;
  return text;
}

}  // namespace kestovar
