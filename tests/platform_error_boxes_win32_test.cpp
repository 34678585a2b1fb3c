// Error boxes on their own thread: Show returns at once while the box is up, later errors are
// counted in the box that is up, one box at a time, and a new error after it was closed opens a
// new one.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/error_boxes.h"
#include "portable_support.h"

namespace kestovar {
namespace {

using testing::SteadyMs;

struct Found {
  int count = 0;
  HWND box = nullptr;
};

// The "Kestovar" message boxes of this process.
Found Boxes() {
  Found found;
  EnumWindows(
      [](HWND hwnd, LPARAM out) -> BOOL {
        DWORD pid = 0;
        GetWindowThreadProcessId(hwnd, &pid);
        char cls[16] = {}, caption[32] = {};
        GetClassNameA(hwnd, cls, sizeof cls);
        GetWindowTextA(hwnd, caption, sizeof caption);
        if (pid == GetCurrentProcessId() && lstrcmpA(cls, "#32770") == 0 &&
            lstrcmpA(caption, "Kestovar") == 0 && IsWindowVisible(hwnd)) {
          auto* f = reinterpret_cast<Found*>(out);
          ++f->count;
          f->box = hwnd;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

std::string TextOf(HWND box) {
  char text[1024] = {};
  GetDlgItemTextA(box, 0xFFFF, text, sizeof text);
  return text;
}

// Waits up to 5 s for the one box to show `text`.
std::string WaitForText(const std::string& text) {
  std::string seen;
  for (const int64_t end = SteadyMs() + 5000; SteadyMs() < end;) {
    const Found f = Boxes();
    if (f.count == 1) {
      seen = TextOf(f.box);
      if (seen == text) return seen;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return seen;
}

TEST(PlatformErrorBoxesWin32, OneBoxAtATimeWithLaterErrorsCountedInIt) {
  ErrorBoxes boxes("C:\\shop\\Kestovar.log");
  const int64_t t0 = SteadyMs();
  boxes.Show("kestovar: KA1 (COM7): cannot open the port");
  EXPECT_LT(SteadyMs() - t0, 500);  // nobody has clicked anything
  EXPECT_EQ(WaitForText("kestovar: KA1 (COM7): cannot open the port"),
            "kestovar: KA1 (COM7): cannot open the port");
  // Not above every other window: it waits behind the cashier's program.
  EXPECT_EQ(GetWindowLongA(Boxes().box, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);

  boxes.Show("kestovar: second");
  boxes.Show("kestovar: third");
  boxes.Show("kestovar: fourth");
  EXPECT_EQ(WaitForText("kestovar: KA1 (COM7): cannot open the port\n\nand 3 more: see the log\n"
                        "C:\\shop\\Kestovar.log"),
            "kestovar: KA1 (COM7): cannot open the port\n\nand 3 more: see the log\n"
            "C:\\shop\\Kestovar.log");
  EXPECT_EQ(Boxes().count, 1);

  // The operator closes it; the next error opens a box of its own, with no count.
  PostMessageA(Boxes().box, WM_COMMAND, IDOK, 0);
  boxes.WaitClosed();
  EXPECT_EQ(Boxes().count, 0);
  boxes.Show("kestovar: fifth");
  EXPECT_EQ(WaitForText("kestovar: fifth"), "kestovar: fifth");
}

TEST(PlatformErrorBoxesWin32, ABoxStillUpClosesWhenTheProgramEnds) {
  {
    ErrorBoxes boxes("");
    boxes.Show("kestovar: left up");
    boxes.Show("kestovar: counted");
    // Gone at once, even before the box had time to show.
  }
  EXPECT_EQ(Boxes().count, 0);
  {
    ErrorBoxes boxes("");
    boxes.Show("kestovar: left up");
    EXPECT_EQ(WaitForText("kestovar: left up"), "kestovar: left up");
  }
  EXPECT_EQ(Boxes().count, 0);
}

TEST(PlatformErrorBoxesWin32, TheCountNamesTheLogWhenThereIsOne) {
  EXPECT_EQ(ErrorBoxes::Compose("e", 0, "x.log"), "e");
  EXPECT_EQ(ErrorBoxes::Compose("e", 1, ""), "e\n\nand 1 more: see the log");
  EXPECT_EQ(ErrorBoxes::Compose("e", 2, "x.log"), "e\n\nand 2 more: see the log\nx.log");
}

}  // namespace
}  // namespace kestovar
