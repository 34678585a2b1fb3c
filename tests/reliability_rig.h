#pragma once
// A polling cycle in virtual time over real folders, for the reliability tests: up to three
// registers, each with its own model on its own line and its own folder under a fresh temp
// folder. A port wrapper can make the line fail after a given request, as a device that hangs up.
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "config/errors.h"
#include "jobs/cycle.h"
#include "link/frame.h"
#include "model_rig.h"
#include "ops/codes.h"
#include "portable_support.h"

namespace kestovar::reliability {

// Lines that can hang up: once `hang_up_after` says so for a request just written, the port
// fails on its next read as a pty whose other side went away (the register may have carried the
// request out).
class HangingLines : public SerialPorts {
 public:
  explicit HangingLines(SerialPorts& inner) : inner_(inner) {}
  std::unique_ptr<SerialPort> Open(const PortSpec& port_spec) override;
  // Decides from the request's bytes (checksum included) whether the line hangs up after it.
  std::function<bool(const Bytes& request)> hang_up_after;

 private:
  SerialPorts& inner_;
};

// A port of HangingLines: forwards everything, and fails its reads once the line hung up.
class HangingPort : public SerialPort {
 public:
  HangingPort(HangingLines& lines, std::unique_ptr<SerialPort> inner, PortSpec port_spec)
      : lines_(lines), inner_(std::move(inner)), port_spec_(std::move(port_spec)) {}
  void Purge() override { inner_->Purge(); }
  void Write(const uint8_t* data, size_t n) override {
    inner_->Write(data, n);
    hung_up_ = lines_.hang_up_after && lines_.hang_up_after(Bytes(data, data + n));
  }
  size_t Read(uint8_t* buf, size_t cap) override {
    Check();
    return inner_->Read(buf, cap);
  }
  bool WaitReadable(int64_t timeout_ms) override {
    Check();
    return inner_->WaitReadable(timeout_ms);
  }

 private:
  void Check() const {
    if (hung_up_) throw SerialError(port_spec_.Name() + " (test line): cannot read: the device hung up");
  }
  HangingLines& lines_;
  std::unique_ptr<SerialPort> inner_;
  PortSpec port_spec_;
  bool hung_up_ = false;
};

inline std::unique_ptr<SerialPort> HangingLines::Open(const PortSpec& port_spec) {
  return std::make_unique<HangingPort>(*this, inner_.Open(port_spec), port_spec);
}

// True for a close request as it travels: KEY_CLOSE or KEY_CLOSE_ALT alone.
inline bool IsCloseFrame(const Bytes& f) {
  return f.size() == 8 && f[3] == CMD_KEYS && f[5] == 1 && (f[6] == KEY_CLOSE || f[6] == KEY_CLOSE_ALT);
}

// Records when each file was deleted, on the virtual clock.
class TimedFiles : public FileSystemWrapper {
 public:
  TimedFiles(FileSystem& target, VirtualClock& clock) : FileSystemWrapper(target), clock_(clock) {}
  DeleteOutcome DeleteIfSame(const std::string& path, const FileStamp& expected) override {
    deleted.emplace_back(clock_.NowMs(), path);
    return FileSystemWrapper::DeleteIfSame(path, expected);
  }
  std::vector<std::pair<int64_t, std::string>> deleted;

 private:
  VirtualClock& clock_;
};

// The registers, their models, folders and lines, and a polling cycle over them.
class ReliabilityRig {
 public:
  explicit ReliabilityRig(int registers = 1) {
    clock.SetStop(stop.get());
    state.RegisterCount = static_cast<uint8_t>(registers);
    state.CurrentIndex = 1;
    for (int i = 1; i <= registers; ++i) {
      const auto id = TestIdentity(static_cast<uint8_t>(i * 16));
      models.push_back(std::make_unique<RegisterModel>(static_cast<uint8_t>(i), id));
      ports.Attach(static_cast<uint8_t>(i), *models.back());
      KAP& r = state.Registers[i];
      r.KANo = static_cast<uint8_t>(i);
      r.ComNo = static_cast<uint8_t>(i);
      r.Path = dir / ("ka" + std::to_string(i)) + "/";
      std::filesystem::create_directories(r.Path);
      r.Raz = "bon";
      r.Artik = true;
      r.Dalas = true;
      r.EndDelay = 5000;
      r.StartTime = -100000;  // long ago: the clock waits hold nothing back
      r.Ident = ReplyHex(static_cast<uint8_t>(i), CMD_PROBE, BytesToHex(id.data(), id.size()));
    }
  }

  RegisterModel& model(int i = 1) { return *models[static_cast<size_t>(i - 1)]; }
  KAP& reg(int i = 1) { return state.Registers[i]; }
  std::string Put(int i, const std::string& name, const std::string& content) {
    const std::string path = reg(i).Path + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  bool Exists(int i, const std::string& name) {
    std::error_code ec;
    return std::filesystem::symlink_status(reg(i).Path + name, ec).type() != std::filesystem::file_type::not_found;
  }
  CycleEnd Cycle() { return cycle->Timer1Timer(); }
  // A new driver process on the same registers and folders: what it held back is forgotten.
  void Restart() {
    cycle = std::make_unique<PollingCycle>(ctx, reporter);
    state.CurrentIndex = 1;
    state.ArticleNumber = 0;
    state.ErrorFlag = false;
  }
  // Receipts on a register's tape that count as registered: closed with a total above 0.
  std::vector<TapeReceipt> Registered(int i = 1) {
    std::vector<TapeReceipt> out;
    for (const TapeReceipt& r : model(i).tape()) {
      if (!r.copy && r.total != 0) out.push_back(r);
    }
    return out;
  }
  std::vector<std::string> SentText(size_t from = 0) const {
    std::vector<std::string> out;
    for (size_t k = from; k < ports.sent().size(); ++k) {
      const std::string& h = ports.sent()[k].hex;
      out.push_back(h.substr(0, h.size() - 2));
    }
    return out;
  }

  testing::TempDir dir;
  State state;
  VirtualClock clock;
  ModelPorts ports{clock};
  HangingLines lines{ports};
  std::vector<std::unique_ptr<RegisterModel>> models;
  std::unique_ptr<FileSystem> real_fs = NewSystemFileSystem();
  TimedFiles files{*real_fs, clock};
  CountingBeeper beeper;
  std::unique_ptr<StopSignal> stop = NewStopSignal();
  Context ctx{state, clock, lines, files, beeper, *stop, nullptr};
  std::vector<std::string> errors;
  ErrorReporter reporter{[this](const std::string& l) { errors.push_back(l); }};
  std::unique_ptr<PollingCycle> cycle = std::make_unique<PollingCycle>(ctx, reporter);
};

}  // namespace kestovar::reliability
