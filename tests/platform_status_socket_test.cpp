// The status socket without the driver: who may open it, one answer per request line, and that
// no client (one that never sends, never reads, sends too much, or too many at once) can make
// the driver wait or keep its sleeps awake.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/status_signal.h"
#include "platform/status_socket.h"
#include "platform_test_support.h"

namespace kestovar {
namespace {

using testing::SteadyMs;

constexpr int64_t kClientMs = 200;
constexpr size_t kLineMax = 16;

bool Readable(intptr_t handle, int timeout_ms = 0) {
  pollfd p{static_cast<int>(handle), POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1;
}

void Send(int fd, const std::string& text) {
  ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Everything the server sends until it ends the connection (at most timeout_ms).
std::string ReadToEnd(int fd, int timeout_ms = 2000) {
  std::string out;
  const int64_t deadline = SteadyMs() + timeout_ms;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int64_t left = deadline - SteadyMs();
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) return out + "<timed out>";
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Takes the requests and answers them as the driver's sleep would, until `done` or max_ms.
template <typename Done>
void ServeUntil(StatusRequest& served, const std::function<std::string(std::string_view)>& answer, Done done,
                int64_t max_ms = 2000) {
  const int64_t deadline = SteadyMs() + max_ms;
  while (!done() && SteadyMs() < deadline) {
    if (Readable(served.WaitHandle(), 20) && served.Take()) served.AnswerClients(answer);
  }
}

class PlatformStatusSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    served = ServeStatusSocket(*signal, path, kClientMs, kLineMax, &error);
    ASSERT_NE(served, nullptr) << error;
  }

  testing::TempDir dir;
  std::string path = dir / "status.socket";
  std::unique_ptr<StatusRequest> signal = NewStatusRequest();
  std::unique_ptr<StatusRequest> served;
  std::function<std::string(std::string_view)> echo = [](std::string_view line) {
    return "answer to [" + std::string(line) + "]\n";
  };
};

TEST_F(PlatformStatusSocket, EachRequestLineGetsItsAnswerAndTheSignalGoesToTheLog) {
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u) << "only its owner and group may connect";
  EXPECT_FALSE(Readable(served->WaitHandle()));
  EXPECT_FALSE(served->Take());

  // A line in pieces, a CR LF end and a line too long: each is answered once, as sent.
  const int a = testing::ConnectLocal(path);
  const int b = testing::ConnectLocal(path);
  const int c = testing::ConnectLocal(path);
  Send(a, "sta");
  Send(b, "status json\r\nthen more that is never read");
  Send(c, std::string(kLineMax + 1, 'x'));
  EXPECT_TRUE(Readable(served->WaitHandle(), 1000));
  Send(a, "tus\n");
  ServeUntil(*served, echo, [&] { return Readable(a) && Readable(b) && Readable(c); });
  EXPECT_EQ(ReadToEnd(a), "answer to [status]\n");
  EXPECT_EQ(ReadToEnd(b), "answer to [status json\r]\n");
  EXPECT_EQ(ReadToEnd(c), "answer to []\n");
  for (int fd : {a, b, c}) close(fd);
  // Clients alone never ask for the log's block; the signal does, once.
  EXPECT_FALSE(served->TakeLogAsked());
  signal->Request();
  EXPECT_TRUE(Readable(served->WaitHandle()));
  EXPECT_TRUE(served->Take());
  EXPECT_TRUE(served->TakeLogAsked());
  EXPECT_FALSE(served->TakeLogAsked());
  // Nothing left to do: the handle is quiet, so a sleep on it sleeps.
  EXPECT_FALSE(served->Take());
  EXPECT_FALSE(Readable(served->WaitHandle()));

  // The socket goes with the server.
  served.reset();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
}

TEST_F(PlatformStatusSocket, NoClientCanMakeItWaitOrKeepItAwake) {
  // One that never sends, one whose answer is far larger than what a socket buffers and that
  // never reads it.
  const int silent = testing::ConnectLocal(path);
  const int deaf = testing::ConnectLocal(path);
  Send(deaf, "status\n");
  ASSERT_TRUE(Readable(served->WaitHandle(), 1000));
  ASSERT_TRUE(served->Take());
  const std::string big(8u << 20, 'x');
  const int64_t t0 = SteadyMs();
  served->AnswerClients([&](std::string_view) { return big; });
  EXPECT_LT(SteadyMs() - t0, 200) << "the answer waits for the client";
  // While their time runs, the handle is quiet: a full client buffer or a silent client wake nothing.
  EXPECT_FALSE(served->Take());
  EXPECT_FALSE(Readable(served->WaitHandle(), 50));

  // Past their time both are let go: the silent one sees the end, the deaf one a cut answer.
  std::this_thread::sleep_for(std::chrono::milliseconds(kClientMs + 50));
  served->Take();
  EXPECT_EQ(ReadToEnd(silent), "");
  const std::string cut = ReadToEnd(deaf);
  EXPECT_LT(cut.size(), big.size());
  close(silent);
  close(deaf);

  // Too many at once: past kStatusClients a client is let go at once, the others are kept.
  std::vector<int> many;
  for (size_t k = 0; k < kStatusClients; ++k) many.push_back(testing::ConnectLocal(path));
  const int one_more = testing::ConnectLocal(path);
  ServeUntil(*served, echo, [] { return false; }, 100);  // takes them all in, answers nobody
  EXPECT_EQ(ReadToEnd(one_more, 500), "");
  Send(many[0], "status\n");
  ServeUntil(*served, echo, [&] { return Readable(many[0]); });
  EXPECT_EQ(ReadToEnd(many[0]), "answer to [status]\n");
  for (int fd : many) close(fd);
  close(one_more);
}

TEST_F(PlatformStatusSocket, AStaleSocketIsReplacedAndAskingFindsTheRunningCopyOrSaysThereIsNone) {
  // A second server on the same path (the lock makes it a later run): it takes the name.
  std::string error;
  std::unique_ptr<StatusRequest> later = ServeStatusSocket(*signal, path, kClientMs, kLineMax, &error);
  ASSERT_NE(later, nullptr) << error;
  served.reset();  // the earlier one leaves the later one's socket alone
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path)));

  std::optional<std::string> answer;
  std::thread asker([&] { answer = AskStatusSocket(path, "status json\n", 2000, &error); });
  ServeUntil(*later, echo, [&] { return answer.has_value(); });
  asker.join();
  ASSERT_TRUE(answer.has_value()) << error;
  EXPECT_EQ(*answer, "answer to [status json]\n");

  later.reset();
  EXPECT_FALSE(AskStatusSocket(path, "status\n", 500, &error).has_value());
  EXPECT_NE(error.find("no running copy serves its status at " + path), std::string::npos) << error;
  // A name too long for a socket is said, not cut.
  const std::string long_path = dir / std::string(120, 'n');
  EXPECT_EQ(ServeStatusSocket(*signal, long_path, kClientMs, kLineMax, &error), nullptr);
  EXPECT_NE(error.find("too long"), std::string::npos) << error;
}

// Lanes share the socket: each lane's sleep takes and answers what it finds. Every client gets
// exactly one whole answer (this test also runs under ThreadSanitizer).
TEST_F(PlatformStatusSocket, SeveralLanesServeItAtOnce) {
  std::atomic<bool> done{false};
  std::vector<std::thread> lanes;
  for (int k = 0; k < 3; ++k) {
    lanes.emplace_back([&] {
      while (!done.load()) {
        if (Readable(served->WaitHandle(), 5) && served->Take()) served->AnswerClients(echo);
      }
    });
  }
  std::vector<std::thread> askers;
  std::atomic<int> answered{0};
  for (int k = 0; k < 8; ++k) {
    askers.emplace_back([&] {
      for (int n = 0; n < 5; ++n) {
        std::string error;
        const std::optional<std::string> a = AskStatusSocket(path, "status\n", 2000, &error);
        if (a && *a == "answer to [status]\n") answered.fetch_add(1);
      }
    });
  }
  for (std::thread& t : askers) t.join();
  done.store(true);
  for (std::thread& t : lanes) t.join();
  EXPECT_EQ(answered.load(), 40);
}

}  // namespace
}  // namespace kestovar
