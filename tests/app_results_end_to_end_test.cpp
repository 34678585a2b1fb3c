// Result files with the built driver: the shell and the Python sales application of the
// documentation, taken from docs/configuration.md as they stand, hand in receipts and wait for
// their answers: one registered, one held back for its content.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform_test_support.h"
#include "run_program.h"

namespace kestovar {
namespace {

using testing::ChildProgram;
using testing::ProgramResult;

const std::string kSale = "1001BREAD       0000015000002000201051\n";     // 3.00
const std::string kBadSale = "1001BREAD       00000150000020x0201051\n";  // quantity not a number

// The code block of `language` in the section "## Result files" of docs/configuration.md.
std::string DocExample(const std::string& language) {
  std::ifstream in(KESTOVAR_SOURCE_DIR "/docs/configuration.md");
  const std::string doc((std::istreambuf_iterator<char>(in)), {});
  const size_t section = doc.find("\n## Result files\n");
  const size_t start = doc.find("```" + language + "\n", section);
  const size_t end = doc.find("\n```", start + 1);
  if (section == std::string::npos || start == std::string::npos || end == std::string::npos) return "";
  return doc.substr(start + language.size() + 4, end + 1 - (start + language.size() + 4));
}

class AppResultsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& d : {spool, answers, lock}) std::filesystem::create_directories(d);
    sim = std::make_unique<ChildProgram>(KESTOVAR_SIM_BIN, std::vector<std::string>{"--device-link", link, "--address", "1"});
    ASSERT_TRUE(sim->WaitForErr("serving address", 5000)) << sim->err();
    std::ofstream(dir / "k.ini") << "[General]\nTime2Read=1000\nWake=1\nBrKA=1\n[KA1]\nKANo=1\nComNo=1\nDevice=" << link
                                 << "\nPath=" << spool << "/\nResults=" << answers << "\nDalas=1\nEndDelay=0\n";
    driver = std::make_unique<ChildProgram>(KESTOVAR_BIN, std::vector<std::string>{"--config", dir / "k.ini"},
                                            std::vector<std::string>{"KESTOVAR_LOCK_DIR=" + lock});
    ASSERT_TRUE(driver->WaitForErr("kestovar: started", 5000)) << driver->err();
  }
  void TearDown() override {
    driver->Signal(SIGTERM);
    const ProgramResult r = driver->Wait(10000);
    EXPECT_EQ(r.code, 0) << r.err;
    sim->Signal(SIGTERM);
  }
  // Runs the documentation's example in `language` as the program `interpreter` on a receipt.
  ProgramResult RunExample(const std::string& language, const std::string& receipt) {
    const std::string script = dir / ("example." + language);
    std::ofstream(script) << DocExample(language);
    chmod(script.c_str(), 0755);
    const std::string file = dir / "receipt.txt";
    std::ofstream(file) << receipt;
    return testing::RunToEnd(script, {file}, {"SPOOL=" + spool, "ANSWERS=" + answers}, 30'000);
  }

  testing::TempDir dir;
  std::string spool = dir / "spool";
  std::string answers = dir / "answers";
  std::string lock = dir / "lock";
  std::string link = dir / "tty1";
  std::unique_ptr<ChildProgram> sim;
  std::unique_ptr<ChildProgram> driver;
};

TEST_F(AppResultsEndToEnd, TheShellExampleWaitsForItsReceiptToBeRegistered) {
  ASSERT_NE(DocExample("sh"), "");
  const ProgramResult r = RunExample("sh", kSale);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.code, 0) << r.out << r.err << driver->err();
  EXPECT_NE(r.out.find("\"outcome\":\"registered\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"total\":300"), std::string::npos) << r.out;
  // The receipt is gone from the folder and its answer stays; no temporary file is left.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(spool)) left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty());
  size_t answered = 0;
  for (const auto& e : std::filesystem::directory_iterator(answers)) {
    EXPECT_EQ(e.path().extension(), ".json") << e.path();
    ++answered;
  }
  EXPECT_EQ(answered, 1u);
}

TEST_F(AppResultsEndToEnd, ThePythonExampleTellsAHeldReceiptAndItsReason) {
  ASSERT_NE(DocExample("python"), "");
  const ProgramResult r = RunExample("python", kBadSale);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.code, 1) << r.out << r.err << driver->err();
  EXPECT_EQ(r.out, "held '000020x0' is not a valid integer value\n") << r.err;
  const ProgramResult ok = RunExample("python", kSale);
  EXPECT_EQ(ok.code, 0) << ok.out << ok.err << driver->err();
  EXPECT_EQ(ok.out, "registered \n");
}

}  // namespace
}  // namespace kestovar
