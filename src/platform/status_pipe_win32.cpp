// The status pipe: a few overlapped instances of the named pipe, each a small state machine
// (listening, reading the request line, waiting for the program, writing the answer) driven by
// one thread that waits on their events, the program's answers and a quit event, with a deadline
// per client. The questions and the program's answers pass between it and the program under a
// lock held only to move them. Nothing waits on a client: an answer is written and the instance
// closed, which leaves the data to the client; a client past its deadline is cut off.
#include <windows.h>

#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "platform/mutex.h"
#include "platform/status_pipe.h"
#include "platform/win32_reason.h"

namespace kestovar {
namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr int64_t kNever = INT64_MAX;
constexpr int64_t kRetryMs = 1000;  // before an instance that could not be made is tried again

// What a client may do with the pipe: read and write its data and read its attributes. Not
// FILE_APPEND_DATA, which on a pipe is the right to create another instance of it.
constexpr DWORD kClientAccess = FILE_READ_DATA | FILE_WRITE_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;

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

// The SID of the account this process runs as, as text ("S-1-5-21-..."); empty when unknown.
std::string ProcessUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  const Handle hold(token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  if (size == 0 || !GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return "";
  char* text = nullptr;
  if (!ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) return "";
  std::string sid = text;
  LocalFree(text);
  return sid;
}

enum class Phase { kClosed, kListening, kReading, kWaiting, kWriting };

// One instance of the pipe and the client it serves.
struct Instance {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  HANDLE event = nullptr;  // the overlapped operation's, manual reset
  OVERLAPPED ov{};
  bool pending = false;    // an overlapped operation is under way
  Phase phase = Phase::kClosed;
  int64_t deadline = kNever;
  std::string line;        // the request line read so far
  char buf[128] = {};
  uint64_t ticket = 0;     // while waiting: its entry among the questions
  std::string out;         // the answer
  size_t sent = 0;
};

}  // namespace

struct StatusPipeServer::Impl {
  std::function<void()> asked;
  StatusPipeLimits limits;
  std::string name;
  PSECURITY_DESCRIPTOR sd = nullptr;
  SECURITY_ATTRIBUTES sa{};
  Handle quit{CreateEventA(nullptr, TRUE, FALSE, nullptr)};
  Handle wake{CreateEventA(nullptr, FALSE, FALSE, nullptr)};  // answers are ready
  std::vector<Instance> instances;  // the server thread's alone
  uint64_t next_ticket = 0;         // likewise
  mutable Mutex mu;
  std::map<uint64_t, std::string> questions GUARDED_BY(mu);  // lines waiting for the program
  std::map<uint64_t, std::string> answers GUARDED_BY(mu);    // its answers, for the thread
  std::thread thread;

  ~Impl();
  // Makes an instance of the pipe (the first one of all refuses a name another process holds).
  HANDLE Make(bool first);
  // Closes the instance's pipe, cancelling what is under way; it is made again at `retry_at`.
  void Close(Instance& in, int64_t retry_at);
  // Closes the instance's pipe and makes it listen again.
  void Recycle(Instance& in);
  // Waits for the next client on the instance.
  void Listen(Instance& in);
  // Reads more of the request line.
  void Read(Instance& in);
  // Writes the rest of the answer.
  void Write(Instance& in);
  // The request line is complete: asks the program.
  void Asked(Instance& in);
  // The program no longer needs to answer the instance's question.
  void Withdraw(Instance& in);
  // Starts writing `text` as the answer.
  void Answer(Instance& in, std::string text);
  // The instance's operation has ended.
  void Completed(Instance& in);
  // Writes the program's answers to the clients still waiting for them.
  void Deliver();
  // A deadline has passed.
  void Expired(Instance& in);
  // The thread's loop, until quit.
  void Serve();
};

StatusPipeServer::Impl::~Impl() {
  for (Instance& in : instances) {
    if (in.pipe != INVALID_HANDLE_VALUE) CloseHandle(in.pipe);
    if (in.event != nullptr) CloseHandle(in.event);
  }
  if (sd != nullptr) LocalFree(sd);
}

HANDLE StatusPipeServer::Impl::Make(bool first) {
  // Local clients only (the status names files and registers); a byte stream each way.
  return CreateNamedPipeA(
      name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
      static_cast<DWORD>(limits.instances), 1 << 16, 1 << 10, 0, &sa);
}

void StatusPipeServer::Impl::Close(Instance& in, int64_t retry_at) {
  if (in.phase == Phase::kWaiting) Withdraw(in);
  if (in.pending) {
    CancelIoEx(in.pipe, &in.ov);
    DWORD n = 0;
    GetOverlappedResult(in.pipe, &in.ov, &n, TRUE);  // the cancelled operation has ended
    in.pending = false;
  }
  // Closing, not disconnecting: an answer written stays readable by the client.
  if (in.pipe != INVALID_HANDLE_VALUE) CloseHandle(in.pipe);
  in.pipe = INVALID_HANDLE_VALUE;
  in.phase = Phase::kClosed;
  in.deadline = retry_at;
  in.line.clear();
  in.out.clear();
}

void StatusPipeServer::Impl::Recycle(Instance& in) {
  // The other instances keep the name while this one is made anew.
  Close(in, kNever);
  in.pipe = Make(false);
  if (in.pipe != INVALID_HANDLE_VALUE) {
    Listen(in);
  } else {
    in.deadline = NowMs() + kRetryMs;
  }
}

void StatusPipeServer::Impl::Listen(Instance& in) {
  in.phase = Phase::kListening;
  in.deadline = kNever;
  in.ov = OVERLAPPED{};
  in.ov.hEvent = in.event;
  ResetEvent(in.event);
  if (!ConnectNamedPipe(in.pipe, &in.ov)) {
    const DWORD err = GetLastError();
    if (err == ERROR_IO_PENDING) {
      in.pending = true;
      return;
    }
    if (err != ERROR_PIPE_CONNECTED) {
      // A client that came and went at once is no reason to wait; another error is.
      Close(in, err == ERROR_NO_DATA ? NowMs() : NowMs() + kRetryMs);
      return;
    }
  }
  // A client came between the creation and the connect.
  in.phase = Phase::kReading;
  in.deadline = NowMs() + limits.client_ms;
  Read(in);
}

void StatusPipeServer::Impl::Read(Instance& in) {
  in.ov = OVERLAPPED{};
  in.ov.hEvent = in.event;
  ResetEvent(in.event);
  // A read that completes at once still sets the event: Completed takes it from there.
  if (ReadFile(in.pipe, in.buf, sizeof in.buf, nullptr, &in.ov) || GetLastError() == ERROR_IO_PENDING) {
    in.pending = true;
    return;
  }
  Close(in, NowMs());  // the client went away: made again at the next turn of the loop
}

void StatusPipeServer::Impl::Write(Instance& in) {
  in.ov = OVERLAPPED{};
  in.ov.hEvent = in.event;
  ResetEvent(in.event);
  const DWORD want = static_cast<DWORD>(std::min<size_t>(in.out.size() - in.sent, 1 << 16));
  if (WriteFile(in.pipe, in.out.data() + in.sent, want, nullptr, &in.ov) ||
      GetLastError() == ERROR_IO_PENDING) {
    in.pending = true;
    return;
  }
  Close(in, NowMs());
}

void StatusPipeServer::Impl::Asked(Instance& in) {
  in.phase = Phase::kWaiting;
  in.deadline = NowMs() + limits.answer_ms;
  in.ticket = ++next_ticket;
  {
    MutexLock hold(mu);
    questions[in.ticket] = in.line;
  }
  asked();
}

void StatusPipeServer::Impl::Withdraw(Instance& in) {
  MutexLock hold(mu);
  questions.erase(in.ticket);
  answers.erase(in.ticket);
}

void StatusPipeServer::Impl::Answer(Instance& in, std::string text) {
  in.phase = Phase::kWriting;
  in.deadline = NowMs() + limits.client_ms;
  in.out = std::move(text);
  in.sent = 0;
  if (in.out.empty()) {
    Close(in, NowMs());
    return;
  }
  Write(in);
}

void StatusPipeServer::Impl::Completed(Instance& in) {
  DWORD n = 0;
  const bool ok = GetOverlappedResult(in.pipe, &in.ov, &n, FALSE) != 0;
  const DWORD err = ok ? 0 : GetLastError();
  in.pending = false;
  switch (in.phase) {
    case Phase::kListening:
      if (!ok && err != ERROR_PIPE_CONNECTED) {
        Recycle(in);
        return;
      }
      in.phase = Phase::kReading;
      in.deadline = NowMs() + limits.client_ms;
      Read(in);
      return;
    case Phase::kReading: {
      if (!ok) {
        Recycle(in);
        return;
      }
      in.line.append(in.buf, n);
      const size_t end = in.line.find('\n');
      if (end == std::string::npos && in.line.size() <= limits.max_line) {
        Read(in);
        return;
      }
      // A line too long is cut one past the limit: the answer then tells it is no request.
      in.line.resize(end == std::string::npos ? limits.max_line + 1 : end);
      if (!in.line.empty() && in.line.back() == '\r') in.line.pop_back();
      Asked(in);
      return;
    }
    case Phase::kWriting:
      if (!ok) {
        Recycle(in);
        return;
      }
      in.sent += n;
      if (in.sent < in.out.size()) {
        Write(in);
      } else {
        Recycle(in);  // all of it is in the pipe: the client reads it after the close
      }
      return;
    case Phase::kWaiting:
    case Phase::kClosed:
      return;
  }
}

void StatusPipeServer::Impl::Deliver() {
  std::map<uint64_t, std::string> ready;
  {
    MutexLock hold(mu);
    ready.swap(answers);
  }
  for (Instance& in : instances) {
    if (in.phase != Phase::kWaiting) continue;
    const auto it = ready.find(in.ticket);
    if (it != ready.end()) Answer(in, std::move(it->second));
  }
}

void StatusPipeServer::Impl::Expired(Instance& in) {
  switch (in.phase) {
    case Phase::kWaiting:
      Withdraw(in);
      Answer(in, "kestovar: the running copy did not write its status within " +
                     std::to_string((limits.answer_ms + 999) / 1000) + " s\n");
      return;
    case Phase::kClosed:
      Recycle(in);
      return;
    default:
      Recycle(in);  // the client neither sent its line nor took its answer in time
      return;
  }
}

void StatusPipeServer::Impl::Serve() {
  std::vector<HANDLE> waits;
  waits.push_back(quit.h);
  waits.push_back(wake.h);
  for (Instance& in : instances) waits.push_back(in.event);
  // The operations start on this thread, which alone handles them from here on.
  for (Instance& in : instances) {
    if (in.pipe != INVALID_HANDLE_VALUE) {
      Listen(in);
    } else {
      in.deadline = NowMs() + kRetryMs;
    }
  }
  for (;;) {
    int64_t next = kNever;
    for (const Instance& in : instances) next = std::min(next, in.deadline);
    const int64_t now = NowMs();
    const DWORD timeout =
        next == kNever ? INFINITE : static_cast<DWORD>(std::clamp<int64_t>(next - now, 0, 0x7FFFFFFF));
    const DWORD r = WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, timeout);
    if (r == WAIT_OBJECT_0 || r == WAIT_FAILED) return;
    if (r == WAIT_OBJECT_0 + 1) {
      Deliver();
    } else if (r >= WAIT_OBJECT_0 + 2 && r < WAIT_OBJECT_0 + waits.size()) {
      Instance& in = instances[r - WAIT_OBJECT_0 - 2];
      if (in.pending) {
        Completed(in);
      } else {
        ResetEvent(in.event);
      }
    }
    const int64_t after = NowMs();
    for (Instance& in : instances) {
      if (in.deadline <= after) Expired(in);
    }
  }
}

std::string StatusPipeSddl(const std::string& user_sid) {
  // Protected (no inherited entries): network logons denied first, then SYSTEM and the
  // Administrators, then the copy's own account with the data rights only.
  std::string sddl = "D:P(D;;GA;;;NU)(A;;GA;;;SY)(A;;GA;;;BA)";
  if (!user_sid.empty()) {
    char mask[16];
    std::snprintf(mask, sizeof mask, "0x%lx", static_cast<unsigned long>(kClientAccess));
    sddl += "(A;;" + std::string(mask) + ";;;" + user_sid + ")";
  }
  return sddl;
}

StatusPipeServer::StatusPipeServer(std::function<void()> asked, const StatusPipeLimits& limits,
                                   const std::string& name)
    : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.asked = std::move(asked);
  d.limits = limits;
  d.limits.instances = std::clamp(limits.instances, 2, 16);
  d.name = name;
  const auto fail = [&](const std::string& what) {
    throw std::runtime_error("cannot serve the status on " + name + ": " + what + ": " +
                             Win32Reason(GetLastError()));
  };
  if (d.quit.h == nullptr || d.wake.h == nullptr) fail("no event");
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(StatusPipeSddl(ProcessUserSid()).c_str(),
                                                            SDDL_REVISION_1, &d.sd, nullptr)) {
    fail("no security descriptor");
  }
  d.sa.nLength = sizeof d.sa;
  d.sa.lpSecurityDescriptor = d.sd;
  d.sa.bInheritHandle = FALSE;
  d.instances.resize(static_cast<size_t>(d.limits.instances));
  for (Instance& in : d.instances) {
    in.event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (in.event == nullptr) fail("no event");
  }
  // The name must be free: a process that made it first could pose as the driver. The first
  // instance's flag refuses such a name; the look before it also where the flag is not kept.
  if (WaitNamedPipeA(name.c_str(), 1) || GetLastError() != ERROR_FILE_NOT_FOUND) {
    SetLastError(ERROR_ALREADY_EXISTS);
    fail("another process holds the name");
  }
  d.instances[0].pipe = d.Make(true);
  if (d.instances[0].pipe == INVALID_HANDLE_VALUE) fail("the pipe cannot be made");
  for (size_t k = 1; k < d.instances.size(); ++k) d.instances[k].pipe = d.Make(false);
  d.thread = std::thread([&d] { d.Serve(); });
}

StatusPipeServer::~StatusPipeServer() {
  SetEvent(impl_->quit.h);
  impl_->thread.join();
  // What is still under way on the instances is cancelled as they close.
  for (Instance& in : impl_->instances) {
    if (in.pending) {
      CancelIoEx(in.pipe, &in.ov);
      DWORD n = 0;
      GetOverlappedResult(in.pipe, &in.ov, &n, TRUE);
    }
  }
}

bool StatusPipeServer::Waiting() const {
  MutexLock hold(impl_->mu);
  return !impl_->questions.empty();
}

void StatusPipeServer::AnswerWaiting(const std::function<std::string(std::string_view line)>& answer) {
  std::map<uint64_t, std::string> asked;
  {
    MutexLock hold(impl_->mu);
    asked.swap(impl_->questions);
  }
  if (asked.empty()) return;
  // Made without the lock: an answer lists the receipt folders.
  for (auto& [ticket, text] : asked) text = answer(text);
  {
    MutexLock hold(impl_->mu);
    for (auto& [ticket, text] : asked) impl_->answers[ticket] = std::move(text);
  }
  SetEvent(impl_->wake.h);
}

namespace {

// The program's status request over the signal's and the pipe's: the event is set whenever
// either has one waiting.
class PipeStatusRequest : public StatusRequest {
 public:
  PipeStatusRequest(StatusRequest& signal, const StatusPipeLimits& limits, const std::string& name)
      : signal_(signal), server_([this] { SetEvent(event_.h); }, limits, name) {}

  bool Take() override EXCLUDES(mu_) {
    // Reset first: a request landing in between sets it again and is taken next time.
    ResetEvent(event_.h);
    const bool signalled = signal_.Take();
    MutexLock hold(mu_);
    if (signalled) log_asked_ = true;
    return log_asked_ || server_.Waiting();
  }

  bool TakeLogAsked() override EXCLUDES(mu_) {
    MutexLock hold(mu_);
    return std::exchange(log_asked_, false);
  }

  void AnswerClients(const std::function<std::string(std::string_view line)>& answer) override {
    server_.AnswerWaiting(answer);
  }

  void Request() override {
    signal_.Request();
    SetEvent(event_.h);
  }

  intptr_t WaitHandle() const override { return reinterpret_cast<intptr_t>(event_.h); }

 private:
  StatusRequest& signal_;
  Handle event_{CreateEventA(nullptr, TRUE, FALSE, nullptr)};  // before the server, which sets it
  Mutex mu_;
  bool log_asked_ GUARDED_BY(mu_) = false;
  StatusPipeServer server_;
};

}  // namespace

std::unique_ptr<StatusRequest> ServeStatusPipe(StatusRequest& signal, const StatusPipeLimits& limits,
                                               const std::string& name, std::string* error) {
  try {
    return std::make_unique<PipeStatusRequest>(signal, limits, name);
  } catch (const std::exception& e) {
    *error = e.what();
    return nullptr;
  }
}

std::optional<std::string> AskRunningStatus(const std::string& line, int64_t timeout_ms,
                                            std::string* error, const std::string& name) {
  const int64_t connect_by = NowMs() + timeout_ms;
  HANDLE h = INVALID_HANDLE_VALUE;
  for (;;) {
    // Identification only: whoever serves the pipe cannot act as this user.
    h = CreateFileA(name.c_str(), kClientAccess, 0, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_PIPE_BUSY) break;
    const int64_t left = connect_by - NowMs();
    if (left <= 0 || !WaitNamedPipeA(name.c_str(), static_cast<DWORD>(left))) {
      SetLastError(ERROR_PIPE_BUSY);
      break;
    }
  }
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    *error = err == ERROR_FILE_NOT_FOUND ? std::string("no running copy answers")
             : err == ERROR_ACCESS_DENIED
                 ? "the running copy does not answer this user (" + Win32Reason(err) +
                       "): ask as an administrator or as the user it runs as"
                 : "cannot reach the running copy: " + Win32Reason(err);
    return std::nullopt;
  }
  const Handle pipe(h);
  const Handle done(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  // The server answers within its own deadlines; this is only against a copy that hangs.
  const int64_t read_by = NowMs() + timeout_ms + StatusPipeLimits{}.answer_ms + 2 * StatusPipeLimits{}.client_ms;
  // One overlapped operation, waited for until the deadline; false when it failed or timed out.
  const auto run = [&](bool write, char* data, DWORD size, DWORD* n) {
    OVERLAPPED ov{};
    ov.hEvent = done.h;
    ResetEvent(done.h);
    const BOOL started = write ? WriteFile(pipe.h, data, size, nullptr, &ov)
                               : ReadFile(pipe.h, data, size, nullptr, &ov);
    if (!started && GetLastError() != ERROR_IO_PENDING) return false;
    const int64_t left = std::max<int64_t>(read_by - NowMs(), 0);
    if (WaitForSingleObject(done.h, static_cast<DWORD>(left)) != WAIT_OBJECT_0) {
      CancelIo(pipe.h);
      GetOverlappedResult(pipe.h, &ov, n, TRUE);
      SetLastError(WAIT_TIMEOUT);
      return false;
    }
    return GetOverlappedResult(pipe.h, &ov, n, FALSE) != 0;
  };
  std::string request = line;
  DWORD n = 0;
  if (!run(true, request.data(), static_cast<DWORD>(request.size()), &n) || n != request.size()) {
    *error = "cannot ask the running copy: " + Win32Reason(GetLastError());
    return std::nullopt;
  }
  std::string text;
  char chunk[4096];
  for (;;) {
    n = 0;
    if (!run(false, chunk, sizeof chunk, &n)) {
      const DWORD err = GetLastError();
      if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED) break;  // the end
      *error = err == WAIT_TIMEOUT ? std::string("the running copy did not finish its answer")
                                   : "cannot read the answer: " + Win32Reason(err);
      return std::nullopt;
    }
    text.append(chunk, n);
  }
  return text;
}

}  // namespace kestovar
