// The main window's timer and message loop (a message-only window: wine here has no desktop):
// the timer is off while a cycle runs, the next firing comes an interval after the last ended,
// and a stop, a false return or an exception ends the loop.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/stop.h"
#include "portable_support.h"

namespace kestovar {
namespace {

using testing::SteadyMs;

TEST(PlatformDesktopWin32, TheTimerFiresAnIntervalAfterEachCycleEnded) {
  auto stop = NewStopSignal();
  std::vector<int64_t> starts, ends;
  const int64_t t0 = SteadyMs();
  const WindowEnd end = RunMainWindow(true, 100, *stop, [&] {
    starts.push_back(SteadyMs() - t0);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // a cycle longer than the interval
    ends.push_back(SteadyMs() - t0);
    return starts.size() < 3;
  });
  EXPECT_EQ(end, WindowEnd::kClosed);
  ASSERT_EQ(starts.size(), 3u);
  // Timer resolution on Windows is about 16 ms: allow for it, and for a loaded machine. The first
  // firing also waits for the window to be made, in a fresh process under wine a good part of a
  // second.
  EXPECT_GE(starts[0], 90);
  EXPECT_LT(starts[0], 2000);
  for (size_t i = 1; i < starts.size(); ++i) {
    EXPECT_GE(starts[i] - ends[i - 1], 90) << i;  // never overlapping, never early
    EXPECT_LT(starts[i] - ends[i - 1], 400) << i;
  }
}

TEST(PlatformDesktopWin32, AStopEndsTheLoopAtOnce) {
  auto stop = NewStopSignal();
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop->Request();
  });
  int cycles = 0;
  const int64_t t0 = SteadyMs();
  const WindowEnd end = RunMainWindow(true, 60'000, *stop, [&] { return ++cycles > 0; });
  const int64_t took = SteadyMs() - t0;
  stopper.join();
  EXPECT_EQ(end, WindowEnd::kStopped);
  EXPECT_EQ(cycles, 0);
  EXPECT_GE(took, 90);
  EXPECT_LT(took, 1000);
}

TEST(PlatformDesktopWin32, IntervalZeroNeverFires) {
  auto stop = NewStopSignal();
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop->Request();
  });
  int cycles = 0;
  EXPECT_EQ(RunMainWindow(true, 0, *stop, [&] { return ++cycles > 0; }), WindowEnd::kStopped);
  stopper.join();
  EXPECT_EQ(cycles, 0);
}

TEST(PlatformDesktopWin32, AnExceptionInACycleComesOutOfTheLoop) {
  auto stop = NewStopSignal();
  EXPECT_THROW(RunMainWindow(true, 10, *stop, []() -> bool { throw std::runtime_error("boom"); }),
               std::runtime_error);
  // The window is gone and a new one runs as before.
  int cycles = 0;
  EXPECT_EQ(RunMainWindow(true, 10, *stop, [&] { return ++cycles < 2; }), WindowEnd::kClosed);
  EXPECT_EQ(cycles, 2);
}

}  // namespace
}  // namespace kestovar

namespace kestovar {
namespace {

std::string PaneText(HWND window) {
  const HWND edit = FindWindowExA(window, nullptr, "EDIT", nullptr);
  if (edit == nullptr) return "";
  char text[4096] = {};
  GetWindowTextA(edit, text, sizeof text);
  return text;
}

// The restored window shows the board's text and asks for a fresh one at once and every 2 s
// while it is open; what the program then writes (from any thread) is shown.
TEST(PlatformDesktopWin32, TheRestoredWindowShowsTheStatusAndAsksForFreshOnes) {
  auto stop = NewStopSignal();
  StatusPane board;
  std::atomic<int> asked{0};
  std::vector<std::thread> writers;  // asked for on the window's thread only
  WindowStatus status;
  status.board = &board;
  status.ask = [&] {
    const int n = ++asked;
    // The program writes its block later, on its own thread.
    writers.emplace_back([&board, n] { board.Set("kestovar: status " + std::to_string(n) + "\nKA1 (COM1)\n"); });
  };
  std::string shown;
  std::thread operator_([&] {
    HWND window = nullptr;
    for (int i = 0; i < 100 && window == nullptr; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      window = FindWindowA("TForm1", "Kestovar");
    }
    if (window != nullptr) {
      ShowWindow(window, SW_RESTORE);
      for (int i = 0; i < 100 && shown.find("status 2") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        shown = PaneText(window);
      }
    }
    stop->Request();
  });
  RunMainWindow(false, 0, *stop, [] { return true; }, &status);
  operator_.join();
  for (std::thread& w : writers) w.join();
  // The second block came from the refresh 2 s after the restore.
  EXPECT_EQ(shown, "kestovar: status 2\r\nKA1 (COM1)\r\n");
  EXPECT_GE(asked.load(), 2);
}

// At the end of the session the polling is stopped and waited for while the window still holds
// the message: the process may be ended once the window has answered.
TEST(PlatformDesktopWin32, TheSessionsEndStopsThePollingBeforeTheWindowAnswers) {
  auto stop = NewStopSignal();
  std::atomic<int> ended{0};
  std::atomic<bool> answered{false};
  std::atomic<bool> stopped_before_answer{false};
  std::thread session([&] {
    HWND window = nullptr;
    for (int i = 0; i < 100 && window == nullptr; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      window = FindWindowA("TForm1", "Kestovar");
    }
    if (window == nullptr) return;
    SendMessageA(window, WM_ENDSESSION, TRUE, 0);
    answered = true;
  });
  const WindowEnd end = RunMainWindow(false, 0, *stop, [] { return true; }, nullptr, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the polling finishes a close
    stopped_before_answer = !answered.load();
    ++ended;
  });
  session.join();
  EXPECT_EQ(end, WindowEnd::kClosed);
  EXPECT_EQ(ended.load(), 1);
  EXPECT_TRUE(stopped_before_answer.load());
}

}  // namespace
}  // namespace kestovar
