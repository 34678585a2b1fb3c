#pragma once
// A `kestovar-sim` run for the benchmark, with its journal read as it comes, and what the
// benchmark checks on its paper tape.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_os.h"
#include "link/frame.h"

namespace kestovar::bench {

// A request frame as the simulator found it on the line: when (CLOCK_MONOTONIC ns at which its
// journal line reached us, finer than the journal's own ms) and its hex text.
using Frames = std::vector<std::pair<int64_t, std::string>>;

// Frames as the simulator reports them, with a wait for a condition on them.
class FrameLog {
 public:
  void Add(int64_t at_ns, const std::string& hex) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      frames_.emplace_back(at_ns, hex);
    }
    cv_.notify_all();
  }
  // Waits until pred(frames) holds or deadline_ms passes; true when it holds.
  template <typename Pred>
  bool WaitFor(Pred pred, int64_t deadline_ms) {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (pred(frames_)) return true;
      const int64_t left = deadline_ms - MonotonicMs();
      if (left <= 0) return false;
      cv_.wait_for(lock, std::chrono::milliseconds(left));
    }
  }
  Frames Get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return frames_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Frames frames_;
};

// The command byte of a request frame given as hex text.
inline uint8_t Command(const std::string& hex) { return hex.size() >= 8 ? HexToBytes(hex.substr(6, 2))[0] : 0; }
// A close request (KEY_CLOSE or KEY_CLOSE_ALT alone).
inline bool IsClose(const std::string& hex) {
  return hex.size() >= 14 && (hex.compare(6, 8, "2D020120") == 0 || hex.compare(6, 8, "2D020121") == 0);
}

// "BENCH0" and two digits, as hex.
inline std::string IdentityOf(int n) {
  return "42454E434830" + HexByte(static_cast<uint8_t>('0' + n / 10)) + HexByte(static_cast<uint8_t>('0' + n % 10));
}

// The options of one simulator: its link, address, identity and journal, then `more`.
inline std::vector<std::string> SimArgs(const std::string& link, int address, const std::vector<std::string>& more) {
  std::vector<std::string> args = {"--device-link", link, "--address", std::to_string(address), "--ident",
                                   IdentityOf(address), "--journal"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// One `kestovar-sim` answering `address` on a pseudo-terminal linked in `dir`, its journal read
// as it comes: each request frame is logged with the moment its journal line arrived here.
// std::runtime_error when it does not start serving within 10 s.
class SimRegister {
 public:
  // `more_args`: further options, such as a register variant.
  SimRegister(const std::string& dir, int address, const std::vector<std::string>& more_args = {})
      : link_(dir + "/tty" + std::to_string(address)),
        tape_file_(dir + "/tape" + std::to_string(address) + ".txt"),
        child_(KESTOVAR_SIM_BIN, SimArgs(link_, address, more_args), {}, tape_file_, "") {
    reader_ = std::thread([this] {
      ReadLines(child_.err_fd(), [this](int64_t at_ns, const std::string& line) {
        const size_t space = line.find(' ');
        if (!line.empty() && line[0] >= '0' && line[0] <= '9' && space != std::string::npos) {
          log_.Add(at_ns, line.substr(space + 1));
          return;
        }
        std::lock_guard<std::mutex> lock(mu_);
        if (line.rfind("kestovar-sim: serving", 0) == 0) {
          ready_ = true;
        } else {
          messages_ += line + "\n";
        }
        cv_.notify_all();
      });
      std::lock_guard<std::mutex> lock(mu_);
      ended_ = true;
      cv_.notify_all();
    });
    bool ready = false;
    {
      std::unique_lock<std::mutex> lock(mu_);
      ready = cv_.wait_for(lock, std::chrono::seconds(10), [this] { return ready_ || ended_; }) && ready_;
    }
    if (!ready) {
      Stop();
      throw std::runtime_error("kestovar-sim did not start: " + messages_);
    }
  }
  ~SimRegister() { Stop(); }

  // The device the driver opens.
  const std::string& device() const { return link_; }
  FrameLog& log() { return log_; }

  // Stops the simulator; true when it ended as it should (exit 0 on SIGTERM, nothing reported).
  bool Stop() {
    if (!stopped_) {
      stopped_ = true;
      child_.Signal(SIGTERM);
      end_ = child_.WaitUntil(MonotonicMs() + 5000);
      reader_.join();
    }
    std::lock_guard<std::mutex> lock(mu_);
    return end_.exited && end_.code == 0 && messages_.empty();
  }
  // The paper tape it printed (after Stop).
  std::string Tape() const { return ReadFile(tape_file_); }

 private:
  const std::string link_;
  const std::string tape_file_;
  FrameLog log_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false, ended_ = false, stopped_ = false;
  std::string messages_;
  Child child_;
  Child::End end_;
  std::thread reader_;
};

// "TOTAL ... 123.45" as the tape prints it.
inline std::string TapeTotal(uint64_t hundredths) {
  const uint64_t cents = hundredths % 100;
  return std::to_string(hundredths / 100) + (cents < 10 ? ".0" : ".") + std::to_string(cents) + "\n";
}
// The tape holds exactly one receipt, of this total.
inline bool TapeHoldsOneReceipt(const std::string& tape, uint64_t total) {
  size_t count = 0;
  for (size_t at = 0; (at = tape.find("\nTOTAL ", at)) != std::string::npos; ++at) ++count;
  const size_t at = tape.find("\nTOTAL ");
  if (count != 1) return false;
  const size_t end = tape.find('\n', at + 1);
  const std::string row = tape.substr(at + 1, end - at);
  const std::string want = TapeTotal(total);
  return row.size() >= want.size() && row.compare(row.size() - want.size(), want.size(), want) == 0;
}

}  // namespace kestovar::bench
