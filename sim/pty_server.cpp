#include "pty_server.h"

#include <algorithm>
#include <exception>


namespace kestovar {

namespace {

// Bytes of a frame that did not complete within this time are garbage (a writer that died
// half-way): dropped so that they cannot swallow the next request.
constexpr int64_t kStaleInputMs = 200;
// After this long without traffic nobody is in an exchange, so an exclusive flag still set is
// stale (its owner died without clearing it).
constexpr int64_t kQuietMs = 3000;
// Longest wait when nothing is due; bounds how late a quiet line is noticed.
constexpr int64_t kIdleWaitMs = 1000;
// How long a reply write may wait for room on the line.
constexpr int64_t kWriteTimeoutMs = 1000;

}  // namespace

PtyRegisterServer::PtyRegisterServer(std::vector<RegisterModel*> models, std::string link_path)
    : models_(std::move(models)),
      link_path_(std::move(link_path)),
      pty_(OpenPty()),
      stop_(NewStopSignal()),
      clock_(NewSystemClock(*stop_)) {
  if (!link_path_.empty()) {
    MakeDeviceLink(link_path_, pty_->SlavePath());
    linked_ = true;
  }
}

PtyRegisterServer::~PtyRegisterServer() { Stop(); }

void PtyRegisterServer::Start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { Run(); });
}

void PtyRegisterServer::Stop() {
  stop_->Request();
  if (thread_.joinable()) thread_.join();
  if (linked_) {
    RemoveDeviceLink(link_path_, pty_->SlavePath());
    linked_ = false;
  }
}

std::string PtyRegisterServer::Failure() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failure_;
}

std::vector<TapeReceipt> PtyRegisterServer::Tape(size_t model) const {
  std::lock_guard<std::mutex> lock(mu_);
  return models_.at(model)->tape();
}

std::vector<JournalEntry> PtyRegisterServer::Journal(size_t model) const {
  std::lock_guard<std::mutex> lock(mu_);
  return models_.at(model)->journal();
}

uint64_t PtyRegisterServer::OpenSum(size_t model) const {
  std::lock_guard<std::mutex> lock(mu_);
  return models_.at(model)->open_sum();
}

void PtyRegisterServer::WithModel(size_t model, const std::function<void(RegisterModel&)>& f) {
  std::lock_guard<std::mutex> lock(mu_);
  f(*models_.at(model));
}

void PtyRegisterServer::Run() {
  try {
    Serve();
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> lock(mu_);
    failure_ = e.what();
  }
}

void PtyRegisterServer::Serve() {
  Bytes input;
  int64_t last_input = 0;
  int64_t last_traffic = clock_->NowMs();
  bool quiet_handled = false;
  uint8_t buf[512];
  for (;;) {
    int64_t now = clock_->NowMs();

    // Write what is due, in order.
    size_t due = 0;
    while (due < pending_.size() && pending_[due].at_ms <= now) ++due;
    if (due > 0) {
      Bytes out;
      for (size_t i = 0; i < due; ++i) out.push_back(pending_[i].byte);
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(due));
      pty_->Write(out.data(), out.size(), kWriteTimeoutMs);
      last_traffic = now;
      quiet_handled = false;
    }

    if (!quiet_handled && now - last_traffic >= kQuietMs) {
      pty_->ClearExclusive();
      quiet_handled = true;
    }

    int64_t wait = kIdleWaitMs;
    if (!pending_.empty()) wait = std::min(wait, pending_.front().at_ms - now);
    if (!input.empty()) wait = std::min(wait, last_input + kStaleInputMs - now);
    if (!quiet_handled) wait = std::min(wait, last_traffic + kQuietMs - now);
    if (wait < 0) wait = 0;

    const PtyWait w = pty_->WaitReadable(wait, stop_.get());
    if (w == PtyWait::kStopped) return;
    now = clock_->NowMs();
    if (w == PtyWait::kReadable) {
      for (size_t n; (n = pty_->Read(buf, sizeof buf)) > 0;) input.insert(input.end(), buf, buf + n);
      last_input = now;
      last_traffic = now;
      quiet_handled = false;
    } else if (!input.empty() && now - last_input >= kStaleInputMs) {
      input.clear();
    }

    // Whole frames: AA 55 address command L data checksum; anything before a start is garbage.
    size_t i = 0;
    for (;;) {
      while (i < input.size() && input[i] != 0xAA) ++i;
      if (input.size() - i < 2) break;
      if (input[i + 1] != 0x55) {
        ++i;
        continue;
      }
      if (input.size() - i < 5) break;
      const size_t total = size_t{input[i + 4]} + 6;
      if (input.size() - i < total) break;
      const Bytes frame(input.begin() + static_cast<std::ptrdiff_t>(i),
                        input.begin() + static_cast<std::ptrdiff_t>(i + total));
      i += total;
      Dispatch(frame, now);
    }
    input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

void PtyRegisterServer::Dispatch(const Bytes& frame, int64_t now) {
  if (on_frame_) on_frame_(now, BytesToHex(frame));
  std::vector<std::pair<size_t, TapeReceipt>> closed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t m = 0; m < models_.size(); ++m) {
      RegisterModel& model = *models_[m];
      const size_t before = model.tape().size();
      for (const TimedByte& b : model.OnRequest(frame, now)) {
        auto at = std::upper_bound(pending_.begin(), pending_.end(), b.at_ms,
                                   [](int64_t t, const TimedByte& q) { return t < q.at_ms; });
        pending_.insert(at, b);
      }
      for (size_t k = before; k < model.tape().size(); ++k) closed.emplace_back(m, model.tape()[k]);
    }
  }
  if (on_receipt_) {
    for (const auto& [m, r] : closed) on_receipt_(m, r);
  }
}

}  // namespace kestovar
