/*
 * Counts receipt outcomes, renders them with the registers' state in the Prometheus text format,
 * and writes the text to a file. Outcomes enter through MetricsCounts::Count, where ReasonClass
 * turns a failure's free text into one of a few labels; Get copies the totals out for a snapshot.
 * FormatMetrics works on that snapshot and takes no lock, and its text is what MetricsFile::Write
 * puts on disk. MetricsCounts and MetricsFile each guard their own state with a mutex, so lanes
 * may call both.
 */
#include "app/metrics.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "config/checked.h"
#include "platform/replace_file.h"

namespace kestovar {
namespace {

// A label value as the format writes it: backslash, double quote and line feed escaped.
std::string LabelValue(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Only the values are escaped; the names go out as given. Register KA1 on COM3 gives
// {register="KA1",port="COM3"}, and an empty list gives no braces at all.
std::string Labels(const std::vector<std::pair<std::string, std::string>>& labels) {
  if (labels.empty()) return "";
  std::string out = "{";
  for (size_t k = 0; k < labels.size(); ++k) {
    out += (k == 0 ? "" : ",") + labels[k].first + "=\"" + LabelValue(labels[k].second) + "\"";
  }
  return out + "}";
}

// One family: its help, its type, then its samples.
class Family {
 public:
  // The two header lines are written on construction, so a family shows up even without samples.
  // All families append to the same string, so one has to write its samples before the next is
  // constructed.
  Family(std::string& out, const char* name, const char* type, const char* help) : out_(out), name_(name) {
    out_ += std::string("# HELP ") + name + " " + help + "\n";
    out_ += std::string("# TYPE ") + name + " " + type + "\n";
  }
  void Sample(const std::vector<std::pair<std::string, std::string>>& labels, const std::string& value) {
    out_ += name_ + Labels(labels) + " " + value + "\n";
  }
  void Sample(const std::vector<std::pair<std::string, std::string>>& labels, uint64_t value) {
    Sample(labels, std::to_string(value));
  }
  void Sample(const std::vector<std::pair<std::string, std::string>>& labels, int value) {
    Sample(labels, std::to_string(value));
  }

 private:
  std::string& out_;
  std::string name_;
};

// Cuts to tenths without rounding: 12999 ms gives 12.9. The value must not be negative, as the
// minus sign could land after the point; FormatMetrics clamps it to 0 first.
std::string Seconds(int64_t ms) {
  const int64_t whole = ms / 1000, tenths = (ms % 1000) / 100;
  return std::to_string(whole) + "." + std::to_string(tenths);
}

}  // namespace

// Looks for fixed, case-sensitive pieces of text in the reason, so rewording a message elsewhere
// can move it to "other". A reason such as "COM3 does not answer" becomes no_answer, because that
// rule stands before the one for COM.
std::string ReasonClass(const std::string& reason) {
  // The first rule that matches; the order puts the specific before the general.
  static const std::array<std::pair<std::string_view, std::string_view>, 24> kRules = {{
      {"close outcome unknown", "close_unknown"},
      {"cannot be deleted", "not_deleted"},
      {"changed while", "file_changed"},
      {"replaced by another file", "file_changed"},
      {"given up after", "attempts"},
      {"journal", "journal"},
      {"does not answer", "no_answer"},
      {"cannot open", "port_error"},
      {"no device for this port", "port_error"},
      {"another register answers", "wrong_register"},
      {"identity reply was damaged", "wrong_register"},
      {"is not a valid integer value", "content_error"},
      {"Range check error", "content_error"},
      {"Integer overflow", "content_error"},
      {"MaxReceiptBytes", "content_error"},
      {"held by another program", "busy"},
      {"read-only", "busy"},
      {"may not open the file", "busy"},
      {"differs from file total", "sums_differ"},
      {"refused", "refused"},
      {"left open", "register_error"},
      {"sum query failed", "register_error"},
      {"could not be read", "register_error"},
      {"COM", "port_error"},  // the serial layer's own errors name their port
  }};
  for (const auto& [text, label] : kRules) {
    if (reason.find(text) != std::string::npos) return std::string(label);
  }
  return "other";
}

void MetricsCounts::Count(int number, const ReceiptOutcome& outcome) {
  MutexLock lock(mu_);
  if (outcome.completed) {
    totals_.registered[number] = CheckedAdd<uint64_t>(totals_.registered[number], 1);
    totals_.last_registered_ms = outcome.at_ms;
  } else {
    // A new pair of register and class starts at 0, so it appears in the output only after its
    // first failure.
    uint64_t& n = totals_.given_up[{number, ReasonClass(outcome.reason)}];
    n = CheckedAdd<uint64_t>(n, 1);
  }
  changed_ = true;
}

MetricsCounts::Totals MetricsCounts::Get() const {
  MutexLock lock(mu_);
  return totals_;
}

bool MetricsCounts::TakeChanged() {
  MutexLock lock(mu_);
  // Reads and clears the flag under one lock, so an outcome counted right after this sets it again
  // for the next call.
  return std::exchange(changed_, false);
}

std::string FormatMetrics(const MetricsSnapshot& s) {
  std::string out;
  const auto reg = [](const RegisterStatus& r) {
    return std::vector<std::pair<std::string, std::string>>{{"register", "KA" + std::to_string(r.index)}, {"port", r.port}};
  };
  Family(out, "kestovar_build_info", "gauge", "The driver's version.").Sample({{"version", KESTOVAR_VERSION}}, 1);
  Family(out, "kestovar_registers", "gauge", "Registers configured.").Sample({}, uint64_t{s.registers.size()});

  Family registered(out, "kestovar_receipts_registered_total", "counter",
                    "Receipts registered and their files deleted since the driver started.");
  for (const RegisterStatus& r : s.registers) {
    // A register without a receipt so far still gets a sample, with the value 0.
    auto it = s.totals.registered.find(r.index);
    registered.Sample(reg(r), it != s.totals.registered.end() ? it->second : 0);
  }
  Family given_up(out, "kestovar_receipts_given_up_total", "counter",
                  "Attempts at a receipt given up since the driver started, by the class of their reason.");
  for (const RegisterStatus& r : s.registers) {
    for (const auto& [key, n] : s.totals.given_up) {
      // The totals are keyed by register and class together, so each register picks out its own;
      // counts for a number not in the snapshot's table are left out.
      if (key.first != r.index) continue;
      auto labels = reg(r);
      labels.emplace_back("reason", key.second);
      given_up.Sample(labels, n);
    }
  }
  Family held(out, "kestovar_receipts_held", "gauge", "Receipt files held back now, by the class of their reason.");
  for (const RegisterStatus& r : s.registers) {
    // Several reasons can fall into one class, and a label set may appear only once in a family.
    // Two files held for different "busy" reasons therefore give one sample of 2.
    std::map<std::string, uint64_t> by_class;
    for (const auto& [name, reason] : r.held) ++by_class[ReasonClass(reason)];
    for (const auto& [cls, n] : by_class) {
      auto labels = reg(r);
      labels.emplace_back("reason", cls);
      held.Sample(labels, n);
    }
  }
  Family up(out, "kestovar_register_up", "gauge",
            "1 when the register answers (its last probe, else its start-up probe), else 0.");
  for (const RegisterStatus& r : s.registers) {
    const bool answers = ConditionOf(r.answered_at_startup, r.answering, r.port_error) == RegisterCondition::kAnswers;
    up.Sample(reg(r), answers ? 1 : 0);
  }
  Family port_error(out, "kestovar_register_port_error", "gauge", "1 when the register's port cannot be opened, else 0.");
  for (const RegisterStatus& r : s.registers) port_error.Sample(reg(r), r.port_error ? 1 : 0);
  // Before the first receipt the time runs from the driver's start. If the clock was set back, now
  // 5000 and last 8000 give -3000, which is raised to 0 and written as 0.0.
  const int64_t since = s.totals.last_registered_ms ? *s.totals.last_registered_ms : s.started_ms;
  Family(out, "kestovar_seconds_since_last_receipt", "gauge",
         "Seconds since the last receipt was registered (since the driver started, before the first).")
      .Sample({}, Seconds(std::max<int64_t>(0, CheckedSub(s.now_ms, since))));
  // Without a value the whole family is left out, so that 0 always means a journal that takes no
  // records.
  if (s.journal_writable) {
    Family(out, "kestovar_journal_writable", "gauge", "1 when the receipt journal takes records, else 0.")
        .Sample({}, *s.journal_writable ? 1 : 0);
  }
  return out;
}

bool MetricsFile::Due(int64_t now_ms, int64_t every_ms) const {
  MutexLock lock(mu_);
  // The first write is due at once. With every_ms 15000 and a write at 20000, the next is due from
  // 35000 on.
  return !written_ms_ || now_ms - *written_ms_ >= every_ms;
}

void MetricsFile::Write(const std::string& text, int64_t now_ms) {
  // Held across the small write: lanes write one at a time, never the same temporary file at once.
  MutexLock lock(mu_);
  // Set before the result is known, so after a failed write Due also waits the full interval.
  written_ms_ = now_ms;
  const std::optional<std::string> error = ReplaceWholeFile(path_, text);
  // Only a change between working and failing is told: three failures and then a success give one
  // warning and one notice.
  if (error && !failing_) {
    reporter_.Report(ErrorPlace{}, "cannot write the metrics file: " + *error, LineKind::kWarning);
  } else if (!error && failing_) {
    reporter_.Notice(ErrorPlace{}, "the metrics file " + path_ + " is written again");
  }
  failing_ = error.has_value();
}

}  // namespace kestovar
