#pragma once
// The driver's stderr as the lanes share it: error lines, trace lines and status blocks, each
// written whole and flushed, one writer at a time, so nothing interleaves.
#include <functional>
#include <ostream>
#include <string>

#include "platform/mutex.h"

namespace kestovar {

class LineOutput {
 public:
  // `out` outlives this.
  explicit LineOutput(std::ostream& out) : out_(&out) {}

  // Writes `line` and a newline.
  void Line(const std::string& line) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    *out_ << line << '\n' << std::flush;
  }

  // Writes `text` as it is (a status block: lines already ended).
  void Block(const std::string& text) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    *out_ << text << std::flush;
  }

  // Runs `write` (a shell's own writer of a line or a block) while no other writer runs.
  void Exclusive(const std::function<void()>& write) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    write();
  }

 private:
  Mutex mu_;
  std::ostream* const out_ PT_GUARDED_BY(mu_);
};

}  // namespace kestovar
