// The status block: what it gathers from the state, the cycle and the folders, how it reads, the
// outcomes the polling cycle records for it, and the clock that answers a request while asleep
// (in virtual time; over the system clock with the POSIX tests of the status request).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "app/status.h"
#include "app/status_clock.h"
#include "jobs/cycle.h"
#include "link/frame.h"
#include "model_rig.h"
#include "ops/codes.h"
#include "platform/serial.h"
#include "platform/status_signal.h"
#include "portable_support.h"

namespace kestovar {
namespace {

namespace fs = std::filesystem;

const std::string kSale = "1001BREAD       0000015000002000201051";     // 3.00
const std::string kBadSale = "1001BREAD       00000150000020x0201051";  // quantity not a number
const std::string kClose = "AA55012D020120";

// "T<ms ago>": a time of day that shows which moment was asked for.
std::string FakeTimeOfDay(int64_t ms_ago) { return "T" + std::to_string(ms_ago); }

void Put(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The identity reply's hex text for these 8 bytes.
std::string IdentText(uint8_t address, const std::string& data_hex) {
  return ReplyHex(address, CMD_PROBE, data_hex);
}

TEST(StatusBlock, GatheredFromTheStateAndTheFolders) {
  testing::TempDir dir;
  const std::string ka1 = dir / "ka1/";
  const std::string ka2 = dir / "ka2/";
  fs::create_directories(ka1);
  fs::create_directories(ka2);
  fs::create_directories(ka1 + "sub.bon");  // a folder is no receipt file
  for (const char* name : {"r2.bon", "r1.bon", "R3.BON", "notes.txt", "r4.bon.tmp"}) Put(ka1 + name, "x");
  // Register 2's Path ends in a file-name prefix.
  for (const char* name : {"r1.txt", "x.txt", "rr.TXT"}) Put(ka2 + name, "x");

  State state;
  state.RegisterCount = 2;
  KAP& r1 = state.Registers[1];
  r1.ComNo = 3;
  r1.Device = "/dev/serial/by-id/usb-Adapter_A1-if00-port0";
  r1.Path = ka1;
  r1.Raz = "bon";
  r1.Ident = IdentText(1, "4B45535430303031");  // "KEST0001"
  KAP& r2 = state.Registers[2];
  r2.ComNo = 0;
  r2.Path = ka2 + "r";
  r2.Raz = "txt";
  state.Registers[3].Path = ka1;  // beyond RegisterCount: not shown
  state.Registers[3].Raz = "bon";

  auto files = NewSystemFileSystem();
  // Start-up has probed register 1 only.
  const StatusSnapshot snap = GatherStatus(state, {true}, nullptr, *files, 1000);
  ASSERT_EQ(snap.registers.size(), 2u);
  EXPECT_EQ(snap.registers[0].waiting, (std::vector<std::string>{"R3.BON", "r1.bon", "r2.bon"}));
  EXPECT_EQ(snap.registers[1].waiting, (std::vector<std::string>{"r1.txt", "rr.TXT"}));

  EXPECT_EQ(FormatStatus(snap, FakeTimeOfDay),
            "kestovar: status at T0, 2 registers\n"
            "KA1 (COM3, /dev/serial/by-id/usb-Adapter_A1-if00-port0): answered at start-up; "
            "identity 4B45535430303031 \"KEST0001\"\n"
            "  receipt files " + ka1 + "*.bon: 3 waiting: R3.BON, r1.bon, r2.bon\n"
            "  held back: none\n"
            "  last receipt: none since start\n"
            "KA2 (COM0, no device): not probed yet; identity unknown\n"
            "  receipt files " + ka2 + "r*.txt: 2 waiting: r1.txt, rr.TXT\n"
            "  held back: none\n"
            "  last receipt: none since start\n"
            "kestovar: end of status\n");
}

TEST(StatusBlock, AFolderStartUpCouldNotCreateCannotBeListed) {
  testing::TempDir dir;
  State state;
  state.RegisterCount = 1;
  state.Registers[1].ComNo = 1;
  state.Registers[1].Path = dir / "no/such/";
  state.Registers[1].Raz = "bon";
  auto files = NewSystemFileSystem();
  const StatusSnapshot snap = GatherStatus(state, {false}, nullptr, *files, 1000);
  ASSERT_EQ(snap.registers.size(), 1u);
  // The OS's own words: "No such file or directory" on POSIX.
  const std::optional<std::string> reason = files->ListFolder(dir / "no/such/").error;
  ASSERT_TRUE(reason.has_value());
  EXPECT_EQ(snap.registers[0].unlistable, reason);
  EXPECT_NE(FormatStatus(snap, FakeTimeOfDay)
                .find("  receipt files " + dir / "no/such/" + "*.bon: cannot list the folder: " + *reason + "\n"),
            std::string::npos);
  fs::create_directories(dir / "no/such");  // made by hand meanwhile: the status follows
  EXPECT_FALSE(GatherStatus(state, {false}, nullptr, *files, 1000).registers[0].unlistable.has_value());
}

TEST(StatusBlock, NoRegistersAndLongWaitingLists) {
  StatusSnapshot none;
  EXPECT_EQ(FormatStatus(none, FakeTimeOfDay),
            "kestovar: status at T0, no registers\nkestovar: end of status\n");

  StatusSnapshot snap;
  snap.now_ms = 90'000;
  RegisterStatus r;
  r.index = 10;
  r.port = "COM12";
  r.device = "/dev/ttyUSB3";
  r.folder = "/srv/ka10/";
  r.pattern = "*.bon";
  r.answered_at_startup = false;
  for (int k = 1; k <= 12; ++k) r.waiting.push_back("f" + std::string(k < 10 ? "0" : "") + std::to_string(k) + ".bon");
  r.held = {{"a.bon", "close outcome unknown"}, {"b.bon", "Integer overflow"}};
  // Outside the register's folder the path is shown whole.
  r.last = ReceiptOutcome{"/elsewhere/z.bon", false, "register does not answer", 87'500};
  snap.registers.push_back(r);
  EXPECT_EQ(FormatStatus(snap, FakeTimeOfDay),
            "kestovar: status at T0, 1 register\n"
            "KA10 (COM12, /dev/ttyUSB3): did not answer at start-up; identity unknown\n"
            "  receipt files /srv/ka10/*.bon: 12 waiting: f01.bon, f02.bon, f03.bon, f04.bon, "
            "f05.bon, f06.bon, f07.bon, f08.bon, f09.bon, f10.bon and 2 more\n"
            "  held back: a.bon: close outcome unknown\n"
            "  held back: b.bon: Integer overflow\n"
            "  last receipt: /elsewhere/z.bon failed at T2500 (2 s ago): register does not answer\n"
            "kestovar: end of status\n");
  // With a journal: its folder and how many files it holds back, before the registers.
  snap.journal_folder = "/var/lib/kestovar";
  const std::string block = FormatStatus(snap, FakeTimeOfDay);
  EXPECT_EQ(block.substr(0, block.find("KA10")),
            "kestovar: status at T0, 1 register\njournal /var/lib/kestovar: 2 files held back\n");
}

TEST(StatusBlock, AgesAndIdentities) {
  const std::pair<int64_t, std::string> ages[] = {
      {-5, "0 s"},          {0, "0 s"},        {999, "0 s"},       {119'999, "119 s"},
      {120'000, "2 min"},   {7'199'999, "119 min"}, {7'200'000, "2 h"},
      {172'799'999, "47 h"}, {172'800'000, "2 d"},
  };
  for (const auto& [ms, text] : ages) EXPECT_EQ(FormatAge(ms), text) << ms;

  EXPECT_EQ(FormatIdentity(IdentText(7, "4142434445464748")), "4142434445464748 \"ABCDEFGH\"");
  // A control character or a byte above 0x7E: the digits only.
  EXPECT_EQ(FormatIdentity(IdentText(7, "4142434445464700")), "4142434445464700");
  EXPECT_EQ(FormatIdentity(IdentText(7, "41424344454647FF")), "41424344454647FF");
  // Not a 28-digit reply: as it is.
  EXPECT_EQ(FormatIdentity("AA5501"), "AA5501");
}

// Registers on virtual time, each with its own model, line and folder.
class OutcomeRig {
 public:
  explicit OutcomeRig(int registers) {
    clock.SetStop(stop.get());
    state.RegisterCount = static_cast<uint8_t>(registers);
    state.CurrentIndex = 1;
    for (int i = 1; i <= registers; ++i) {
      const uint8_t n = static_cast<uint8_t>(i);
      models.push_back(std::make_unique<RegisterModel>(n, TestIdentity(static_cast<uint8_t>(0x40 + i))));
      ports.Attach(n, *models.back());
      KAP& r = state.Registers[i];
      r.KANo = n;
      r.ComNo = n;
      r.Path = dir / ("ka" + std::to_string(i)) + "/";
      fs::create_directories(r.Path);
      r.Raz = "bon";
      r.Artik = true;
      r.Dalas = true;
      r.StartTime = -100000;  // long ago: the clock waits after a close hold nothing back
      r.Ident = IdentText(n, BytesToHex(models.back()->identity().data(), 8));
    }
  }

  std::string Put(int i, const std::string& name, const std::string& text) {
    const std::string path = state.Registers[i].Path + name;
    kestovar::Put(path, text);
    return path;
  }
  RegisterModel& model(int i) { return *models[static_cast<size_t>(i - 1)]; }
  const ReceiptOutcome* Last(int i) const {
    auto it = cycle.last_outcomes().find(i);
    return it == cycle.last_outcomes().end() ? nullptr : &it->second;
  }
  // Time of the last frame written that starts with `request`.
  int64_t LastSentAt(const std::string& request) const {
    int64_t at = -1;
    for (const ModelPorts::Sent& s : ports.sent()) {
      if (s.hex.rfind(request, 0) == 0) at = s.at_ms;
    }
    return at;
  }

  testing::TempDir dir;
  State state;
  VirtualClock clock;
  ModelPorts ports{clock};
  std::vector<std::unique_ptr<RegisterModel>> models;
  std::unique_ptr<FileSystem> files = NewSystemFileSystem();
  CountingBeeper beeper;
  std::unique_ptr<StopSignal> stop = NewStopSignal();
  Context ctx{state, clock, ports, *files, beeper, *stop, nullptr};
  std::vector<std::string> lines;
  std::vector<std::string> notices;  // start-up, receipt and answering lines
  // Error lines only; the healthy driver's lines are in `notices`.
  ErrorReporter reporter{[this](const std::string& l, LineKind kind) {
    (kind == LineKind::kError || kind == LineKind::kReason ? lines : notices).push_back(l);
  }};
  PollingCycle cycle{ctx, reporter};
};

TEST(StatusCycleOutcome, EachEndOfAReceiptIsRecordedWithTheMessageReported) {
  struct Case {
    const char* name;
    std::string content;
    std::function<void(OutcomeRig&)> bend;
    CycleEnd end;
    bool completed;
  };
  const Case cases[] = {
      // The clock waits after the close hold the cycle until 5001 ms.
      {"registered", kSale + "\n",
       [](OutcomeRig& r) {
         r.state.Registers[1].StartTime = 0;
         r.state.Registers[1].EndDelay = 5000;
       },
       CycleEnd::kOrderly, true},
      {"content error", kBadSale + "\n", [](OutcomeRig&) {}, CycleEnd::kError, false},
      // The first sum query (nothing left open) passes; every later one is 0.05 too high.
      {"sums differ", kSale + "\n",
       [](OutcomeRig& r) { r.model(1).faults().Add(FaultRule::OnCommand(CMD_SUM).Skip(1).Do(Fault::SumOffset(5))); },
       CycleEnd::kOrderly, false},
      {"port fails", kSale + "\n", [](OutcomeRig& r) { r.ports.FailOpen(1, true); }, CycleEnd::kError, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutcomeRig rig(1);
    EXPECT_TRUE(rig.cycle.last_outcomes().empty());
    const std::string path = rig.Put(1, "r1.bon", c.content);
    c.bend(rig);
    EXPECT_EQ(rig.cycle.Timer1Timer(), c.end);
    const ReceiptOutcome* last = rig.Last(1);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->file, path);
    EXPECT_EQ(last->completed, c.completed);
    if (c.completed) {
      EXPECT_EQ(last->reason, "");
      EXPECT_TRUE(rig.lines.empty());
      // Recorded once the close had its verdict, before the clock waits that follow it.
      EXPECT_GT(last->at_ms, rig.LastSentAt(kClose));
      EXPECT_LT(last->at_ms, 5001);
      EXPECT_GE(rig.clock.NowMs(), 5001);
    } else {
      ASSERT_EQ(rig.lines.size(), 1u);
      EXPECT_FALSE(last->reason.empty());
      const std::string& line = rig.lines[0];
      EXPECT_EQ(line.substr(line.size() - last->reason.size()), last->reason) << line;
      EXPECT_EQ(last->at_ms, rig.clock.NowMs());
    }
  }
}

TEST(StatusCycleOutcome, KeptPerRegisterAndReplacedByTheNextReceipt) {
  OutcomeRig rig(2);
  const std::string bad = rig.Put(1, "a.bon", kBadSale + "\n");
  EXPECT_EQ(rig.cycle.Timer1Timer(), CycleEnd::kError);
  // The next cycle starts with register 2; register 1's bad file is held back.
  const std::string good2 = rig.Put(2, "b.bon", kSale + "\n");
  const std::string good1 = rig.Put(1, "c.bon", kSale + "\n");
  EXPECT_EQ(rig.cycle.Timer1Timer(), CycleEnd::kOrderly);
  ASSERT_NE(rig.Last(1), nullptr);
  ASSERT_NE(rig.Last(2), nullptr);
  EXPECT_EQ(rig.Last(1)->file, good1);
  EXPECT_TRUE(rig.Last(1)->completed);
  EXPECT_EQ(rig.Last(2)->file, good2);
  EXPECT_TRUE(rig.Last(2)->completed);
  EXPECT_LT(rig.Last(2)->at_ms, rig.Last(1)->at_ms);
  EXPECT_EQ(rig.cycle.held().count(bad), 1u);

  // The block shows both, and the held file with its reason; what the cycle's probes found
  // replaces start-up's answer (KA2 was silent at start-up and answers now).
  const int64_t now = rig.clock.NowMs();
  std::vector<bool> answered{true, false};
  std::string block = FormatStatus(GatherStatus(rig.state, answered, &rig.cycle, *rig.files, now), FakeTimeOfDay);
  const std::string ka1 = rig.state.Registers[1].Path;
  const std::string ka2 = rig.state.Registers[2].Path;
  const std::string ago1 = std::to_string(now - rig.Last(1)->at_ms);
  const std::string ago2 = std::to_string(now - rig.Last(2)->at_ms);
  const std::string com1 = DevicePath(PortSpec{1, ""});  // the OS's own device names
  const std::string com2 = DevicePath(PortSpec{2, ""});
  EXPECT_EQ(block,
            "kestovar: status at T0, 2 registers\n"
            "KA1 (COM1, " + com1 + "): answers; identity 4142434445464748 \"ABCDEFGH\"\n"
            "  receipt files " + ka1 + "*.bon: none waiting\n"
            "  held back: a.bon: '000020x0' is not a valid integer value\n"
            "  last receipt: c.bon completed at T" + ago1 + " (0 s ago)\n"
            "KA2 (COM2, " + com2 + "): answers; identity 4243444546474849 \"BCDEFGHI\"\n"
            "  receipt files " + ka2 + "*.bon: none waiting\n"
            "  held back: none\n"
            "  last receipt: b.bon completed at T" + ago2 + " (" + FormatAge(now - rig.Last(2)->at_ms) + " ago)\n"
            "kestovar: end of status\n");

  // Once the held file changes it waits to be served again.
  rig.Put(1, "a.bon", kBadSale + "\n\n");
  block = FormatStatus(GatherStatus(rig.state, answered, &rig.cycle, *rig.files, now), FakeTimeOfDay);
  EXPECT_NE(block.find("  receipt files " + ka1 + "*.bon: 1 waiting: a.bon\n  held back: none\n"),
            std::string::npos)
      << block;
}

TEST(StatusCycleOutcome, AStopInTheMiddleLeavesNone) {
  OutcomeRig rig(1);
  rig.Put(1, "r1.bon", kSale + "\n");
  rig.clock.RequestStopAt(1);  // inside the pauses of the receipt, before its close
  EXPECT_EQ(rig.cycle.Timer1Timer(), CycleEnd::kStopped);
  EXPECT_EQ(rig.LastSentAt(kClose), -1);
  EXPECT_TRUE(rig.cycle.last_outcomes().empty());
}

TEST(StatusClock, AnswersARequestAtTheNextSleepAndKeepsItsDeadline) {
  VirtualClock inner(100);
  auto request = NewStatusRequest();
  std::vector<int64_t> answered_at;
  StatusClock clock(inner, *request, [&] { answered_at.push_back(inner.NowMs()); });

  EXPECT_TRUE(clock.SleepUntil(200));
  EXPECT_TRUE(answered_at.empty());
  // Two requests before the sleep are one answer, given as the sleep begins.
  request->Request();
  request->Request();
  EXPECT_TRUE(clock.SleepUntil(500));
  EXPECT_EQ(answered_at, (std::vector<int64_t>{200}));
  EXPECT_EQ(clock.NowMs(), 500);
  EXPECT_TRUE(clock.SleepUntil(600));
  EXPECT_EQ(answered_at.size(), 1u);
}

TEST(StatusClock, NoAnswerWhileAPortIsOpen) {
  VirtualClock inner;
  ModelPorts model_ports(inner);
  RegisterModel model(1, TestIdentity());
  model_ports.Attach(1, model);
  auto request = NewStatusRequest();
  int answers = 0;
  StatusClock clock(inner, *request, [&] { ++answers; });
  ExchangePorts ports(model_ports, clock);

  std::unique_ptr<SerialPort> port = ports.Open(PortSpec{1, ""});
  ASSERT_TRUE(model_ports.IsOpen(1));
  request->Request();
  EXPECT_TRUE(clock.SleepUntil(160));  // the settle sleep inside an exchange
  EXPECT_EQ(answers, 0);
  port.reset();
  EXPECT_FALSE(model_ports.IsOpen(1));
  EXPECT_TRUE(clock.SleepUntil(200));  // the next pause between exchanges
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(clock.NowMs(), 200);
}

}  // namespace
}  // namespace kestovar
