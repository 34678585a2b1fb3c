/*
 * Starts a program with posix_spawn, gathers its stdout and stderr through two pipes and reports
 * how it ended. The constructor leaves the read ends in out_fd_ and err_fd_; WaitForErr and Wait
 * drain them through Pump, which appends to out_ and err_ and sets a descriptor to -1 at end of
 * file. Wait takes both being -1 as the sign that the child is done and reaps it, after which
 * Signal and the destructor leave the pid alone. Deadlines are absolute NowMs values, so repeated
 * Pump calls share one time budget.
 */
#include "run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace kestovar::testing {
namespace {

// Names are compared up to the first '=', so an extra "A=2" drops an inherited "A=1" but keeps
// "AB=1".
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& x : extra) replaced = replaced || x.substr(0, x.find('=')) == name;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The pointers lead into the given strings, which must outlive the result unchanged; the closing
// null marks the end of the list for posix_spawn.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

ChildProgram::ChildProgram(const std::string& path, const std::vector<std::string>& args,
                           const std::vector<std::string>& env) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these descriptors out of the child, while the copies that adddup2 makes at
  // 1 and 2 stay open there.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    throw std::runtime_error("pipe2 failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  std::vector<std::string> argv_s{path};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s = MergedEnvironment(env);
  std::vector<char*> argv = Pointers(argv_s);
  std::vector<char*> envp = Pointers(env_s);
  const int r = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // With a write end still open here, the pipes would not report end of file and Wait would run to
  // its deadline.
  close(out_pipe[1]);
  close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  // posix_spawn returns the error number itself. The destructor does not run after a throwing
  // constructor, so the read ends are closed here.
  if (r != 0) {
    close(out_fd_);
    close(err_fd_);
    throw std::runtime_error("cannot start " + path + ": " + std::strerror(r));
  }
}

ChildProgram::~ChildProgram() {
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

void ChildProgram::Pump(int64_t deadline_ms) {
  // poll ignores negative descriptors, so a stream that has already ended needs no special case.
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  const int64_t left = deadline_ms - NowMs();
  if (left < 0) return;
  const int r = poll(fds, 2, static_cast<int>(left));
  if (r <= 0) return;
  int* fd_of[2] = {&out_fd_, &err_fd_};
  std::string* text_of[2] = {&out_, &err_};
  for (int k = 0; k < 2; ++k) {
    if (fds[k].fd < 0 || fds[k].revents == 0) continue;
    char buf[4096];
    const ssize_t n = read(fds[k].fd, buf, sizeof buf);
    if (n > 0) {
      text_of[k]->append(buf, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      // Zero bytes mean end of file. EINTR and EAGAIN leave the stream open for the next Pump.
      close(*fd_of[k]);
      *fd_of[k] = -1;
    }
  }
}

bool ChildProgram::WaitForErr(const std::string& text, int64_t timeout_ms) {
  const int64_t deadline = NowMs() + timeout_ms;
  while (err_.find(text) == std::string::npos) {
    if (NowMs() >= deadline || (out_fd_ < 0 && err_fd_ < 0)) return false;
    Pump(deadline);
  }
  return true;
}

void ChildProgram::Signal(int sig) {
  if (!reaped_) kill(pid_, sig);
}

ProgramResult ChildProgram::Wait(int64_t timeout_ms) {
  ProgramResult result;
  const int64_t start = NowMs();
  const int64_t deadline = start + timeout_ms;
  // The child holds its outputs until it ends, so both closing means it has exited.
  while ((out_fd_ >= 0 || err_fd_ >= 0) && NowMs() < deadline) Pump(deadline);
  if (out_fd_ >= 0 || err_fd_ >= 0) {
    result.timed_out = true;
    kill(pid_, SIGKILL);
  }
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  result.ms = NowMs() - start;
  // After a kill at the deadline the defaults stay, so the SIGKILL is not reported as the child's
  // own end.
  if (!result.timed_out) {
    result.exited = WIFEXITED(status);
    if (result.exited) result.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  }
  result.out = out_;
  result.err = err_;
  return result;
}

ProgramResult RunToEnd(const std::string& path, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, int64_t timeout_ms) {
  // Taken before the spawn, so the reported time includes starting the program.
  const int64_t start = NowMs();
  ChildProgram child(path, args, env);
  ProgramResult r = child.Wait(timeout_ms);
  r.ms = NowMs() - start;
  return r;
}

}  // namespace kestovar::testing
