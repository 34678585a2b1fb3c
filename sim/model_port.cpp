#include "model_port.h"

#include <algorithm>
#include <deque>

#include "config/checked.h"
#include "config/errors.h"

namespace kestovar {

// One open port on a line. Reply bytes travel on the line, not in the port: those that arrive
// while a port of the line is open are read by it, even when they answer a request written
// through an earlier port (a late reply); those that arrive while none is open are lost, as on
// a real line nobody listens to.
class ModelPort : public SerialPort {
 public:
  ModelPort(ModelPorts& ports, uint8_t com_no) : ports_(ports), com_no_(com_no), queue_(ports.wire_[com_no]) {
    DropArrived();  // what came while the line was closed
  }
  ~ModelPort() override { ports_.open_.erase(com_no_); }

  void Purge() override { DropArrived(); }

  void Write(const uint8_t* data, size_t n) override {
    const int64_t now = ports_.clock_.NowMs();
    const Bytes frame(data, data + n);
    ports_.sent_.push_back({now, com_no_, BytesToHex(frame)});
    for (RegisterModel* m : ports_.lines_[com_no_]) {
      for (const TimedByte& b : m->OnRequest(frame, now)) {
        // Equal times keep the order they were sent in.
        auto at = std::upper_bound(queue_.begin(), queue_.end(), b.at_ms,
                                   [](int64_t t, const TimedByte& q) { return t < q.at_ms; });
        queue_.insert(at, b);
      }
    }
  }

  size_t Read(uint8_t* buf, size_t cap) override {
    const int64_t now = ports_.clock_.NowMs();
    size_t n = 0;
    while (n < cap && !queue_.empty() && queue_.front().at_ms <= now) {
      buf[n++] = queue_.front().byte;
      queue_.pop_front();
    }
    return n;
  }

  bool WaitReadable(int64_t timeout_ms) override {
    VirtualClock& clock = ports_.clock_;
    const int64_t now = clock.NowMs();
    const int64_t deadline = CheckedAdd(now, std::max<int64_t>(timeout_ms, 0));
    if (!queue_.empty() && queue_.front().at_ms <= deadline) {
      return clock.AdvanceTo(queue_.front().at_ms);
    }
    clock.AdvanceTo(deadline);
    return false;
  }

 private:
  void DropArrived() {
    const int64_t now = ports_.clock_.NowMs();
    while (!queue_.empty() && queue_.front().at_ms <= now) queue_.pop_front();
  }

  ModelPorts& ports_;
  uint8_t com_no_;
  std::deque<TimedByte>& queue_;  // the line's bytes still to come or not yet read
};

ModelPorts::ModelPorts(VirtualClock& clock) : clock_(clock) {}

void ModelPorts::Attach(uint8_t com_no, RegisterModel& model) { lines_[com_no].push_back(&model); }

void ModelPorts::FailOpen(uint8_t com_no, bool fail) {
  if (fail) {
    fail_.insert(com_no);
  } else {
    fail_.erase(com_no);
  }
}

uint64_t ModelPorts::opens(uint8_t com_no) const {
  auto it = opens_.find(com_no);
  return it == opens_.end() ? 0 : it->second;
}

std::unique_ptr<SerialPort> ModelPorts::Open(const PortSpec& port_spec) {
  const uint8_t c = port_spec.ComNo;
  // As the system's ports: an open that fails is a PortOpenError with the reason alone.
  const auto fail = [&port_spec](const std::string& reason) {
    return PortOpenError(port_spec.Name() + ": cannot open: " + reason, reason);
  };
  if (lines_.count(c) == 0) throw fail("no such port");
  if (fail_.count(c) != 0) throw fail("access denied");
  if (open_.count(c) != 0) throw fail("port is busy");
  open_.insert(c);
  opens_[c] = CheckedAdd<uint64_t>(opens_[c], 1);
  opens_total_ = CheckedAdd<uint64_t>(opens_total_, 1);
  return std::make_unique<ModelPort>(*this, c);
}

}  // namespace kestovar
