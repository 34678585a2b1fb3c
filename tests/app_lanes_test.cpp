// Parallel lanes in virtual time: how registers are grouped into lanes, that each register sees
// the very traffic it would see configured alone, that registers sharing a line take turns, and
// that what befalls one lane (a silent register, a held file, a conversion error, a stop during
// a close) leaves the others to their own rules. Every lane runs on its own thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/lane_notifier.h"
#include "app/lane_stop.h"
#include "app/log_output.h"
#include "app/reload.h"
#include "app/status.h"
#include "config/errors.h"
#include "fault_plan.h"
#include "journal/reader.h"
#include "journal/writer.h"
#include "memory_journal_disk.h"
#include "lane_rig.h"
#include "platform/reload_signal.h"
#include "platform/serial.h"
#include "reliability_receipts.h"

namespace kestovar {
namespace {

using lanes_test::LaneRig;
using lanes_test::RegSpec;
using lanes_test::RunAlone;
using lanes_test::Schedule;
using reliability::SaleLine;

// A receipt file for register i in its mode, from a seed: several sales, texts, a percentage.
std::string ReceiptFor(bool artik, uint64_t seed) {
  reliability::SoakRandom rnd(seed);
  return artik ? reliability::MakeArticleReceipt(rnd, seed).content
               : reliability::MakeSumReceipt(rnd, seed).content;
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(AppLanes, RegistersThatOpenTheSameLineShareALaneInTableOrder) {
  testing::TempDir dir;
  // A device reached by two names: the lanes must see one line, or two lanes would fight for it.
#ifdef _WIN32
  const std::string device = "\\\\.\\COM12";
  const std::string other_name = "com12";
#else
  const std::string device = dir / "ttyUSB0";
  std::ofstream(device) << "";
  std::filesystem::create_symlink(device, dir / "by-id-adapter");
  const std::string other_name = dir / "by-id-adapter";
#endif

  State state;
  const std::vector<PortSpec> ports = {
      {1, ""},                   // KA1: COM1's device
      {2, ""},                   // KA2
      {1, ""},                   // KA3: on KA1's line
      {9, DevicePath({1, ""})},  // KA4: names COM1's device itself
      {5, device},               // KA5
      {6, other_name},           // KA6: the same device by another name
      {0, ""},                   // KA7: no device at all
      {0, ""},                   // KA8: the same missing line
  };
  state.RegisterCount = static_cast<uint8_t>(ports.size());
  for (size_t k = 0; k < ports.size(); ++k) {
    KAP& r = state.Registers[static_cast<int>(k) + 1];
    r.ComNo = ports[k].ComNo;
    r.Device = ports[k].Device;
    r.Number = static_cast<uint8_t>(k + 1);
    r.KANo = static_cast<uint8_t>(10 + k);
  }
  const std::vector<LanePlan> plans = PlanLanes(state);
  std::vector<std::vector<int>> groups;
  for (const LanePlan& p : plans) groups.push_back(p.registers);
  EXPECT_EQ(groups, (std::vector<std::vector<int>>{{1, 3, 4}, {2}, {5, 6}, {7, 8}}));
  EXPECT_EQ(plans[3].line, "COM0");

  // A lane's table holds its registers in order, keeping their numbers and settings, and what
  // the configuration sets besides the table.
  state.MaxReceiptBytes = 4096;
  const State lane = LaneState(state, plans[0]);
  EXPECT_EQ(lane.MaxReceiptBytes, 4096u);
  EXPECT_EQ(lane.Registers[4].ComNo, 0);  // entries past the lane's are empty
  EXPECT_EQ(lane.RegisterCount, 3);
  EXPECT_EQ(lane.CurrentIndex, 1);
  EXPECT_EQ(lane.NumberOf(1), 1);
  EXPECT_EQ(lane.NumberOf(2), 3);
  EXPECT_EQ(lane.NumberOf(3), 4);
  EXPECT_EQ(lane.Registers[2].KANo, 12);
  EXPECT_EQ(lane.Registers[3].ComNo, 9);
}

// The files of a test: per register number, (name, content).
using Files = std::map<int, std::vector<std::pair<std::string, std::string>>>;

// Three registers on three lines, both timings, both modes, the lock and the copy, one receipt
// each: with lanes each register gets exactly the frames, at exactly the times, of the same
// register configured alone (start-up probe, pauses, close, the clock waits after start-up, the
// copy), all at once.
TEST(AppLanes, EachRegisterSeesWhatItWouldSeeAlone) {
  const std::vector<RegSpec> setups = {{1, 1, true, true, false, true},
                                      {2, 2, false, true, false, false},
                                      {3, 3, false, false, true, false}};
  LaneRig rig(setups);
  ASSERT_EQ(rig.lanes.size(), 3u);
  Files files;
  for (int i = 1; i <= 3; ++i) {
    files[i] = {{"r" + std::to_string(i) + ".bon", ReceiptFor(setups[i - 1].artik, 100 + i)}};
    rig.Put(i, files[i][0].first, files[i][0].second);
  }
  EXPECT_EQ(rig.RunOnce(), RunEnd::kOnceOrderly);
  EXPECT_EQ(rig.errors.lines, std::vector<std::string>{});

  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE("KA" + std::to_string(i));
    const std::map<uint8_t, Schedule> alone = RunAlone(setups, {i}, {{i, files[i]}});
    const Schedule lane = rig.ScheduleOfRegister(i);
    EXPECT_EQ(lane, alone.at(setups[i - 1].com));
    EXPECT_GE(lane.size(), 10u);
    EXPECT_FALSE(rig.Exists(i, files[i][0].first));
    int registered = 0;
    int copies = 0;
    for (const TapeReceipt& r : rig.models[i]->tape()) {
      copies += r.copy;
      registered += !r.copy && r.total != 0;
    }
    EXPECT_EQ(registered, 1);
    EXPECT_EQ(copies, i == 1 ? 1 : 0);  // KA1 prints its copy
  }
}

// KA1 and KA3 share COM1 (two addresses on one bus), KA2 is alone on COM2. The shared lane serves
// its two registers one after the other in the order of the cycle, exactly as a table of only
// those two would; the status shows all three lanes' registers in one block.
TEST(AppLanes, RegistersSharingALineTakeTurns) {
  const std::vector<RegSpec> setups = {{1, 1, true, true}, {2, 2, true, false}, {1, 3, false, true}};
  LaneRig rig(setups);
  ASSERT_EQ(rig.lanes.size(), 2u);
  Files files;
  for (int i = 1; i <= 3; ++i) {
    files[i] = {{"a" + std::to_string(i) + ".bon", ReceiptFor(setups[i - 1].artik, 200 + i)}};
    rig.Put(i, files[i][0].first, files[i][0].second);
  }
  EXPECT_EQ(rig.RunOnce(), RunEnd::kOnceOrderly);
  EXPECT_EQ(rig.errors.lines, std::vector<std::string>{});

  const Schedule com1 = lanes_test::ScheduleOf(*rig.lines[0], 1);
  EXPECT_EQ(com1, RunAlone(setups, {1, 3}, {{1, files[1]}, {3, files[3]}}).at(1));
  EXPECT_EQ(lanes_test::ScheduleOf(*rig.lines[1], 2), RunAlone(setups, {2}, {{2, files[2]}}).at(2));
  // In turn: the two start-up probes, then one register's whole receipt, then the other's.
  std::vector<int> turns;
  for (const auto& [at, hex] : com1) {
    const int address = HexToBytes(hex).at(2);
    if (turns.empty() || turns.back() != address) turns.push_back(address);
  }
  EXPECT_EQ(turns, (std::vector<int>{1, 3, 1}));
  for (int i = 1; i <= 3; ++i) EXPECT_FALSE(rig.Exists(i, files[i][0].first)) << i;

  const StatusSnapshot snap = GatherStatus(rig.board.Views(), *rig.files, 0);
  ASSERT_EQ(snap.registers.size(), 3u);
  for (int i = 1; i <= 3; ++i) {
    const RegisterStatus& r = snap.registers[static_cast<size_t>(i - 1)];
    EXPECT_EQ(r.index, i);
    EXPECT_EQ(r.port, "COM" + std::to_string(setups[i - 1].com));
    EXPECT_EQ(r.answered_at_startup, true);
    ASSERT_TRUE(r.last.has_value()) << i;
    EXPECT_TRUE(r.last->completed);
    EXPECT_EQ(r.last->file, rig.reg(i).Path + files[i][0].first);
  }
}

// KA1 does not answer, KA2's file has a field that is no number, KA3 is fine: KA3's receipt goes
// as it would alone; KA1 is given up and its file stays; KA2's file is held back and its error
// line names KA2 and its port; the next cycles leave the held file alone.
TEST(AppLanes, OneLaneInTroubleLeavesTheOthersToTheirRules) {
  const std::vector<RegSpec> setups = {{1, 1, true, true}, {2, 2, true, true}, {3, 3, false, true}};
  LaneRig rig(setups);
  rig.models[1]->faults().Add(FaultRule::Always().Do(Fault::Silent()));
  Files files;
  const std::string one = rig.Put(1, "s.bon", SaleLine("BREAD", 150, 1000) + "\r\n");
  const std::string bad = rig.Put(2, "b.bon", SaleLine("BREAD", 150, 1000) + "\r\n" +
                                               SaleLine("MILK", 99, 1000).replace(18, 2, "x9") + "\r\n");
  files[3] = {{"g.bon", ReceiptFor(true, 303)}};
  rig.Put(3, "g.bon", files[3][0].second);

  EXPECT_EQ(rig.RunOnce(), RunEnd::kOnceError);  // KA2's lane met the conversion error
  EXPECT_EQ(rig.ScheduleOfRegister(3), RunAlone(setups, {3}, files).at(3));
  EXPECT_FALSE(rig.Exists(3, "g.bon"));

  // KA1: three failed probes at start-up and three in the cycle, a beep each; nothing else.
  const Schedule ka1 = rig.ScheduleOfRegister(1);
  EXPECT_EQ(ka1.size(), 6u);
  for (const auto& [at, hex] : ka1) EXPECT_EQ(hex, WithChecksumHex("AA55011000"));
  EXPECT_EQ(rig.beeper.beeps.load(), 6);
  EXPECT_TRUE(rig.Exists(1, "s.bon"));

  EXPECT_TRUE(rig.Exists(2, "b.bon"));
  EXPECT_EQ(rig.lanes[1]->cycle().held().count(bad), 1u);
  ASSERT_EQ(rig.errors.lines.size(), 2u);
  std::sort(rig.errors.lines.begin(), rig.errors.lines.end());
  EXPECT_EQ(rig.errors.lines[0], "kestovar: KA1 (COM1): " + one + ": register does not answer");
  EXPECT_EQ(rig.errors.lines[1].rfind("kestovar: KA2 (COM2): " + bad + ":2: '", 0), 0u) << rig.errors.lines[1];
  EXPECT_TRUE(EndsWith(rig.errors.lines[1], "is not a valid integer value")) << rig.errors.lines[1];

  // Another cycle of each lane: KA2's held file is passed over, KA3's folder is empty.
  const size_t sent2 = rig.lines[1]->sent().size();
  const size_t sent3 = rig.lines[2]->sent().size();
  EXPECT_EQ(rig.lanes[1]->Cycle(), CycleEnd::kOrderly);
  EXPECT_EQ(rig.lanes[2]->Cycle(), CycleEnd::kOrderly);
  EXPECT_EQ(rig.lines[1]->sent().size(), sent2);
  EXPECT_EQ(rig.lines[2]->sent().size(), sent3);
}

// A stop while KA1's close is on its line: KA1's lane finishes that receipt (verdict, delete) and
// skips its waits and copy; KA2's lane, whose cycle runs right then, stops at its first exchange
// and leaves its file.
TEST(AppLanes, AStopDuringOneLanesCloseStopsTheOthersAndLetsThatCloseFinish) {
  const std::vector<RegSpec> setups = {{1, 1, true, true, false, true}, {2, 2, true, true}};
  LaneRig rig(setups);
  rig.Put(1, "c.bon", ReceiptFor(true, 401));
  rig.Put(2, "d.bon", ReceiptFor(true, 402));
  for (auto& lane : rig.lanes) ASSERT_EQ(lane->StartUp(), StartupEnd::kDone);
  const size_t ka2_sent = rig.lines[1]->sent().size();

  CycleEnd ka2_end = CycleEnd::kOrderly;
  bool ka1_deferred = false;
  bool ka2_sees_stop = false;
  rig.on_write = [&](size_t lane, const Bytes& frame) {
    if (lane != 0 || !IsCloseFrame(frame)) return;
    rig.stop->Request();  // SIGTERM
    ka1_deferred = !rig.lanes[0]->stop().Requested();
    ka2_sees_stop = rig.lanes[1]->stop().Requested();
    ka2_end = rig.lanes[1]->Cycle();
  };
  CycleEnd ka1_end = CycleEnd::kOrderly;
  std::thread lane1([&] { ka1_end = rig.lanes[0]->Cycle(); });
  lane1.join();

  EXPECT_TRUE(ka1_deferred);
  EXPECT_TRUE(ka2_sees_stop);
  EXPECT_EQ(ka2_end, CycleEnd::kStopped);
  EXPECT_EQ(rig.lines[1]->sent().size(), ka2_sent);
  EXPECT_TRUE(rig.Exists(2, "d.bon"));
  EXPECT_TRUE(rig.models[2]->tape().empty());

  EXPECT_EQ(ka1_end, CycleEnd::kStopped);
  EXPECT_FALSE(rig.Exists(1, "c.bon"));
  ASSERT_EQ(rig.models[1]->tape().size(), 1u);  // the receipt, and no copy
  EXPECT_TRUE(IsCloseFrame(HexToBytes(rig.lines[0]->sent().back().hex)));
  EXPECT_EQ(rig.errors.lines, std::vector<std::string>{});
}

// A reload: every lane, on its own thread, ends at its quiet point; the lanes made in their place
// take over what they knew (a file held back stays held back, receipts counted once, start-up
// answers kept) and probe nothing that did not change.
TEST(AppLanes, AReloadEndsEveryLaneAndTheLanesMadeInTheirPlaceKeepWhatTheyKnew) {
  const std::vector<RegSpec> setups = {{1, 1, true, true}, {2, 2, true, true}};
  std::unique_ptr<ReloadRequest> reload = NewReloadRequest();
  LaneRig rig(setups, nullptr, reload.get());
  rig.Put(1, "bad.bon", "1001BREAD       00000150000020x0201051\n");  // not a number: held back
  rig.Put(2, "good.bon", ReceiptFor(true, 501));
  RunEnd end = RunEnd::kStopped;
  {
    LaneThreads threads(rig.lanes, 1000, false);
    // Both files served (one registered, one held back) while the lanes keep polling.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((rig.Exists(2, "good.bon") || rig.board.Views().size() < 2 || rig.board.Views()[0].held.empty()) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reload->Request();
    end = threads.Join();
  }
  EXPECT_EQ(end, RunEnd::kReload);
  ASSERT_FALSE(rig.Exists(2, "good.bon"));
  CarriedOver carried;
  for (const auto& lane : rig.lanes) lane->HandOver(&carried);
  EXPECT_EQ(carried.cycles.completed, 1u);
  // The hold is the ledger's, which the reload keeps.
  const std::vector<HeldView> held = rig.ledger->Held();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].path, rig.reg(1).Path + "bad.bon");
  EXPECT_EQ(carried.answered, (std::map<int, bool>{{1, true}, {2, true}}));

  ASSERT_TRUE(reload->Take());
  carried.everything = false;  // nothing changed: no register is probed again
  const size_t tape = rig.models[2]->tape().size();
  rig.MakeAgain();
  CarriedOver rest = carried;
  rest.cycles.completed = 0;
  for (size_t k = 0; k < rig.lanes.size(); ++k) rig.lanes[k]->TakeOver(k == 0 ? carried : rest);
  EXPECT_EQ(rig.RunOnce(), RunEnd::kOnceOrderly);
  for (ModelPorts* line : rig.lines) EXPECT_TRUE(line->sent().empty()) << "a held file, or a probe, was sent";
  EXPECT_EQ(rig.models[2]->tape().size(), tape);
  EXPECT_EQ(rig.board.Completed(), 1u);
}

// The requests of article programming (CMD_ARTICLE) of `com` with their article numbers.
std::vector<int> ArticleNumbers(const ModelPorts& ports, uint8_t com) {
  std::vector<int> out;
  for (const ModelPorts::Sent& sent : ports.sent()) {
    const Bytes b = HexToBytes(sent.hex);
    if (sent.com_no == com && b.size() > 7 && b[3] == CMD_ARTICLE) out.push_back(b[5] * 256 + b[6]);
  }
  return out;
}

// The article numbering is what lanes change: without them one counter runs over all registers
// until a close resets it, so after KA1's receipt ended halfway (a line that is no number) KA2's
// articles number on from KA1's; with lanes KA2 counts from 1. Every other request is the same.
TEST(AppLanes, TheArticleNumberingIsTheOnlyDifference) {
  const std::vector<RegSpec> setups = {{1, 1, true, true}, {2, 2, true, true}};
  const std::string ka1 = SaleLine("BREAD", 150, 1000) + "\r\n" + SaleLine("MILK", 99, 1000).replace(18, 2, "x9") + "\r\n";
  const std::string ka2 = SaleLine("TEA", 250, 1000) + "\r\n" + SaleLine("SUGAR", 120, 2000) + "\r\n";

  // One cycle over both: the first cycle starts at KA2 (empty), then KA1 ends with the error; KA2's
  // file arrives for the next cycle.
  lanes_test::OneCycleRig one(setups, {1, 2});
  one.Put(1, "a.bon", ka1);
  one.StartUp();
  EXPECT_EQ(one.Cycle(), CycleEnd::kError);
  one.Put(2, "b.bon", ka2);
  EXPECT_EQ(one.Cycle(), CycleEnd::kOrderly);
  EXPECT_EQ(ArticleNumbers(one.ports, 1), (std::vector<int>{1}));
  // KA1's second sale took number 2 before its field was found to be no number.
  EXPECT_EQ(ArticleNumbers(one.ports, 2), (std::vector<int>{3, 4}));

  LaneRig rig(setups);
  rig.Put(1, "a.bon", ka1);
  for (auto& lane : rig.lanes) ASSERT_EQ(lane->StartUp(), StartupEnd::kDone);
  EXPECT_EQ(rig.lanes[0]->Cycle(), CycleEnd::kError);
  EXPECT_EQ(rig.lanes[1]->Cycle(), CycleEnd::kOrderly);
  rig.Put(2, "b.bon", ka2);
  EXPECT_EQ(rig.lanes[1]->Cycle(), CycleEnd::kOrderly);
  EXPECT_EQ(ArticleNumbers(*rig.lines[1], 2), (std::vector<int>{1, 2}));

  // Every request of KA2 but those that carry the article number is the same.
  auto others = [](const Schedule& s) {
    std::vector<std::string> out;
    for (const auto& [at, hex] : s) {
      const Bytes b = HexToBytes(hex);
      if (b[3] != CMD_ARTICLE && !(b[3] == CMD_KEYS && b[5] > 1)) out.push_back(hex);
    }
    return out;
  };
  const std::vector<std::string> lane_ka2 = others(rig.ScheduleOfRegister(2));
  EXPECT_EQ(others(lanes_test::ScheduleOf(one.ports, 2)), lane_ka2);
  EXPECT_GE(lane_ka2.size(), 5u);
  EXPECT_FALSE(rig.Exists(2, "b.bon"));
}

// Lanes share one receipt journal: each receipt's begun, close and outcome records name its own
// register (KA3 is the second register of COM1's lane), so a restart recovers each register's
// attempt, not its lane neighbour's.
TEST(AppLanes, LanesShareOneJournalAndEachRecordNamesItsRegister) {
  MemoryJournalDisk disk;
  ReceiptJournal journal(disk, "/journal", [] { return int64_t{1}; });
  const std::vector<RegSpec> setups = {{1, 1, true, true}, {2, 2, true, false}, {1, 3, true, true}};
  LaneRig rig(setups, &journal);
  std::map<std::string, int> owner;  // file -> register number
  for (int i = 1; i <= 3; ++i) owner[rig.Put(i, "j" + std::to_string(i) + ".bon", ReceiptFor(setups[i - 1].artik, 500 + i))] = i;
  EXPECT_EQ(rig.RunOnce(), RunEnd::kOnceOrderly);
  EXPECT_EQ(rig.errors.lines, std::vector<std::string>{});

  std::string error;
  const std::optional<JournalContent> content = ReadJournal(disk, "/journal", &error);
  ASSERT_TRUE(content) << error;
  std::map<std::string, std::vector<RecordType>> seen;
  std::map<std::string, std::string> attempt_file;  // from the begun records
  for (const JournalRecord& r : content->records) {
    if (r.type == RecordType::kBegun) attempt_file[r.attempt] = r.file;
    if (attempt_file.count(r.attempt) == 0) continue;
    const std::string& file = attempt_file[r.attempt];
    ASSERT_EQ(owner.count(file), 1u) << file;
    EXPECT_EQ(r.register_index, owner[file]) << file << " record " << static_cast<int>(r.type);
    seen[file].push_back(r.type);
    if (r.type == RecordType::kOutcome) {
      EXPECT_EQ(r.result, Result::kCompleted) << file;
    }
  }
  for (const auto& [file, i] : owner) {
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(seen[file], (std::vector<RecordType>{RecordType::kBegun, RecordType::kClose, RecordType::kOutcome}))
        << "KA" << i;
  }
}

// Records what would go to the service manager.
class RecordingNotifier : public ServiceNotifier {
 public:
  void Send(const std::string& message) override { sent.push_back(message); }
  int64_t WatchdogMs() const override { return 1000; }
  std::vector<std::string> sent;
};

// The watchdog is fed only once every lane has pinged since the last feed: a lane stuck outside
// any sleep stops the feeding, however busy the others are. The status line goes when it changed.
TEST(AppLanes, TheWatchdogIsFedOnlyWhileEveryLaneIsAlive) {
  RecordingNotifier inner;
  LaneNotifier notifier(inner, 3);
  notifier.Ready("0 receipts registered");
  for (int k = 0; k < 5; ++k) {
    notifier.Ping(0);
    notifier.Ping(2);
  }
  EXPECT_EQ(inner.sent, std::vector<std::string>{"READY=1\nSTATUS=0 receipts registered"});
  notifier.Ping(1);
  notifier.Ping(1);
  EXPECT_EQ(inner.sent.back(), "WATCHDOG=1");
  EXPECT_EQ(inner.sent.size(), 2u);  // the second ping of lane 1 waits for the others
  notifier.Status("0 receipts registered");
  notifier.Status("1 receipt registered");
  notifier.Status("1 receipt registered");
  notifier.Stopping();
  EXPECT_EQ(inner.sent, (std::vector<std::string>{"READY=1\nSTATUS=0 receipts registered", "WATCHDOG=1",
                                                  "STATUS=1 receipt registered", "STOPPING=1"}));
}

// Ports that cannot be opened: every start-up probe fails with a port error.
class NoPorts : public SerialPorts {
 public:
  std::unique_ptr<SerialPort> Open(const PortSpec& port_spec) override {
    throw SerialError(port_spec.Name() + " (test): cannot open: No such file or directory");
  }
};

// On the system clock, lanes sleeping between their cycles all end at once on a stop, and their
// start-up error lines come whole, each naming its register.
TEST(AppLanes, AStopEndsEveryLaneOnTheSystemClock) {
  testing::TempDir dir;
  State all;
  all.RegisterCount = 4;
  for (int i = 1; i <= 4; ++i) all.Registers[i] = lanes_test::MakeRegister(dir.path(), i, RegSpec{static_cast<uint8_t>(i), 1});
  std::unique_ptr<StopSignal> stop = NewStopSignal();
  std::unique_ptr<FileSystem> files = NewSystemFileSystem();
  lanes_test::SharedBeeper beeper;
  lanes_test::ErrorLines errors;
  StatusBoard board;
  const LaneShared shared{*stop, *files, beeper, nullptr, errors.reporter, board};
  std::vector<std::unique_ptr<Lane>> lanes = MakeLanes(all, shared, [](StopSignal& lane_stop) {
    LaneServices s;
    s.clock = NewSystemClock(lane_stop);
    s.ports = std::make_unique<NoPorts>();
    return s;
  });
  ASSERT_EQ(lanes.size(), 4u);
  LaneThreads threads(lanes, 60'000, false);
  // Wait until every register was probed.
  for (int k = 0; k < 500; ++k) {
    size_t probed = 0;
    for (const RegisterView& v : board.Views()) probed += v.answered_at_startup.has_value();
    if (probed == 4) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(threads.AllEnded());
  const int64_t asked = testing::SteadyMs();
  stop->Request();
  EXPECT_EQ(threads.Join(), RunEnd::kStopped);
  EXPECT_LT(testing::SteadyMs() - asked, 2000);
  std::sort(errors.lines.begin(), errors.lines.end());
  ASSERT_EQ(errors.lines.size(), 4u);
  for (int i = 1; i <= 4; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(errors.lines[static_cast<size_t>(i - 1)],
              "kestovar: KA" + n + ": COM" + n + " (test): cannot open: No such file or directory");
  }
}

// The shared error lines from many threads at once: every line whole, none lost.
TEST(AppLanes, ErrorLinesFromManyLanesNeverInterleave) {
  std::ostringstream out;
  LogOutput output(out, false);
  ErrorReporter reporter([&output](const std::string& line) { output.Line(LogPriority::kError, line); });
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 1; t <= kThreads; ++t) {
    threads.emplace_back([&reporter, &output, t] {
      for (int k = 0; k < kLines; ++k) {
        reporter.ReportOnce(ErrorPlace{t, "COM" + std::to_string(t), "", 0}, "line " + std::to_string(k));
        if (k % 50 == 0) output.Block(LogPriority::kInfo, "block " + std::to_string(t) + "\nend\n");
      }
    });
  }
  for (std::thread& th : threads) th.join();
  std::istringstream in(out.str());
  std::map<int, int> next;
  int blocks = 0;
  bool in_block = false;
  for (std::string line; std::getline(in, line);) {
    if (in_block) {
      EXPECT_EQ(line, "end");
      in_block = false;
      continue;
    }
    if (line.rfind("block ", 0) == 0) {
      in_block = true;
      ++blocks;
      continue;
    }
    int t = 0;
    int k = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "kestovar: KA%d (COM%*d): line %d", &t, &k), 2) << line;
    EXPECT_EQ(k, next[t]++) << line;
  }
  EXPECT_EQ(blocks, kThreads * kLines / 50);
  for (int t = 1; t <= kThreads; ++t) EXPECT_EQ(next[t], kLines);
}

}  // namespace
}  // namespace kestovar
