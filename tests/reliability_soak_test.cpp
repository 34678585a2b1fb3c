// The soak: thousands of generated receipt files over three registers, polling cycles in virtual
// time against the register models, and a random fault on a share of the requests. After every
// cycle the tapes and the folders are checked: a deleted file was registered exactly once, with
// its lines and its total; a file that stays was not registered (unless it is held back because
// the outcome of its close is unknown). KESTOVAR_SOAK_RECEIPTS sets how many receipts (default
// 3000), KESTOVAR_SOAK_SEED the seed; a failing run prints its seed. KESTOVAR_SOAK_LOG=1 writes
// every request, fault, file read, error line and breach to stderr, to follow a failing seed.
// With Parallel it also runs as three lanes at once, each on a thread of its own with its own
// faults (seeds after the given one).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "config/checked.h"
#include "config/errors.h"
#include "jobs/cycle.h"
#include "link/frame.h"
#include "model_rig.h"
#include "portable_support.h"
#include "ops/codes.h"
#include "ops/control.h"
#include "app/lanes.h"
#include "app/status_board.h"
#include "journal/reader.h"
#include "lane_rig.h"
#include "memory_journal_disk.h"
#include "reliability_receipts.h"

namespace kestovar {
namespace {

namespace fs = std::filesystem;
using reliability::SoakRandom;
using reliability::SoakReceipt;

constexpr int kRegisters = 3;
constexpr int64_t kTime2ReadMs = 1000;
// Far above any receipt's total: a register that reports its sum this much too high can never be
// taken for one whose sum matches.
constexpr int64_t kSumOffsetBase = 100'000'000;

uint64_t EnvNumber(const char* name, uint64_t def) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return def;
  return std::strtoull(v, nullptr, 10);
}

// Whether KESTOVAR_SOAK_LOG asks for the run's whole story on stderr.
bool Logging() {
  static const bool on = std::getenv("KESTOVAR_SOAK_LOG") != nullptr;
  return on;
}

void Bump(std::map<std::string, uint64_t>& m, const std::string& key) {
  m[key] = CheckedAdd<uint64_t>(m[key], 1);
}

// Decides, request by request, what goes wrong on the line: installs a one-request fault on the
// model that answers it, fails the port's open, or hangs the line up once the request went out
// (the register may have carried it out, the driver sees a port error). Every fault made is
// counted by kind. Works through the hooks of the rig's lines.
class LineFaults {
 public:
  LineFaults(SoakRandom& rnd, VirtualClock& clock) : rnd_(rnd), clock_(clock) {}

  // Makes the faults on `lines`, for the models watched.
  void Install(RigLines& lines) {
    lines.before_open = [this](const PortSpec& p) { MaybeFailOpen(p); };
    lines.hang_up_after = [this](const PortSpec& p, const Bytes& request) {
      if (Logging()) std::cerr << "  COM" << int(p.ComNo) << " > " << BytesToHex(request) << "\n";
      return Arrange(p.ComNo, request);
    };
  }
  void Watch(uint8_t com, RegisterModel& model) { models_[com] = &model; }

  bool enabled = true;
  std::map<std::string, uint64_t> tally;
  uint64_t closes = 0;
  uint64_t closes_hit = 0;
  // When close requests were kept from being carried out (silence, a status reply, a refusal),
  // by line: what they were to close may still be open under the next receipt.
  std::map<uint8_t, std::vector<int64_t>> lost_closes;

  // True when a close request on line `com` was kept from being carried out in (from_ms, to_ms).
  bool CloseLostBetween(uint8_t com, int64_t from_ms, int64_t to_ms) const {
    auto it = lost_closes.find(com);
    if (it == lost_closes.end()) return false;
    for (int64_t t : it->second) {
      if (t > from_ms && t < to_ms) return true;
    }
    return false;
  }

 private:
  // Now and then a port that cannot be opened.
  void MaybeFailOpen(const PortSpec& port_spec) {
    if (enabled && rnd_.PerMille(2)) {
      Bump(tally, "port cannot be opened");
      throw SerialError(port_spec.Name() + " (soak line): cannot open: No such file or directory");
    }
  }
  // Sets up the faults of one request; true when the line is to hang up after it was written.
  bool Arrange(uint8_t com, const Bytes& frame);
  Bytes Noise();

  SoakRandom& rnd_;
  VirtualClock& clock_;
  std::map<uint8_t, RegisterModel*> models_;
};

Bytes LineFaults::Noise() {
  Bytes out;
  const uint64_t n = rnd_.Between(1, 30);
  for (uint64_t k = 0; k < n; ++k) {
    uint8_t b = static_cast<uint8_t>(rnd_.Below(256));
    if (b == 0xAA) b = 0xAB;
    out.push_back(b);
  }
  if (rnd_.PerMille(300)) {  // a false start: 0xAA followed by anything but 0x55
    const size_t at = rnd_.Below(out.size());
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), {0xAA, static_cast<uint8_t>(rnd_.Between(0x56, 0xA9))});
  }
  return out;
}

bool LineFaults::Arrange(uint8_t com, const Bytes& frame) {
  RegisterModel& m = *models_.at(com);
  m.faults().Clear();  // the rules of the last request have all been used
  const bool close = IsCloseFrame(frame);
  if (close) closes = CheckedAdd<uint64_t>(closes, 1);
  if (!enabled || !rnd_.PerMille(close ? 300 : 40)) return false;
  const uint8_t command = frame[3];
  auto add = [&m](Fault f) { m.faults().Add(FaultRule::Always().Times(1).Do(std::move(f))); };
  // Replies are collected from 160 ms after the request: a reply must start within 1000 ms of
  // that (1160 ms after the request) and its start bytes must be there within 1500 ms.
  static const std::vector<int64_t> kDelays = {300, 1000, 1159, 1160, 1161, 1300, 1659, 1660, 1661, 2500};
  static const std::vector<int64_t> kPacedDelays = {1100, 1158, 1159, 1160};  // first byte 1 ms later
  std::string kind;
  bool hang_up = false;
  switch (rnd_.Below(12)) {
    case 0: add(Fault::Silent()); kind = "silent"; break;
    case 1: {
      const int64_t d = rnd_.Pick(kDelays);
      add(Fault::Delay(d));
      kind = d <= 1160 ? "delay, reply starts in time" : "delay, reply starts too late";
      break;
    }
    case 2: {
      const int64_t d = rnd_.Pick(kPacedDelays);
      add(Fault::Delay(d));
      add(Fault::Pacing());
      kind = d + 1 <= 1160 ? "paced reply, starts in time" : "paced reply, starts too late";
      break;
    }
    case 3: add(Fault::Noise(Noise())); kind = "noise before the reply"; break;
    case 4: add(Fault::BadChecksum()); kind = "wrong checksum"; break;
    case 5: add(Fault::Status6F()); kind = "status 6F"; break;
    case 6: add(Fault::Status71()); kind = "status 71"; break;
    case 7: add(Fault::DropReply()); kind = "reply dropped"; break;
    case 8: {  // the reply stops after its start: the collection waits until 1500 ms
      add(Fault::Truncate(rnd_.Between(2, 5)));
      if (rnd_.PerMille(500)) add(Fault::Delay(1100));
      kind = "reply cut short";
      break;
    }
    case 9:
      if (command != CMD_SUM) return false;
      add(Fault::SumOffset(kSumOffsetBase + static_cast<int64_t>(rnd_.Between(1, 1'000'000))));
      kind = "sum offset";
      break;
    case 10:
      if (!close) return false;
      add(Fault::RefuseClose());
      kind = "close refused";
      break;
    default: hang_up = true; kind = "line hung up after the request"; break;
  }
  Bump(tally, kind);
  if (Logging()) std::cerr << "  COM" << int(com) << " fault: " << kind << "\n";
  if (close && (kind == "silent" || kind == "status 6F" || kind == "status 71" || kind == "close refused")) {
    lost_closes[com].push_back(clock_.NowMs());
  }
  if (close) closes_hit = CheckedAdd<uint64_t>(closes_hit, 1);
  return hang_up;
}

struct SoakFile {
  int reg = 0;
  std::string path;      // the receipt file (.bon)
  std::string err_path;  // set aside first under this name, when not empty
  SoakReceipt r;
  bool deleted = false;
  bool by_operator = false;
  int registered = 0;
};

bool IsTag(const std::string& t) {
  return t.size() == 9 && t.rfind(":T", 0) == 0 && t.find_first_not_of("0123456789", 2) == std::string::npos;
}

// True when `part` is `whole` with some of its items left out.
bool IsSubsequence(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
  size_t k = 0;
  for (const std::string& w : whole) {
    if (k < part.size() && part[k] == w) ++k;
  }
  return k == part.size();
}

std::vector<TapeEntry> MoneyOf(const TapeReceipt& r) {
  std::vector<TapeEntry> out;
  for (const TapeEntry& e : r.entries) {
    if (e.kind != EntryKind::kText && !e.voided) out.push_back(e);
  }
  return out;
}

bool SameMoney(const std::vector<TapeEntry>& a, const std::vector<TapeEntry>& b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    const TapeEntry& x = a[k];
    const TapeEntry& y = b[k];
    if (x.kind != y.kind || x.value != y.value) return false;
    if (x.kind == EntryKind::kSale && (x.name != y.name || x.price != y.price || x.quantity != y.quantity)) return false;
    if (x.kind == EntryKind::kPercent && x.percent != y.percent) return false;
  }
  return true;
}

std::string Describe(const std::vector<TapeEntry>& money) {
  std::ostringstream o;
  for (const TapeEntry& e : money) {
    o << "[" << static_cast<int>(e.kind) << " " << e.value;
    if (e.kind == EntryKind::kSale) o << " " << e.price << "x" << e.quantity;
    o << "]";
  }
  return o.str();
}

// With the journal: the driver killed the instant after a request was written, now and then.
class RandomKill : public FrameTrace {
 public:
  RandomKill(SoakRandom& rnd, const bool& enabled) : rnd_(rnd), enabled_(enabled) {}
  void Sent(const PortSpec&, std::string_view) override {
    if (enabled_ && rnd_.PerMille(3)) throw SimulatedCrash{};
  }
  void Received(const PortSpec&, std::string_view, uint8_t) override {}

 private:
  SoakRandom& rnd_;
  const bool& enabled_;
};

// What the lanes of a parallel soak share: the stop, the error lines, the status board.
struct SoakShared {
  std::unique_ptr<StopSignal> stop = NewStopSignal();
  std::atomic<uint64_t> error_lines{0};
  ErrorReporter reporter{[this](const std::string& l, LineKind kind) {
    if (kind == LineKind::kError || kind == LineKind::kReason) error_lines.fetch_add(1);
    if (Logging()) std::cerr << l << "\n";
  }};
  StatusBoard board;
};

// Forwards to a clock the rig keeps (a lane owns its services; the rig's outlive its lanes).
class ClockRef : public Clock {
 public:
  explicit ClockRef(Clock& c) : c_(c) {}
  int64_t NowMs() override { return c_.NowMs(); }
  bool SleepUntil(int64_t deadline_ms) override { return c_.SleepUntil(deadline_ms); }

 private:
  Clock& c_;
};

// Forwards to the rig's lines.
class PortsRef : public SerialPorts {
 public:
  explicit PortsRef(SerialPorts& p) : p_(p) {}
  std::unique_ptr<SerialPort> Open(const PortSpec& port_spec) override { return p_.Open(port_spec); }

 private:
  SerialPorts& p_;
};

// The soak's settings of register KA<number>: both modes, both timings, the lock and the copy.
void SoakSettings(KAP& r, int number) {
  r.Artik = number != 2;
  r.Dalas = number == 1;
  r.LockKeyBord = number != 1;
  r.BonCopy = number != 2;
}

class SoakRig {
 public:
  // With `journal`, the driver keeps a receipt journal and is killed at random instants (after a
  // request was written, at a write of the journal, between cycles) and started again; the
  // journal's disk is full now and then.
  // With `lane` (Parallel), the rig is the one register KA<number> of the soak's three, served by
  // a Lane of the app over the rig's clock, lines and files, sharing what `lane` holds with the
  // other lanes (which run on threads of their own).
  // With `shared_folder`, two registers in article mode take the receipts of one folder.
  SoakRig(uint64_t seed, uint64_t target, const ModelVariant& variant, bool journal = false,
          SoakShared* lane = nullptr, int number = 0, bool shared_folder = false)
      : seed_(seed), target_(target), content_rnd_(seed), fault_rnd_(seed ^ 0x5EEDF00Dull),
        n_(lane != nullptr ? 1 : shared_folder ? 2 : kRegisters), rig_(n_, variant), journal_on_(journal),
        shared_folder_(shared_folder), shared_(lane) {
    lines.Install(rig_.lines);
    for (int i = 1; i <= n_; ++i) {
      lines.Watch(static_cast<uint8_t>(i), rig_.model(i));
      rig_.reg(i).StartTime = -1'000'000;
      // Sharing a folder, both are in article mode (KA3's other settings for the second).
      SoakSettings(rig_.reg(i), lane != nullptr ? number : shared_folder && i == 2 ? 3 : i);
    }
    if (shared_folder) {
      rig_.reg(2).Path = rig_.reg(1).Path;
      // Which register read a file: the folder alone does not say.
      files.reader_of = [this] { return static_cast<int>(state.CurrentIndex); };
    }
    if (lane != nullptr) {
      rig_.reg(1).Number = static_cast<uint8_t>(number);  // its error lines say KA<number>
      if (!journal) MakeLane();  // with the journal, the start below makes it
    }
    if (Logging()) {
      rig_.files.on_read = [this](const std::string& path) { std::cerr << "[" << clock.NowMs() << "] read " << path << "\n"; };
      rig_.on_error = [this](const std::string& l) { std::cerr << "[" << clock.NowMs() << "] " << l << "\n"; };
    }
    if (journal_on_) {
      ctx.trace = &kill_;
      Restart();
    }
  }

  void Run();

  std::vector<std::string> breaches;

 private:
  void Breach(const std::string& what) {
    if (!said_.insert(what).second) return;  // the same finding after every cycle is one
    if (Logging()) std::cerr << "[" << clock.NowMs() << "] BREACH " << what << "\n";
    if (breaches.size() < 50) breaches.push_back(what);
    ++breach_count_;
  }
  int LiveFiles(int reg) const;
  int PendingFiles(int reg) const;  // live files not held back
  void TopUp();
  void SwapIdentities();
  void RunCycle();
  void CheckTapes();
  void CheckFolders();
  void ActAsOperator();
  void Restart();
  // The cycle of this rig's registers: the lane's, or the rig's own.
  CycleEnd Cycle() { return lane_ ? lane_->Cycle() : rig_.Cycle(); }
  std::map<std::string, HeldView> Held() const { return lane_ ? lane_->cycle().held() : rig_.cycle->held(); }
  // A lane over the rig's table as it is now, in a new process (its folder is its own: a ledger
  // of its own stands for the process's).
  void MakeLane() {
    // With the journal, its kills reach the lane's requests too.
    LaneShared shared{*shared_->stop, files, rig_.beeper, journal_on_ ? &kill_ : nullptr, shared_->reporter,
                      shared_->board};
    lane_.reset();
    lane_ledger_ = std::make_unique<ReceiptLedger>(files, journal_.get(), state.Numbers());
    shared.ledger = lane_ledger_.get();
    lane_ = std::make_unique<Lane>(state, shared, [this](StopSignal& lane_stop) {
      clock.SetStop(&lane_stop);
      LaneServices s;
      s.clock = std::make_unique<ClockRef>(clock);
      s.ports = std::make_unique<PortsRef>(rig_.lines);
      return s;
    });
  }
  // The file whose receipt register `reg` closed at `at_ms`: the file read last before then; with
  // the journal (which reads files for their digest too), the file of the last attempt begun.
  std::string Owner(int reg, int64_t at_ms);
  void PrintFigures(std::ostream& out);

  const uint64_t seed_;
  const uint64_t target_;
  SoakRandom content_rnd_;
  SoakRandom fault_rnd_;
  const int n_;  // registers, 1..n_
  CycleRig rig_;
  const bool journal_on_;
  const bool shared_folder_;  // registers 1 and 2 take the files of one folder
  MemoryJournalDisk journal_disk_;
  std::unique_ptr<ReceiptJournal> journal_;
  uint64_t wall_ms_ = 0;
  int journal_full_until_ = 0;
  std::map<std::string, size_t> journal_read_;          // bytes of each journal file read so far
  std::map<int, std::map<int64_t, std::string>> begun_;  // register: begun time -> file
  SoakShared* shared_;          // with Parallel: what the lanes share
  std::unique_ptr<ReceiptLedger> lane_ledger_;  // with Parallel: the lane's process's
  std::unique_ptr<Lane> lane_;  // with Parallel: the lane serving the rig's register

 public:
  // The rig's parts, by the names the soak uses.
  State& state = rig_.state;
  VirtualClock& clock = rig_.clock;
  std::vector<std::unique_ptr<RegisterModel>>& models = rig_.models;
  LineFaults lines{fault_rnd_, rig_.clock};
  RandomKill kill_{fault_rnd_, lines.enabled};
  RigFiles& files = rig_.files;
  Context& ctx = rig_.ctx;

 private:
  std::map<std::string, SoakFile> files_;  // by receipt path
  std::vector<std::string> live_[kRegisters + 1];
  size_t tape_seen_[kRegisters + 1] = {};
  int64_t last_close_[kRegisters + 1] = {};  // when the last receipt on each tape was closed
  int swapped_until_[kRegisters + 1] = {};
  uint64_t generated_ = 0;
  int cycles_ = 0;
  uint64_t breach_count_ = 0;
  std::map<std::string, uint64_t> figures_;
  std::set<std::string> held_unknown_;
  std::set<std::string> held_content_;
  std::set<std::string> said_;
};

int SoakRig::LiveFiles(int reg) const { return static_cast<int>(live_[reg].size()); }

int SoakRig::PendingFiles(int reg) const {
  int n = 0;
  for (const std::string& p : live_[reg]) n += held_unknown_.count(p) == 0 && held_content_.count(p) == 0;
  return n;
}

void SoakRig::TopUp() {
  // A shared folder is register 1's: its files go to whichever register takes them.
  for (int i = 1; i <= (shared_folder_ ? 1 : n_) && generated_ < target_; ++i) {
    const int want = static_cast<int>(content_rnd_.Between(0, 3));
    while (PendingFiles(i) < want && generated_ < target_) {
      ++generated_;
      SoakFile f;
      f.reg = i;
      f.r = state.Registers[i].Artik ? reliability::MakeArticleReceipt(content_rnd_, generated_)
                                     : reliability::MakeSumReceipt(content_rnd_, generated_);
      const std::string stem = state.Registers[i].Path + "s" + std::to_string(generated_);
      f.path = stem + ".bon";
      std::string written = f.path;
      if (content_rnd_.PerMille(30)) {  // set aside first: comes back as .bon once the folder is empty
        f.err_path = stem + ".err";
        written = f.err_path;
      }
      std::ofstream(written, std::ios::binary) << f.r.content;
      Bump(figures_, f.r.article ? "receipts in article mode" : "receipts in sum mode");
      live_[i].push_back(f.path);
      files_[f.path] = std::move(f);
    }
  }
}

void SoakRig::SwapIdentities() {
  for (int i = 1; i <= n_; ++i) {
    RegisterModel& m = *models[static_cast<size_t>(i - 1)];
    if (swapped_until_[i] != 0 && cycles_ >= swapped_until_[i]) {
      m.SetIdentity(TestIdentity(static_cast<uint8_t>(i * 16)));
      swapped_until_[i] = 0;
    } else if (swapped_until_[i] == 0 && lines.enabled && fault_rnd_.PerMille(15)) {
      m.SetIdentity(TestIdentity(0x99));
      swapped_until_[i] = cycles_ + static_cast<int>(fault_rnd_.Between(1, 3));
      Bump(lines.tally, "identity swapped (for 1-3 cycles)");
    }
  }
}

void SoakRig::RunCycle() {
  ++cycles_;
  if (journal_on_ && lines.enabled) {
    if (journal_full_until_ != 0 && cycles_ >= journal_full_until_) {
      journal_disk_.full = false;
      journal_full_until_ = 0;
    } else if (journal_full_until_ == 0 && fault_rnd_.PerMille(5)) {
      journal_disk_.full = true;
      journal_full_until_ = cycles_ + static_cast<int>(fault_rnd_.Between(1, 3));
      Bump(lines.tally, "journal full (for 1-3 cycles)");
    }
    if (journal_disk_.fail_at <= journal_disk_.appends && fault_rnd_.PerMille(20)) {
      // Killed at one of the next writes of the journal, with none, half or all of it there.
      journal_disk_.fail_at = journal_disk_.appends + static_cast<int>(fault_rnd_.Between(1, 20));
      journal_disk_.fault = static_cast<MemoryJournalDisk::Fault>(fault_rnd_.Between(0, 2));
      journal_disk_.crash = true;
    }
  }
  CycleEnd end = CycleEnd::kOrderly;
  try {
    end = Cycle();
  } catch (const SimulatedCrash&) {
    Bump(figures_, journal_disk_.fail_at == journal_disk_.appends ? "killed at a write of the journal"
                                                                  : "killed the instant after a request");
    Restart();
  }
  if (journal_on_ && lines.enabled && fault_rnd_.PerMille(10)) {
    Bump(figures_, "killed between cycles");
    Restart();
  }
  Bump(figures_, end == CycleEnd::kError ? "cycles ended by an error" : "cycles ended orderly");
  CheckTapes();
  CheckFolders();
  files.ForgetReads(clock.NowMs() - 3'600'000);
  clock.AdvanceTo(clock.NowMs() + kTime2ReadMs);
}

// Where a registered receipt's own lines begin: walking back from its end, the longest run of
// entries that is the file's money lines (voided ones aside) and a subsequence of its texts.
// What comes before is what an earlier attempt left open with a sum of 0.
size_t OwnLinesStart(const TapeReceipt& r, const SoakReceipt& f) {
  size_t money = f.money.size();
  size_t text = f.texts.size();
  size_t k = r.entries.size();
  for (; k > 0; --k) {
    const TapeEntry& e = r.entries[k - 1];
    if (e.kind == EntryKind::kText) {
      while (text > 0 && f.texts[text - 1] != e.text) --text;
      if (text == 0) break;
      --text;
    } else if (!e.voided) {
      if (money == 0 || !SameMoney({e}, {f.money[money - 1]})) break;
      --money;
    }
  }
  return k;
}

void SoakRig::CheckTapes() {
  for (int i = 1; i <= n_; ++i) {
    const auto& tape = models[static_cast<size_t>(i - 1)]->tape();
    for (; tape_seen_[i] < tape.size(); ++tape_seen_[i]) {
      const TapeReceipt& r = tape[tape_seen_[i]];
      if (r.copy) continue;
      const int64_t previous_close = last_close_[i];
      last_close_[i] = r.closed_at_ms;
      const std::string owner = Owner(i, r.closed_at_ms);
      const std::string where = "KA" + std::to_string(i) + " receipt closed at " + std::to_string(r.closed_at_ms) + " ms";
      auto it = files_.find(owner);
      // Lines an earlier attempt left open with a sum of 0 go under the next receipt when the
      // close meant to end them was not carried out: its result is not looked at.
      const bool close_lost = lines.CloseLostBetween(static_cast<uint8_t>(i), previous_close, r.closed_at_ms);
      const size_t own = r.total != 0 && it != files_.end() ? OwnLinesStart(r, it->second.r) : 0;
      if (own > 0 && !close_lost) {
        Breach(where + " begins with " + std::to_string(own) + " lines of an earlier attempt, though no close was lost");
      }
      // A cancelled attempt (total 0) may hold such lines anywhere; a registered receipt only
      // before its own.
      const size_t checked_from = !close_lost ? 0 : r.total == 0 ? r.entries.size() : own;
      std::vector<std::string> texts;
      for (size_t k = checked_from; k < r.entries.size(); ++k) {
        if (r.entries[k].kind == EntryKind::kText) texts.push_back(r.entries[k].text);
      }
      for (const std::string& t : texts) {
        if (IsTag(t) && (it == files_.end() || t != it->second.r.tag)) {
          Breach(where + " holds the line " + t + " of another file (read last: " + owner + ")");
        }
      }
      if (r.total == 0) {  // a cancelled attempt: every file's total is above 0
        Bump(figures_, "attempts cancelled on the register");
        continue;
      }
      if (it == files_.end()) {
        Breach(where + " (total " + std::to_string(r.total) + ") follows no receipt file read");
        continue;
      }
      SoakFile& f = it->second;
      ++f.registered;
      Bump(figures_, "receipts registered");
      if (own > 0 && close_lost) Bump(figures_, "receipts registered under lines left open by a lost close");
      if (f.registered > 1) Breach(f.path + " registered " + std::to_string(f.registered) + " times (" + where + ")");
      if (r.total != f.r.total) {
        Breach(f.path + " registered with total " + std::to_string(r.total) + ", file total " + std::to_string(f.r.total));
      }
      TapeReceipt own_part;
      own_part.entries.assign(r.entries.begin() + static_cast<std::ptrdiff_t>(checked_from), r.entries.end());
      const std::vector<TapeEntry> money = MoneyOf(own_part);
      if (!SameMoney(money, f.r.money)) {
        Breach(f.path + " registered with money lines " + Describe(money) + ", file's " + Describe(f.r.money));
      }
      // Texts: the file's, in order, each once. A text line whose request failed is not printed
      // and its loss shows in no sum: that much the rules let go.
      if (!IsSubsequence(texts, f.r.texts)) {
        Breach(f.path + " registered with text lines that are not the file's");
      } else if (texts.size() != f.r.texts.size()) {
        Bump(figures_, "receipts registered without a text line whose request failed");
      }
    }
  }
}

void SoakRig::CheckFolders() {
  const auto held = Held();
  for (int i = 1; i <= n_; ++i) {
    std::set<std::string> present;
    for (const auto& e : fs::directory_iterator(state.Registers[i].Path)) present.insert(e.path().string());
    std::vector<std::string> still;
    for (const std::string& path : live_[i]) {
      SoakFile& f = files_[path];
      const bool there = present.count(f.path) != 0 || (!f.err_path.empty() && present.count(f.err_path) != 0);
      if (!there) {
        f.deleted = true;
        held_unknown_.erase(path);
        held_content_.erase(path);
        if (!f.by_operator && f.registered != 1) {
          Breach(f.path + " deleted with " + std::to_string(f.registered) + " registered receipts");
        }
        continue;
      }
      still.push_back(path);
      auto h = held.find(path);
      const bool unknown = h != held.end() && h->second.reason == "close outcome unknown";
      if (unknown) {
        if (held_unknown_.insert(path).second) Bump(figures_, "files held back: close outcome unknown");
      } else if (h != held.end() && (h->second.kind == HoldKind::kContent || h->second.kind == HoldKind::kRepeated)) {
        if (held_content_.insert(path).second) Bump(figures_, "files held back until they change: " + h->second.reason);
      }
      // With the journal, a file whose close was sent just before a kill stays until its register
      // is served again (the end of the run checks it went, registered once).
      if (f.registered > 0 && !unknown && !journal_on_) {
        Breach(f.path + " stays in its folder although registered");
      }
    }
    live_[i] = std::move(still);
  }
}

// What the operator does with held-back files: a file whose close outcome is unknown is looked up
// on the register's tape (there: deleted by hand; not there: the driver is restarted); a file held
// until it changes (a line error, attempts given up) is released by touching it.
void SoakRig::ActAsOperator() {
  bool restart = false;
  std::vector<JournalRecord> releases;
  for (const auto& [path, h] : Held()) {
    SoakFile& f = files_[path];
    if (f.deleted) continue;
    // Left open by a register before a restart: the driver judges it at that register's visit.
    if (h.reason.rfind("waiting for KA", 0) == 0) continue;
    if (!h.attempt.empty() && h.kind != HoldKind::kRegistered &&
        !(h.reason == "close outcome unknown" && f.registered == 1)) {
      // The journal holds it until released: what `kestovar --release` writes.
      JournalRecord r;
      r.type = RecordType::kRelease;
      r.time_ms = clock.NowMs() * 1000;
      r.attempt = h.attempt;
      r.file = path;
      r.sha256 = h.sha256;
      r.reason = "operator";
      releases.push_back(r);
      Bump(figures_, "operator: released from the journal: " + h.reason);
      continue;
    }
    if (h.reason == "a partial receipt with a payment may be on the tape") {
      // The operator finds the partial receipt (cancelled down to 0) and has the file
      // registered whole: a new process.
      restart = true;
      Bump(figures_, "operator: partial receipt with a payment looked up, driver restarted");
    } else if (h.reason == "close outcome unknown") {
      if (f.registered == 1) {
        fs::remove(path);
        f.by_operator = true;
        Bump(figures_, "operator: unknown close found on the tape, file deleted by hand");
      } else {
        restart = true;
        Bump(figures_, "operator: unknown close not on the tape, driver restarted");
      }
    } else if (h.kind == HoldKind::kContent || h.kind == HoldKind::kRepeated) {
      fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(1));
      Bump(figures_, "operator: file held until it changes touched");
    } else {
      Breach(path + " held back: " + h.reason);
    }
  }
  // The operator's own writes meet no fault of the driver's disk; a full disk refuses them too,
  // and the operator tries again next time.
  const int fail_at = std::exchange(journal_disk_.fail_at, 0);
  for (const JournalRecord& r : releases) {
    if (AppendRelease(journal_disk_, "/journal", r)) Bump(figures_, "operator: a release refused by the full journal");
  }
  journal_disk_.fail_at = fail_at;
  if (restart) {
    // Before the restart the operator closes at the register whatever is open there: a new
    // process cannot know of a receipt left open whose sum reads 0.
    for (int i = 1; i <= n_; ++i) {
      if (models[static_cast<size_t>(i - 1)]->open_entries().empty()) continue;
      state.CurrentIndex = static_cast<uint8_t>(i);
      state.CurrentAddress = state.Registers[i].KANo;
      CancelOpenReceipt(ctx, i);
      Bump(figures_, "operator: receipt left open closed at the register before a restart");
    }
    Restart();
  }
}

void SoakRig::Restart() {
  // The old process goes whole: its lane and ledger before the journal they write to.
  lane_.reset();
  lane_ledger_.reset();
  if (journal_on_) {
    // A new process: a new journal object over the same disk. Its time is the virtual clock's, a
    // thousand steps to the ms, so records and closes can be put in one order.
    rig_.cycle.reset();
    journal_ = std::make_unique<ReceiptJournal>(
        journal_disk_, "/journal", [this] { return clock.NowMs() * 1000 + static_cast<int64_t>(++wall_ms_ % 1000); },
        // Small enough to rotate often, large enough to hold a cycle; about four files kept.
        JournalLimits{.file_bytes = 65536, .keep_ms = 0, .keep_bytes = 4 * 65536});
    rig_.journal = journal_.get();
  }
  rig_.Restart();
  for (int i = 1; i <= n_; ++i) state.Registers[i].StartTime = clock.NowMs();
  if (shared_ != nullptr) MakeLane();
}

void SoakRig::Run() {
  while (generated_ < target_) {
    TopUp();
    SwapIdentities();
    RunCycle();
    if (cycles_ % 250 == 0) {  // the operator looks at the held-back files now and then
      lines.enabled = false;
      ActAsOperator();
      lines.enabled = true;
    }
    if (static_cast<uint64_t>(cycles_) > target_ * 20 + 100) {
      Breach("no progress after " + std::to_string(cycles_) + " cycles");
      return;
    }
  }
  // Drain without faults: every file still there must now be registered exactly once.
  lines.enabled = false;
  journal_disk_.full = false;
  journal_disk_.fail_at = 0;
  for (int i = 1; i <= n_; ++i) {
    models[static_cast<size_t>(i - 1)]->SetIdentity(TestIdentity(static_cast<uint8_t>(i * 16)));
    swapped_until_[i] = 0;
  }
  for (int round = 0;; ++round) {
    int live = 0;
    for (int i = 1; i <= n_; ++i) live += LiveFiles(i);
    if (live == 0) break;
    if (round > 100) {
      Breach(std::to_string(live) + " files never registered once the faults stopped");
      break;
    }
    ActAsOperator();
    RunCycle();
  }
  for (const auto& [path, f] : files_) {
    if (!f.deleted || f.registered != 1) {
      Breach(path + " ends " + (f.deleted ? "deleted" : "in its folder") + " with " + std::to_string(f.registered) + " registered receipts");
    }
  }
  std::ostringstream figures;  // one write: the lanes of a parallel soak print at once
  PrintFigures(figures);
  std::cout << figures.str() << std::flush;
}

std::string SoakRig::Owner(int reg, int64_t at_ms) {
  if (!journal_on_) return files.ReadLastBefore(state.Registers[reg].Path, at_ms, shared_folder_ ? reg : 0);
  // The journal's files only grow (a new one at a start or a rotation): what is new in each is read.
  for (const std::string& path : journal_disk_.JournalFiles()) {
    const std::string& text = journal_disk_.files[path];
    size_t& done = journal_read_[path];
    const size_t whole = text.rfind('\n');
    if (whole == std::string::npos || whole + 1 <= done) continue;
    std::vector<JournalRecord> records;
    std::vector<std::string> notes;
    ParseJournalText(std::string_view(text).substr(done, whole + 1 - done), path, &records, &notes);
    done = whole + 1;
    for (const JournalRecord& r : records) {
      if (r.type == RecordType::kBegun) begun_[r.register_index][r.time_ms] = r.file;
    }
  }
  const auto& begun = begun_[reg];
  auto it = begun.lower_bound(at_ms * 1000);  // the first begun at or after the close's ms
  return it == begun.begin() ? std::string() : std::prev(it)->second;
}

void SoakRig::PrintFigures(std::ostream& out) {
  out << "[soak] seed " << seed_ << ": " << generated_ << " receipts over " << n_ << " registers, " << cycles_
      << " cycles, " << clock.NowMs() / 3'600'000 << " h of virtual time, "
      << (shared_ != nullptr ? shared_->error_lines.load() : rig_.errors.size())
      << (shared_ != nullptr ? " error lines (all lanes)\n" : " error lines\n");
  for (const auto& [k, v] : figures_) out << "[soak]   " << k << ": " << v << "\n";
  out << "[soak] faults made (" << lines.closes_hit << " of " << lines.closes << " close requests hit):\n";
  for (const auto& [k, v] : lines.tally) out << "[soak]   " << k << ": " << v << "\n";
  if (journal_on_) {
    out << "[soak] journal: " << journal_disk_.appends << " writes, " << journal_disk_.JournalFiles().size()
        << " files kept\n";
  }
  out << "[soak] breaches: " << breach_count_ << "\n";
}

// Every rule must hold whatever the register does where the protocol leaves it open.
// KESTOVAR_SOAK_VARIANT=<name> soaks that variant alone and skips the others (the run under wine,
// where every file operation is slow; every variant soaks on Linux).
class ReliabilitySoak : public ::testing::TestWithParam<ModelVariant> {
 protected:
  void SetUp() override {
    const char* only = std::getenv("KESTOVAR_SOAK_VARIANT");
    if (only == nullptr || *only == '\0') return;
    const std::vector<ModelVariant> all = AllVariants();
    // A misspelt name must not skip every soak quietly.
    ASSERT_TRUE(std::any_of(all.begin(), all.end(), [&](const ModelVariant& v) { return v.Name() == only; }))
        << "KESTOVAR_SOAK_VARIANT=" << only << " names no register variant";
    if (GetParam().Name() != only) GTEST_SKIP() << "KESTOVAR_SOAK_VARIANT=" << only << " soaks that variant alone";
  }
};

INSTANTIATE_TEST_SUITE_P(EveryVariant, ReliabilitySoak, ::testing::ValuesIn(AllVariants()), VariantName());

TEST_P(ReliabilitySoak, ReceiptsUnderRandomFaultsAreRegisteredOnceOrStay) {
  const uint64_t seed = EnvNumber("KESTOVAR_SOAK_SEED", 20251222);
  const uint64_t receipts = EnvNumber("KESTOVAR_SOAK_RECEIPTS", 3000);
  SCOPED_TRACE("soak seed " + std::to_string(seed) + " (rerun with KESTOVAR_SOAK_SEED=" + std::to_string(seed) + ")");
  SoakRig rig(seed, receipts, GetParam());
  rig.Run();
  std::string listed;
  for (const std::string& b : rig.breaches) listed += "\n  " + b;
  EXPECT_TRUE(rig.breaches.empty()) << "seed " << seed << ":" << listed;
}

}  // namespace
}  // namespace kestovar

namespace kestovar {
namespace {

// The same soak with the receipt journal on and the driver killed at random instants.
TEST_P(ReliabilitySoak, WithTheJournalAndRandomKillsNoReceiptIsLostOrDoubled) {
  const uint64_t seed = EnvNumber("KESTOVAR_SOAK_SEED", 20251222);
  const uint64_t receipts = EnvNumber("KESTOVAR_SOAK_RECEIPTS", 3000);
  SCOPED_TRACE("soak seed " + std::to_string(seed) + " (rerun with KESTOVAR_SOAK_SEED=" + std::to_string(seed) + ")");
  SoakRig rig(seed, receipts, GetParam(), true);
  rig.Run();
  std::string listed;
  for (const std::string& b : rig.breaches) listed += "\n  " + b;
  EXPECT_TRUE(rig.breaches.empty()) << "seed " << seed << ":" << listed;
}

// Two registers taking the receipts of one folder (Parallel=0), without and with the journal and
// its kills: each receipt on exactly one of the two tapes.
TEST_P(ReliabilitySoak, TwoRegistersOnOneFolderRegisterEachReceiptOnce) {
  const uint64_t seed = EnvNumber("KESTOVAR_SOAK_SEED", 20251222);
  // A sixth of the soak's receipts each way: the dimension is one folder, not more receipts.
  const uint64_t receipts = EnvNumber("KESTOVAR_SOAK_RECEIPTS", 3000) / 6;
  SCOPED_TRACE("soak seed " + std::to_string(seed) + " (rerun with KESTOVAR_SOAK_SEED=" + std::to_string(seed) + ")");
  for (const bool journal : {false, true}) {
    SoakRig rig(seed + (journal ? 1 : 0), receipts, GetParam(), journal, nullptr, 0, true);
    rig.Run();
    std::string listed;
    for (const std::string& b : rig.breaches) listed += "\n  " + b;
    EXPECT_TRUE(rig.breaches.empty()) << "seed " << seed << (journal ? ", with the journal" : "") << ":" << listed;
  }
}

// Two lanes, each on a thread of its own, taking the receipts of one folder under random faults:
// each receipt on at most one of the two tapes with its own total, and every one registered once
// the faults stop, but those held back because their close's outcome cannot be told.
TEST_P(ReliabilitySoak, TwoLanesOnOneFolderRegisterEachReceiptOnce) {
  const uint64_t seed = EnvNumber("KESTOVAR_SOAK_SEED", 20251222);
  const uint64_t receipts = EnvNumber("KESTOVAR_SOAK_RECEIPTS", 3000) / 30;
  SCOPED_TRACE("soak seed " + std::to_string(seed) + " (rerun with KESTOVAR_SOAK_SEED=" + std::to_string(seed) + ")");
  SoakRandom rnd(seed);
  std::vector<lanes_test::RegSpec> setups = {{1, 1, true, true}, {2, 2, true, true}};
  setups[1].folder = 1;
  lanes_test::LaneRig rig(setups);
  for (auto& [n, m] : rig.models) m->SetVariant(GetParam());
  const std::string folder = rig.reg(1).Path;
  std::map<std::string, SoakReceipt> made;  // by tag
  uint64_t seq = 0;
  const auto fault = [&](RegisterModel& m) {
    const uint64_t skip = rnd.Between(0, 12);
    switch (rnd.Below(4)) {
      case 0:  // one reply far off, as the soak's (a register lying at every query could make a
               // total that follows its sum agree with the lie)
        m.faults().Add(FaultRule::OnCommand(CMD_SUM).Skip(skip).Times(1).Do(
            Fault::SumOffset(kSumOffsetBase + static_cast<int64_t>(rnd.Between(1, 1'000'000)))));
        break;
      case 1: m.faults().Add(FaultRule::OnCommand(CMD_KEYS).Skip(skip).Times(1).Do(Fault::RefuseClose())); break;
      case 2: m.faults().Add(FaultRule::OnCommand(CMD_KEYS).Skip(skip).Times(1).Do(Fault::DropReply())); break;
      default: m.faults().Add(FaultRule::Always().Skip(skip).Times(rnd.Between(1, 10)).Do(Fault::Silent())); break;
    }
  };
  // Rounds of start-up and one cycle of both lanes at once, with faults while receipts come.
  int quiet_rounds = 0;
  for (int round = 0; round < 4000 && quiet_rounds < 3; ++round) {
    for (uint64_t k = rnd.Between(0, 3); k > 0 && seq < receipts; --k) {
      ++seq;
      SoakReceipt r = reliability::MakeArticleReceipt(rnd, seq);
      rig.Put(1, "s" + std::to_string(seq) + ".bon", r.content);
      made[r.tag] = std::move(r);
    }
    for (auto& [n, m] : rig.models) {
      m->faults().Clear();
      if (seq < receipts && rnd.PerMille(400)) fault(*m);
    }
    const size_t before = rig.models[1]->journal().size() + rig.models[2]->journal().size();
    rig.RunOnce();
    const size_t after = rig.models[1]->journal().size() + rig.models[2]->journal().size();
    quiet_rounds = seq >= receipts && after - before <= 4 ? quiet_rounds + 1 : 0;  // the probes alone
  }
  // What the tapes say: a receipt's own lines come last, so its last tag names its file.
  std::map<std::string, int> registered;
  for (auto& [n, m] : rig.models) {
    for (const TapeReceipt& r : m->tape()) {
      if (r.copy || r.total == 0) continue;
      std::string tag;
      for (const std::string& t : Texts(r)) {
        if (made.count(t) != 0) tag = t;
      }
      // Its tag line's request may have failed (a text line's loss shows in no sum): then its
      // money lines name it.
      for (auto it = made.begin(); tag.empty() && it != made.end(); ++it) {
        if (it->second.total == r.total && SameMoney(MoneyOf(r), it->second.money)) tag = it->first;
      }
      ASSERT_FALSE(tag.empty()) << "a receipt of no file, total " << r.total;
      ++registered[tag];
      EXPECT_EQ(r.total, made[tag].total) << tag;
    }
  }
  std::set<std::string> held;
  for (const HeldView& h : rig.ledger->Held()) held.insert(fs::path(h.path).filename().string());
  size_t left = 0;
  for (const auto& [tag, r] : made) {
    const int n = registered.count(tag) != 0 ? registered[tag] : 0;
    EXPECT_LE(n, 1) << tag << " registered " << n << " times";
    const std::string name = "s" + std::to_string(std::stoull(tag.substr(2))) + ".bon";
    if (fs::exists(folder + name)) {
      ++left;
      EXPECT_EQ(held.count(name), 1u) << name << " stays unregistered without being held back";
    } else {
      std::string said;
      for (const std::string& l : rig.errors.lines) {
        if (l.find(name) != std::string::npos) said += "\n    " + l;
      }
      EXPECT_EQ(n, 1) << name << " deleted with " << n << " registered receipts" << said;
    }
  }
  std::cout << "[soak] two lanes on one folder: " << made.size() << " receipts, " << left
            << " held back at the end\n";
}

// The same with Parallel: the three registers are three lanes (as PlanLanes makes them of the
// soak's table), each on a thread of its own with its own faults, sharing the stop, the error
// lines and the status board.
TEST_P(ReliabilitySoak, ParallelLanesUnderRandomFaultsRegisterOnceOrStay) {
  const uint64_t seed = EnvNumber("KESTOVAR_SOAK_SEED", 20251222);
  const uint64_t receipts = EnvNumber("KESTOVAR_SOAK_RECEIPTS", 3000);
  SCOPED_TRACE("soak seed " + std::to_string(seed) + " (rerun with KESTOVAR_SOAK_SEED=" + std::to_string(seed) + ")");
  State table;
  table.RegisterCount = kRegisters;
  for (int i = 1; i <= kRegisters; ++i) table.Registers[i].ComNo = static_cast<uint8_t>(i);
  ASSERT_EQ(PlanLanes(table).size(), static_cast<size_t>(kRegisters));
  SoakShared shared;
  std::vector<std::unique_ptr<SoakRig>> rigs;
  // The first lane keeps the receipt journal and is killed now and then.
  for (int i = 1; i <= kRegisters; ++i) {
    rigs.push_back(std::make_unique<SoakRig>(seed + static_cast<uint64_t>(i), receipts / kRegisters + 1, GetParam(),
                                             i == 1, &shared, i));
  }
  std::vector<std::thread> threads;
  for (auto& rig : rigs) threads.emplace_back([&rig] { rig->Run(); });
  for (std::thread& t : threads) t.join();
  std::string listed;
  for (const auto& rig : rigs) {
    for (const std::string& b : rig->breaches) listed += "\n  " + b;
  }
  EXPECT_EQ(shared.board.Views().size(), static_cast<size_t>(kRegisters));
  EXPECT_EQ(listed, "") << "seed " << seed;
}

}  // namespace
}  // namespace kestovar
