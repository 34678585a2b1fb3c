#include "link/transact.h"

#include <algorithm>
#include <array>
#include <memory>

#include "config/checked.h"
#include "config/errors.h"
#include "link/frame.h"

namespace kestovar {

namespace {

// The collection's deadlines, as the whole milliseconds since t0 after which each part is late.
constexpr int64_t kStartLateMs = 1000;  // no 0xAA by then: no reply
constexpr int64_t kFrameLateMs = 1500;  // no 0xAA 0x55 start, or the rest, by then
constexpr int64_t kSettleMs = 160;      // the plain sleep between request and reply
// A reply that did not come in time may still come, and would then be taken for the reply to
// the next request on the line: a close's verdict read from a key request's late "done" deletes
// a file whose receipt was never closed, and on a register that answers slowly but in time every
// later reply would shift by one. So until this long after the collection that gave up began
// (twice the 1500 ms the rules give a reply to start), the next exchange on the line first lets
// what arrives pass. A reply later still cannot be told from the next one's.
constexpr int64_t kLateReplyMs = 2 * kFrameLateMs;
// A late reply is over once the line is quiet this long after its last byte: a register sends
// one reply per request.
constexpr int64_t kQuietMs = 20;

// Hands out the bytes that have arrived on a port one at a time, and waits on the port (never
// spinning) when none has. A stop cuts a wait short and unwinds the exchange.
class ReplyReader {
 public:
  ReplyReader(Context& ctx, SerialPort& port) : ctx_(ctx), port_(port) {}

  // A byte that has already arrived; false when none has.
  bool TryGet(uint8_t* b) {
    if (pos_ == len_) {
      len_ = port_.Read(buf_.data(), buf_.size());
      pos_ = 0;
      if (len_ == 0) return false;
    }
    *b = buf_[pos_++];
    return true;
  }

  // Waits until a byte is there or the clock reaches deadline_ms.
  void Await(int64_t deadline_ms) {
    const int64_t left = deadline_ms - ctx_.clock.NowMs();
    if (left > 0 && !port_.WaitReadable(left) && ctx_.stop.Requested()) throw StopRequested();
  }

  // A byte that has arrived or arrives by deadline_ms.
  bool GetBy(uint8_t* b, int64_t deadline_ms) {
    if (TryGet(b)) return true;
    Await(deadline_ms);
    return TryGet(b);
  }

 private:
  Context& ctx_;
  SerialPort& port_;
  std::array<uint8_t, 256> buf_{};
  size_t pos_ = 0;
  size_t len_ = 0;
};

// Follows the bytes on a line frame by frame: 0xAA 0x55, address, command, L, L data bytes and
// the checksum.
class FrameScan {
 public:
  void Add(uint8_t b) {
    whole_ = false;
    if (header_ == kHeader) {
      if (--left_ == 0) {
        whole_ = true;
        header_ = 0;
      }
    } else if (header_ == 0) {
      header_ = b == 0xAA ? 1 : 0;
    } else if (header_ == 1) {
      header_ = b == 0x55 ? 2 : b == 0xAA ? 1 : 0;
    } else if (++header_ == kHeader) {
      left_ = size_t{b} + 1;  // b is L
    }
  }
  // A whole frame ended with the last byte.
  bool Whole() const { return whole_; }

 private:
  static constexpr int kHeader = 5;
  int header_ = 0;   // bytes of the current frame's header seen
  size_t left_ = 0;  // data and checksum bytes still to come
  bool whole_ = false;
};

// Drops what arrives until `until`, or sooner once a whole frame has come and the line has been
// quiet after it; returns what was dropped.
Bytes LetLateReplyPass(Context& ctx, ReplyReader& in, int64_t until) {
  Bytes dropped;
  FrameScan scan;
  uint8_t b = 0;
  for (;;) {
    while (in.TryGet(&b)) {
      dropped.push_back(b);
      scan.Add(b);
    }
    const int64_t now = ctx.clock.NowMs();
    if (now >= until) return dropped;
    if (scan.Whole()) {
      if (!in.GetBy(&b, std::min(until, now + kQuietMs))) return dropped;
      dropped.push_back(b);
      scan.Add(b);
      continue;
    }
    in.Await(until);
  }
}

// Collects one reply into r from t0 on; false when no reply started (no 0xAA 0x55 in time, no
// length).
bool CollectReply(Context& ctx, ReplyReader& in, int64_t t0, Bytes& r, size_t* length) {
  auto elapsed = [&] { return ctx.clock.NowMs() - t0; };
  const int64_t frame_deadline = t0 + kFrameLateMs + 1;
  uint8_t b = 0;
  for (;;) {
    r.clear();
    for (;;) {  // hunt for 0xAA, dropping everything else
      if (elapsed() > kStartLateMs) return false;
      if (in.TryGet(&b)) {
        if (b == 0xAA) break;
        continue;
      }
      in.Await(t0 + kStartLateMs + 1);
    }
    r.push_back(0xAA);
    if (in.GetBy(&b, frame_deadline)) r.push_back(b);
    if (elapsed() > kFrameLateMs) return false;
    if (r.size() == 2 && r[1] == 0x55) break;
  }
  for (int k = 0; k < 2 && in.GetBy(&b, frame_deadline); ++k) r.push_back(b);  // address, command
  if (!in.GetBy(&b, frame_deadline)) return false;                           // length
  r.push_back(b);
  *length = b;
  const int rest = b + 1;  // data and checksum
  for (int k = 0; k < rest && in.GetBy(&b, frame_deadline); ++k) r.push_back(b);
  return true;
}

uint8_t Judge(const Bytes& r, size_t length, const std::string& text) {
  if (r.size() < length + 6) return kTransactNoReply;
  if (FrameChecksum(r.data(), r.size() - 1) != r.back()) return kTransactBadChecksum;
  if (text == "AA55" + HexByte(0) + "6F0091") return kTransactStatus6F;
  if (text == "AA55" + HexByte(0) + "71008F") return kTransactStatus71;
  return kTransactOk;
}

}  // namespace

uint8_t Transact(Context& ctx, std::string& frame) {
  if (ctx.stop.Requested()) throw StopRequested();
  Bytes request = HexToBytes(frame);
  request.push_back(FrameChecksum(request));

  const KAP& reg = ctx.state.Current();
  const PortSpec port_spec{reg.ComNo, reg.Device};
  const std::string line = reg.Device.empty() ? port_spec.Name() : reg.Device;
  Bytes reply;
  bool started = false;
  size_t length = 0;
  int64_t t0 = 0;
  {
    std::unique_ptr<SerialPort> port = ctx.ports.Open(port_spec);
    if (auto late = ctx.state.LateReplyUntil.find(line); late != ctx.state.LateReplyUntil.end()) {
      const int64_t until = late->second;
      ctx.state.LateReplyUntil.erase(late);
      ReplyReader drain(ctx, *port);
      const Bytes dropped = LetLateReplyPass(ctx, drain, until);
      if (ctx.trace && !dropped.empty()) ctx.trace->Dropped(port_spec, BytesToHex(dropped));
    }
    port->Purge();
    // Counted before the write: a write that fails halfway may still have reached the register.
    ctx.state.RequestsWritten = CheckedAdd<uint64_t>(ctx.state.RequestsWritten, 1);
    port->Write(request.data(), request.size());
    if (ctx.trace) ctx.trace->Sent(port_spec, BytesToHex(request));
    if (!ctx.clock.SleepUntil(ctx.clock.NowMs() + kSettleMs)) throw StopRequested();
    ReplyReader in(ctx, *port);
    t0 = ctx.clock.NowMs();
    started = CollectReply(ctx, in, t0, reply, &length);
  }  // the port closes here, on every path

  frame.clear();
  uint8_t result = kTransactNoReply;
  if (started) {
    frame = BytesToHex(reply);
    result = Judge(reply, length, frame);
  }
  if (result != kTransactOk) ctx.state.FailedRequests = CheckedAdd<uint64_t>(ctx.state.FailedRequests, 1);
  if (result == kTransactNoReply) ctx.state.LateReplyUntil[line] = CheckedAdd(t0, kLateReplyMs);
  if (ctx.trace) ctx.trace->Received(port_spec, frame, result);
  return result;
}

void Pause(Context& ctx, uint16_t ms) {
  uint32_t wait = ms;
  if (!ctx.state.Current().Dalas) {
    // ms x 4.2 rounded half to even, in whole numbers: (ms x 42) / 10.
    const uint32_t tenths = CheckedMul<uint32_t>(ms, 42);
    uint32_t q = tenths / 10;
    const uint32_t rem = tenths % 10;
    if (rem > 5 || (rem == 5 && q % 2 == 1)) ++q;
    wait = Narrow<uint16_t>(q);
  }
  if (!ctx.clock.SleepUntil(ctx.clock.NowMs() + wait)) throw StopRequested();
}

void WaitSince(Context& ctx, int64_t start_ms, int64_t threshold_ms) {
  if (!ctx.clock.SleepUntil(CheckedAdd<int64_t>(start_ms, threshold_ms + 1))) throw StopRequested();
}

}  // namespace kestovar
