/*
 * Runs the polling loop on its own thread and carries its result or its exception to the caller of
 * Join.
 */
#include "app/loop_thread.h"

namespace kestovar {

LoopThread::LoopThread(std::function<RunEnd()> loop)
    : thread_([this, loop = std::move(loop)] {
        try {
          end_ = loop();
        } catch (...) {
          failure_ = std::current_exception();
        }
        // Set after end_ or failure_, whichever way the loop ended.
        ended_.store(true);
      }) {}

LoopThread::~LoopThread() {
  if (thread_.joinable()) thread_.join();
}

RunEnd LoopThread::Join() {
  if (thread_.joinable()) thread_.join();
  if (failure_) std::rethrow_exception(failure_);
  return end_;
}

}  // namespace kestovar
