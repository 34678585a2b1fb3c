// The status pipe as the program takes it: each client's line reaches the program's answer, no
// client (silent, never reading, one too many) holds up another or the end, a program that does
// not answer still gets the client a line, the window's requests are the log's, and the pipe
// admits only SYSTEM, the Administrators and its user.
#include <gtest/gtest.h>
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/status_pipe.h"

namespace kestovar {
namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// A pipe of this test only, so that no driver running on the machine answers.
std::string TestPipe() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string("\\\\.\\pipe\\Kestovar-test-") + info->name() + "-" +
         std::to_string(GetCurrentProcessId());
}

// A raw client: connects, optionally sends `line`, and then does nothing.
struct IdleClient {
  HANDLE h = INVALID_HANDLE_VALUE;
  IdleClient(const std::string& name, const std::string& line) {
    h = CreateFileA(name.c_str(), FILE_READ_DATA | FILE_WRITE_DATA | SYNCHRONIZE, 0, nullptr,
                    OPEN_EXISTING, 0, nullptr);
    DWORD n = 0;
    if (h != INVALID_HANDLE_VALUE && !line.empty()) {
      WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &n, nullptr);
    }
  }
  ~IdleClient() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  // Reads until the server ends the connection; what it sent.
  std::string ReadAll() {
    std::string text;
    char chunk[512];
    DWORD n = 0;
    while (ReadFile(h, chunk, sizeof chunk, &n, nullptr) && n > 0) text.append(chunk, n);
    return text;
  }
};

// What `kestovar --status` would print: the answer, or "no answer: " and why.
std::string Ask(const std::string& name, int64_t timeout_ms, const std::string& line = "status\n") {
  std::string error;
  const std::optional<std::string> text = AskRunningStatus(line, timeout_ms, &error, name);
  return text ? *text : "no answer: " + error;
}

// The program's side, as its sleeps do it: waits on the request's handle, takes the request and
// answers every client with `answer`; counts the log blocks asked for.
class Program {
 public:
  Program(StatusRequest& request, std::function<std::string(std::string_view)> answer)
      : thread_([this, &request, answer] {
          const HANDLE waits[] = {reinterpret_cast<HANDLE>(request.WaitHandle()), quit_};
          while (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0) {
            if (!request.Take()) continue;
            if (request.TakeLogAsked()) ++logged;
            request.AnswerClients(answer);
          }
        }) {}
  ~Program() {
    SetEvent(quit_);
    thread_.join();
    CloseHandle(quit_);
  }
  std::atomic<int> logged{0};

 private:
  HANDLE quit_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::thread thread_;
};

std::string Echo(std::string_view line) { return "answer to [" + std::string(line) + "]\n"; }

// The pipe served over a signal of its own.
struct Served {
  std::unique_ptr<StatusRequest> signal = NewStatusRequest();
  std::unique_ptr<StatusRequest> request;
  Served(const StatusPipeLimits& limits, const std::string& name) {
    std::string error;
    request = ServeStatusPipe(*signal, limits, name, &error);
    EXPECT_NE(request, nullptr) << error;
  }
};

TEST(PlatformStatusPipeWin32, EachClientGetsTheAnswerToItsOwnLine) {
  const std::string name = TestPipe();
  StatusPipeLimits limits;
  Served s(limits, name);
  Program program(*s.request, Echo);
  struct Case {
    std::string sent, seen;
  } cases[] = {
      {"status\n", "status"},
      {"status json\r\n", "status json"},  // a line end of Windows
      {"\n", ""},
      // A line without end past the limit is cut one past it: the program refuses it whole.
      {std::string(200, 'x'), std::string(limits.max_line + 1, 'x')},
  };
  for (const Case& c : cases) EXPECT_EQ(Ask(name, 2000, c.sent), "answer to [" + c.seen + "]\n") << c.sent;
  EXPECT_EQ(program.logged.load(), 0);  // clients asked, not the log
}

TEST(PlatformStatusPipeWin32, NoClientHoldsUpAnotherOrTheEnd) {
  const std::string name = TestPipe();
  StatusPipeLimits limits;
  limits.client_ms = 60'000;  // long: the clients below are still there when the server ends
  auto s = std::make_unique<Served>(limits, name);
  auto program = std::make_unique<Program>(*s->request, Echo);
  IdleClient silent(name, "");                 // connects and never sends its line
  IdleClient never_reads(name, "status\n");   // asks and never reads the answer
  ASSERT_NE(silent.h, INVALID_HANDLE_VALUE);
  ASSERT_NE(never_reads.h, INVALID_HANDLE_VALUE);
  const auto t0 = Clock::now();
  EXPECT_EQ(Ask(name, 2000), "answer to [status]\n");
  EXPECT_LT(MsSince(t0), 2000);
  // The end does not wait for either of them.
  program.reset();
  const auto t1 = Clock::now();
  s.reset();
  EXPECT_LT(MsSince(t1), 1000);
  // The one that asked finds its whole answer still there when it reads at last.
  EXPECT_EQ(never_reads.ReadAll(), "answer to [status]\n");
  EXPECT_EQ(silent.ReadAll(), "");
}

TEST(PlatformStatusPipeWin32, AClientPastItsDeadlineIsCutOffAndTheNextOneServed) {
  const std::string name = TestPipe();
  StatusPipeLimits limits;
  limits.client_ms = 300;
  limits.instances = 2;  // the silent clients hold both
  Served s(limits, name);
  Program program(*s.request, Echo);
  IdleClient silent(name, "");
  IdleClient also_silent(name, "");
  ASSERT_NE(silent.h, INVALID_HANDLE_VALUE);
  ASSERT_NE(also_silent.h, INVALID_HANDLE_VALUE);
  const auto t0 = Clock::now();
  EXPECT_EQ(Ask(name, 3000), "answer to [status]\n");
  EXPECT_GE(MsSince(t0), 250);  // it waited for an instance
  EXPECT_EQ(silent.ReadAll(), "");  // cut off
  EXPECT_EQ(also_silent.ReadAll(), "");
}

TEST(PlatformStatusPipeWin32, TheSignalAsksForTheLogAndAProgramThatDoesNotAnswerStillGetsTheClientALine) {
  const std::string name = TestPipe();
  StatusPipeLimits limits;
  limits.answer_ms = 2000;
  Served s(limits, name);
  // The window's refresh: a request for the log's block.
  s.request->Request();
  EXPECT_TRUE(s.request->Take());
  EXPECT_TRUE(s.request->TakeLogAsked());
  EXPECT_FALSE(s.request->Take());
  // A client nobody answers: the request is there for the program, but not for the log.
  const auto t0 = Clock::now();
  std::thread client([&] {
    EXPECT_EQ(Ask(name, 2000), "kestovar: the running copy did not write its status within 2 s\n");
  });
  bool taken = false;
  for (int i = 0; i < 100 && !taken; ++i) {
    WaitForSingleObject(reinterpret_cast<HANDLE>(s.request->WaitHandle()), 20);
    taken = s.request->Take();
  }
  EXPECT_TRUE(taken);
  EXPECT_FALSE(s.request->TakeLogAsked());
  client.join();
  EXPECT_GE(MsSince(t0), 1900);
  // Its question went with it: a later answer answers nobody, and the next client its own.
  s.request->AnswerClients(Echo);
  Program program(*s.request, [](std::string_view) { return std::string("fresh\n"); });
  EXPECT_EQ(Ask(name, 2000), "fresh\n");
}

TEST(PlatformStatusPipeWin32, NoCopyAndASecondServerOnTheNameAreRefused) {
  const std::string name = TestPipe();
  EXPECT_EQ(Ask(name, 200), "no answer: no running copy answers");
  // Another process that made the pipe first (to pose as the driver) keeps the name: the
  // driver refuses to serve on it.
  const HANDLE squatter = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE,
                                           PIPE_UNLIMITED_INSTANCES, 512, 512, 0, nullptr);
  ASSERT_NE(squatter, INVALID_HANDLE_VALUE);
  const std::unique_ptr<StatusRequest> signal = NewStatusRequest();
  std::string error;
  EXPECT_EQ(ServeStatusPipe(*signal, StatusPipeLimits{}, name, &error), nullptr);
  EXPECT_NE(error.find(name), std::string::npos) << error;
  CloseHandle(squatter);
}

// The entries of a security descriptor's DACL: allowed or denied, the SID as text, the mask.
struct Entry {
  bool allow;
  std::string sid;
  DWORD mask;
};

std::vector<Entry> DaclOf(PSECURITY_DESCRIPTOR sd) {
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  std::vector<Entry> entries;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || dacl == nullptr) {
    return entries;
  }
  for (DWORD k = 0; k < dacl->AceCount; ++k) {
    void* ace = nullptr;
    if (!GetAce(dacl, k, &ace)) continue;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    // Allowed and denied entries share their layout.
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    char* text = nullptr;
    ConvertSidToStringSidA(const_cast<DWORD*>(&allowed->SidStart), &text);
    entries.push_back({header->AceType == ACCESS_ALLOWED_ACE_TYPE, text ? text : "", allowed->Mask});
    if (text != nullptr) LocalFree(text);
  }
  return entries;
}

TEST(PlatformStatusPipeWin32, ThePipeAdmitsSystemTheAdministratorsAndItsUserOnly) {
  const std::string user = "S-1-5-21-1-2-3-1001";
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(StatusPipeSddl(user).c_str(),
                                                                   SDDL_REVISION_1, &sd, nullptr));
  const std::vector<Entry> dacl = DaclOf(sd);
  LocalFree(sd);
  ASSERT_EQ(dacl.size(), 4u);
  // Network logons first, refused everything; then SYSTEM and the Administrators.
  EXPECT_FALSE(dacl[0].allow);
  EXPECT_EQ(dacl[0].sid, "S-1-5-2");
  EXPECT_TRUE(dacl[1].allow && dacl[1].sid == "S-1-5-18") << dacl[1].sid;
  EXPECT_TRUE(dacl[2].allow && dacl[2].sid == "S-1-5-32-544") << dacl[2].sid;
  // The user reads and writes data; it may not make instances of its own (FILE_APPEND_DATA on a
  // pipe), change the pipe's access or take it over.
  EXPECT_TRUE(dacl[3].allow);
  EXPECT_EQ(dacl[3].sid, user);
  EXPECT_EQ(dacl[3].mask & (FILE_READ_DATA | FILE_WRITE_DATA), DWORD{FILE_READ_DATA | FILE_WRITE_DATA});
  EXPECT_EQ(dacl[3].mask & (FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER | GENERIC_ALL), 0u);
  // Everyone, the users of the machine and anonymous logons are in no entry.
  for (const Entry& e : dacl) {
    EXPECT_NE(e.sid, "S-1-1-0");
    EXPECT_NE(e.sid, "S-1-5-32-545");
    EXPECT_NE(e.sid, "S-1-5-7");
  }

  // The served pipe carries it, with the account of this process as its user.
  const std::string name = TestPipe();
  Served s(StatusPipeLimits{}, name);
  const HANDLE client = CreateFileA(name.c_str(), READ_CONTROL | FILE_READ_DATA, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
  PSECURITY_DESCRIPTOR served = nullptr;
  ASSERT_EQ(GetSecurityInfo(client, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            nullptr, nullptr, &served),
            DWORD{ERROR_SUCCESS});
  const std::vector<Entry> on_pipe = DaclOf(served);
  LocalFree(served);
  CloseHandle(client);
  ASSERT_EQ(on_pipe.size(), 4u);
  for (size_t k = 0; k < 3; ++k) EXPECT_EQ(on_pipe[k].sid, dacl[k].sid) << k;
  EXPECT_EQ(on_pipe[3].mask, dacl[3].mask);
  EXPECT_EQ(on_pipe[3].sid.rfind("S-1-5-", 0), 0u) << on_pipe[3].sid;  // an account, not a group
}

}  // namespace
}  // namespace kestovar
