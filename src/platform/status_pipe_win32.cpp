// The status pipe: an overlapped named pipe whose connect is waited on together with a quit
// event, so the serving thread sleeps until a client comes and ends at once when asked.
#include <windows.h>

#include <stdexcept>
#include <thread>

#include "platform/status_pipe.h"
#include "platform/win32_reason.h"

namespace kestovar {
namespace {

constexpr char kPipeName[] = "\\\\.\\pipe\\Kestovar-status";

// Owns a handle.
struct Handle {
  HANDLE h = nullptr;
  explicit Handle(HANDLE handle) : h(handle) {}
  ~Handle() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

HANDLE NewPipe() {
  // Local clients only: the status names files and registers. Outbound: clients only read.
  return CreateNamedPipeA(kPipeName, PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED,
                          PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 1 << 16, 0, 0,
                          nullptr);
}

}  // namespace

struct StatusPipeServer::Impl {
  std::function<std::string()> answer;
  Handle quit{CreateEventA(nullptr, TRUE, FALSE, nullptr)};
  Handle pipe{NewPipe()};
  std::thread thread;

  // Serves clients until `quit` is set.
  void Serve();
  // Waits for the pending overlapped operation on the pipe; false when quit came first.
  bool Wait(OVERLAPPED& ov);
};

bool StatusPipeServer::Impl::Wait(OVERLAPPED& ov) {
  const HANDLE both[] = {ov.hEvent, quit.h};
  if (WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0) return true;
  CancelIo(pipe.h);
  DWORD n = 0;
  GetOverlappedResult(pipe.h, &ov, &n, TRUE);  // the cancelled operation has ended
  return false;
}

void StatusPipeServer::Impl::Serve() {
  Handle done{CreateEventA(nullptr, TRUE, FALSE, nullptr)};
  for (;;) {
    OVERLAPPED ov{};
    ov.hEvent = done.h;
    ResetEvent(done.h);
    if (!ConnectNamedPipe(pipe.h, &ov)) {
      const DWORD err = GetLastError();
      if (err == ERROR_IO_PENDING) {
        if (!Wait(ov)) return;
      } else if (err != ERROR_PIPE_CONNECTED) {
        return;  // the pipe is broken: --status then says no copy answers
      }
    }
    const std::string text = answer();
    size_t done_bytes = 0;
    while (done_bytes < text.size()) {
      OVERLAPPED wov{};
      wov.hEvent = done.h;
      ResetEvent(done.h);
      DWORD n = 0;
      const DWORD want = static_cast<DWORD>(text.size() - done_bytes);
      if (!WriteFile(pipe.h, text.data() + done_bytes, want, &n, &wov)) {
        if (GetLastError() != ERROR_IO_PENDING) break;  // the client went away
        if (!Wait(wov)) return;
        if (!GetOverlappedResult(pipe.h, &wov, &n, FALSE)) break;
      }
      if (n == 0) break;
      done_bytes += n;
    }
    FlushFileBuffers(pipe.h);  // the client has read it all before it is cut off
    DisconnectNamedPipe(pipe.h);
    if (WaitForSingleObject(quit.h, 0) == WAIT_OBJECT_0) return;
  }
}

StatusPipeServer::StatusPipeServer(std::function<std::string()> answer)
    : impl_(std::make_unique<Impl>()) {
  impl_->answer = std::move(answer);
  if (impl_->quit.h == nullptr || impl_->pipe.h == INVALID_HANDLE_VALUE) {
    throw std::runtime_error(std::string("cannot serve the status on ") + kPipeName + ": " +
                             Win32Reason(GetLastError()));
  }
  impl_->thread = std::thread([impl = impl_.get()] { impl->Serve(); });
}

StatusPipeServer::~StatusPipeServer() {
  SetEvent(impl_->quit.h);
  impl_->thread.join();
}

std::optional<std::string> AskRunningStatus(int timeout_ms, std::string* error) {
  HANDLE h = CreateFileA(kPipeName, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PIPE_BUSY &&
      WaitNamedPipeA(kPipeName, static_cast<DWORD>(timeout_ms))) {
    h = CreateFileA(kPipeName, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  }
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    *error = err == ERROR_FILE_NOT_FOUND ? std::string("no running copy answers")
                                         : "cannot reach the running copy: " + Win32Reason(err);
    return std::nullopt;
  }
  const Handle pipe(h);
  std::string text;
  char chunk[4096];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(pipe.h, chunk, sizeof chunk, &n, nullptr) || n == 0) break;  // the end
    text.append(chunk, n);
  }
  return text;
}

}  // namespace kestovar
