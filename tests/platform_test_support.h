#pragma once
// Helpers for the tests of the POSIX platform layer: a scratch folder, running a check in a child
// process, and dropping a capability there (tests run as root, which bypasses some refusals).
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "portable_support.h"

namespace kestovar::testing {

// A blocking client of the local stream socket at `path`; -1 when it cannot connect.
inline int ConnectLocal(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Removes one capability from the calling process's effective set; false when it cannot.
inline bool DropEffectiveCapability(int cap) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  data[cap / 32].effective &= ~(1u << (cap % 32));
  return syscall(SYS_capset, &header, data) == 0;
}

// Runs `check` in a forked child and returns its exit code (the value `check` returns), or -1
// when the child did not exit normally. The child never returns into the test framework.
inline int RunInChild(const std::function<int()>& check) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int code = 100;
    try {
      code = check();
    } catch (...) {
      code = 101;
    }
    _exit(code);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Exit code of a child that could not set up its check (the capability could not be dropped).
constexpr int kChildCannotDrop = 77;

}  // namespace kestovar::testing
