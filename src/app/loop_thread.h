#pragma once
// The polling loop on a thread of its own, so that the thread that started it only handles the
// window's messages (the Windows desktop: a receipt never makes the window stop responding).
#include <atomic>
#include <exception>
#include <functional>
#include <thread>

#include "app/run_loop.h"

namespace kestovar {

class LoopThread {
 public:
  // Starts `loop` (which ends at the program's stop) on its thread.
  explicit LoopThread(std::function<RunEnd()> loop);
  // Waits for the loop: the owner has requested the stop first.
  ~LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  // True once the loop has returned (or thrown).
  bool Ended() const { return ended_.load(); }

  // Waits until the loop has returned and gives its end; an exception it threw is raised again
  // here. Called again, it gives the same.
  RunEnd Join();

 private:
  RunEnd end_ = RunEnd::kStopped;   // written by the loop's thread, read after the join
  std::exception_ptr failure_;      // likewise
  std::atomic<bool> ended_{false};
  std::thread thread_;              // last: it starts once the rest is there
};

}  // namespace kestovar
