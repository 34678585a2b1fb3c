// Test helper for the wine stage: reads back what the driver shows on the desktop.
//   box_probe --text [TIMEOUT_MS]   prints the text of the "Kestovar" message box once one is up
//                                   (exit 1 when none comes within the time, default 10 s)
//   box_probe --count               prints how many "Kestovar" message boxes are up
//   box_probe --close               closes every "Kestovar" message box
//   box_probe --window [TIMEOUT_MS] restores the main window and prints its status text once it
//                                   shows one
//   box_probe --responds MS         sends the main window a message every 100 ms for MS ms and
//                                   prints the slowest answer in ms (exit 1 when it is missing
//                                   or one answer took more than a second)
//   box_probe --products CODE       prints how many installed products have the upgrade code
//                                   CODE ("{...}"), as Windows Installer knows them
//   box_probe --versions CODE       prints the version of each of them, a line each
//   box_probe --hold-pipe MS [LINE] a hostile status client: connects to the status pipe, sends
//                                   LINE (none: nothing) and neither reads nor closes for MS ms;
//                                   prints "connected" once it is
#include <windows.h>

#include <msi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<HWND> Find(const char* cls) {
  std::vector<HWND> found;
  HWND h = nullptr;
  while ((h = FindWindowExA(nullptr, h, cls, "Kestovar")) != nullptr) {
    if (IsWindowVisible(h)) found.push_back(h);
  }
  return found;
}

std::string TextOf(HWND box) {
  char text[4096] = {};
  GetDlgItemTextA(box, 0xFFFF, text, sizeof text);
  return text;
}

// The text of the main window's status pane (its first edit control). WM_GETTEXT, not
// GetWindowText: that one does not read a control of another process.
std::string PaneOf(HWND window) {
  const HWND edit = FindWindowExA(window, nullptr, "EDIT", nullptr);
  if (edit == nullptr) return "";
  std::string text(static_cast<size_t>(SendMessageA(edit, WM_GETTEXTLENGTH, 0, 0)) + 1, '\0');
  const LRESULT n = SendMessageA(edit, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()));
  text.resize(static_cast<size_t>(n));
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  const DWORD timeout = argc > 2 ? static_cast<DWORD>(std::atol(argv[2])) : 10000;
  const DWORD start = GetTickCount();
  if (what == "--text") {
    for (;;) {
      const std::vector<HWND> boxes = Find("#32770");
      if (!boxes.empty()) {
        std::printf("%s\n", TextOf(boxes.front()).c_str());
        return 0;
      }
      if (GetTickCount() - start > timeout) return 1;
      Sleep(100);
    }
  }
  if (what == "--count") {
    std::printf("%u\n", static_cast<unsigned>(Find("#32770").size()));
    return 0;
  }
  if (what == "--close") {
    for (HWND box : Find("#32770")) PostMessageA(box, WM_COMMAND, IDOK, 0);
    return 0;
  }
  if (what == "--window") {
    for (;;) {
      const HWND window = FindWindowA("TForm1", "Kestovar");
      if (window != nullptr) {
        if (IsIconic(window)) ShowWindow(window, SW_RESTORE);
        const std::string pane = PaneOf(window);
        if (!pane.empty()) {
          std::printf("%s\n", pane.c_str());
          return 0;
        }
      }
      if (GetTickCount() - start > timeout) return 1;
      Sleep(100);
    }
  }
  if (what == "--responds") {
    const HWND window = FindWindowA("TForm1", "Kestovar");
    if (window == nullptr) return 1;
    DWORD slowest = 0;
    while (GetTickCount() - start < timeout) {
      const DWORD asked = GetTickCount();
      DWORD_PTR result = 0;
      if (SendMessageTimeoutA(window, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 1000, &result) == 0) {
        std::printf("no answer within 1000 ms\n");
        return 1;
      }
      slowest = std::max<DWORD>(slowest, GetTickCount() - asked);
      Sleep(100);
    }
    std::printf("%lu\n", static_cast<unsigned long>(slowest));
    return 0;
  }
  if ((what == "--products" || what == "--versions") && argc > 2) {
    unsigned count = 0;
    char product[39];
    while (MsiEnumRelatedProductsA(argv[2], 0, count, product) == ERROR_SUCCESS) {
      ++count;
      char version[64] = {};
      DWORD size = sizeof version;
      if (what == "--versions" &&
          MsiGetProductInfoA(product, INSTALLPROPERTY_VERSIONSTRING, version, &size) == ERROR_SUCCESS) {
        std::printf("%s\n", version);
      }
    }
    if (what == "--products") std::printf("%u\n", count);
    return 0;
  }
  if (what == "--hold-pipe") {
    const char* name = "\\\\.\\pipe\\Kestovar-status";
    HANDLE pipe = CreateFileA(name, FILE_READ_DATA | FILE_WRITE_DATA, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PIPE_BUSY && WaitNamedPipeA(name, 10000)) {
      pipe = CreateFileA(name, FILE_READ_DATA | FILE_WRITE_DATA, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    if (pipe == INVALID_HANDLE_VALUE) {
      std::printf("cannot connect: error %lu\n", static_cast<unsigned long>(GetLastError()));
      return 1;
    }
    if (argc > 3) {
      const std::string line = std::string(argv[3]) + "\n";
      DWORD n = 0;
      WriteFile(pipe, line.data(), static_cast<DWORD>(line.size()), &n, nullptr);
    }
    std::printf("connected\n");
    std::fflush(stdout);
    Sleep(timeout);
    CloseHandle(pipe);
    return 0;
  }
  std::fprintf(stderr,
               "usage: box_probe --text [MS] | --count | --close | --window [MS] | --responds MS | "
               "--products CODE | --versions CODE | --hold-pipe MS [LINE]\n");
  return 64;
}
