#include "link/transact.h"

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

// Collects one reply into r; false when no reply started (no 0xAA 0x55 in time, no length).
bool CollectReply(Context& ctx, ReplyReader& in, Bytes& r, size_t* length) {
  const int64_t t0 = ctx.clock.NowMs();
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
  Bytes reply;
  bool started = false;
  size_t length = 0;
  {
    std::unique_ptr<SerialPort> port = ctx.ports.Open(port_spec);
    port->Purge();
    // Counted before the write: a write that fails halfway may still have reached the register.
    ctx.state.RequestsWritten = CheckedAdd<uint64_t>(ctx.state.RequestsWritten, 1);
    port->Write(request.data(), request.size());
    if (ctx.trace) ctx.trace->Sent(port_spec, BytesToHex(request));
    if (!ctx.clock.SleepUntil(ctx.clock.NowMs() + kSettleMs)) throw StopRequested();
    ReplyReader in(ctx, *port);
    started = CollectReply(ctx, in, reply, &length);
  }  // the port closes here, on every path

  frame.clear();
  uint8_t result = kTransactNoReply;
  if (started) {
    frame = BytesToHex(reply);
    result = Judge(reply, length, frame);
  }
  if (result != kTransactOk) ctx.state.FailedRequests = CheckedAdd<uint64_t>(ctx.state.FailedRequests, 1);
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
