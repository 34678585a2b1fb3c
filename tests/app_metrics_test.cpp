// The metrics file: its text in the Prometheus exposition format (checked by the format's own
// rules), what it counts, the classes its reasons fall into, its replacement by rename, and the
// chore that writes it at least every minute however long the driver sleeps.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/metrics.h"
#include "app/status_clock.h"
#include "platform/status_signal.h"
#include "platform/stop.h"
#include "portable_support.h"
#include "prometheus_text.h"
#include "virtual_clock.h"

namespace kestovar {
namespace {

using testing::PromSample;

// The value of the sample of `name` with exactly `labels`; NaN when there is none.
double Value(const std::vector<PromSample>& samples, const std::string& name,
             const std::map<std::string, std::string>& labels = {}) {
  // The label map must be equal as a whole. NaN is unequal to every number, so a comparison with
  // an expected value fails when the sample is missing, while std::isnan can still ask for its
  // absence.
  for (const PromSample& s : samples) {
    if (s.name == name && s.labels == labels) return s.value;
  }
  return std::numeric_limits<double>::quiet_NaN();
}

// Sets just the index and the port; the tests fill in the other fields they need, and the rest
// keep their defaults.
RegisterStatus Register(int index, const std::string& port) {
  RegisterStatus r;
  r.index = index;
  r.port = port;
  return r;
}

TEST(AppMetrics, TheFileIsPrometheusTextWithWhatTheDriverDid) {
  MetricsCounts counts;
  // Register 1 gets two registered receipts and one given up, register 2 two given up. The last
  // number is the time of the outcome in milliseconds, which the age check below depends on.
  counts.Count(1, ReceiptOutcome{"/srv/ka1/a.bon", true, "", 10'000});
  counts.Count(1, ReceiptOutcome{"/srv/ka1/b.bon", true, "", 50'000});
  counts.Count(1, ReceiptOutcome{"/srv/ka1/c.bon", false, "register sum 12.40 differs from file total 12.34; receipt left open", 51'000});
  counts.Count(2, ReceiptOutcome{"/srv/ka2/d.bon", false, "register does not answer", 52'000});
  counts.Count(2, ReceiptOutcome{"/srv/ka2/e.bon", false, "register does not answer", 53'000});
  // Asking also clears the mark: the second call, with nothing counted in between, must say false.
  EXPECT_TRUE(counts.TakeChanged());
  EXPECT_FALSE(counts.TakeChanged());

  MetricsSnapshot snap;
  RegisterStatus a = Register(1, "COM1");
  a.answering = true;
  // Two of the three reasons are content errors with different wording, so they must add up to one
  // sample of 2, while the third gives close_unknown its 1.
  a.held = {{"x.bon", "'000020x0' is not a valid integer value"}, {"y.bon", "Range check error"},
            {"z.bon", "close outcome unknown (no reply to the close; register sum unknown)"}};
  RegisterStatus b = Register(2, "COM2");
  b.answered_at_startup = true;
  // It answered at start-up but does not now; the up gauge has to follow the present state and be
  // 0.
  b.answering = false;
  // Index 10 gives the label KA10. Nothing is counted for it, and its samples must still be
  // written with 0.
  RegisterStatus c = Register(10, "COM9");
  c.port_error = PortFailure{"COM9 (/dev/ttyUSB9): cannot open: Permission denied", "Permission denied"};
  snap.registers = {a, b, c};
  snap.totals = counts.Get();
  snap.now_ms = 62'500;
  snap.started_ms = 1'000;
  // Set to false the journal gauge reads 0; left unset, as in the fresh snapshot further down, its
  // line is missing altogether.
  snap.journal_writable = false;

  const std::string text = FormatMetrics(snap);
  std::vector<std::string> errors;
  const std::vector<PromSample> samples = testing::CheckPrometheusText(text, &errors);
  EXPECT_EQ(errors, std::vector<std::string>{}) << text;

  EXPECT_EQ(Value(samples, "kestovar_build_info", {{"version", KESTOVAR_VERSION}}), 1);
  EXPECT_EQ(Value(samples, "kestovar_registers"), 3);
  // The two labels that the samples of one register carry; the map must be complete because Value
  // compares it whole.
  const auto reg = [](const char* n, const char* port) {
    return std::map<std::string, std::string>{{"register", n}, {"port", port}};
  };
  EXPECT_EQ(Value(samples, "kestovar_receipts_registered_total", reg("KA1", "COM1")), 2);
  EXPECT_EQ(Value(samples, "kestovar_receipts_registered_total", reg("KA2", "COM2")), 0);
  EXPECT_EQ(Value(samples, "kestovar_receipts_registered_total", reg("KA10", "COM9")), 0);
  // Adds the reason to a copy of the register's labels, for the series that are split by reason.
  auto with = [&](const char* n, const char* port, const char* reason) {
    auto l = reg(n, port);
    l["reason"] = reason;
    return l;
  };
  EXPECT_EQ(Value(samples, "kestovar_receipts_given_up_total", with("KA1", "COM1", "sums_differ")), 1);
  EXPECT_EQ(Value(samples, "kestovar_receipts_given_up_total", with("KA2", "COM2", "no_answer")), 2);
  EXPECT_EQ(Value(samples, "kestovar_receipts_held", with("KA1", "COM1", "content_error")), 2);
  EXPECT_EQ(Value(samples, "kestovar_receipts_held", with("KA1", "COM1", "close_unknown")), 1);
  EXPECT_EQ(Value(samples, "kestovar_register_up", reg("KA1", "COM1")), 1);
  EXPECT_EQ(Value(samples, "kestovar_register_up", reg("KA2", "COM2")), 0);
  EXPECT_EQ(Value(samples, "kestovar_register_up", reg("KA10", "COM9")), 0);
  EXPECT_EQ(Value(samples, "kestovar_register_port_error", reg("KA10", "COM9")), 1);
  EXPECT_EQ(Value(samples, "kestovar_register_port_error", reg("KA1", "COM1")), 0);
  // Counted from the last registered receipt: 62'500 - 50'000 ms = 12.5 s. The receipts given up
  // later, at 51'000 to 53'000, do not reset the age.
  EXPECT_DOUBLE_EQ(Value(samples, "kestovar_seconds_since_last_receipt"), 12.5);
  EXPECT_EQ(Value(samples, "kestovar_journal_writable"), 0);

  // Before any receipt the age counts from the start; without a journal there is no such line.
  MetricsSnapshot fresh;
  // No receipt has been counted, so the start takes its place: 31'000 - 1'000 ms = 30 s.
  fresh.now_ms = 31'000;
  fresh.started_ms = 1'000;
  const std::vector<PromSample> none = testing::CheckPrometheusText(FormatMetrics(fresh), &errors);
  EXPECT_EQ(errors, std::vector<std::string>{});
  EXPECT_DOUBLE_EQ(Value(none, "kestovar_seconds_since_last_receipt"), 30.0);
  EXPECT_TRUE(std::isnan(Value(none, "kestovar_journal_writable")));
}

// The checker the test above relies on finds what breaks the format.
TEST(AppMetrics, TheFormatCheckerFindsWhatBreaksTheFormat) {
  const char* const bad[] = {
      "# TYPE a gauge\na 1",                        // no line feed at the end
      "a 1\n",                                      // no TYPE
      "# TYPE a gauge\na{x=\"1\"} 1\na{x=\"1\"} 2\n",  // the same series twice
      "# TYPE a gauge\na 1 1700000000000\n",         // a timestamp
      "# TYPE a gauge\n# TYPE b gauge\na 1\nb 1\na 2\n",  // a's group split
      "# TYPE a gauge\na{x=\"\\t\"} 1\n",           // an escape the format has not
      "# TYPE a counter\na 1\n",                    // a counter not named _total
      "# TYPE a gauge\na one\n",                    // not a float
      "# TYPE 1a gauge\n",                          // not a metric name
      "# TYPE a gauge\na{__x=\"1\"} 1\n",            // a reserved label name
      "# TYPE a gauge\na 1\n# HELP a late\n",        // HELP after the samples
  };
  for (const char* text : bad) {
    // Names the text in the failure message, as the loop would otherwise not show which one got
    // through.
    SCOPED_TRACE(text);
    std::vector<std::string> errors;
    testing::CheckPrometheusText(text, &errors);
    EXPECT_FALSE(errors.empty());
  }
  std::vector<std::string> errors;
  // The counterpart, a text that must pass: escaped backslash and line feed in HELP, a blank line,
  // all three label escapes (quote, backslash, line feed), a comma after the last label, and +Inf
  // as a value.
  testing::CheckPrometheusText("# HELP a it\\\\s \\n fine\n# TYPE a gauge\n\na{x=\"q\\\"\\\\\\n\",} +Inf\n", &errors);
  EXPECT_EQ(errors, std::vector<std::string>{});
}

TEST(AppMetrics, ReasonsFallIntoFewClasses) {
  // Several texts share words across classes, so the order of the tests in ReasonClass matters:
  // "Permission denied" occurs in a port error and in a failed deletion, and "register sum" in
  // sums_differ as well as in close_unknown. A reason that fits nothing must become "other".
  const std::pair<const char*, const char*> cases[] = {
      {"register does not answer", "no_answer"},
      {"COM3 (/dev/ttyUSB0): cannot open: Permission denied", "port_error"},
      {"COM3 (/dev/ttyUSB0): write timed out", "port_error"},
      {"'150     ' is not a valid integer value", "content_error"},
      {"the file is larger than MaxReceiptBytes (16777216 bytes)", "content_error"},
      {"file is held by another program", "busy"},
      {"file is read-only: the driver must delete it", "busy"},
      {"register sum 12.40 differs from file total 12.34; receipt left open", "sums_differ"},
      {"close outcome unknown (no reply to the close; register sum 0.00)", "close_unknown"},
      {"receipt registered but the file cannot be deleted: Permission denied", "not_deleted"},
      {"another register answers (identity 01, expected 02)", "wrong_register"},
      {"keyboard lock refused (result 1)", "refused"},
      {"journal /var/lib/kestovar: cannot write: No space left on device", "journal"},
      {"sum query failed", "register_error"},
      {"something new", "other"},
  };
  for (const auto& [reason, cls] : cases) EXPECT_EQ(ReasonClass(reason), cls) << reason;
}

TEST(AppMetrics, TheFileIsReplacedWholeAndAFailureIsSaidOnce) {
  testing::TempDir dir;
  std::vector<std::string> lines;
  // The reporter's lines are collected here instead of being printed, so the test can count them.
  ErrorReporter reporter([&lines](const std::string& l) { lines.push_back(l); });
  const std::string path = dir / "kestovar.prom";
  MetricsFile file(path, reporter);
  // A file never written is due at once, even at time 0.
  EXPECT_TRUE(file.Due(0, kMetricsEveryMs));
  file.Write("# TYPE a gauge\na 1\n", 1000);
  // The interval runs from the time handed to Write, 1000 here: one millisecond short of it is not
  // due, the exact end is.
  EXPECT_FALSE(file.Due(1000 + kMetricsEveryMs - 1, kMetricsEveryMs));
  EXPECT_TRUE(file.Due(1000 + kMetricsEveryMs, kMetricsEveryMs));
  // Write does not ask Due itself: this one comes well inside the interval and must still replace
  // the text.
  file.Write("# TYPE a gauge\na 2\n", 2000);
  std::ifstream in(path);
  // Comparing the whole content shows that the second text replaced the first and was not appended
  // to it.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "# TYPE a gauge\na 2\n");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  EXPECT_TRUE(lines.empty());

  // The folder does not exist, so both writes fail; the second failure must add no further line.
  MetricsFile nowhere(dir / "no/such/folder/kestovar.prom", reporter);
  nowhere.Write("x\n", 1);
  nowhere.Write("x\n", 2);
  ASSERT_EQ(lines.size(), 1u);
  // The message names the .tmp file, since that is where the write fails. What follows the prefix
  // is the system's own wording, so it is not compared.
  EXPECT_EQ(lines[0].rfind("kestovar: cannot write the metrics file: " + dir / "no/such/folder/kestovar.prom.tmp: ", 0), 0u)
      << lines[0];
}

// However long a sleep (Time2Read=0 sleeps for ever), the chore runs at least every interval,
// and the sleep still ends at its own deadline.
TEST(AppMetrics, TheChoreRunsAtLeastEveryMinuteOfALongSleep) {
  std::unique_ptr<StopSignal> stop = NewStopSignal();
  VirtualClock inner;
  inner.SetStop(stop.get());
  std::unique_ptr<StatusRequest> request = NewStatusRequest();
  StatusClock clock(inner, *request, [] {});
  std::vector<int64_t> runs;
  // The chore notes the virtual time of each run, so the spacing can be checked exactly.
  clock.SetChore([&] { runs.push_back(inner.NowMs()); }, kMetricsEveryMs);
  // True means that the sleep reached its deadline; no stop is requested in this test.
  EXPECT_TRUE(clock.SleepUntil(10 * kMetricsEveryMs + 500));
  EXPECT_EQ(inner.NowMs(), 10 * kMetricsEveryMs + 500);
  // Eleven runs one interval apart span ten intervals. The sleep is just 500 ms longer than that,
  // so the first run must come within its first 500 ms, and the remainder leaves no room for a
  // twelfth.
  ASSERT_EQ(runs.size(), 11u);
  for (size_t k = 1; k < runs.size(); ++k) EXPECT_EQ(runs[k] - runs[k - 1], kMetricsEveryMs);
}

}  // namespace
}  // namespace kestovar
