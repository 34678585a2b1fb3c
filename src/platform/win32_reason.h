#pragma once
// The text Windows gives for an error code, for the operator's one-line messages. Included only
// by the *_win32.cpp backends.
#include <windows.h>

#include <string>

namespace kestovar {

// FormatMessage's text for `err` without its trailing period and line end, e.g. "Access is
// denied"; "error <n>" when the system has no text for it.
inline std::string Win32Reason(DWORD err) {
  char* text = nullptr;
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, err, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<char*>(&text), 0,
      nullptr);
  std::string reason = n > 0 && text != nullptr ? std::string(text, n) : std::string();
  if (text != nullptr) LocalFree(text);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                             reason.back() == '.' || reason.back() == ' ')) {
    reason.pop_back();
  }
  if (reason.empty()) reason = "error " + std::to_string(err);
  return reason;
}

}  // namespace kestovar
