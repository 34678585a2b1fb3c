/*
 * Builds the status document by appending to one string in a single pass, with no tree in between.
 * A small writer tracks whether a comma is due, so the code around it only has to open, fill and
 * close brackets in matching order. One function writes a register's object, and the public one
 * wraps these with the totals. Names and reasons that may not be UTF-8 pass through TextOf before
 * they are quoted.
 */
#include "app/status_json.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

#include "config/checked.h"
#include "journal/json_line.h"
#include "journal/record.h"
#include "journal/text.h"

namespace kestovar {
namespace {

// Appends JSON pieces with the commas between them.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void Open(char bracket) {
    Comma();
    out_ += bracket;
    first_ = true;
  }
  // Takes no comma before the bracket and leaves first_ false even for an empty container, so
  // whatever follows [] is still separated from it.
  void Close(char bracket) {
    out_ += bracket;
    first_ = false;
  }
  void Key(std::string_view key) {
    Comma();
    AppendJsonString(out_, key);
    out_ += ':';
    first_ = true;  // the value follows without a comma
  }
  void String(std::string_view s) {
    Comma();
    AppendJsonString(out_, s);
  }
  void Number(int64_t n) {
    Comma();
    out_ += std::to_string(n);
  }
  void Bool(bool b) {
    Comma();
    out_ += b ? "true" : "false";
  }
  void Null() {
    Comma();
    out_ += "null";
  }
  // A member: its key and its value (an empty text, or none, is null).
  void Field(std::string_view key, std::string_view value) {
    Key(key);
    String(value);
  }
  // Without it a literal would be taken as a bool.
  void Field(std::string_view key, const char* value) { Field(key, std::string_view(value)); }
  void Field(std::string_view key, int64_t value) {
    Key(key);
    Number(value);
  }
  void Field(std::string_view key, bool value) {
    Key(key);
    Bool(value);
  }
  void Field(std::string_view key, const std::optional<bool>& value) {
    Key(key);
    if (value) {
      Bool(*value);
    } else {
      Null();
    }
  }
  // A name's bytes as text a JSON reader shows right (Windows-1251 read as such), with the raw
  // bytes in hex beside it when they are not UTF-8, so nothing is lost.
  void NameField(std::string_view key, std::string_view bytes) {
    Field(key, TextOf(bytes));
    if (!IsUtf8(bytes)) Field(std::string(key) + "_hex", HexOf(bytes));
  }
  void FieldOrNull(std::string_view key, const std::optional<std::string>& value) {
    Key(key);
    // An empty text counts as none, which lets callers pass an empty string to get null.
    if (value && !value->empty()) {
      String(TextOf(*value));
    } else {
      Null();
    }
  }

 private:
  // Runs before each key, value and opening bracket. For {"a":1,"b":2}, Open sets first_, so "a"
  // gets no comma; Key sets it again, so 1 follows the colon directly; writing 1 clears it, so "b"
  // gets its comma.
  void Comma() {
    if (!first_) out_ += ',';
    first_ = false;
  }

  // Borrowed, so the string must outlive the writer.
  std::string& out_;
  bool first_ = true;
};

// Caps at INT64_MAX, where a plain cast could turn a huge count negative.
int64_t Count(size_t n) { return static_cast<int64_t>(std::min<uint64_t>(n, INT64_MAX)); }

void WriteRegister(JsonWriter& w, const RegisterStatus& r, int64_t now_ms, int64_t utc_now_ms) {
  w.Open('{');
  // A plain int would match the int64_t and bool overloads equally well and not compile, hence the
  // explicit type.
  w.Field("register", int64_t{r.index});
  w.Field("port", r.port);
  w.FieldOrNull("device", r.device);
  w.Field("condition", ConditionName(ConditionOf(r.answered_at_startup, r.answering, r.port_error)));
  w.Field("answered_at_startup", r.answered_at_startup);
  w.Field("answering", r.answering);
  w.Key("port_error");
  if (r.port_error) {
    w.Open('{');
    w.Field("message", r.port_error->message);
    w.Field("reason", r.port_error->reason);
    w.Close('}');
  } else {
    w.Null();
  }
  w.FieldOrNull("identity", IdentityDigits(r.ident));
  w.NameField("folder", r.folder);
  w.Field("pattern", r.pattern);
  w.FieldOrNull("folder_error", r.unlistable);
  w.Field("waiting_count", Count(r.waiting.size()));
  w.Key("waiting");
  w.Open('[');
  // With 250 files waiting, waiting_count says 250 and the list stops after the first 100. The
  // held list below has no such cap.
  for (size_t k = 0; k < r.waiting.size() && k < kStatusJsonNames; ++k) w.String(TextOf(r.waiting[k]));
  w.Close(']');
  w.Key("held");
  w.Open('[');
  for (const auto& [name, reason] : r.held) {
    w.Open('{');
    w.NameField("file", name);
    w.Field("reason", TextOf(reason));
    w.Close('}');
  }
  w.Close(']');
  w.Key("last_receipt");
  if (r.last) {
    // The age is measured on the now_ms clock, then taken off the wall clock to give a UTC time.
    // With now_ms 90500 and at_ms 88000 the age is 2500, so "time" lies 2.5 s before utc_now_ms
    // and "seconds_ago" is 2. A receipt stamped after now_ms gets age 0, so its time never runs
    // ahead of the document's.
    const int64_t ago = std::max<int64_t>(0, CheckedSub(now_ms, r.last->at_ms));
    w.Open('{');
    w.NameField("file", r.last->file);
    w.Field("completed", r.last->completed);
    w.Field("registered", r.last->registered);
    // A completed receipt shows null here even if a reason is stored with it.
    w.FieldOrNull("reason", r.last->completed ? std::string() : r.last->reason);
    w.Field("time", FormatUtc(CheckedSub(utc_now_ms, ago)));
    w.Field("seconds_ago", ago / 1000);
    w.Close('}');
  } else {
    w.Null();
  }
  w.Close('}');
}

}  // namespace

std::string FormatStatusJson(const StatusSnapshot& snapshot, int64_t utc_now_ms) {
  std::string out;
  JsonWriter w(out);
  w.Open('{');
  w.Field("version", KESTOVAR_VERSION);
  w.Field("time", FormatUtc(utc_now_ms));
  w.Field("receipts_registered", static_cast<int64_t>(std::min<uint64_t>(snapshot.completed, INT64_MAX)));
  w.Key("journal");
  if (snapshot.journal_folder.empty()) {
    w.Null();
  } else {
    // The journal's figure is the sum of the registers' held lists, so it agrees with the entries
    // written below.
    size_t held = 0;
    for (const RegisterStatus& r : snapshot.registers) held += r.held.size();
    w.Open('{');
    w.Field("folder", snapshot.journal_folder);
    w.Field("held", Count(held));
    w.Close('}');
  }
  w.Key("registers");
  w.Open('[');
  for (const RegisterStatus& r : snapshot.registers) WriteRegister(w, r, snapshot.now_ms, utc_now_ms);
  w.Close(']');
  w.Close('}');
  out += '\n';
  return out;
}

}  // namespace kestovar
