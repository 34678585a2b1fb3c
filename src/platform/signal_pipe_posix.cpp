/*
 * Turns signals into bytes on a non-blocking pipe, so that a wait polling its read end wakes up.
 * Install publishes the write end in an atomic slot before it replaces the handlers, as a handler
 * has no object to reach; WriteSignalByte finds the pipe through such a slot. The destructor
 * undoes this in reverse: handlers, slot, then the descriptors.
 */
#include "platform/signal_pipe_posix.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace kestovar {

// An atomic built on a lock could deadlock in a handler that interrupted the lock's holder.
static_assert(std::atomic<int>::is_always_lock_free);

namespace {

// What a signal does once its pipe is gone: nothing. The program has ended the orderly way and
// its exit status stands; exec puts a caught signal back to its default for any child.
void AfterTheEnd(int) {}

}  // namespace

void WriteSignalByte(const std::atomic<int>& slot) {
  const int saved = errno;
  const int fd = slot.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const char byte = 1;
    ssize_t ignored = write(fd, &byte, 1);
    (void)ignored;
  }
  errno = saved;
}

SignalPipe::SignalPipe(std::string what) : what_(std::move(what)) {
  if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::system_category(), "cannot create the " + what_ + " pipe");
  }
}

SignalPipe::~SignalPipe() {
  // Must precede the closing: a later signal would otherwise write to a descriptor number that may
  // be in use again.
  Uninstall(false);
  for (int& fd : fds_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

void SignalPipe::Install(std::atomic<int>& slot, void (*handler)(int),
                         std::initializer_list<int> signals) {
  int expected = -1;
  // Only a slot holding -1 is claimed, so a second pipe cannot displace the first.
  if (!slot.compare_exchange_strong(expected, fds_[1])) {
    throw std::logic_error("the " + what_ + " signal handler is installed already");
  }
  slot_ = &slot;
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : signals) {
    struct sigaction old {};
    if (sigaction(sig, &action, &old) != 0) {
      // Saved because the calls in Uninstall may overwrite errno.
      const int err = errno;
      Uninstall(true);
      throw std::system_error(err, std::system_category(), "cannot install the " + what_ + " handler");
    }
    old_.emplace_back(sig, old);
  }
}

void SignalPipe::Poke() const {
  const char byte = 1;
  ssize_t ignored = write(fds_[1], &byte, 1);
  (void)ignored;
}

void SignalPipe::Uninstall(bool restore) {
  struct sigaction after {};
  after.sa_handler = AfterTheEnd;
  sigemptyset(&after.sa_mask);
  after.sa_flags = SA_RESTART;
  // Newest first: a signal listed twice ends with the action it had before Install.
  for (auto it = old_.rbegin(); it != old_.rend(); ++it) {
    sigaction(it->first, restore ? &it->second : &after, nullptr);
  }
  old_.clear();
  if (slot_ != nullptr) slot_->store(-1);
  slot_ = nullptr;
}

}  // namespace kestovar
