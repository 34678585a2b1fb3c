#pragma once
// Fuzz target: the collection of a reply from arbitrary bytes arriving at arbitrary times.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/state.h"
#include "link/context.h"
#include "link/frame.h"
#include "link/transact.h"
#include "platform/serial.h"
#include "platform/stop.h"
#include "virtual_clock.h"

namespace kestovar::fuzz {

// A line that delivers given bytes at given times once a request has been written.
class ScheduledLine : public SerialPorts {
 public:
  ScheduledLine(VirtualClock& clock, std::vector<std::pair<int64_t, uint8_t>> after_write)
      : clock_(clock), schedule_(std::move(after_write)) {}
  std::unique_ptr<SerialPort> Open(const PortSpec&) override { return std::make_unique<Port>(*this); }
  int64_t written_at = -1;

 private:
  class Port : public SerialPort {
   public:
    explicit Port(ScheduledLine& line) : line_(line) {}
    void Purge() override {}
    void Write(const uint8_t*, size_t) override { line_.written_at = line_.clock_.NowMs(); }
    size_t Read(uint8_t* buf, size_t cap) override {
      size_t n = 0;
      while (n < cap && next_ < line_.schedule_.size() && Due(next_) <= line_.clock_.NowMs()) {
        buf[n++] = line_.schedule_[next_++].second;
      }
      return n;
    }
    bool WaitReadable(int64_t timeout_ms) override {
      const int64_t deadline = line_.clock_.NowMs() + (timeout_ms > 0 ? timeout_ms : 0);
      if (next_ < line_.schedule_.size() && Due(next_) <= deadline) {
        line_.clock_.AdvanceTo(std::max(Due(next_), line_.clock_.NowMs()));
        return true;
      }
      line_.clock_.AdvanceTo(deadline);
      return false;
    }

   private:
    int64_t Due(size_t k) const { return line_.written_at + line_.schedule_[k].first; }
    ScheduledLine& line_;
    size_t next_ = 0;
  };

  VirtualClock& clock_;
  std::vector<std::pair<int64_t, uint8_t>> schedule_;
};

// A beeper that stays quiet.
class SilentBeeper : public Beeper {
 public:
  void Beep() override {}
};

// A file system without files: an exchange touches none.
class NoFiles : public FileSystem {
 public:
  FolderListing ListFolder(const std::string&) override { return {}; }
  bool IsDirectory(const std::string&) override { return false; }
  bool CreateDirectory(const std::string&) override { return false; }
  BusyTest TestBusy(const std::string&, bool*) override { return BusyTest::kNoFile; }
  std::unique_ptr<FileReader> OpenRead(const std::string&) override { return nullptr; }
  std::optional<std::string> Delete(const std::string&) override { return std::string("no"); }
  RenameOutcome RenameNoReplace(const std::string&, const std::string&) override { return RenameOutcome::kFailed; }
  DeleteOutcome DeleteIfSame(const std::string&, const FileStamp&) override { return {DeleteOutcome::kGone, ""}; }
  std::optional<FileStamp> Stamp(const std::string&) override { return std::nullopt; }
  std::optional<std::string> RealFolder(const std::string&) override { return std::nullopt; }
  std::optional<std::string> CannotDelete(const std::string&) override { return std::nullopt; }
};

// The input is pairs (gap, byte): each byte arrives gap x 4 ms after the one before it, the
// first counted from the request's write. One exchange collects the reply. Returns nullptr when
// every rule held, else what broke: the result is one of the five codes and agrees with the reply
// text (a whole frame with a right checksum for 0, 2 and 4, the two status texts for 2 and 4, a
// wrong checksum for 3, no start or fewer bytes than its length says for 1), and the exchange
// ends by 1500 ms after the 160 ms sleep.
inline const char* FuzzReply(const uint8_t* data, size_t size) {
  std::vector<std::pair<int64_t, uint8_t>> schedule;
  int64_t at = 0;
  for (size_t k = 0; k + 1 < size; k += 2) {
    at += int64_t{data[k]} * 4;
    schedule.emplace_back(at, data[k + 1]);
  }
  VirtualClock clock(1000);
  std::unique_ptr<StopSignal> stop = NewStopSignal();
  ScheduledLine line(clock, schedule);
  SilentBeeper beeper;
  NoFiles files;
  State state;
  state.RegisterCount = 1;
  state.CurrentIndex = 1;
  state.Registers[1].ComNo = 1;
  Context ctx{state, clock, line, files, beeper, *stop, nullptr};

  std::string frame = "AA55012C00";
  uint8_t result = 0;
  try {
    result = Transact(ctx, frame);
  } catch (...) {
    return "Transact raised";
  }
  if (clock.NowMs() - line.written_at > 160 + 1501) return "the exchange outlasted its deadlines";
  if (frame.size() % 2 != 0 || frame.find_first_not_of("0123456789ABCDEF") != std::string::npos) {
    return "the reply text is not upper-case hex digit pairs";
  }
  const Bytes r = HexToBytes(frame);
  const bool started = r.size() >= 2 && r[0] == 0xAA && r[1] == 0x55;
  const bool whole = started && r.size() >= 5 && r.size() == size_t{r[4]} + 6;
  const bool sum_right = whole && FrameChecksum(r.data(), r.size() - 1) == r.back();
  switch (result) {
    case kTransactOk:
      if (!sum_right) return "result 0 without a whole frame with a right checksum";
      if (frame == "AA55006F0091" || frame == "AA550071008F") return "result 0 for a status reply";
      break;
    case kTransactStatus6F:
      if (frame != "AA55006F0091") return "result 2 for another reply";
      break;
    case kTransactStatus71:
      if (frame != "AA550071008F") return "result 4 for another reply";
      break;
    case kTransactBadChecksum:
      if (!whole || sum_right) return "result 3 without a whole frame with a wrong checksum";
      break;
    case kTransactNoReply:
      if (!frame.empty() && (!started || whole)) return "result 1 for a reply that started and is whole";
      break;
    default:
      return "a result code outside 0..4";
  }
  if (r.size() > 256 + 6) return "a reply longer than any frame";
  return nullptr;
}

}  // namespace kestovar::fuzz
