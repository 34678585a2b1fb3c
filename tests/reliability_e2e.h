#pragma once
// For the reliability tests that run the built driver: a simulated register served on a pty in
// this process, whose frames a test can wait for; a configuration file; and a way to run the
// driver as an unprivileged user in a folder that user owns (tests run as root in CI, and root
// ignores file permissions and the exclusive use of a port).
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform_test_support.h"
#include "pty_server.h"
#include "register_model.h"
#include "run_program.h"

namespace kestovar::reliability {

// Who runs the driver: the test's own user when it is not root, else an unprivileged account
// through setpriv or runuser. `why_not` says why that cannot be done here.
struct RunAs {
  bool possible = false;
  std::string why_not;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<std::string> prefix;  // the command that drops to the user, before the program
};

inline RunAs FindUnprivileged() {
  RunAs r;
  if (geteuid() != 0) {
    r.possible = true;
    r.uid = geteuid();
    r.gid = getegid();
    return r;
  }
  const passwd* pw = getpwnam("nobody");
  if (pw == nullptr) {
    r.why_not = "running as root and there is no user 'nobody' to drop to";
    return r;
  }
  r.uid = pw->pw_uid;
  r.gid = pw->pw_gid;
  const std::string uid = std::to_string(r.uid), gid = std::to_string(r.gid);
  for (const char* p : {"/usr/bin/setpriv", "/bin/setpriv"}) {
    if (access(p, X_OK) == 0) {
      r.prefix = {p, "--reuid=" + uid, "--regid=" + gid, "--clear-groups", "--no-new-privs", "--"};
      break;
    }
  }
  if (r.prefix.empty()) {
    for (const char* p : {"/usr/sbin/runuser", "/sbin/runuser"}) {
      if (access(p, X_OK) == 0) r.prefix = {p, "-u", "nobody", "--"};
    }
  }
  if (r.prefix.empty()) {
    r.why_not = "running as root and neither setpriv nor runuser is installed to drop to 'nobody'";
    return r;
  }
  r.possible = true;
  return r;
}

// Hands a path (and, for a folder, everything in it) to the user.
inline void GiveTo(const RunAs& who, const std::string& path) {
  if (geteuid() != 0) return;
  namespace fs = std::filesystem;
  if (lchown(path.c_str(), who.uid, who.gid) != 0) throw std::runtime_error("cannot chown " + path);
  if (fs::is_directory(fs::symlink_status(path))) {
    for (const auto& e : fs::recursive_directory_iterator(path)) {
      if (lchown(e.path().c_str(), who.uid, who.gid) != 0) throw std::runtime_error("cannot chown " + e.path().string());
    }
  }
}

// A register served on a pty in this process. Every frame the driver writes can be waited for.
class ServedRegister {
 public:
  ServedRegister(RegisterModel& model, const std::string& link)
      : ServedRegister(std::vector<RegisterModel*>{&model}, link) {}
  ServedRegister(std::vector<RegisterModel*> models, const std::string& link)
      : server_(std::make_unique<PtyRegisterServer>(std::move(models), link)) {
    server_->OnFrame([this](int64_t, const std::string& hex) {
      std::lock_guard<std::mutex> lock(mu_);
      frames_.push_back(hex);
      cv_.notify_all();
    });
    server_->Start();
  }

  PtyRegisterServer& server() { return *server_; }
  // Lets `who` open the pty (its slave belongs to whoever made it).
  void OpenTo(const RunAs& who) {
    if (geteuid() == 0 && chown(server_->SlavePath().c_str(), who.uid, who.gid) != 0) {
      throw std::runtime_error("cannot chown " + server_->SlavePath());
    }
  }
  // Stops serving: the pty closes and the link goes, as a device that is unplugged.
  void Unplug() { server_.reset(); }

  // Waits until `seen` holds for the frames so far (hex, checksum included), at most timeout_ms.
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& seen, int64_t timeout_ms) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return seen(frames_); });
  }
  std::vector<std::string> Frames() {
    std::lock_guard<std::mutex> lock(mu_);
    return frames_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> frames_;
  std::unique_ptr<PtyRegisterServer> server_;
};

// How many frames start with `prefix` (a request's text without its checksum).
inline size_t Count(const std::vector<std::string>& frames, const std::string& prefix) {
  size_t n = 0;
  for (const std::string& f : frames) n += f.rfind(prefix, 0) == 0;
  return n;
}

// Settings of one register for the configuration file.
struct RegisterIni {
  int kano = 1;
  std::string device;
  std::string path;  // with its trailing "/"
  bool artik = true;
  bool dalas = true;
  std::string extra;  // more "Key=Value" lines
  std::string raz = "bon";
};

inline std::string WriteIni(const std::string& file, int time2read, const std::vector<RegisterIni>& regs) {
  std::ofstream out(file);
  out << "[General]\nTime2Read=" << time2read << "\nBrKA=" << regs.size() << "\n";
  for (size_t i = 0; i < regs.size(); ++i) {
    const RegisterIni& r = regs[i];
    out << "[KA" << i + 1 << "]\nKANo=" << r.kano << "\nComNo=" << i + 1 << "\nDevice=" << r.device
        << "\nPath=" << r.path << "\nRaz=" << r.raz << "\nArtik=" << r.artik << "\nDalas=" << r.dalas << "\nEndDelay=0\n"
        << r.extra;
  }
  return file;
}

// The built driver with its arguments, as `who` runs it.
inline std::vector<std::string> DriverCommand(const RunAs& who, const std::string& bin,
                                              const std::vector<std::string>& args) {
  std::vector<std::string> cmd = who.prefix;
  cmd.push_back(bin);
  cmd.insert(cmd.end(), args.begin(), args.end());
  return cmd;
}

// Starts a command (its first word the program).
inline std::unique_ptr<testing::ChildProgram> Start(const std::vector<std::string>& cmd,
                                                    const std::vector<std::string>& env = {}) {
  return std::make_unique<testing::ChildProgram>(cmd[0], std::vector<std::string>(cmd.begin() + 1, cmd.end()), env);
}

// A folder the user owns, holding a copy of the built driver the user can run (the build folder
// may lie where the user cannot reach it).
class UserFolder {
 public:
  explicit UserFolder(const RunAs& who) : who_(who) {
    namespace fs = std::filesystem;
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::create_directories(dir / "bin");
    fs::copy_file(KESTOVAR_BIN, bin());
    fs::permissions(bin(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(dir / "lock");
  }
  std::string bin() const { return dir / "bin/kestovar"; }
  std::string operator/(const std::string& name) const { return dir / name; }
  // Hands everything made so far to the user.
  void Hand() { GiveTo(who_, dir.path()); }
  std::vector<std::string> Env() const { return {"KESTOVAR_LOCK_DIR=" + (dir / "lock")}; }

  testing::TempDir dir;

 private:
  const RunAs& who_;
};

// A test whose driver runs as an unprivileged user in a folder of that user's; skipped where
// that cannot be done. A derived SetUp returns at once when IsSkipped().
class UnprivilegedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    who = FindUnprivileged();
    if (!who.possible) GTEST_SKIP() << who.why_not;
    u = std::make_unique<UserFolder>(who);
  }

  RunAs who;
  std::unique_ptr<UserFolder> u;
};

}  // namespace kestovar::reliability
