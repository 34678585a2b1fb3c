#pragma once
// What the benchmarks make of the driver's stderr.
#include <string>

namespace kestovar::bench {

// The driver's error lines in what it wrote to stderr: the healthy driver's own lines (started,
// answered, registered, stopped) are not errors.
inline std::string ErrorLines(const std::string& err) {
  static const char* const kHealthy[] = {": started: ", ": answered at start-up", ": registered: total ",
                                         ": register answers", ": stopped"};
  std::string out;
  size_t at = 0;
  while (at < err.size()) {
    size_t end = err.find('\n', at);
    if (end == std::string::npos) end = err.size();
    const std::string line = err.substr(at, end - at);
    at = end + 1;
    bool healthy = false;
    for (const char* h : kHealthy) healthy |= line.find(h) != std::string::npos;
    if (!healthy && !line.empty()) out += line + "\n";
  }
  return out;
}

}  // namespace kestovar::bench
