#pragma once
// Register models on virtual time, what every operation test and cycle test builds on: ModelRig,
// one register and a context for the operations; CycleRig, up to ten registers with their own
// models, lines and folders and a polling cycle over them, with lines and files a test can make
// fail. Register i is on COM<i> at address i unless a test says otherwise.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "jobs/cycle.h"
#include "link/context.h"
#include "model_port.h"
#include "platform/files.h"
#include "platform/stop.h"
#include "portable_support.h"
#include "register_model.h"
#include "virtual_clock.h"

namespace kestovar {

class CountingBeeper : public Beeper {
 public:
  void Beep() override { ++beeps; }
  int beeps = 0;
};

inline RegisterModel::Identity TestIdentity(uint8_t seed = 0x11) {
  RegisterModel::Identity id{};
  for (size_t k = 0; k < id.size(); ++k) id[k] = static_cast<uint8_t>(seed + k);
  return id;
}

// The request text of every request written on `ports` since `from`, checksum dropped.
inline std::vector<std::string> SentTexts(const ModelPorts& ports, size_t from = 0) {
  std::vector<std::string> out;
  for (size_t k = from; k < ports.sent().size(); ++k) {
    const std::string& h = ports.sent()[k].hex;
    out.push_back(h.substr(0, h.size() - 2));
  }
  return out;
}

struct ModelRig {
  explicit ModelRig(bool dalas = true, uint8_t address = 1)
      : model(address, TestIdentity()), fs(NewSystemFileSystem()), stop(NewStopSignal()) {
    clock.SetStop(stop.get());
    ports.Attach(1, model);
    state.RegisterCount = 1;
    state.CurrentIndex = 1;
    state.CurrentAddress = address;
    KAP& r = state.Registers[1];
    r.KANo = address;
    r.ComNo = 1;
    r.Dalas = dalas;
    r.Artik = true;
  }

  // The hex text of every request written since `from`, checksum included.
  std::vector<std::string> SentHex(size_t from = 0) const {
    std::vector<std::string> out;
    for (size_t k = from; k < ports.sent().size(); ++k) out.push_back(ports.sent()[k].hex);
    return out;
  }

  // The request text of every request written since `from`, as composed (checksum dropped).
  std::vector<std::string> SentText(size_t from = 0) const { return SentTexts(ports, from); }

  // (time, request text without checksum) of every request written since `from`.
  std::vector<std::pair<int64_t, std::string>> Schedule(size_t from = 0) const {
    std::vector<std::pair<int64_t, std::string>> out;
    for (size_t k = from; k < ports.sent().size(); ++k) {
      const std::string& h = ports.sent()[k].hex;
      out.emplace_back(ports.sent()[k].at_ms, h.substr(0, h.size() - 2));
    }
    return out;
  }

  State state;
  VirtualClock clock;
  ModelPorts ports{clock};
  RegisterModel model;
  std::unique_ptr<FileSystem> fs;
  CountingBeeper beeper;
  std::unique_ptr<StopSignal> stop;
  Context ctx{state, clock, ports, *fs, beeper, *stop, nullptr};
};

// True for a close request as it travels: KEY_CLOSE or KEY_CLOSE_ALT alone.
bool IsCloseFrame(const Bytes& frame);

// Lines between the driver and the models that a test can make fail: an open refused, or a
// line that hangs up once a request went out (the register may have carried it out).
class RigLines : public SerialPorts {
 public:
  explicit RigLines(SerialPorts& inner) : inner_(inner) {}
  std::unique_ptr<SerialPort> Open(const PortSpec& port_spec) override;

  // Called before every open; may raise SerialError to refuse it.
  std::function<void(const PortSpec& port_spec)> before_open;
  // Called with every request as it is written (checksum included), before it reaches the
  // models; true: the line hangs up, and the port fails its next read with SerialError.
  std::function<bool(const PortSpec& port_spec, const Bytes& request)> hang_up_after;

 private:
  SerialPorts& inner_;
};

// Real files, with what a test may want to see or bend: the folders listed, the busy test, the
// reads and deletes with their times, refused opens and deletes, a writer that appends to a file
// right before its delete, renames that take time (a slow share).
class RigFiles : public FileSystemWrapper {
 public:
  RigFiles(FileSystem& target, VirtualClock& clock) : FileSystemWrapper(target), clock_(clock) {}
  FolderListing ListFolder(const std::string& dir) override;
  BusyTest TestBusy(const std::string& path, bool* lease_refused) override;
  std::unique_ptr<FileReader> OpenRead(const std::string& path) override;
  std::optional<std::string> Delete(const std::string& path) override;
  DeleteOutcome DeleteIfSame(const std::string& path, const FileStamp& expected) override;
  RenameOutcome RenameNoReplace(const std::string& from, const std::string& to) override;
  std::optional<std::string> CannotDelete(const std::string& path) override;

  // The file opened for reading last before `at_ms` whose path begins with `folder` (and, when
  // `reader` is not 0, that reader_of told as its reader); empty: none.
  std::string ReadLastBefore(const std::string& folder, int64_t at_ms, int reader = 0) const;
  // Forgets reads before `before_ms` beyond the last 64, to keep a long run small.
  void ForgetReads(int64_t before_ms);

  std::vector<std::string> listed;  // folders listed, in order
  int busy_tests = 0;               // busy tests made
  int busy_for = 0;                 // the first this many busy tests find the file busy
  bool refuse_open = false;         // opens for reading fail
  bool refuse_delete = false;       // deletes fail with "Permission denied"
  std::string cannot_delete;        // not empty: what CannotDelete says of every file
  bool append_before_delete = false;  // a line is appended to a file right before its delete
  int64_t rename_ms = 0;             // each rename advances the clock by this much
  int renames = 0;                   // renames asked for
  std::vector<std::pair<int64_t, std::string>> reads;    // (time, path) of each open for reading
  std::vector<std::pair<int64_t, std::string>> deleted;  // (time, path) of each delete asked for
  std::function<void(const std::string& path)> on_read;  // told of each open for reading
  std::function<int()> reader_of;   // who reads now (a register), noted with each read
  std::vector<int> readers;         // reader_of at each of `reads`

 private:
  VirtualClock& clock_;
};

// Registers 1..n, each with its own model (of one variant) on its own line COM<i> at address i
// and its own folder under a fresh scratch folder; article mode, Dalas, EndDelay 5000, StartTime
// long ago (the clock waits hold nothing back) and the identity already known. A polling cycle
// runs over them with RigLines and RigFiles between it and the models and folders.
class CycleRig {
 public:
  explicit CycleRig(int registers = 1, const ModelVariant& variant = {});

  RegisterModel& model(int i = 1) { return *models[static_cast<size_t>(i - 1)]; }
  KAP& reg(int i = 1) { return state.Registers[i]; }
  // Writes a file into register i's folder; returns its path.
  std::string Put(int i, const std::string& name, const std::string& content);
  // True when the folder of register i has an entry of that name (a dangling link counts).
  bool Exists(int i, const std::string& name) const;
  // One polling cycle.
  CycleEnd Cycle() { return cycle->Timer1Timer(); }
  // True when `cycles` more cycles send the registers nothing: the files left are held back.
  bool CyclesSendNothing(int cycles = 1);
  // A new driver process on the same registers and folders: what it held back is forgotten
  // (unless `journal` keeps it).
  void Restart();
  // Receipts on register i's tape that count as registered: closed with a total above 0.
  std::vector<TapeReceipt> Registered(int i = 1) const;
  // The request text of every request written since `from`, checksum dropped.
  std::vector<std::string> SentText(size_t from = 0) const { return SentTexts(ports, from); }

  testing::TempDir dir;
  State state;
  VirtualClock clock;
  ModelPorts ports{clock};
  RigLines lines{ports};
  std::vector<std::unique_ptr<RegisterModel>> models;
  std::unique_ptr<FileSystem> real_fs = NewSystemFileSystem();
  RigFiles files{*real_fs, clock};
  CountingBeeper beeper;
  std::unique_ptr<StopSignal> stop = NewStopSignal();
  Context ctx{state, clock, lines, files, beeper, *stop, nullptr};
  std::vector<std::string> errors;                       // the error lines reported, in order
  std::vector<std::string> notices;  // the healthy driver's lines (receipts, answering) and warnings
  std::function<void(const std::string& line)> on_error;  // told of each error line
  ErrorReporter reporter{[this](const std::string& l, LineKind kind) {
    if (kind != LineKind::kError && kind != LineKind::kReason) {
      notices.push_back(l);
      return;
    }
    errors.push_back(l);
    if (on_error) on_error(l);
  }};
  ReceiptJournal* journal = nullptr;  // the journal Restart's ledger writes to; none: no journal
  std::unique_ptr<ReceiptLedger> ledger;  // the process's since the last Restart; none: the cycle's own
  std::unique_ptr<PollingCycle> cycle = std::make_unique<PollingCycle>(ctx, reporter);
};

// A request's text with its checksum, as it travels.
std::string WithChecksumHex(const std::string& request_text);

// A reply frame built from its parts: "AA55", address, command, length, data, checksum.
std::string ReplyHex(uint8_t address, uint8_t command, const std::string& data_hex);

// The texts of a tape receipt, in order.
std::vector<std::string> Texts(const TapeReceipt& r);

// The model's reply to an identity probe, as the driver keeps it in Ident.
std::string IdentityReplyHex(const RegisterModel& model);

// What `cp -p`, `rsync -t` or an unpacked archive do: another file of the same size and the same
// modification time renamed over `path`. False when the OS refused the rename (Windows, while the
// driver has the file open).
bool ReplaceSameSizeSameTime(const std::string& path, const std::string& content);

// Test parameter names for the model variants.
struct VariantName {
  std::string operator()(const ::testing::TestParamInfo<ModelVariant>& info) const { return info.param.Name(); }
};

}  // namespace kestovar
