/*
 * Builds the status block in three steps: state, cycle and start-up results become views, views
 * plus folder listings become a snapshot, and the snapshot becomes text. Each view carries its own
 * copy of the register's settings and results, so gathering from views needs neither the state nor
 * the cycle. Formatting reads only the snapshot and the time function it is given. What the cycle
 * has learnt takes precedence over what start-up found.
 */
#include "app/status.h"

#include <algorithm>

#include "config/checked.h"
#include "jobs/report.h"
#include "jobs/wildcard.h"
#include "ledger/receipt_key.h"
#include "platform/serial.h"

namespace kestovar {
namespace {

constexpr size_t kIdentDigits = 28;  // "AA55", address, command, length, 8 data bytes, checksum
// Positions count hex digits, two to a byte: the data follows 4 + 2 + 2 + 2 = 10 digits, and 10 +
// 16 + 2 for the checksum makes 28.
constexpr size_t kIdentDataAt = 10;
constexpr size_t kIdentDataDigits = 16;

// A path shown by its name when it lies in the register's folder.
std::string ShortName(const std::string& path, const std::string& folder) {
  // The folder must end with its separator, or the name would begin with one: "/srv/ka1/r7.bon" in
  // "/srv/ka1/" gives "r7.bon". A path equal to the folder is returned whole, so the result is not
  // empty.
  if (!folder.empty() && path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0) {
    return path.substr(folder.size());
  }
  return path;
}

std::string Plural(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Takes both letter cases. Callers must test for -1 before combining two digits into a byte.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

RegisterCondition ConditionOf(const std::optional<bool>& answered_at_startup,
                              const std::optional<bool>& answering,
                              const std::optional<PortFailure>& port_error) {
  if (port_error) return RegisterCondition::kPortError;
  // This tests whether the cycle has a result, not whether that result is true: a register that
  // answered at start-up but has `answering` false comes out as kSilent.
  const std::optional<bool> answers = answering ? answering : answered_at_startup;
  if (!answers) return RegisterCondition::kNotProbed;
  return *answers ? RegisterCondition::kAnswers : RegisterCondition::kSilent;
}

const char* ConditionName(RegisterCondition condition) {
  switch (condition) {
    case RegisterCondition::kNotProbed: return "not probed yet";
    case RegisterCondition::kAnswers: return "answers";
    case RegisterCondition::kSilent: return "does not answer";
    case RegisterCondition::kPortError: return "port error";
  }
  // Reached only by a value outside the enumerators. With no default in the switch, a compiler can
  // warn when a new condition is not handled.
  return "not probed yet";
}

std::vector<RegisterView> ViewRegisters(const State& state, const std::vector<bool>& answered,
                                        const PollingCycle* cycle,
                                        const std::map<int, PortFailure>* startup_port_errors) {
  std::vector<RegisterView> views;
  // The second bound keeps the walk to ten registers whatever RegisterCount says.
  for (int i = 1; i <= state.RegisterCount && i <= 10; ++i) {
    RegisterView v;
    // The slot i and the register's number can differ in a lane's table. Registers and `answered`
    // go by slot; the cycle's results and start-up's port failures are looked up by number.
    v.number = state.NumberOf(i);
    v.reg = state.Registers[i];
    // A short `answered` leaves the rest unset rather than false: with two entries, register 3
    // counts as not probed yet.
    if (static_cast<size_t>(i) <= answered.size()) v.answered_at_startup = answered[i - 1];
    if (cycle != nullptr) {
      // Only the held files of this register's folder, however another register spells it.
      v.held = cycle->ledger().HeldIn(SplitSearch(v.reg.Path, "*." + v.reg.Raz).folder);
      auto it = cycle->last_outcomes().find(v.number);
      if (it != cycle->last_outcomes().end()) v.last = it->second;
      v.answering = cycle->Answering(v.number);
      if (const PortFailure* failure = cycle->PortError(v.number)) v.port_error = *failure;
    }
    // Start-up's port failure stands until the cycle has tried the port itself.
    if (startup_port_errors != nullptr && !v.answering && !v.port_error) {
      auto it = startup_port_errors->find(v.number);
      if (it != startup_port_errors->end()) v.port_error = it->second;
    }
    views.push_back(std::move(v));
  }
  return views;
}

StatusSnapshot GatherStatus(const State& state, const std::vector<bool>& answered,
                            const PollingCycle* cycle, FileSystem& files, int64_t now_ms,
                            const std::map<int, PortFailure>* startup_port_errors) {
  StatusSnapshot snap =
      GatherStatus(ViewRegisters(state, answered, cycle, startup_port_errors), files, now_ms);
  // Views do not carry this count, so a caller of the overload below gets 0 unless it sets the
  // count itself. Neither overload fills in journal_folder.
  if (cycle != nullptr) snap.completed = cycle->completed();
  return snap;
}

// Each register's folder is listed once, and every name that matches its pattern ends up in
// exactly one of `held` and `waiting`.
StatusSnapshot GatherStatus(const std::vector<RegisterView>& views, FileSystem& files,
                            int64_t now_ms) {
  StatusSnapshot snap;
  snap.now_ms = now_ms;
  for (const RegisterView& view : views) {
    const KAP& reg = view.reg;
    RegisterStatus rs;
    rs.index = view.number;
    const PortSpec port_spec{reg.ComNo, reg.Device};
    rs.port = port_spec.Name();
    rs.device = DevicePath(port_spec);
    // Must be split the same way as in ViewRegisters, so that the held files in the view belong to
    // the folder listed here.
    const SearchSpec search = SplitSearch(reg.Path, "*." + reg.Raz);
    rs.folder = search.folder;
    rs.pattern = search.pattern;
    rs.answered_at_startup = view.answered_at_startup;
    rs.answering = view.answering;
    rs.port_error = view.port_error;
    rs.ident = reg.Ident;
    FolderListing listing = files.ListFolder(search.folder);
    // Only the error is moved out; the names are still read from `listing` below.
    rs.unlistable = std::move(listing.error);
    std::vector<std::string> names;
    for (const std::string& name : listing.names) {
      if (WildcardMatch(search.pattern, name)) names.push_back(name);
    }
    // Makes the output independent of the order in which the folder was listed; `held` and
    // `waiting` are filled in this order.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const std::string path = search.folder + name;
      const HeldView* held = nullptr;
      for (const HeldView& h : view.held) {
        // Names are compared in folded form, without their folders. The pointer stays valid
        // because the view's list is not changed during the loop.
        if (FoldName(NamePart(h.path)) == FoldName(name)) held = &h;
      }
      // A held file that has changed since (or was replaced) is served again at the next cycle.
      if (held != nullptr && HoldLooksStanding(*held, files.Stamp(path))) {
        rs.held.emplace_back(name, held->reason);
      } else {
        rs.waiting.push_back(name);
      }
    }
    rs.last = view.last;
    snap.registers.push_back(std::move(rs));
  }
  return snap;
}

// A larger unit starts only at two of it, which keeps small ages precise: 119 s stays "119 s", 120
// s is "2 min", 7199 s is "119 min" and 7200 s is "2 h". A negative age shows as "0 s".
std::string FormatAge(int64_t ms) {
  const int64_t s = ms < 0 ? 0 : ms / 1000;
  if (s < 120) return std::to_string(s) + " s";
  if (s < 120 * 60) return std::to_string(s / 60) + " min";
  if (s < 48 * 3600) return std::to_string(s / 3600) + " h";
  return std::to_string(s / 86400) + " d";
}

std::string IdentityDigits(const std::string& ident) {
  // Only the length is checked here, so the result may hold characters that are not hex digits;
  // FormatIdentity checks for those itself.
  if (ident.size() != kIdentDigits) return ident;
  return ident.substr(kIdentDataAt, kIdentDataDigits);
}

std::string FormatIdentity(const std::string& ident) {
  if (ident.size() != kIdentDigits) return ident;
  const std::string digits = IdentityDigits(ident);
  std::string chars;
  // Takes two digits at a time; the length is 16 here, so k + 1 stays in range. "4B41313233343536"
  // gives the characters KA123456, while a single byte outside 0x20..0x7E leaves the digits alone.
  for (size_t k = 0; k < digits.size(); k += 2) {
    const int hi = HexValue(digits[k]);
    const int lo = HexValue(digits[k + 1]);
    if (hi < 0 || lo < 0) return digits;
    const int c = hi * 16 + lo;
    if (c < 0x20 || c > 0x7E) return digits;
    chars.push_back(static_cast<char>(c));
  }
  return digits + " \"" + chars + "\"";
}

std::string FormatStatus(const StatusSnapshot& snapshot, const TimeOfDay& time_of_day) {
  std::string out;
  // Names come from folders and files anyone may write: each line is made printable whole.
  const auto line = [&out](const std::string& text) { out.append(Printable(text)).append("\n"); };
  line("kestovar: status at " + time_of_day(0) + ", " +
       (snapshot.registers.empty() ? std::string("no registers")
                                   : Plural(snapshot.registers.size(), "register", "registers")));
  // The count is the sum over all registers in the snapshot, so it agrees with the "held back"
  // lines that follow.
  if (!snapshot.journal_folder.empty()) {
    size_t held = 0;
    for (const RegisterStatus& r : snapshot.registers) held += r.held.size();
    line("journal " + snapshot.journal_folder + ": " + Plural(held, "file", "files") + " held back");
  }
  for (const RegisterStatus& r : snapshot.registers) {
    std::string head = "KA" + std::to_string(r.index) + " (" + r.port + ", " +
                       (r.device.empty() ? std::string("no device") : r.device) + "): ";
    // Same precedence as ConditionOf, but the wording keeps a start-up answer apart from one heard
    // in a cycle.
    if (r.port_error) {
      head += "its port cannot be opened";
    } else if (r.answering) {
      head += *r.answering ? "answers" : "does not answer";
    } else if (!r.answered_at_startup) {
      head += "not probed yet";
    } else {
      head += *r.answered_at_startup ? "answered at start-up" : "did not answer at start-up";
    }
    head += "; identity " + (r.ident.empty() ? std::string("unknown") : FormatIdentity(r.ident));
    line(head);
    if (r.port_error) line("  port: " + r.port_error->message);

    std::string files = "  receipt files " + r.folder + r.pattern + ": ";
    // A folder start-up could not create, or one gone since, shows as one that cannot be listed.
    if (r.unlistable) {
      files += "cannot list the folder: " + *r.unlistable;
    } else if (r.waiting.empty()) {
      files += "none waiting";
    } else {
      files += std::to_string(r.waiting.size()) + " waiting: ";
      // With 13 files waiting, ten names are shown and then "and 3 more"; with exactly ten,
      // nothing is added.
      const size_t shown = std::min(r.waiting.size(), kStatusNamesShown);
      for (size_t k = 0; k < shown; ++k) files += (k == 0 ? "" : ", ") + r.waiting[k];
      if (shown < r.waiting.size()) files += " and " + std::to_string(r.waiting.size() - shown) + " more";
    }
    line(files);

    if (r.held.empty()) line("  held back: none");
    for (const auto& [name, reason] : r.held) line("  held back: " + name + ": " + reason);

    std::string last = "  last receipt: ";
    if (!r.last) {
      last += "none since start";
    } else {
      // Both times must come from the same monotonic clock. The difference serves twice, since
      // time_of_day takes an age and not a clock value: 90000 - 15000 gives 75000, shown as "75 s
      // ago".
      const int64_t ago = CheckedSub(snapshot.now_ms, r.last->at_ms);
      last += ShortName(r.last->file, r.folder);
      // `completed` is tested first because it outranks `registered`. A receipt that was
      // registered but not completed is not called failed, yet its reason is still added below.
      last += r.last->completed ? " completed at " : r.last->registered ? " registered at " : " failed at ";
      last += time_of_day(ago) + " (" + FormatAge(ago) + " ago)";
      if (!r.last->completed) last += ": " + r.last->reason;
    }
    line(last);
  }
  // Written even when there are no registers, so a reader can tell that the block is whole.
  line("kestovar: end of status");
  return out;
}

}  // namespace kestovar
