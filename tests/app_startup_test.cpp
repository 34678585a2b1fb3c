// Start-up on virtual time against register models: the order of folders and probes, a register
// that does not answer, a port that cannot be opened, no registers, a stop, a configuration error.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/startup.h"
#include "config/configuration.h"
#include "config/ini.h"
#include "jobs/report.h"
#include "link/frame.h"
#include "model_port.h"
#include "model_rig.h"
#include "ops/codes.h"
#include "platform/files.h"
#include "platform/stop.h"
#include "register_model.h"
#include "portable_support.h"
#include "virtual_clock.h"

namespace kestovar {
namespace {

constexpr int64_t kSleep = 160;               // between a request and the collection
constexpr int64_t kNoReply = kSleep + 1001;   // an exchange nobody answers
constexpr int64_t kPause1000NoDalas = 4200;   // and with Dalas false

// Records every folder the start-up asks for, with the time and the number of requests written
// before it, so folders and probes can be put in one order.
class RecordingFiles : public FileSystemWrapper {
 public:
  RecordingFiles(FileSystem& target, VirtualClock& clock, const ModelPorts& ports)
      : FileSystemWrapper(target), clock_(clock), ports_(ports) {}
  bool CreateDirectory(const std::string& path) override {
    created.push_back({path, clock_.NowMs(), ports_.sent().size()});
    return FileSystemWrapper::CreateDirectory(path);
  }
  struct Created {
    std::string path;
    int64_t at_ms;
    size_t sends_before;
  };
  std::vector<Created> created;

 private:
  VirtualClock& clock_;
  const ModelPorts& ports_;
};

std::string IdentityHex(const RegisterModel::Identity& id) { return BytesToHex(id.data(), id.size()); }

std::string ProbeText(uint8_t address) { return RequestHead(address) + "1000"; }

struct StartupRig {
  StartupRig() {
    clock.SetStop(stop.get());
    ports.Attach(1, m1);
    ports.Attach(2, m2);
    ports.Attach(3, m3);
  }

  // Folders and requests in the order they happened: "<ms> mkdir <path>", "<ms> > <request>".
  std::vector<std::string> Events() const {
    std::vector<std::string> out;
    size_t c = 0;
    for (size_t k = 0; k <= ports.sent().size(); ++k) {
      for (; c < files.created.size() && files.created[c].sends_before == k; ++c) {
        out.push_back(std::to_string(files.created[c].at_ms) + " mkdir " + files.created[c].path);
      }
      if (k == ports.sent().size()) break;
      const std::string& h = ports.sent()[k].hex;
      out.push_back(std::to_string(ports.sent()[k].at_ms) + " > " + h.substr(0, h.size() - 2));
    }
    return out;
  }

  StartupEnd Run(const std::string& ini) {
    return FormCreate(ctx, IniFile::Parse(ini), reporter, &settings);
  }

  testing::TempDir dir;
  VirtualClock clock;
  ModelPorts ports{clock};
  RegisterModel m1{1, TestIdentity(0x11)};
  RegisterModel m2{2, TestIdentity(0x21)};
  RegisterModel m3{3, TestIdentity(0x31)};
  std::unique_ptr<FileSystem> real_files = NewSystemFileSystem();
  RecordingFiles files{*real_files, clock, ports};
  CountingBeeper beeper;
  std::unique_ptr<StopSignal> stop = NewStopSignal();
  State state;
  Context ctx{state, clock, ports, files, beeper, *stop, nullptr};
  std::vector<std::string> errors;
  std::vector<std::string> notices;  // start-up, receipt and answering lines
  // Error lines only; the healthy driver's lines are in `notices`.
  ErrorReporter reporter{[this](const std::string& l, LineKind kind) {
    (kind == LineKind::kError || kind == LineKind::kReason ? errors : notices).push_back(l);
  }};
  Settings settings;
};

// Three registers on COM1..COM3 at addresses 1..3; `ka2` is added to KA2's section.
std::string ThreeRegisters(const std::string& d, const std::string& ka2 = "Dalas=1\n") {
  return "[General]\nTime2Read=250\nBrKA=3\n"
         "[KA1]\nKANo=1\nComNo=1\nDalas=1\nPath=" + d + "/ka1/\n"
         "[KA2]\nKANo=2\nComNo=2\nPath=" + d + "/ka2\n" + ka2 +
         "[KA3]\nKANo=3\nComNo=3\nDalas=1\nPath=" + d + "/ka3/r\n";
}

TEST(AppStartup, FoldersAndProbesInOrderOverThreeRegisters) {
  StartupRig rig;
  const std::string d = rig.dir.path();
  rig.state.ArticleNumber = 7;
  rig.state.ErrorFlag = true;
  rig.state.CurrentIndex = 9;

  ASSERT_EQ(rig.Run(ThreeRegisters(d)), StartupEnd::kDone);

  // Each probe is answered at once, so each costs the 160 ms sleep. KA2's Path is a file-name
  // prefix in the existing folder d: nothing to create. KA3's folder is the part before "r".
  const std::vector<std::string> want = {
      "0 mkdir " + d + "/ka1",
      "0 > " + ProbeText(1),
      std::to_string(kSleep) + " > " + ProbeText(2),
      std::to_string(2 * kSleep) + " mkdir " + d + "/ka3",
      std::to_string(2 * kSleep) + " > " + ProbeText(3),
  };
  EXPECT_EQ(rig.Events(), want);
  EXPECT_TRUE(std::filesystem::is_directory(d + "/ka1"));
  EXPECT_FALSE(std::filesystem::exists(d + "/ka2"));
  EXPECT_TRUE(std::filesystem::is_directory(d + "/ka3"));

  EXPECT_EQ(rig.state.Registers[1].StartTime, 0);
  EXPECT_EQ(rig.state.Registers[2].StartTime, kSleep);
  EXPECT_EQ(rig.state.Registers[3].StartTime, 2 * kSleep);
  EXPECT_EQ(rig.state.Registers[1].Ident, ReplyHex(1, CMD_PROBE, IdentityHex(TestIdentity(0x11))));
  EXPECT_EQ(rig.state.Registers[2].Ident, ReplyHex(2, CMD_PROBE, IdentityHex(TestIdentity(0x21))));
  EXPECT_EQ(rig.state.Registers[3].Ident, ReplyHex(3, CMD_PROBE, IdentityHex(TestIdentity(0x31))));
  EXPECT_EQ(rig.state.Registers[1].Ident.size(), 28u);

  EXPECT_EQ(rig.state.ArticleNumber, 0);
  EXPECT_FALSE(rig.state.ErrorFlag);
  EXPECT_EQ(rig.state.CurrentIndex, 3);
  EXPECT_EQ(rig.state.CurrentAddress, 3);
  EXPECT_EQ(rig.settings.Time2Read, 250u);
  EXPECT_EQ(rig.beeper.beeps, 0);
  EXPECT_TRUE(rig.errors.empty());
}

TEST(AppStartup, ASilentRegisterBeepsThreeTimesAndStartupGoesOn) {
  StartupRig rig;
  const std::string d = rig.dir.path();
  rig.m2.faults().Add(FaultRule::Always().Do(Fault::Silent()));

  // KA2 without Dalas: each failed attempt is an exchange nobody answers plus a stretched pause.
  ASSERT_EQ(rig.Run(ThreeRegisters(d, "Dalas=0\n")), StartupEnd::kDone);

  const int64_t attempt = kNoReply + kPause1000NoDalas;
  const int64_t t2 = kSleep;
  const int64_t t3 = t2 + 3 * attempt;
  const std::vector<std::string> want = {
      "0 mkdir " + d + "/ka1",
      "0 > " + ProbeText(1),
      std::to_string(t2) + " > " + ProbeText(2),
      std::to_string(t2 + attempt) + " > " + ProbeText(2),
      std::to_string(t2 + 2 * attempt) + " > " + ProbeText(2),
      std::to_string(t3) + " mkdir " + d + "/ka3",
      std::to_string(t3) + " > " + ProbeText(3),
  };
  EXPECT_EQ(rig.Events(), want);
  EXPECT_EQ(rig.beeper.beeps, 3);
  EXPECT_EQ(rig.state.Registers[2].Ident, "");
  EXPECT_EQ(rig.state.Registers[3].Ident, ReplyHex(3, CMD_PROBE, IdentityHex(TestIdentity(0x31))));
  EXPECT_EQ(rig.state.Registers[3].StartTime, t3);
  EXPECT_TRUE(rig.errors.empty());  // no answer is not an error of the port
}

TEST(AppStartup, APortErrorIsReportedAndStartupGoesOn) {
  StartupRig rig;
  const std::string d = rig.dir.path();
  // KA2 on COM5, where nothing is attached: opening it fails.
  const std::string ini = "[General]\nBrKA=3\n"
                          "[KA1]\nKANo=1\nComNo=1\nDalas=1\nPath=" + d + "/ka1/\n"
                          "[KA2]\nKANo=2\nComNo=5\nDalas=1\nPath=" + d + "/ka2/\n"
                          "[KA3]\nKANo=3\nComNo=3\nDalas=1\nPath=" + d + "/ka3/\n";
  ASSERT_EQ(rig.Run(ini), StartupEnd::kDone);

  ASSERT_EQ(rig.errors.size(), 1u);
  // The port's error names the port itself: it is not named twice.
  EXPECT_EQ(rig.errors[0].rfind("kestovar: KA2: COM5: ", 0), 0u) << rig.errors[0];
  EXPECT_NE(rig.errors[0].find("cannot open"), std::string::npos) << rig.errors[0];
  const std::vector<std::string> want = {
      "0 mkdir " + d + "/ka1",
      "0 > " + ProbeText(1),
      std::to_string(kSleep) + " mkdir " + d + "/ka2",
      std::to_string(kSleep) + " mkdir " + d + "/ka3",
      std::to_string(kSleep) + " > " + ProbeText(3),
  };
  EXPECT_EQ(rig.Events(), want);
  EXPECT_EQ(rig.state.Registers[2].Ident, "");
  EXPECT_EQ(rig.state.Registers[3].Ident.size(), 28u);
  EXPECT_EQ(rig.state.CurrentIndex, 3);
}

TEST(AppStartup, NoRegistersNothingProbedNoFolder) {
  StartupRig rig;
  const std::string d = rig.dir.path();
  ASSERT_EQ(rig.Run("[General]\nBrKA=0\n[KA1]\nKANo=1\nComNo=1\nPath=" + d + "/ka1/\n"),
            StartupEnd::kDone);
  EXPECT_TRUE(rig.Events().empty());
  EXPECT_EQ(rig.ports.opens(), 0u);
  EXPECT_EQ(rig.state.RegisterCount, 0);
  EXPECT_EQ(rig.state.CurrentIndex, 1);
  EXPECT_FALSE(std::filesystem::exists(d + "/ka1"));
}

TEST(AppStartup, AFolderThatCannotBeMadeIsReportedAndPassedOver) {
  StartupRig rig;
  const std::string d = rig.dir.path();
  ASSERT_EQ(rig.Run("[KA1]\nKANo=1\nComNo=1\nDalas=1\nPath=" + d + "/no/such/\n"),
            StartupEnd::kDone);
  const std::vector<std::string> want = {"0 mkdir " + d + "/no/such", "0 > " + ProbeText(1)};
  EXPECT_EQ(rig.Events(), want);
  EXPECT_FALSE(std::filesystem::exists(d + "/no"));
  EXPECT_EQ(rig.errors, std::vector<std::string>{"kestovar: KA1 (COM1): cannot create the receipt folder " +
                                                 d + "/no/such: " + d + "/no does not exist"});
  EXPECT_EQ(rig.state.Registers[1].Ident.size(), 28u);
}

TEST(AppStartup, AResultsFolderIsMadeAsTheReceiptFolderIs) {
  StartupRig rig;
  const std::string d = rig.dir.path();
  ASSERT_EQ(rig.Run("[General]\nBrKA=2\n[KA1]\nKANo=1\nComNo=1\nDalas=1\nPath=" + d + "/ka1/\nResults=" + d +
                    "/answers\n[KA2]\nKANo=2\nComNo=2\nDalas=1\nPath=" + d + "/ka2/\nResults=" + d + "/no/answers/\n"),
            StartupEnd::kDone);
  EXPECT_TRUE(std::filesystem::is_directory(d + "/answers"));
  EXPECT_EQ(rig.errors, std::vector<std::string>{"kestovar: KA2 (COM2): cannot create the results folder " + d +
                                                 "/no/answers: " + d + "/no does not exist"});
}

TEST(AppStartup, AStopDuringAProbeEndsStartup) {
  StartupRig rig;
  const std::string d = rig.dir.path();
  rig.m2.faults().Add(FaultRule::Always().Do(Fault::Silent()));
  rig.clock.RequestStopAt(3000);  // inside KA2's probe

  EXPECT_EQ(rig.Run(ThreeRegisters(d)), StartupEnd::kStopped);
  EXPECT_EQ(rig.clock.NowMs(), 3000);
  EXPECT_EQ(rig.state.CurrentIndex, 2);
  EXPECT_FALSE(std::filesystem::exists(d + "/ka3"));
  for (const auto& s : rig.ports.sent()) EXPECT_NE(s.com_no, 3);
}

TEST(AppStartup, AConfigurationErrorStopsBeforeAnyFolderOrProbe) {
  StartupRig rig;
  const std::string d = rig.dir.path();
  rig.state.ArticleNumber = 5;
  const std::string ini = "[General]\nBrKA=2\n[KA1]\nKANo=1\nPath=" + d +
                          "/ka1/\n[KA2]\nEndDelay=70000\n";
  EXPECT_THROW(rig.Run(ini), ConfigRangeError);
  EXPECT_TRUE(rig.Events().empty());
  EXPECT_EQ(rig.state.Registers[1].KANo, 1);  // stored before the error
  EXPECT_EQ(rig.state.ArticleNumber, 0);
}

TEST(AppStartup, ReceiptFolderOfAPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"/srv/ka1/", "/srv/ka1"}, {"/srv/ka1/r", "/srv/ka1"}, {"/srv/ka1//", "/srv/ka1"},
      {"/x", "/"},               {"/", "/"},                 {"r", ""},
      {"", ""},                  {"ka1/", "ka1"},            {"a/b/c", "a/b"},
  };
  for (const auto& [path, folder] : cases) EXPECT_EQ(ReceiptFolder(path), folder) << path;
}

}  // namespace
}  // namespace kestovar
