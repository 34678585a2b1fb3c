#pragma once
// Lanes in virtual time for the lane tests: registers on lines of their choosing, each lane with
// its own virtual clock and model ports (made by the lane, for its own stop), the models of its
// registers on them, and a folder per register. The baseline a lane is compared with is the same
// registers configured alone: the one polling cycle over a table of only them.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/lanes.h"
#include "app/startup.h"
#include "app/status_board.h"
#include "jobs/cycle.h"
#include "link/frame.h"
#include "model_rig.h"
#include "ops/codes.h"
#include "platform/mutex.h"
#include "portable_support.h"

namespace kestovar::lanes_test {

// A beeper the lanes may share.
class SharedBeeper : public Beeper {
 public:
  void Beep() override { beeps.fetch_add(1); }
  std::atomic<int> beeps{0};
};

// One register of a test: its line, its address, its timing and mode.
struct RegSpec {
  uint8_t com = 1;
  uint8_t address = 1;
  bool dalas = true;
  bool artik = true;
  bool lock = false;  // LockKeyBord
  bool copy = false;  // BonCopy
  int folder = 0;     // 0: a folder of its own; n: the folder of register n
};

// (time on its line's clock, request hex with checksum) of every request on a line.
using Schedule = std::vector<std::pair<int64_t, std::string>>;

inline Schedule ScheduleOf(const ModelPorts& ports, uint8_t com) {
  Schedule out;
  for (const ModelPorts::Sent& s : ports.sent()) {
    if (s.com_no == com) out.emplace_back(s.at_ms, s.hex);
  }
  return out;
}

// The register i of `setups` as a table entry, its folder under `root`.
inline KAP MakeRegister(const std::string& root, int i, const RegSpec& setup) {
  KAP r;
  r.Number = static_cast<uint8_t>(i);
  r.KANo = setup.address;
  r.ComNo = setup.com;
  r.Path = root + "/ka" + std::to_string(setup.folder != 0 ? setup.folder : i) + "/";
  std::filesystem::create_directories(r.Path);
  r.Raz = "bon";
  r.Artik = setup.artik;
  r.Dalas = setup.dalas;
  r.LockKeyBord = setup.lock;
  r.BonCopy = setup.copy;
  r.EndDelay = 5000;  // the clock waits after start-up are part of every schedule
  return r;
}

inline RegisterModel::Identity IdentityOf(int i) { return TestIdentity(static_cast<uint8_t>(i * 16)); }

// Error lines collected from every lane, apart from the healthy driver's lines and warnings;
// read once the lanes have ended (the reporter calls its sink under its lock).
struct ErrorLines {
  std::vector<std::string> lines;
  std::vector<std::string> notices;
  ErrorReporter reporter{[this](const std::string& l, LineKind kind) {
    (kind == LineKind::kError || kind == LineKind::kReason ? lines : notices).push_back(l);
  }};
};

class LaneRig;

// A lane's model ports, telling the rig of each request written.
class WatchedLine : public SerialPorts {
 public:
  WatchedLine(LaneRig& rig, size_t lane, std::unique_ptr<ModelPorts> inner)
      : models(std::move(inner)), rig_(rig), lane_(lane) {}
  std::unique_ptr<SerialPort> Open(const PortSpec& port_spec) override;
  std::unique_ptr<ModelPorts> models;

 private:
  LaneRig& rig_;
  size_t lane_;
};

class LaneRig {
 public:
  // Every lane asks one ledger; with `journal`, it writes to that one journal; with `reload`, the
  // lanes end at their quiet points once it is pending.
  explicit LaneRig(const std::vector<RegSpec>& setups, ReceiptJournal* journal = nullptr,
                   ReloadRequest* reload = nullptr)
      : setups_(setups) {
    shared.reload = reload;
    all.RegisterCount = static_cast<uint8_t>(setups.size());
    ledger = std::make_unique<ReceiptLedger>(*files, journal, all.Numbers());
    shared.ledger = ledger.get();
    for (size_t k = 0; k < setups.size(); ++k) {
      const int i = static_cast<int>(k) + 1;
      all.Registers[i] = MakeRegister(dir.path(), i, setups[k]);
      models[i] = std::make_unique<RegisterModel>(setups[k].address, IdentityOf(i));
    }
    MakeAgain();
  }

  // The lanes of `all` made anew, as a reload does: new clocks and lines, the same models.
  void MakeAgain() {
    lanes.clear();
    lines.clear();
    clocks.clear();
    lanes = MakeLanes(all, shared, [this](StopSignal& lane_stop) {
      auto clock = std::make_unique<VirtualClock>();
      clock->SetStop(&lane_stop);
      auto ports = std::make_unique<WatchedLine>(*this, lines.size(), std::make_unique<ModelPorts>(*clock));
      lines.push_back(ports->models.get());
      clocks.push_back(clock.get());
      LaneServices s;
      s.ports = std::move(ports);
      s.clock = std::move(clock);
      return s;
    });
    // Each register's model goes on its line, in the lane that serves it.
    for (size_t l = 0; l < lanes.size(); ++l) {
      const State& st = lanes[l]->state();
      for (int j = 1; j <= st.RegisterCount; ++j) {
        lines[l]->Attach(st.Registers[j].ComNo, *models[st.Registers[j].Number]);
        lane_of[st.Registers[j].Number] = l;
      }
    }
  }

  KAP& reg(int i) { return all.Registers[i]; }
  std::string Put(int i, const std::string& name, const std::string& content) {
    const std::string path = reg(i).Path + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  bool Exists(int i, const std::string& name) { return std::filesystem::exists(reg(i).Path + name); }
  // Register i's requests on its lane's line, in order, with their times.
  Schedule ScheduleOfRegister(int i) const {
    const size_t l = lane_of.at(i);
    Schedule out;
    for (const ModelPorts::Sent& s : lines[l]->sent()) {
      if (s.com_no == setups_[static_cast<size_t>(i - 1)].com &&
          HexToBytes(s.hex).at(2) == setups_[static_cast<size_t>(i - 1)].address) {
        out.emplace_back(s.at_ms, s.hex);
      }
    }
    return out;
  }
  // Start-up and one cycle in every lane, all at once.
  RunEnd RunOnce() { return RunLanes(lanes, 1000, true); }

  testing::TempDir dir;
  State all;
  std::map<int, std::unique_ptr<RegisterModel>> models;  // by register number
  std::unique_ptr<StopSignal> stop = NewStopSignal();
  std::unique_ptr<FileSystem> files = NewSystemFileSystem();
  SharedBeeper beeper;
  ErrorLines errors;
  StatusBoard board;
  std::unique_ptr<ReceiptLedger> ledger;
  LaneShared shared{*stop, *files, beeper, nullptr, errors.reporter, board};
  // Called on the lane's thread after each request a lane writes (lane index, the bytes).
  std::function<void(size_t, const Bytes&)> on_write;
  std::vector<ModelPorts*> lines;    // each lane's ports, in lane order
  std::vector<VirtualClock*> clocks;  // each lane's clock, in lane order
  std::map<int, size_t> lane_of;      // lane of each register number
  std::vector<std::unique_ptr<Lane>> lanes;

 private:
  std::vector<RegSpec> setups_;
};

// Forwards to a model port and tells the rig after each write.
class WatchedPort : public SerialPort {
 public:
  WatchedPort(LaneRig& rig, size_t lane, std::unique_ptr<SerialPort> inner)
      : rig_(rig), lane_(lane), inner_(std::move(inner)) {}
  void Purge() override { inner_->Purge(); }
  void Write(const uint8_t* data, size_t n) override {
    inner_->Write(data, n);
    if (rig_.on_write) rig_.on_write(lane_, Bytes(data, data + n));
  }
  size_t Read(uint8_t* buf, size_t cap) override { return inner_->Read(buf, cap); }
  bool WaitReadable(int64_t timeout_ms) override { return inner_->WaitReadable(timeout_ms); }

 private:
  LaneRig& rig_;
  size_t lane_;
  std::unique_ptr<SerialPort> inner_;
};

inline std::unique_ptr<SerialPort> WatchedLine::Open(const PortSpec& port_spec) {
  return std::make_unique<WatchedPort>(rig_, lane_, models->Open(port_spec));
}

// The registers `which` of `setups` configured alone: a table of only them, in that order, on
// their lines (one ModelPorts for all), served by the one polling cycle without lanes.
class OneCycleRig {
 public:
  OneCycleRig(const std::vector<RegSpec>& setups, const std::vector<int>& which) {
    clock.SetStop(stop.get());
    state.RegisterCount = static_cast<uint8_t>(which.size());
    for (size_t k = 0; k < which.size(); ++k) {
      const int i = which[k];
      const RegSpec& setup = setups[static_cast<size_t>(i - 1)];
      state.Registers[static_cast<int>(k) + 1] = MakeRegister(dir.path(), static_cast<int>(k) + 1, setup);
      models.push_back(std::make_unique<RegisterModel>(setup.address, IdentityOf(i)));
      ports.Attach(setup.com, *models.back());
    }
    state.CurrentIndex = 1;
  }
  // A file in the folder of the k-th register of the table (1-based).
  void Put(int k, const std::string& name, const std::string& content) {
    std::ofstream(state.Registers[k].Path + name, std::ios::binary) << content;
  }
  void StartUp() { StartupProbes(ctx, reporter); }
  CycleEnd Cycle() { return cycle.Timer1Timer(); }

  testing::TempDir dir;
  State state;
  VirtualClock clock;
  ModelPorts ports{clock};
  std::unique_ptr<StopSignal> stop = NewStopSignal();
  std::vector<std::unique_ptr<RegisterModel>> models;
  std::unique_ptr<FileSystem> fs = NewSystemFileSystem();
  CountingBeeper beeper;
  Context ctx{state, clock, ports, *fs, beeper, *stop, nullptr};
  ErrorReporter reporter{[](const std::string&) {}};
  PollingCycle cycle{ctx, reporter};
};

// OneCycleRig over `which` with the same files (by register number): start-up and one polling
// cycle. Returns what each line saw, by ComNo.
inline std::map<uint8_t, Schedule> RunAlone(const std::vector<RegSpec>& setups, const std::vector<int>& which,
                                            const std::map<int, std::vector<std::pair<std::string, std::string>>>& files) {
  OneCycleRig rig(setups, which);
  for (size_t k = 0; k < which.size(); ++k) {
    auto it = files.find(which[k]);
    if (it == files.end()) continue;
    for (const auto& [name, content] : it->second) rig.Put(static_cast<int>(k) + 1, name, content);
  }
  rig.StartUp();
  rig.Cycle();
  std::map<uint8_t, Schedule> out;
  for (int i : which) {
    const uint8_t com = setups[static_cast<size_t>(i - 1)].com;
    out[com] = ScheduleOf(rig.ports, com);
  }
  return out;
}

}  // namespace kestovar::lanes_test
