// The metrics file of the built driver: there from the first wait, in the Prometheus text
// format, and after each receipt counting it (registered, or given up and held back).
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "model_rig.h"
#include "prometheus_text.h"
#include "reliability_e2e.h"
#include "reliability_receipts.h"

namespace kestovar {
namespace {

namespace fs = std::filesystem;
using namespace reliability;

// The file's samples once `seen` holds for them (a well-formed file each time), at most 10 s.
std::vector<testing::PromSample> WaitForMetrics(const std::string& path,
                                                const std::function<bool(const std::vector<testing::PromSample>&)>& seen,
                                                std::vector<std::string>* errors) {
  // The body runs before the deadline is checked, so the file is read at least once. On a timeout
  // the samples of the last readable file are returned, and the caller's checks then fail with
  // real values.
  const int64_t deadline = testing::NowMs() + 10'000;
  std::vector<testing::PromSample> samples;
  do {
    std::ifstream in(path);
    if (in.good()) {
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      // Cleared on each read, so the caller sees only what is wrong with the last text and not the
      // faults of earlier polls.
      errors->clear();
      samples = testing::CheckPrometheusText(text, errors);
      if (seen(samples)) return samples;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (testing::NowMs() < deadline);
  return samples;
}

double Sample(const std::vector<testing::PromSample>& samples, const std::string& name,
              const std::map<std::string, std::string>& labels) {
  // The labels must match as a whole map: a sample with one label more or fewer is passed over. -1
  // stands for "no such sample", which keeps a missing line apart from a counter that is there
  // with the value 0.
  for (const auto& s : samples) {
    if (s.name == name && s.labels == labels) return s.value;
  }
  return -1;
}

TEST(AppMetricsEndToEnd, TheFileCountsEachReceiptAsItEnds) {
  testing::TempDir dir;
  for (const char* d : {"ka1", "lock", "metrics"}) fs::create_directories(dir / d);
  RegisterModel model(1, TestIdentity(0x51));
  ServedRegister reg(model, dir / "ttyA");
  RegisterIni r;
  r.device = dir / "ttyA";
  r.path = dir / "ka1/";
  const std::string ini = WriteIni(dir / "k.ini", 100, {r});
  const std::string metrics = dir / "metrics/kestovar.prom";
  {
    std::ifstream in(ini);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The key goes in right after the first line feed, so it belongs to the section that the first
    // line opens.
    text.insert(text.find('\n') + 1, "MetricsFile=" + metrics + "\n");
    // The temporary stream is closed at the end of the statement, so the whole text is on disk
    // before the driver starts.
    std::ofstream(ini) << text;
  }
  testing::ChildProgram driver(KESTOVAR_BIN, {"--config", ini}, {"KESTOVAR_LOCK_DIR=" + dir / "lock"});
  const std::map<std::string, std::string> ka1 = {{"register", "KA1"}, {"port", "COM1"}};
  std::vector<std::string> errors;
  auto samples = WaitForMetrics(metrics, [&](const auto& s) { return Sample(s, "kestovar_register_up", ka1) == 1; }, &errors);
  EXPECT_EQ(errors, std::vector<std::string>{});
  EXPECT_EQ(Sample(samples, "kestovar_register_up", ka1), 1) << driver.err();
  EXPECT_EQ(Sample(samples, "kestovar_receipts_registered_total", ka1), 0);

  std::ofstream(dir / "ka1/r.bon") << SaleLine("BREAD", 150, 2000) << "\n";
  samples = WaitForMetrics(metrics, [&](const auto& s) { return Sample(s, "kestovar_receipts_registered_total", ka1) == 1; },
                           &errors);
  EXPECT_EQ(Sample(samples, "kestovar_receipts_registered_total", ka1), 1) << driver.err();
  EXPECT_EQ(errors, std::vector<std::string>{});

  // The x inside the digits "000020x0" makes that field no number, so the receipt must be given up
  // as a content error and held.
  std::ofstream(dir / "ka1/bad.bon") << "1001BREAD       00000150000020x0201051\n";
  std::map<std::string, std::string> content = ka1;
  content["reason"] = "content_error";
  samples = WaitForMetrics(metrics, [&](const auto& s) { return Sample(s, "kestovar_receipts_held", content) == 1; }, &errors);
  EXPECT_EQ(Sample(samples, "kestovar_receipts_held", content), 1) << driver.err();
  // Read from the same samples as the held count, so one version of the file must show both.
  EXPECT_EQ(Sample(samples, "kestovar_receipts_given_up_total", content), 1);
  EXPECT_EQ(errors, std::vector<std::string>{});
  // The file is written under a .tmp name first; none may be left once it is in place.
  EXPECT_FALSE(fs::exists(metrics + ".tmp"));

  driver.Signal(SIGTERM);
  const testing::ProgramResult end = driver.Wait(10000);
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0) << end.err;
}

}  // namespace
}  // namespace kestovar
