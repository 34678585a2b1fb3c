// Transact and Pause on virtual time: what is collected, when it gives up, what it leaves.
#include <gtest/gtest.h>

#include "config/errors.h"
#include "link/frame.h"
#include "link/transact.h"
#include "model_rig.h"
#include "ops/codes.h"

namespace kestovar {
namespace {

// Virtual time moves only when something waits, so an exchange whose reply is already there ends
// at exactly 160. The delays and end times below are built on this value, because the limits under
// test count from the end of the sleep, not from the write.
constexpr int64_t kSleep = 160;  // the plain sleep between request and reply

const std::string kIdentHex = "1112131415161718";  // TestIdentity()

std::string ProbeRequest() { return RequestHead(1) + "1000"; }
// The text Transact should leave in the frame after a good probe, checksum included, so tests can
// compare the whole string.
std::string ProbeReply() { return ReplyHex(1, CMD_PROBE, kIdentHex); }

// A line whose bytes arrive at fixed times after each write, for timings the model cannot make.
class ScriptedPorts : public SerialPorts {
 public:
  // The script must be in order of time: Read and WaitReadable look only at the next byte, so an
  // early byte listed after a later one would be held back. The clock is kept by reference and has
  // to be the one Transact runs on.
  ScriptedPorts(VirtualClock& clock, std::vector<std::pair<int64_t, uint8_t>> script)
      : clock_(clock), script_(std::move(script)) {}
  std::unique_ptr<SerialPort> Open(const PortSpec&) override {
    // Each opening gets a new port that starts at the script's first byte, so a second exchange
    // would replay the same reply.
    return std::make_unique<Port>(*this);
  }

 private:
  struct Port : SerialPort {
    explicit Port(ScriptedPorts& p) : p(p) {}
    void Purge() override {}
    // The bytes written are ignored; only the moment counts, as the zero point for the script's
    // times.
    void Write(const uint8_t*, size_t) override { written_at = p.clock_.NowMs(); }
    size_t Read(uint8_t* buf, size_t cap) override {
      size_t n = 0;
      // Hands over just the bytes already due and leaves the clock alone. With nothing due it
      // returns 0, and time passes only in WaitReadable.
      while (n < cap && next < p.script_.size() &&
             written_at + p.script_[next].first <= p.clock_.NowMs()) {
        buf[n++] = p.script_[next++].second;
      }
      return n;
    }
    bool WaitReadable(int64_t timeout) override {
      const int64_t until = p.clock_.NowMs() + timeout;
      // A byte due exactly when the timeout ends still counts as readable, which the cases on the
      // edge of a limit rely on.
      if (next < p.script_.size() && written_at + p.script_[next].first <= until) {
        // The clock jumps to the byte's arrival, not to the end of the timeout. The max keeps it
        // from being sent backwards when the byte is already overdue.
        return p.clock_.AdvanceTo(std::max(p.clock_.NowMs(), written_at + p.script_[next].first));
      }
      p.clock_.AdvanceTo(until);
      return false;
    }
    ScriptedPorts& p;
    int64_t written_at = 0;
    size_t next = 0;
  };
  VirtualClock& clock_;
  std::vector<std::pair<int64_t, uint8_t>> script_;
};

struct FaultCase {
  const char* what;
  std::vector<Fault> faults;
  uint8_t result;
  std::string frame;     // the text left in frame
  int64_t ends_at;       // virtual ms when Transact returned (the request was written at 0)
};

TEST(LinkTransact, AgainstTheModelOneCasePerFault) {
  const std::string good = ProbeReply();
  std::string bad = good;  // the model's wrong checksum is the right one plus one
  // The cast wraps a checksum of FF to 00. Here the bytes after AA55 add up to 0xBD, so the right
  // checksum is 43 and the bad frame ends in 44.
  bad.replace(bad.size() - 2, 2, HexByte(static_cast<uint8_t>(HexToBytes(good).back() + 1)));
  const int64_t kNoReplyEnd = kSleep + 1001;  // the hunt gives up once more than 1000 ms passed

  // Two limits show in the end times. With no start byte the exchange ends at 160 + 1001 = 1161;
  // once the start was found but bytes are missing, it ends at 160 + 1501 = 1661. A reply cut at
  // 10 bytes leaves its 20 hex digits in the frame, one cut at 2 leaves nothing, and a wrong
  // checksum leaves the full text.
  const FaultCase cases[] = {
      {"immediate reply", {}, kTransactOk, good, kSleep},
      {"noise before the reply", {Fault::Noise({0x00, 0x13, 0x55, 0xFF})}, kTransactOk, good, kSleep},
      {"0xAA followed by another byte restarts the hunt", {Fault::Noise({0xAA, 0x01, 0xAA, 0xAA})},
       kTransactOk, good, kSleep},
      {"reply starting 999 ms after the sleep", {Fault::Delay(kSleep + 999)}, kTransactOk, good,
       kSleep + 999},
      {"reply starting exactly 1000 ms after the sleep", {Fault::Delay(kSleep + 1000)}, kTransactOk,
       good, kSleep + 1000},
      {"reply starting 1001 ms after the sleep", {Fault::Delay(kSleep + 1001)}, kTransactNoReply, "",
       kNoReplyEnd},
      {"reply starting 1200 ms after the sleep", {Fault::Delay(kSleep + 1200)}, kTransactNoReply, "",
       kNoReplyEnd},
      {"silent register", {Fault::Silent()}, kTransactNoReply, "", kNoReplyEnd},
      // 14 reply bytes at 9600 baud, the first at 999 ms: still arriving is not short.
      {"paced reply starting at 999 ms", {Fault::Delay(kSleep + 999), Fault::Pacing()}, kTransactOk,
       good, kSleep + 999 + 14},
      {"short reply", {Fault::Truncate(10)}, kTransactNoReply, good.substr(0, 20), kSleep + 1501},
      {"reply cut after the start bytes", {Fault::Truncate(2)}, kTransactNoReply, "", kSleep + 1501},
      {"wrong checksum", {Fault::BadChecksum()}, kTransactBadChecksum, bad, kSleep},
      {"status 6F", {Fault::Status6F()}, kTransactStatus6F, "AA55006F0091", kSleep},
      {"status 71", {Fault::Status71()}, kTransactStatus71, "AA550071008F", kSleep},
  };
  for (const auto& c : cases) {
    // A new rig for each case puts the clock back to 0, which lets ends_at be compared as an
    // absolute time.
    ModelRig rig;
    for (const auto& f : c.faults) rig.model.faults().Add(FaultRule::Always().Do(f));
    std::string frame = ProbeRequest();
    EXPECT_EQ(Transact(rig.ctx, frame), c.result) << c.what;
    EXPECT_EQ(frame, c.frame) << c.what;
    EXPECT_EQ(rig.clock.NowMs(), c.ends_at) << c.what;
    // Exactly one request in the list also shows that Transact does not repeat a failed exchange
    // itself.
    EXPECT_EQ(rig.SentHex(), std::vector<std::string>{WithChecksumHex(ProbeRequest())}) << c.what;
    EXPECT_FALSE(rig.ports.IsOpen(1)) << c.what << ": the port is closed after the exchange";
  }
}

TEST(LinkTransact, StartBytesMustBothComeWithin1500Ms) {
  struct Case {
    const char* what;
    int64_t second_byte_at;  // ms after the sleep
    uint8_t result;
  } cases[] = {
      {"0x55 at 1500 ms", 1500, kTransactOk},
      {"0x55 at 1501 ms", 1501, kTransactNoReply},
  };
  const Bytes reply = HexToBytes(ProbeReply());
  for (const auto& c : cases) {
    // 0xAA comes at 999 ms, inside the 1000 ms hunt, so only the wait for the second start byte
    // decides the result.
    std::vector<std::pair<int64_t, uint8_t>> script = {{kSleep + 999, 0xAA}};
    // The rest of the reply arrives together with 0x55, so no later byte can be the cause of a
    // timeout.
    for (size_t k = 1; k < reply.size(); ++k) script.emplace_back(kSleep + c.second_byte_at, reply[k]);
    ModelRig rig;
    ScriptedPorts line(rig.clock, script);
    // Built by hand to put the scripted line in place of the rig's ports, while keeping the rig's
    // clock so that both sides share one time.
    Context ctx{rig.state, rig.clock, line, *rig.fs, rig.beeper, *rig.stop, nullptr};
    std::string frame = ProbeRequest();
    EXPECT_EQ(Transact(ctx, frame), c.result) << c.what;
    EXPECT_EQ(frame, c.result == kTransactOk ? ProbeReply() : "") << c.what;
  }
}

TEST(LinkTransact, LengthByteMissingIsNoReply) {
  const Bytes reply = HexToBytes(ProbeReply());
  ModelRig rig;
  // The reply stops after its fourth byte, just before the length. Unlike the reply cut at 10
  // bytes, the part received is not left in the frame.
  ScriptedPorts line(rig.clock, {{kSleep, reply[0]}, {kSleep, reply[1]}, {kSleep, reply[2]},
                                 {kSleep, reply[3]}});
  Context ctx{rig.state, rig.clock, line, *rig.fs, rig.beeper, *rig.stop, nullptr};
  std::string frame = ProbeRequest();
  EXPECT_EQ(Transact(ctx, frame), kTransactNoReply);
  EXPECT_EQ(frame, "");
}

TEST(LinkTransact, UsesTheCurrentRegistersPortAndFailsLoudly) {
  ModelRig rig;
  rig.state.Registers[1].ComNo = 4;  // nothing attached on COM4
  std::string frame = ProbeRequest();
  EXPECT_THROW(Transact(rig.ctx, frame), SerialError);
  // The valid port number is restored first, so the second throw can come only from the refused
  // opening.
  rig.state.Registers[1].ComNo = 1;
  rig.ports.FailOpen(1, true);
  EXPECT_THROW(Transact(rig.ctx, frame), SerialError);
}

TEST(LinkTransact, StopBeforeOrDuringAnExchangeUnwinds) {
  {
    ModelRig rig;
    rig.stop->Request();
    std::string frame = ProbeRequest();
    EXPECT_THROW(Transact(rig.ctx, frame), StopRequested);
    // A stop already requested must prevent the write, or the register would act on a request
    // whose reply nobody collects.
    EXPECT_TRUE(rig.ports.sent().empty());
  }
  {
    ModelRig rig;
    rig.model.faults().Add(FaultRule::Always().Do(Fault::Silent()));
    rig.clock.RequestStopAt(500);  // in the middle of the hunt
    std::string frame = ProbeRequest();
    EXPECT_THROW(Transact(rig.ctx, frame), StopRequested);
    // Exactly 500, not 1161: the stop cuts the wait short instead of being noticed when the hunt
    // times out.
    EXPECT_EQ(rig.clock.NowMs(), 500);
    EXPECT_FALSE(rig.ports.IsOpen(1));
  }
  {
    // While a deferral is held the exchange runs to its end.
    ModelRig rig;
    rig.model.faults().Add(FaultRule::Always().Do(Fault::Delay(kSleep + 700)));
    rig.clock.RequestStopAt(300);
    // The stop falls at 300 and the reply at 160 + 700 = 860, so without the deferral this
    // exchange would unwind. It is declared after the rig and therefore released before the stop
    // signal it refers to.
    StopDeferral hold(*rig.stop);
    std::string frame = ProbeRequest();
    EXPECT_EQ(Transact(rig.ctx, frame), kTransactOk);
    EXPECT_EQ(frame, ProbeReply());
  }
}

// Without dalas a pause is stretched 4.2 times and rounded to whole milliseconds: 15603 gives
// 65532.6, so 65533, which still fits 16 bits. With dalas the time is used as given.
TEST(LinkPause, StretchAndRange) {
  struct Case {
    bool dalas;
    uint16_t ms;
    int64_t waits;
  } cases[] = {
      {true, 50, 50},     {true, 4000, 4000},     {false, 50, 210},  {false, 1000, 4200},
      {false, 4000, 16800}, {false, 85, 357},     {false, 25, 105},  {false, 15603, 65533},
      {false, 0, 0},
  };
  for (const auto& c : cases) {
    ModelRig rig(c.dalas);
    Pause(rig.ctx, c.ms);
    EXPECT_EQ(rig.clock.NowMs(), c.waits) << c.ms << (c.dalas ? " dalas" : "");
  }
  ModelRig rig(false);
  EXPECT_THROW(Pause(rig.ctx, 20000), RangeError);   // 84 000 does not fit 16 bits
  EXPECT_THROW(Pause(rig.ctx, 15604), RangeError);   // 65 537
  // The range check comes before any waiting, so a refused pause takes no time.
  EXPECT_EQ(rig.clock.NowMs(), 0);
}

TEST(LinkPause, ClockWaitIsStrictlyAfterTheThreshold) {
  ModelRig rig;
  rig.clock.AdvanceTo(1000);
  // The wait counts from the mark at 0, not from the call at 1000, so it lasts 1501 ms and ends
  // one past the threshold.
  WaitSince(rig.ctx, 0, 2500);
  EXPECT_EQ(rig.clock.NowMs(), 2501);
  WaitSince(rig.ctx, 0, 2500);  // already past: no wait
  EXPECT_EQ(rig.clock.NowMs(), 2501);
  rig.clock.RequestStopAt(2600);
  EXPECT_THROW(Pause(rig.ctx, 1000), StopRequested);
  EXPECT_EQ(rig.clock.NowMs(), 2600);
}

}  // namespace
}  // namespace kestovar
