/*
 * Walks a text once from top to bottom and sorts its lines into blank ones, comments, HELP or TYPE
 * headers, and samples. Headers and samples share sets and maps that live across the lines, so
 * each line is judged against those before it and their order matters. A breach is appended to the
 * caller's list and reading goes on, so one call can report several. A sample is dropped only when
 * its name is invalid, its labels do not close or it has no value; others come back even with
 * errors, so a caller has to look at both results.
 */
#pragma once
// A checker of the Prometheus text exposition format (version 0.0.4), written from the format's
// documentation, for the metrics file's tests: lines, comments, HELP and TYPE, sample lines with
// their labels and values, one group per metric, and what the node exporter's textfile collector
// adds (no timestamps).
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace kestovar::testing {

struct PromSample {
  std::string name;
  std::map<std::string, std::string> labels;  // values unescaped
  double value = 0;
};

// The samples of `text`; every breach of the format is one line in *errors.
inline std::vector<PromSample> CheckPrometheusText(const std::string& text, std::vector<std::string>* errors) {
  std::vector<PromSample> samples;
  const auto fail = [&](size_t line_no, const std::string& why) {
    errors->push_back("line " + std::to_string(line_no) + ": " + why);
  };
  // Empty text counts as a breach too. The list is only appended to, so entries already in it
  // stay.
  if (text.empty() || text.back() != '\n') errors->push_back("the last line does not end with a line feed");
  const std::regex metric_name("[a-zA-Z_:][a-zA-Z0-9_:]*");
  const std::regex label_name("[a-zA-Z_][a-zA-Z0-9_]*");
  const std::set<std::string> types = {"counter", "gauge", "histogram", "summary", "untyped"};
  std::map<std::string, std::string> type_of;
  std::set<std::string> helped, done_groups, keys, sampled;
  std::string current;  // the metric whose group the last lines belong to
  size_t line_no = 0;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    ++line_no;
    if (line.find('\r') != std::string::npos) fail(line_no, "a carriage return (lines end with \\n only)");
    if (line.find_first_not_of(" \t") == std::string::npos) continue;  // empty lines are ignored
    if (line[0] == '#') {
      std::vector<std::string> tok;
      size_t p = 1;
      // The third token runs to the end of the line so that help text keeps its spaces: "# HELP
      // a_total Files seen" gives HELP, a_total and "Files seen".
      for (int k = 0; k < 3 && p < line.size(); ++k) {
        const size_t s = line.find_first_not_of(" \t", p);
        if (s == std::string::npos) break;
        const size_t e = k < 2 ? line.find_first_of(" \t", s) : line.size();
        tok.push_back(line.substr(s, e == std::string::npos ? std::string::npos : e - s));
        p = e == std::string::npos ? line.size() : e;
      }
      if (tok.empty() || (tok[0] != "HELP" && tok[0] != "TYPE")) continue;  // a plain comment
      if (tok.size() < 2 || !std::regex_match(tok[1], metric_name)) {
        fail(line_no, tok[0] + " without a valid metric name");
        continue;
      }
      const std::string& name = tok[1];
      if (sampled.count(name) != 0) fail(line_no, tok[0] + " of " + name + " after its samples");
      if (current != name) {
        if (!current.empty()) done_groups.insert(current);
        current = name;
      }
      if (tok[0] == "HELP") {
        if (!helped.insert(name).second) fail(line_no, "a second HELP for " + name);
        const std::string doc = tok.size() > 2 ? tok[2] : "";
        for (size_t k = 0; k < doc.size(); ++k) {
          if (doc[k] == '\\' && (k + 1 == doc.size() || (doc[k + 1] != '\\' && doc[k + 1] != 'n'))) {
            fail(line_no, "a backslash in HELP that escapes neither \\ nor n");
          }
          // Steps over the escaped character; otherwise the second backslash of an escaped pair
          // would be taken for the start of another escape.
          if (doc[k] == '\\') ++k;
        }
      } else {
        if (tok.size() < 3 || types.count(tok[2]) == 0) fail(line_no, "TYPE of " + name + " is not a type");
        if (type_of.count(name) != 0) fail(line_no, "a second TYPE for " + name);
        // Stored even when the type is bad, so that the metric's samples are not also reported as
        // having no TYPE.
        type_of[name] = tok.size() > 2 ? tok[2] : "";
      }
      continue;
    }
    // A sample: name, labels, value, no timestamp.
    PromSample s;
    size_t p = line.find_first_not_of(" \t");
    const size_t name_end = line.find_first_of("{ \t", p);
    s.name = line.substr(p, name_end == std::string::npos ? std::string::npos : name_end - p);
    if (!std::regex_match(s.name, metric_name)) {
      fail(line_no, "not a metric name: " + s.name);
      continue;
    }
    p = name_end == std::string::npos ? line.size() : name_end;
    std::string key = s.name + "{";
    if (p < line.size() && line[p] == '{') {
      ++p;
      bool ok = true;
      // Each pass starts with p on a label name and ends behind the closing quote and an optional
      // comma, so {a="1",} is accepted.
      while (ok && p < line.size() && line[p] != '}') {
        const size_t eq = line.find('=', p);
        if (eq == std::string::npos) {
          ok = false;
          break;
        }
        const std::string lname = line.substr(p, eq - p);
        if (!std::regex_match(lname, label_name) || lname.rfind("__", 0) == 0) fail(line_no, "bad label name " + lname);
        if (eq + 1 >= line.size() || line[eq + 1] != '"') {
          ok = false;
          break;
        }
        std::string value;
        size_t q = eq + 2;
        for (; q < line.size() && line[q] != '"'; ++q) {
          if (line[q] == '\\') {
            if (q + 1 >= line.size() || (line[q + 1] != '\\' && line[q + 1] != '"' && line[q + 1] != 'n')) {
              fail(line_no, "a label value escape that is not \\\\, \\\" or \\n");
            }
            // For a backslash at the very end, line[q + 1] is the string's terminating null; q
            // then passes the end and the check below reports the labels as not closed.
            value += line[q + 1] == 'n' ? '\n' : line[q + 1];
            ++q;
          } else {
            value += line[q];
          }
        }
        if (q >= line.size()) {
          ok = false;
          break;
        }
        if (!s.labels.emplace(lname, value).second) fail(line_no, "label " + lname + " twice");
        p = q + 1;
        if (p < line.size() && line[p] == ',') ++p;
      }
      if (!ok || p >= line.size()) {
        fail(line_no, "labels not closed");
        continue;
      }
      ++p;  // the '}'
    }
    // The map is sorted by label name, so {x="1",y="2"} and {y="2",x="1"} give the same key and
    // count as duplicates.
    for (const auto& [k, v] : s.labels) key += k + "=" + v + ",";
    if (!keys.insert(key).second) fail(line_no, "a second sample of " + key + "}");
    std::vector<std::string> rest;
    for (size_t r = line.find_first_not_of(" \t", p); r != std::string::npos; r = line.find_first_not_of(" \t", r)) {
      const size_t e = line.find_first_of(" \t", r);
      rest.push_back(line.substr(r, e == std::string::npos ? std::string::npos : e - r));
      // At the last token e is npos, and the search from there finds nothing, which ends the loop.
      r = e;
    }
    if (rest.empty()) {
      fail(line_no, "no value");
      continue;
    }
    if (rest.size() > 1) fail(line_no, "a timestamp (or more): the textfile collector refuses them");
    const std::string& v = rest[0];
    char* end_ptr = nullptr;
    s.value = std::strtod(v.c_str(), &end_ptr);
    const bool special = v == "NaN" || v == "+Inf" || v == "-Inf";
    if (!special && (v.empty() || *end_ptr != '\0')) fail(line_no, "not a float: " + v);
    // Every sample of a metric in one group, after its HELP and TYPE.
    if (current != s.name) {
      // With samples a, b, a, the second line closes a and the third is reported. As current then
      // becomes a again, an a directly after it is not reported a second time.
      if (!current.empty()) done_groups.insert(current);
      if (done_groups.count(s.name) != 0) fail(line_no, s.name + " outside its group");
      current = s.name;
    }
    // Must come before the type_of[...] below, which inserts an empty type for an unknown name.
    // That entry also keeps a missing TYPE to one report per metric.
    if (type_of.count(s.name) == 0) fail(line_no, s.name + " has no TYPE");
    // The length test comes first because size() - 6 would wrap around for a shorter name and
    // compare would throw.
    if (type_of[s.name] == "counter" && (s.name.size() < 6 || s.name.compare(s.name.size() - 6, 6, "_total") != 0)) {
      fail(line_no, "counter " + s.name + " does not end in _total");
    }
    // Has to precede the move below, which gives the name away. From here on, a HELP or TYPE for
    // this metric is too late.
    sampled.insert(s.name);
    samples.push_back(std::move(s));
  }
  return samples;
}

}  // namespace kestovar::testing
