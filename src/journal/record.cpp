/*
 * Converts journal records to JSON lines and back, and times to and from UTC text. Encoding writes
 * the fields that the record's type calls for. Decoding looks fields up by key, passes over many
 * unusable values, and refuses the line when its type, time or another field needed to judge it is
 * missing. The names of types and results come from tables used in both directions, so those texts
 * are part of the stored format.
 */
#include "journal/record.h"

#include <cstdint>
#include <cstdio>

#include "journal/json_line.h"
#include "platform/files.h"

namespace kestovar {
namespace {

// Changing a name here makes lines already written with it unreadable. A type without an entry
// would be written with no "type" field and refused when read.
constexpr struct {
  RecordType type;
  const char* name;
} kTypes[] = {{RecordType::kBegun, "begun"},   {RecordType::kPayment, "payment"},
              {RecordType::kRead, "read"},     {RecordType::kClose, "close"},
              {RecordType::kOutcome, "outcome"}, {RecordType::kHold, "hold"},
              {RecordType::kRelease, "release"}, {RecordType::kNote, "note"}};

constexpr struct {
  Result result;
  const char* name;
} kResults[] = {{Result::kCompleted, "completed"}, {Result::kGivenUp, "given up"},
                {Result::kHeld, "held back"}};

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // January and February count towards the year before, so the year starts in March and a leap day
  // falls at its very end.
  y -= m <= 2;
  // Integer division cuts toward zero, so negative years are shifted first to round down: year -1
  // gives (-1 - 399) / 400 = -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Gives the days before a month counted from March: 0 for March, (153 + 2) / 5 = 31 for April,
  // (306 + 2) / 5 = 61 for May.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years or 146097 days, and the offset makes 1970-01-01 day 0. That date has y =
  // 1969, era 4, yoe 369, doy 306 and doe 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, int64_t* m, int64_t* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Leap days are taken out before dividing by 365, so the last day of a leap year stays in its
  // year: doe 1460 gives (1460 - 1) / 365 = 3, where plain division would give 4.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yoe + era * 400 + (*m <= 2);
}

// The file's identity and version.
void AddStamp(JsonObject& o, const JournalRecord& r) {
  o.Add("size", static_cast<int64_t>(r.size));
  o.Add("mtime_ns", r.mtime_ns);
  o.Add("ctime_ns", r.ctime_ns);
  // Written as text: a device or inode number may pass the largest signed 64-bit one.
  o.Add("device", std::to_string(r.device));
  o.Add("inode", std::to_string(r.inode));
  if (r.birth_ns != 0) o.Add("birth_ns", r.birth_ns);
}

}  // namespace

const char* ResultName(Result result) {
  for (const auto& r : kResults) {
    if (r.result == result) return r.name;
  }
  // Reached only for a value without an entry in kResults. The text has to be one of the table's
  // names, since DecodeRecord refuses an outcome with any other.
  return "given up";
}

std::string EncodeRecord(const JournalRecord& r) {
  JsonObject o;
  for (const auto& t : kTypes) {
    if (t.type == r.type) o.Add("type", std::string(t.name));
  }
  o.Add("time", FormatUtc(r.time_ms));
  if (!r.attempt.empty()) o.Add("attempt", r.attempt);
  switch (r.type) {
    case RecordType::kBegun:
      o.Add("register", int64_t{r.register_index});
      o.Add("port", r.port);
      o.Add("ident", r.ident);
      o.Add("file", r.file);
      AddStamp(o, r);
      o.Add("sha256", r.sha256);
      break;
    case RecordType::kPayment:
      o.Add("register", int64_t{r.register_index});
      break;
    case RecordType::kRead:
    case RecordType::kClose:
      o.Add("register", int64_t{r.register_index});
      o.Add("total", int64_t{r.total});
      if (r.paid) o.Add("paid", true);
      break;
    case RecordType::kOutcome:
      o.Add("register", int64_t{r.register_index});
      o.Add("file", r.file);
      o.Add("sha256", r.sha256);
      o.Add("result", std::string(ResultName(r.result)));
      if (!r.reason.empty()) o.Add("reason", r.reason);
      // Written even when false, unlike the flags after it, which appear only when true.
      o.Add("left_open", r.left_open);
      if (r.clearing) o.Add("clearing", true);
      if (r.registered) o.Add("registered", true);
      o.Add("begun", FormatUtc(r.begun_ms));
      if (r.duration_ms) o.Add("duration_ms", *r.duration_ms);
      if (r.lines) o.Add("lines", static_cast<int64_t>(*r.lines));
      if (r.exchanges) o.Add("exchanges", static_cast<int64_t>(*r.exchanges));
      break;
    case RecordType::kHold:
      o.Add("register", int64_t{r.register_index});
      o.Add("file", r.file);
      // An inode of 0 is taken to mean that the hold has no file stamp, so none of the stamp's
      // fields are written.
      if (r.inode != 0) AddStamp(o, r);
      o.Add("sha256", r.sha256);
      o.Add("reason", r.reason);
      if (r.registered) o.Add("registered", true);
      break;
    case RecordType::kRelease:
      o.Add("file", r.file);
      o.Add("sha256", r.sha256);
      o.Add("reason", r.reason);
      break;
    case RecordType::kNote:
      o.Add("reason", r.reason);
      if (r.restated) o.Add("restated", static_cast<int64_t>(*r.restated));
      break;
  }
  return FormatJsonLine(o);
}

std::optional<JournalRecord> DecodeRecord(std::string_view line) {
  const std::optional<JsonObject> o = ParseJsonLine(line);
  if (!o) return std::nullopt;
  JournalRecord r;
  const std::string* type = o->String("type");
  const std::string* time = o->String("time");
  if (type == nullptr || time == nullptr) return std::nullopt;
  bool known = false;
  for (const auto& t : kTypes) {
    if (*type == t.name) {
      r.type = t.type;
      known = true;
    }
  }
  const std::optional<int64_t> at = ParseUtc(*time);
  if (!known || !at) return std::nullopt;
  r.time_ms = *at;
  const auto text = [&](const char* key, std::string* out) {
    if (const std::string* s = o->String(key)) *out = *s;
  };
  text("attempt", &r.attempt);
  text("port", &r.port);
  text("ident", &r.ident);
  text("file", &r.file);
  text("sha256", &r.sha256);
  text("reason", &r.reason);
  // A number out of range is passed over and the field keeps its initial value; it does not cost
  // the whole line.
  if (const std::optional<int64_t> v = o->Integer("register"); v && *v >= 0 && *v <= 255) {
    r.register_index = static_cast<int>(*v);
  }
  if (const std::optional<int64_t> v = o->Integer("size"); v && *v >= 0) r.size = static_cast<uint64_t>(*v);
  if (const std::optional<int64_t> v = o->Integer("mtime_ns")) r.mtime_ns = *v;
  if (const std::optional<int64_t> v = o->Integer("ctime_ns")) r.ctime_ns = *v;
  if (const std::optional<int64_t> v = o->Integer("birth_ns")) r.birth_ns = *v;
  const auto unsigned_text = [&](const char* key, uint64_t* out) {
    const std::string* s = o->String(key);
    // The largest uint64_t, 18446744073709551615, has twenty digits. The check inside the loop
    // catches twenty-digit numbers above it, and since *out is set last, refused text leaves the
    // field as it was.
    if (s == nullptr || s->empty() || s->size() > 20) return;
    uint64_t v = 0;
    for (char c : *s) {
      if (c < '0' || c > '9') return;
      const uint64_t d = static_cast<uint64_t>(c - '0');
      if (v > (UINT64_MAX - d) / 10) return;
      v = v * 10 + d;
    }
    *out = v;
  };
  unsigned_text("device", &r.device);
  unsigned_text("inode", &r.inode);
  // The total must fit 32 bits. One that is absent, negative or too large fails a read or close
  // record, while other types simply go without it.
  if (const std::optional<int64_t> v = o->Integer("total"); v && *v >= 0 && *v <= 0xFFFFFFFF) {
    r.total = static_cast<uint32_t>(*v);
  } else if (r.type == RecordType::kClose || r.type == RecordType::kRead) {
    return std::nullopt;  // a close without its total could be judged wrongly
  }
  if (const std::optional<bool> v = o->Bool("left_open")) r.left_open = *v;
  if (const std::optional<bool> v = o->Bool("clearing")) r.clearing = *v;
  if (const std::optional<bool> v = o->Bool("paid")) r.paid = *v;
  // When the field is present its value wins, even false; the reason is consulted only for a hold
  // without it.
  if (const std::optional<bool> v = o->Bool("registered")) {
    r.registered = *v;
  } else if (r.type == RecordType::kHold) {
    // An older run's hold says it by its reason alone.
    r.registered = r.reason == "registered but not deleted" || r.reason == "changed while it was registered";
  }
  // An unreadable begun time becomes 0 and does not reject the line, unlike the record's own time
  // above.
  if (const std::string* b = o->String("begun")) r.begun_ms = ParseUtc(*b).value_or(0);
  if (const std::optional<int64_t> v = o->Integer("duration_ms"); v && *v >= 0) r.duration_ms = *v;
  if (const std::optional<int64_t> v = o->Integer("lines"); v && *v >= 0) r.lines = static_cast<uint64_t>(*v);
  if (const std::optional<int64_t> v = o->Integer("exchanges"); v && *v >= 0) {
    r.exchanges = static_cast<uint64_t>(*v);
  }
  // Accepted on notes only, because JournalHeadEnd takes a note with this count as the end of a
  // file's head.
  if (const std::optional<int64_t> v = o->Integer("restated"); v && *v >= 0 && r.type == RecordType::kNote) {
    r.restated = static_cast<uint64_t>(*v);
  }
  if (r.type == RecordType::kOutcome) {
    const std::string* result = o->String("result");
    if (result == nullptr) return std::nullopt;
    bool found = false;
    for (const auto& k : kResults) {
      if (*result == k.name) {
        r.result = k.result;
        found = true;
      }
    }
    if (!found) return std::nullopt;
  }
  // Records are tied together by their attempt, so a note is the only type that may lack one.
  if (r.type != RecordType::kNote && r.attempt.empty()) return std::nullopt;
  return r;
}

// StampOf and SetStamp mirror each other. A field added to the stamp has to go into both, and into
// AddStamp and DecodeRecord as well, or it is lost on the way through the journal.
FileStamp StampOf(const JournalRecord& r) {
  FileStamp s;
  s.size = r.size;
  s.mtime_ns = r.mtime_ns;
  s.ctime_ns = r.ctime_ns;
  s.device = r.device;
  s.inode = r.inode;
  s.birth_ns = r.birth_ns;
  return s;
}

void SetStamp(JournalRecord* r, const FileStamp& s) {
  r->size = s.size;
  r->mtime_ns = s.mtime_ns;
  r->ctime_ns = s.ctime_ns;
  r->device = s.device;
  r->inode = s.inode;
  r->birth_ns = s.birth_ns;
}

std::string FormatUtc(int64_t ms) {
  int64_t days = ms / 86400000, rest = ms % 86400000;
  // Before 1970 the remainder is negative, so a day is borrowed: -1 ms becomes day -1 with rest
  // 86399999, written as 1969-12-31T23:59:59.999Z.
  if (rest < 0) {
    rest += 86400000;
    --days;
  }
  int64_t y, m, d;
  CivilFromDays(days, &y, &m, &d);
  char buf[160];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ",
                static_cast<long long>(y), static_cast<long long>(m), static_cast<long long>(d),
                static_cast<long long>(rest / 3600000), static_cast<long long>(rest / 60000 % 60),
                static_cast<long long>(rest / 1000 % 60), static_cast<long long>(rest % 1000));
  return buf;
}

// Takes a date alone, or a date followed by 'T' or a blank and hours and minutes, then optionally
// seconds, then exactly three fraction digits. The closing 'Z' may be absent, the time is read as
// UTC either way, and parts left out count as zero.
std::optional<int64_t> ParseUtc(std::string_view t) {
  if (!t.empty() && t.back() == 'Z') t.remove_suffix(1);
  const auto num = [&](size_t at, size_t len) -> std::optional<int64_t> {
    if (at + len > t.size()) return std::nullopt;
    int64_t v = 0;
    for (size_t k = at; k < at + len; ++k) {
      if (t[k] < '0' || t[k] > '9') return std::nullopt;
      v = v * 10 + (t[k] - '0');
    }
    return v;
  };
  const auto y = num(0, 4), mo = num(5, 2), d = num(8, 2);
  // The size is tested before t[4] and t[7] are read, and num itself gives nullopt past the end,
  // so short text is refused without reading beyond it.
  if (t.size() < 10 || !y || !mo || !d || t[4] != '-' || t[7] != '-') return std::nullopt;
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31) return std::nullopt;
  int64_t h = 0, mi = 0, s = 0, frac = 0;
  if (t.size() > 10) {
    if ((t[10] != 'T' && t[10] != ' ') || t.size() < 16 || t[13] != ':') return std::nullopt;
    const auto hh = num(11, 2), mm = num(14, 2);
    if (!hh || !mm || *hh > 23 || *mm > 59) return std::nullopt;
    h = *hh;
    mi = *mm;
    size_t at = 16;
    if (t.size() > 16) {
      const auto ss = num(17, 2);
      // Second 60, a leap second, is let in and comes out as second 0 of the next minute.
      if (t[16] != ':' || !ss || *ss > 60) return std::nullopt;
      s = *ss;
      at = 19;
      if (t.size() > 19) {
        const auto ff = num(20, 3);
        if (t[19] != '.' || !ff || t.size() != 23) return std::nullopt;
        frac = *ff;
        at = 23;
      }
    }
    if (at != t.size()) return std::nullopt;
  }
  // Days, hours and minutes are gathered into minutes first: 1970-01-02T00:01 gives ((1 * 24 + 0)
  // * 60 + 1) * 60000 = 86460000.
  return ((DaysFromCivil(*y, *mo, *d) * 24 + h) * 60 + mi) * 60000 + s * 1000 + frac;
}

}  // namespace kestovar
