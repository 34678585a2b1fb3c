#pragma once
// Serves register models on a pseudo-terminal in real time, in a background thread: frames
// written to the slave reach the models with the monotonic time in ms, and their replies are
// written back at the times the models give (paced bytes a millisecond apart).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/pty.h"
#include "platform/stop.h"
#include "register_model.h"

namespace kestovar {

class PtyRegisterServer {
 public:
  // Called on the server thread, without the server's lock held: a receipt closed (or a copy
  // printed) on model `model` (its index in the list).
  using ReceiptHandler = std::function<void(size_t model, const TapeReceipt& receipt)>;
  // Called on the server thread for every frame found on the line (time in ms, hex text).
  using FrameHandler = std::function<void(int64_t at_ms, const std::string& hex)>;

  // Opens a pty for `models`, all on the one line (each answers its own address), and, when
  // link_path is not empty, makes it a symbolic link to the slave. The models must outlive the
  // server and are touched only under its lock once Start() ran. PtyError when the pty or the
  // link cannot be made.
  explicit PtyRegisterServer(std::vector<RegisterModel*> models, std::string link_path = {});
  ~PtyRegisterServer();  // Stop()
  PtyRegisterServer(const PtyRegisterServer&) = delete;
  PtyRegisterServer& operator=(const PtyRegisterServer&) = delete;

  const std::string& SlavePath() const { return pty_->SlavePath(); }
  const std::string& LinkPath() const { return link_path_; }
  // The path programs should open: the link when there is one, else the slave.
  const std::string& DevicePath() const { return link_path_.empty() ? SlavePath() : link_path_; }

  // Set before Start().
  void OnReceipt(ReceiptHandler handler) { on_receipt_ = std::move(handler); }
  void OnFrame(FrameHandler handler) { on_frame_ = std::move(handler); }

  // Starts serving; once only.
  void Start();
  // Stops serving, joins the thread and removes the link. Safe to call more than once.
  void Stop();

  // Empty while serving; the reason when the server thread ended on an error.
  std::string Failure() const;

  // Snapshots of a model's state, safe while serving.
  std::vector<TapeReceipt> Tape(size_t model = 0) const;
  std::vector<JournalEntry> Journal(size_t model = 0) const;
  uint64_t OpenSum(size_t model = 0) const;
  // Runs f on a model under the lock (to change its faults or identity while serving).
  void WithModel(size_t model, const std::function<void(RegisterModel&)>& f);

 private:
  void Run();
  void Serve();
  void Dispatch(const Bytes& frame, int64_t now);

  std::vector<RegisterModel*> models_;
  std::string link_path_;
  std::unique_ptr<Pty> pty_;
  std::unique_ptr<StopSignal> stop_;
  std::unique_ptr<Clock> clock_;
  ReceiptHandler on_receipt_;
  FrameHandler on_frame_;
  mutable std::mutex mu_;
  std::string failure_;
  std::thread thread_;
  bool linked_ = false;

  std::vector<TimedByte> pending_;  // reply bytes not yet written, in time order
};

}  // namespace kestovar
