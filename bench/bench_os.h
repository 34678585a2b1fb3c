#pragma once
// What the benchmark needs from the OS, all in one place: a driver started as a child process
// and watched from outside (CPU time, peak memory, its rusage at the end), scratch folders, and
// the machine's load and core count. POSIX (Linux /proc) only; never part of the driver.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace kestovar::bench {

// Milliseconds and nanoseconds on CLOCK_MONOTONIC, the clock the driver and the pty server use.
inline int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}
inline int64_t MonotonicMs() { return MonotonicNs() / 1'000'000; }

// Writes a file through a buffer. Opened close-on-exec: the benchmark starts programs from several
// threads at once, and a receipt file leaking into another run's driver would be held open by it
// (and so busy). Throws std::runtime_error when the file cannot be written.
class FileWriter {
 public:
  explicit FileWriter(const std::string& path) : path_(path) {
    fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
  }
  ~FileWriter() {
    if (fd_ >= 0) close(fd_);
  }
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  void Write(const std::string& text) {
    buf_ += text;
    if (buf_.size() >= kFlushBytes) Flush();
  }
  // Writes what is buffered and closes the file.
  void Close() {
    Flush();
    if (close(fd_) != 0) {
      fd_ = -1;
      throw std::runtime_error("cannot write " + path_ + ": " + std::strerror(errno));
    }
    fd_ = -1;
  }

 private:
  static constexpr size_t kFlushBytes = 64 * 1024;
  void Flush() {
    size_t done = 0;
    while (done < buf_.size()) {
      const ssize_t w = write(fd_, buf_.data() + done, buf_.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) throw std::runtime_error("cannot write " + path_ + ": " + std::strerror(errno));
      done += static_cast<size_t>(w);
    }
    buf_.clear();
  }
  std::string path_;
  std::string buf_;
  int fd_ = -1;
};

inline void WriteFile(const std::string& path, const std::string& text) {
  FileWriter w(path);
  w.Write(text);
  w.Close();
}

// A whole file (close-on-exec, as above); empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::string out;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

// Reads a descriptor to its end, a line at a time: `line` gets each line (without its LF) and the
// CLOCK_MONOTONIC ns at which the read that completed it returned.
template <typename OnLine>
void ReadLines(int fd, OnLine line) {
  std::string pending;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    const int64_t at = MonotonicNs();
    pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      line(at, pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
}

// Sleeps about `us` microseconds (the deletion watch polls with it).
inline void SleepUs(int64_t us) {
  const timespec ts{static_cast<time_t>(us / 1'000'000), static_cast<long>((us % 1'000'000) * 1000)};
  nanosleep(&ts, nullptr);
}

// Cores this process may run on (what `nproc` prints).
inline int CoreCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  return CPU_COUNT(&set);
}

// The first three fields of /proc/loadavg ("1.00 0.80 0.50"); empty when unreadable.
inline std::string LoadAverage() {
  std::istringstream in(ReadFile("/proc/loadavg"));
  std::string a, b, c;
  if (!(in >> a >> b >> c)) return "";
  return a + " " + b + " " + c;
}

// A new empty folder under $TMPDIR (or /tmp) named prefix + six random characters.
inline std::string MakeTempDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) {
    throw std::runtime_error("cannot make a scratch folder " + templ + ": " + std::strerror(errno));
  }
  return templ;
}

// A scratch folder (MakeTempDir), removed with everything in it on every exit.
struct ScratchDir {
  explicit ScratchDir(const std::string& prefix) : path(MakeTempDir(prefix)) {}
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string path;
};

// A program run in a child process: stdin /dev/null, stdout to a file, stderr to a file or, when
// no file is named, to a pipe the caller reads (err_fd()).
class Child {
 public:
  // Starts `path` with `args`; `env` entries "NAME=VALUE" are added to (or replace those of) this
  // environment. std::runtime_error when it cannot start.
  Child(const std::string& path, const std::vector<std::string>& args,
        const std::vector<std::string>& env, const std::string& stdout_file,
        const std::string& stderr_file) {
    std::vector<std::string> env_s;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('=') + 1);
      bool replaced = false;
      for (const std::string& x : env) replaced = replaced || x.rfind(name, 0) == 0;
      if (!replaced) env_s.push_back(entry);
    }
    env_s.insert(env_s.end(), env.begin(), env.end());
    std::vector<std::string> argv_s{path};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv = Pointers(argv_s);
    std::vector<char*> envp = Pointers(env_s);

    int err_pipe[2] = {-1, -1};
    if (stderr_file.empty() && pipe2(err_pipe, O_CLOEXEC) != 0) {
      throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (stderr_file.empty()) {
      posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    } else {
      posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    start_ns_ = MonotonicNs();
    const int r = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (err_pipe[1] >= 0) close(err_pipe[1]);
    err_fd_ = err_pipe[0];
    if (r != 0) {
      if (err_fd_ >= 0) close(err_fd_);
      throw std::runtime_error("cannot start " + path + ": " + std::strerror(r));
    }
  }
  ~Child() {
    if (!reaped_) {
      kill(pid_, SIGKILL);
      Wait();
    }
    if (err_fd_ >= 0) close(err_fd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The read end of the stderr pipe; -1 when stderr goes to a file.
  int err_fd() const { return err_fd_; }
  // CLOCK_MONOTONIC ns just before the spawn.
  int64_t start_ns() const { return start_ns_; }

  // The child's CPU time so far (user + system, all threads), in seconds; -1 when it cannot be
  // read (the child is gone).
  double CpuSeconds() const {
    clockid_t id{};
    timespec ts{};
    if (clock_getcpuclockid(pid_, &id) != 0 || clock_gettime(id, &ts) != 0) return -1;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }

  // The child's peak resident memory so far (VmHWM), in KiB; -1 when it cannot be read. Taken
  // from /proc while the child runs: a spawned child's own rusage counts the parent's memory
  // too (the exec records the high-water mark of the address space it replaces).
  long PeakRssKb() const {
    std::istringstream in(ReadFile("/proc/" + std::to_string(pid_) + "/status"));
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmHWM:", 0) == 0) {
        std::istringstream v(line.substr(6));
        long kb = -1;
        v >> kb;
        return kb;
      }
    }
    return -1;
  }

  void Signal(int sig) const {
    if (!reaped_) kill(pid_, sig);
  }

  struct End {
    bool exited = false;  // by exit (not by a signal)
    int code = -1;
    int signal = 0;
    double cpu_s = 0;     // user + system time over the whole run, from rusage
    int64_t end_ns = 0;   // CLOCK_MONOTONIC when the exit was seen
    bool timed_out = false;  // killed at the deadline
  };

  // Waits for the exit until deadline_ms (CLOCK_MONOTONIC), on a pidfd so that the moment of the
  // exit is seen at once; kills the child at the deadline.
  End WaitUntil(int64_t deadline_ms) {
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    bool exited = fd < 0;  // no pidfd: fall back to a plain wait
    while (!exited) {
      const int64_t left = deadline_ms - MonotonicMs();
      if (left <= 0) break;
      pollfd p{fd, POLLIN, 0};
      const int r = poll(&p, 1, static_cast<int>(left));
      if (r > 0) exited = true;
      if (r < 0 && errno != EINTR) break;
    }
    if (fd >= 0) close(fd);
    if (!exited) kill(pid_, SIGKILL);
    End e = Wait();
    e.timed_out = !exited;
    return e;
  }

  // Waits for the exit and reaps the child.
  End Wait() {
    End e;
    int status = 0;
    rusage ru{};
    pid_t r;
    do {
      r = wait4(pid_, &status, 0, &ru);
    } while (r < 0 && errno == EINTR);
    e.end_ns = MonotonicNs();
    reaped_ = true;
    if (r != pid_) return e;
    e.exited = WIFEXITED(status);
    e.code = e.exited ? WEXITSTATUS(status) : -1;
    e.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    e.cpu_s = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
              static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    return e;
  }

 private:
  static std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (std::string& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
  }

  pid_t pid_ = -1;
  int err_fd_ = -1;
  int64_t start_ns_ = 0;
  bool reaped_ = false;
};

}  // namespace kestovar::bench
