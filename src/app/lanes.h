#pragma once
// Parallel lanes: one per serial line, each running the polling cycle over the registers of its
// line on a thread of its own, with its own cycle state and interval. What the lanes share (the
// stop, the file system, the beeper, the trace, the error lines, the status board, the receipt
// ledger with the journal) is safe to use from several threads; nothing else is shared.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/drop_wake.h"
#include "app/lane_stop.h"
#include "app/reload.h"
#include "app/run_loop.h"
#include "app/startup.h"
#include "app/status_board.h"
#include "config/state.h"
#include "jobs/cycle.h"
#include "jobs/report.h"
#include "ledger/ledger.h"
#include "link/context.h"

namespace kestovar {

// The registers that share one serial line.
struct LanePlan {
  std::string line;            // the line's key (LineKey of its first register)
  std::vector<int> registers;  // their indices in the whole table, in table order
};

// The lanes of registers 1..RegisterCount, in the order of their first registers: registers
// whose ports open the same line share a lane.
std::vector<LanePlan> PlanLanes(const State& state);

// A lane's own table: the registers of `plan` as entries 1..k, in order, each keeping its number
// (KAP::Number), the other settings of `all` as they are; the cycle state at its start-up values.
State LaneState(const State& all, const LanePlan& plan);

// What every lane shares. Each is safe for several threads.
struct LaneShared {
  StopSignal& stop;  // the process's stop; never deferred itself (each lane defers its own view)
  FileSystem& files;
  Beeper& beeper;
  FrameTrace* trace;  // null: no trace
  ErrorReporter& reporter;
  StatusBoard& board;
  // The process's receipt ledger (with the journal, if any), which decides every receipt's fate
  // whichever lane serves it. Null only where each lane may keep its own (a test of one lane).
  ReceiptLedger* ledger = nullptr;
  ReloadRequest* reload = nullptr;    // its lanes end at their quiet points once one is pending
  ResultFiles* results = nullptr;     // the answers to the sales application; null: none
  // Wake: makes each lane's own folder watch (its wait also ends on a drop into its folders);
  // empty: lanes wait for their interval only.
  std::function<std::unique_ptr<FolderWatch>()> new_watch{};
};

// A lane's own clock and ports. Their waits wake on the lane's stop, which they are made for.
struct LaneServices {
  std::unique_ptr<Clock> clock;
  std::unique_ptr<SerialPorts> ports;  // destroyed first: it may refer to the clock
};

// Makes a lane's services for its stop (the program: the system's; a test: virtual ones).
using LaneServicesMaker = std::function<LaneServices(StopSignal& lane_stop)>;

class Lane {
 public:
  // Takes over `state` (from LaneState) and makes its services.
  Lane(State state, const LaneShared& shared, const LaneServicesMaker& make);
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // Takes over what the lanes a reload replaces knew: their cycles' memory, and which registers
  // start-up probes again (the others keep their identity and start-up answer). Before Run.
  void TakeOver(const CarriedOver& carried);

  // What it hands to the lanes a reload makes in its place: its cycle's memory, and its
  // registers' start-up answers and port failures.
  void HandOver(CarriedOver* carried) const;

  // The start-up probes of its registers, in order; publishes each register once probed.
  StartupEnd StartUp();

  // One polling cycle over its registers; publishes each register once served.
  CycleEnd Cycle() { return cycle_.Timer1Timer(); }

  // Start-up, then cycles every time2read_ms until a stop (or the one cycle of --once). An
  // error outside the cycle's own handling (the clock failing) is reported, stops every lane, as
  // it would end the program without lanes, and sets *fatal.
  RunEnd Run(uint32_t time2read_ms, bool once, bool* fatal);

  // Copies what the status shows of its registers onto the board.
  void Publish();

  // Called on the lane's thread with each receipt's outcome (PollingCycle::OnOutcome).
  void OnOutcome(std::function<void(int, const ReceiptOutcome&)> hook) { cycle_.OnOutcome(std::move(hook)); }

  // Called on the lane's thread after each of its cycles in Run.
  void AfterCycle(std::function<void()> hook) { after_cycle_ = std::move(hook); }

  State& state() { return state_; }
  const PollingCycle& cycle() const { return cycle_; }
  Clock& clock() { return *services_.clock; }
  SerialPorts& ports() { return *services_.ports; }
  StopSignal& stop() { return stop_; }

 private:
  State state_;
  LaneShared shared_;
  LaneStop stop_;
  LaneServices services_;
  std::unique_ptr<DropWake> wake_;  // null without Wake
  Context ctx_;
  PollingCycle cycle_;
  std::vector<bool> answered_;  // registers 1..n of the lane probed so far
  const CarriedOver* carried_ = nullptr;  // what a reload's lane takes over; null: a first start
  std::map<int, PortFailure> port_errors_;  // start-up's ports that could not be opened, by number
  std::function<void()> after_cycle_;
};

// The lanes of `all` (PlanLanes), each with its own table and services.
std::vector<std::unique_ptr<Lane>> MakeLanes(const State& all, const LaneShared& shared,
                                             const LaneServicesMaker& make);

// Every lane running on a thread of its own (Lane::Run), from construction until Join.
class LaneThreads {
 public:
  // Starts the threads; `lanes` outlive this.
  LaneThreads(std::vector<std::unique_ptr<Lane>>& lanes, uint32_t time2read_ms, bool once);
  ~LaneThreads();  // joins what is still running
  LaneThreads(const LaneThreads&) = delete;
  LaneThreads& operator=(const LaneThreads&) = delete;

  // True once every lane's Run has returned.
  bool AllEnded() const { return ended_.load() == threads_.size(); }

  // Waits for every lane. kOnceError when a lane met an error that stopped them all, else
  // kStopped when any was stopped, else kReload when every lane ended for a reload, else
  // kOnceError when any --once cycle ended with an error, else kOnceOrderly.
  RunEnd Join();

 private:
  std::vector<std::thread> threads_;
  std::vector<RunEnd> ends_;  // each written by its own lane's thread only, read after Join
  std::atomic<size_t> ended_{0};
  std::atomic<bool> fatal_{false};
};

// Runs every lane on its thread and waits for all (LaneThreads, then Join).
RunEnd RunLanes(std::vector<std::unique_ptr<Lane>>& lanes, uint32_t time2read_ms, bool once);

}  // namespace kestovar
