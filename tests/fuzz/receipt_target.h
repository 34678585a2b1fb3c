#pragma once
// Fuzz target: a receipt file of arbitrary bytes read, dispatched and judged by the polling cycle
// against the register model in virtual time, from a folder held in memory.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "jobs/cycle.h"
#include "jobs/report.h"
#include "link/frame.h"
#include "model_port.h"
#include "ops/codes.h"
#include "platform/files.h"
#include "register_model.h"
#include "virtual_clock.h"

namespace kestovar::fuzz {

// Hands out a file's bytes in pieces of a set size, so line ends fall across reads.
class PieceReader : public FileReader {
 public:
  PieceReader(const std::string& bytes, size_t piece) : bytes_(bytes), piece_(piece) {}
  long Read(uint8_t* buf, size_t cap) override {
    const size_t n = std::min({cap, piece_, bytes_.size() - at_});
    std::memcpy(buf, bytes_.data() + at_, n);
    at_ += n;
    return static_cast<long>(n);
  }
  FileStamp Stamp() const override { return FileStamp{bytes_.size(), 0}; }
  bool Rewind() override {
    at_ = 0;
    return true;
  }

 private:
  const std::string& bytes_;
  size_t piece_;
  size_t at_ = 0;
};

// One folder with one receipt file in memory.
class OneFileFolder : public FileSystem {
 public:
  OneFileFolder(std::string folder, std::string name, std::string bytes, size_t piece)
      : folder_(std::move(folder)), name_(std::move(name)), bytes_(std::move(bytes)), piece_(piece) {}
  std::string Path() const { return folder_ + name_; }
  bool present() const { return present_; }

  FolderListing ListFolder(const std::string& dir) override {
    FolderListing out;
    if (present_ && dir == folder_) out.names.push_back(name_);
    return out;
  }
  bool IsDirectory(const std::string&) override { return true; }
  bool CreateDirectory(const std::string&) override { return true; }
  BusyTest TestBusy(const std::string& path, bool*) override {
    return present_ && path == Path() ? BusyTest::kFree : BusyTest::kNoFile;
  }
  std::unique_ptr<FileReader> OpenRead(const std::string& path) override {
    if (!present_ || path != Path()) return nullptr;
    return std::make_unique<PieceReader>(bytes_, piece_);
  }
  std::optional<std::string> Delete(const std::string& path) override {
    if (present_ && path == Path()) {
      present_ = false;
      return std::nullopt;
    }
    return std::string("No such file or directory");
  }
  RenameOutcome RenameNoReplace(const std::string&, const std::string&) override { return RenameOutcome::kFailed; }
  DeleteOutcome DeleteIfSame(const std::string& path, const FileStamp&) override {
    const std::optional<std::string> why = Delete(path);
    return why ? DeleteOutcome{DeleteOutcome::kGone, ""} : DeleteOutcome{DeleteOutcome::kDeleted, ""};
  }
  std::optional<FileStamp> Stamp(const std::string& path) override {
    if (!present_ || path != Path()) return std::nullopt;
    return FileStamp{bytes_.size(), 0};
  }
  std::optional<std::string> RealFolder(const std::string& dir) override { return dir; }
  std::optional<std::string> CannotDelete(const std::string&) override { return std::nullopt; }

 private:
  std::string folder_, name_, bytes_;
  size_t piece_;
  bool present_ = true;
};

// A beeper that stays quiet.
class NoBeeper : public Beeper {
 public:
  void Beep() override {}
};

// The input: one byte of register settings (bit 0 article mode, bit 1 Dalas, bit 2 keyboard
// lock, bit 3 copy, bits 4-5 the Encoding: 1 windows-1251, 2 utf-8, else auto), one byte for the size of the pieces the file is read in, then the file.
// Returns nullptr when every rule held, else what broke: the cycle never raises, a file that
// stays was never registered, and a deleted one at most once.
inline const char* FuzzReceipt(const uint8_t* data, size_t size) {
  if (size < 2) return nullptr;
  const uint8_t flags = data[0];
  const size_t piece = size_t{data[1]} + 1;
  OneFileFolder folder("/fuzz/", "r.bon", std::string(reinterpret_cast<const char*>(data + 2), size - 2), piece);

  VirtualClock clock;
  std::unique_ptr<StopSignal> stop = NewStopSignal();
  clock.SetStop(stop.get());
  ModelPorts ports(clock);
  const RegisterModel::Identity id = {1, 2, 3, 4, 5, 6, 7, 8};
  RegisterModel model(1, id);
  ports.Attach(1, model);
  NoBeeper beeper;
  State state;
  state.RegisterCount = 1;
  state.CurrentIndex = 1;
  KAP& reg = state.Registers[1];
  reg.KANo = 1;
  reg.ComNo = 1;
  reg.Path = "/fuzz/";
  reg.Raz = "bon";
  reg.Artik = (flags & 1) != 0;
  reg.Dalas = (flags & 2) != 0;
  reg.LockKeyBord = (flags & 4) != 0;
  reg.BonCopy = (flags & 8) != 0;
  const int encoding = (flags >> 4) & 3;
  reg.Encoding = encoding == 1 ? ReceiptEncoding::kWindows1251
                               : encoding == 2 ? ReceiptEncoding::kUtf8 : ReceiptEncoding::kAuto;
  reg.EndDelay = 5000;
  reg.StartTime = -100000;
  const Bytes reply = {0xAA, 0x55, 1, CMD_PROBE, 8, 1, 2, 3, 4, 5, 6, 7, 8};
  Bytes with_sum = reply;
  with_sum.push_back(FrameChecksum(reply));
  reg.Ident = BytesToHex(with_sum);
  Context ctx{state, clock, ports, folder, beeper, *stop, nullptr};
  ErrorReporter reporter([](const std::string&) {});
  PollingCycle cycle(ctx, reporter);

  for (int k = 0; k < 2 && folder.present(); ++k) {
    try {
      cycle.Timer1Timer();
    } catch (...) {
      return "the polling cycle raised";
    }
  }
  size_t registered = 0;
  for (const TapeReceipt& r : model.tape()) registered += !r.copy && r.total != 0;
  if (folder.present() && registered != 0) return "a file that stays was registered";
  if (registered > 1) return "a file was registered more than once";
  return nullptr;
}

}  // namespace kestovar::fuzz
