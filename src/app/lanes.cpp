/*
 * Splits the register table into one small table per serial line and runs the polling cycle over
 * each on its own thread. PlanLanes groups the registers, LaneState cuts out a lane's table, and
 * Lane::Run does start-up and then cycles, publishing to the shared board as registers are probed
 * or served. TakeOver has to come before Run, because start-up consults the carried answers.
 * LaneThreads keeps how each lane ended, and Join folds those ends into one.
 */
#include "app/lanes.h"

#include <exception>
#include <map>

#include "app/status.h"
#include "config/checked.h"
#include "platform/serial.h"

namespace kestovar {

std::vector<LanePlan> PlanLanes(const State& state) {
  std::vector<LanePlan> plans;
  std::map<std::string, size_t> by_line;
  for (int i = 1; i <= state.RegisterCount; ++i) {
    const KAP& reg = state.Registers[i];
    const std::string line = LineKey(PortSpec{reg.ComNo, reg.Device});
    // emplace leaves an existing entry alone, so plans.size() becomes the index only for a line
    // not seen yet. Registers 1 and 3 on one line and 2 on another give the plans {1, 3} and {2}.
    auto [it, added] = by_line.emplace(line, plans.size());
    if (added) plans.push_back(LanePlan{line, {}});
    plans[it->second].registers.push_back(i);
  }
  return plans;
}

State LaneState(const State& all, const LanePlan& plan) {
  State lane = all;  // what the configuration sets besides the table (MaxReceiptBytes) stays
  for (int i = 1; i <= 10; ++i) lane.Registers[i] = KAP{};
  for (size_t k = 0; k < plan.registers.size(); ++k) {
    const int i = plan.registers[k];
    const int at = static_cast<int>(k) + 1;
    lane.Registers[at] = all.Registers[i];
    // The entry moves but its number stays: register 3 as a lane's second entry sits at index 2
    // with Number 3, and the board and the carried maps go by that number.
    lane.Registers[at].Number = Narrow<uint8_t>(all.NumberOf(i));
  }
  lane.RegisterCount = Narrow<uint8_t>(plan.registers.size());
  lane.CurrentIndex = 1;
  lane.ArticleNumber = 0;
  lane.ErrorFlag = false;
  return lane;
}

// The members are built in the order the class declares them, and each needs the ones before it:
// the services are made for stop_, ctx_ refers to the services and to the wake's files, and cycle_
// runs on ctx_.
Lane::Lane(State state, const LaneShared& shared, const LaneServicesMaker& make)
    : state_(std::move(state)),
      shared_(shared),
      stop_(shared.stop),
      services_(make(stop_)),
      wake_(shared.new_watch ? std::make_unique<DropWake>(state_, shared.files, shared.reporter, shared.new_watch())
                             : nullptr),
      ctx_{state_, *services_.clock, *services_.ports, wake_ ? wake_->files() : shared.files, shared.beeper,
           stop_, shared.trace},
      cycle_(ctx_, shared.reporter, shared.ledger) {
  cycle_.OnServed([this] { Publish(); });
  cycle_.AnswerInto(shared.results);
  if (ReloadRequest* reload = shared_.reload) cycle_.EndAfterReceiptWhen([reload] { return reload->Pending(); });
}

void Lane::TakeOver(const CarriedOver& carried) {
  carried_ = &carried;
  cycle_.Remember(carried.cycles);
}

void Lane::HandOver(CarriedOver* carried) const {
  carried->cycles.Merge(cycle_.Memory());
  // answered_ grows by one per probed register, so slot k belongs to entry k + 1. A lane stopped
  // during start-up hands over only the registers it got to.
  for (size_t k = 0; k < answered_.size(); ++k) {
    carried->answered[state_.NumberOf(static_cast<int>(k) + 1)] = answered_[k];
  }
  carried->port_errors.insert(port_errors_.begin(), port_errors_.end());
}

void Lane::Publish() {
  shared_.board.Publish(state_.NumberOf(1), ViewRegisters(state_, answered_, &cycle_, &port_errors_),
                       cycle_.completed());
}

StartupEnd Lane::StartUp() {
  answered_.clear();
  if (carried_ != nullptr) {
    // A register probed before keeps what it had.
    for (int i = 1; i <= state_.RegisterCount; ++i) {
      auto it = carried_->port_errors.find(state_.NumberOf(i));
      // Copied before the probes, so that each Publish during start-up already shows the failure.
      // A register to be probed again starts without its old one.
      if (!carried_->Probes(state_.NumberOf(i)) && it != carried_->port_errors.end()) port_errors_.insert(*it);
    }
  }
  return StartupProbes(
      ctx_, shared_.reporter,
      [this](int i) {
        const int number = state_.NumberOf(i);
        // A non-empty identity counts as an answer; a register that is not probed again takes its
        // carried answer instead, when there is one.
        bool answered = !state_.Registers[i].Ident.empty();
        if (carried_ != nullptr && !carried_->Probes(number)) {
          if (auto it = carried_->answered.find(number); it != carried_->answered.end()) answered = it->second;
        }
        answered_.push_back(answered);
        Publish();
      },
      &port_errors_,
      [this](int i) { return carried_ == nullptr || carried_->Probes(state_.NumberOf(i)); });
}

RunEnd Lane::Run(uint32_t time2read_ms, bool once, bool* fatal) {
  try {
    if (StartUp() == StartupEnd::kStopped) return RunEnd::kStopped;
    const CycleRunner cycle = [this] {
      const CycleEnd end = Cycle();
      if (after_cycle_) after_cycle_();
      return end;
    };
    return once ? RunOnce(cycle) : RunTimerLoop(clock(), cycle, time2read_ms, wake_.get(), shared_.reload);
  } catch (const std::exception& e) {
    // Without lanes this would end the program: end them all.
    shared_.reporter.Report(ErrorPlace{}, e.what());
    *fatal = true;
    shared_.stop.Request();
    return RunEnd::kOnceError;
  }
}

std::vector<std::unique_ptr<Lane>> MakeLanes(const State& all, const LaneShared& shared,
                                             const LaneServicesMaker& make) {
  std::vector<std::unique_ptr<Lane>> lanes;
  for (const LanePlan& plan : PlanLanes(all)) {
    lanes.push_back(std::make_unique<Lane>(LaneState(all, plan), shared, make));
  }
  return lanes;
}

LaneThreads::LaneThreads(std::vector<std::unique_ptr<Lane>>& lanes, uint32_t time2read_ms,
                         bool once)
    : ends_(lanes.size(), RunEnd::kOnceOrderly) {
  threads_.reserve(lanes.size());
  for (size_t k = 0; k < lanes.size(); ++k) {
    Lane* lane = lanes[k].get();
    // ends_ has its full size before the first thread starts and never grows, so this pointer
    // stays valid while the lane runs.
    RunEnd* end = &ends_[k];
    threads_.emplace_back([this, lane, end, time2read_ms, once] {
      bool fatal = false;
      *end = lane->Run(time2read_ms, once, &fatal);
      if (fatal) fatal_.store(true);
      // Counted last, so once AllEnded is true every end and the fatal flag are already stored.
      ended_.fetch_add(1);
    });
  }
}

LaneThreads::~LaneThreads() {
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

RunEnd LaneThreads::Join() {
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  if (fatal_.load()) return RunEnd::kOnceError;
  bool stopped = false;
  bool error = false;
  // With no lanes at all the result is kOnceOrderly, not a reload.
  bool reload = !ends_.empty();
  for (RunEnd e : ends_) {
    stopped = stopped || e == RunEnd::kStopped;
    error = error || e == RunEnd::kOnceError;
    reload = reload && e == RunEnd::kReload;
  }
  // One stopped lane outweighs the others: kReload with kStopped gives kStopped, while kReload
  // with kOnceOrderly gives kOnceOrderly, since not every lane ended for the reload.
  if (stopped) return RunEnd::kStopped;
  if (reload) return RunEnd::kReload;
  return error ? RunEnd::kOnceError : RunEnd::kOnceOrderly;
}

RunEnd RunLanes(std::vector<std::unique_ptr<Lane>>& lanes, uint32_t time2read_ms, bool once) {
  LaneThreads threads(lanes, time2read_ms, once);
  return threads.Join();
}

}  // namespace kestovar
