/*
 * Builds the frames, ports, files and registers that the operation and cycle tests run against. A
 * request passes from the polling cycle to a RigPort and on to the register model, so a test's
 * hook sees it before the model does. File calls pass through RigFiles, which logs or bends them
 * before handing them to the wrapped file system. Both share one virtual clock with the models, so
 * logged times can be compared with the times of requests. CycleRig ties the pieces together, and
 * its state and folders outlive a Restart.
 */
#include "model_rig.h"

#include <filesystem>
#include <fstream>

#include "config/errors.h"

#include "link/frame.h"
#include "ops/codes.h"

namespace kestovar {

std::string WithChecksumHex(const std::string& request_text) {
  Bytes b = HexToBytes(request_text);
  // The checksum is computed from the bytes before it is appended, so it never covers itself.
  b.push_back(FrameChecksum(b));
  return BytesToHex(b);
}

// The length byte is half the count of hex digits: data "0FFF" has 4 digits, so the frame reads
// AA55, address, command, 02, 0FFF, checksum.
std::string ReplyHex(uint8_t address, uint8_t command, const std::string& data_hex) {
  return WithChecksumHex("AA55" + HexByte(address) + HexByte(command) +
                         HexByte(static_cast<uint8_t>(data_hex.size() / 2)) + data_hex);
}

std::vector<std::string> Texts(const TapeReceipt& r) {
  std::vector<std::string> out;
  for (const TapeEntry& e : r.entries) {
    if (e.kind == EntryKind::kText) out.push_back(e.text);
  }
  return out;
}

std::string IdentityReplyHex(const RegisterModel& model) {
  return ReplyHex(model.ReplyAddress(), model.ReplyCommand(CMD_PROBE), BytesToHex(model.identity().data(), 8));
}

namespace {

// A port of RigLines: forwards everything, and fails its reads once the line hung up.
class RigPort : public SerialPort {
 public:
  // The port keeps a reference to its RigLines, so the lines must outlive every port they opened.
  RigPort(RigLines& lines, std::unique_ptr<SerialPort> inner, PortSpec port_spec)
      : lines_(lines), inner_(std::move(inner)), port_spec_(std::move(port_spec)) {}
  void Purge() override { inner_->Purge(); }
  void Write(const uint8_t* data, size_t n) override {
    // The answer is stored before the request goes on, and the request is written even when the
    // line hangs up: the model acts on it and just the reply is lost. Each write asks again, so a
    // later one can clear the hang-up.
    hung_up_ = lines_.hang_up_after && lines_.hang_up_after(port_spec_, Bytes(data, data + n));
    inner_->Write(data, n);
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
  RigLines& lines_;
  std::unique_ptr<SerialPort> inner_;
  PortSpec port_spec_;
  bool hung_up_ = false;
};

}  // namespace

// The size is tested first so that the indexes are in range. AA55012D020120 plus its checksum is 8
// bytes: command at 3, length 2 at 4, key count 1 at 5, the key at 6.
bool IsCloseFrame(const Bytes& f) {
  return f.size() == 8 && f[3] == CMD_KEYS && f[4] == 2 && f[5] == 1 && (f[6] == KEY_CLOSE || f[6] == KEY_CLOSE_ALT);
}

std::unique_ptr<SerialPort> RigLines::Open(const PortSpec& port_spec) {
  // Runs before the inner open, so a hook that throws leaves no port behind.
  if (before_open) before_open(port_spec);
  return std::make_unique<RigPort>(*this, inner_.Open(port_spec), port_spec);
}

FolderListing RigFiles::ListFolder(const std::string& dir) {
  listed.push_back(dir);
  return FileSystemWrapper::ListFolder(dir);
}

BusyTest RigFiles::TestBusy(const std::string& path, bool* lease_refused) {
  // Counted before the comparison: with busy_for 2, tests 1 and 2 report busy and test 3 reaches
  // the real file.
  ++busy_tests;
  if (busy_tests <= busy_for) return BusyTest::kBusy;
  return FileSystemWrapper::TestBusy(path, lease_refused);
}

std::unique_ptr<FileReader> RigFiles::OpenRead(const std::string& path) {
  reads.emplace_back(clock_.NowMs(), path);
  // Entry k of readers belongs to entry k of reads, so the two grow and shrink together; 0 stands
  // for no reader. Refused opens are logged too.
  readers.push_back(reader_of ? reader_of() : 0);
  if (on_read) on_read(path);
  if (refuse_open) return nullptr;
  return FileSystemWrapper::OpenRead(path);
}

std::optional<std::string> RigFiles::Delete(const std::string& path) {
  deleted.emplace_back(clock_.NowMs(), path);
  if (refuse_delete) return std::string("Permission denied");
  return FileSystemWrapper::Delete(path);
}

std::optional<std::string> RigFiles::CannotDelete(const std::string& path) {
  if (!cannot_delete.empty()) return cannot_delete;
  return FileSystemWrapper::CannotDelete(path);
}

DeleteOutcome RigFiles::DeleteIfSame(const std::string& path, const FileStamp& expected) {
  deleted.emplace_back(clock_.NowMs(), path);
  if (refuse_delete) return {DeleteOutcome::kFailed, "Permission denied"};
  // The temporary stream closes at the end of this statement, so the added line is on disk before
  // the stamp is compared.
  if (append_before_delete) std::ofstream(path, std::ios::binary | std::ios::app) << ":appended\n";
  return FileSystemWrapper::DeleteIfSame(path, expected);
}

RenameOutcome RigFiles::RenameNoReplace(const std::string& from, const std::string& to) {
  ++renames;
  // The time passes before the rename happens, so whatever reads the clock afterwards sees the
  // delay.
  clock_.AdvanceTo(clock_.NowMs() + rename_ms);
  return FileSystemWrapper::RenameNoReplace(from, to);
}

std::string RigFiles::ReadLastBefore(const std::string& folder, int64_t at_ms, int reader) const {
  // Walks back from the newest read. The folder is matched as a plain prefix, so pass it with its
  // trailing slash: "ka1" would match "ka10/" too.
  for (size_t k = reads.size(); k-- > 0;) {
    if (reader != 0 && readers[k] != reader) continue;
    if (reads[k].first < at_ms && reads[k].second.rfind(folder, 0) == 0) return reads[k].second;
  }
  return {};
}

void RigFiles::ForgetReads(int64_t before_ms) {
  // Looks at the front alone, which relies on the reads being in time order.
  while (reads.size() > 64 && reads.front().first < before_ms) {
    reads.erase(reads.begin());
    readers.erase(readers.begin());
  }
}

CycleRig::CycleRig(int registers, const ModelVariant& variant) {
  clock.SetStop(stop.get());
  state.RegisterCount = static_cast<uint8_t>(registers);
  state.CurrentIndex = 1;
  for (int i = 1; i <= registers; ++i) {
    const auto n = static_cast<uint8_t>(i);
    // The seeds are 0x10, 0x20 and so on up to 0xA0 for register 10, so no two registers have the
    // same identity.
    models.push_back(std::make_unique<RegisterModel>(n, TestIdentity(static_cast<uint8_t>(i * 16)), variant));
    ports.Attach(n, *models.back());
    KAP& r = state.Registers[i];
    r.KANo = n;
    r.ComNo = n;
    // The trailing slash matters: Put and Exists append the file name directly.
    r.Path = dir / ("ka" + std::to_string(i)) + "/";
    std::filesystem::create_directories(r.Path);
    r.Raz = "bon";
    r.Artik = true;
    r.Dalas = true;
    r.EndDelay = 5000;
    r.StartTime = -100000;
    r.Ident = IdentityReplyHex(*models.back());
  }
}

std::string CycleRig::Put(int i, const std::string& name, const std::string& content) {
  const std::string path = reg(i).Path + name;
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

bool CycleRig::Exists(int i, const std::string& name) const {
  std::error_code ec;
  return std::filesystem::symlink_status(state.Registers[i].Path + name, ec).type() !=
         std::filesystem::file_type::not_found;
}

bool CycleRig::CyclesSendNothing(int cycles) {
  const size_t before = ports.sent().size();
  for (int k = 0; k < cycles; ++k) Cycle();
  return ports.sent().size() == before;
}

void CycleRig::Restart() {
  // The old cycle may hold a pointer to the old ledger, so it must go before the ledger is
  // replaced.
  cycle.reset();  // its claims go with the old process
  ledger = std::make_unique<ReceiptLedger>(files, journal, state.Numbers());
  cycle = std::make_unique<PollingCycle>(ctx, reporter, ledger.get());
  state.CurrentIndex = 1;
  state.ArticleNumber = 0;
  state.ErrorFlag = false;
}

std::vector<TapeReceipt> CycleRig::Registered(int i) const {
  std::vector<TapeReceipt> out;
  for (const TapeReceipt& r : models[static_cast<size_t>(i - 1)]->tape()) {
    // Leaves out copies and receipts closed at 0, such as cancelled ones.
    if (!r.copy && r.total != 0) out.push_back(r);
  }
  return out;
}

bool ReplaceSameSizeSameTime(const std::string& path, const std::string& content) {
  const std::string tmp = path + ".tmp";
  std::ofstream(tmp, std::ios::binary) << content;
  EXPECT_EQ(std::filesystem::file_size(tmp), std::filesystem::file_size(path));
  // The time must be copied while the old file is still at `path`; the rename replaces it.
  std::filesystem::last_write_time(tmp, std::filesystem::last_write_time(path));
  std::error_code refused, left;
  std::filesystem::rename(tmp, path, refused);
  // Clears the leftover after a refused rename and finds nothing after a successful one. Its own
  // error code keeps the rename's result intact.
  std::filesystem::remove(tmp, left);
  return !refused;
}

}  // namespace kestovar
