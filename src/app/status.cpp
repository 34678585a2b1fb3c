#include "app/status.h"

#include <algorithm>

#include "config/checked.h"
#include "jobs/wildcard.h"
#include "ledger/receipt_key.h"
#include "platform/serial.h"

namespace kestovar {
namespace {

constexpr size_t kIdentDigits = 28;  // "AA55", address, command, length, 8 data bytes, checksum
constexpr size_t kIdentDataAt = 10;
constexpr size_t kIdentDataDigits = 16;

// A path shown by its name when it lies in the register's folder.
std::string ShortName(const std::string& path, const std::string& folder) {
  if (!folder.empty() && path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0) {
    return path.substr(folder.size());
  }
  return path;
}

std::string Plural(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::vector<RegisterView> ViewRegisters(const State& state, const std::vector<bool>& answered,
                                        const PollingCycle* cycle) {
  std::vector<RegisterView> views;
  for (int i = 1; i <= state.RegisterCount && i <= 10; ++i) {
    RegisterView v;
    v.number = state.NumberOf(i);
    v.reg = state.Registers[i];
    if (static_cast<size_t>(i) <= answered.size()) v.answered_at_startup = answered[i - 1];
    if (cycle != nullptr) {
      // Only the held files of this register's folder, however another register spells it.
      v.held = cycle->ledger().HeldIn(SplitSearch(v.reg.Path, "*." + v.reg.Raz).folder);
      auto it = cycle->last_outcomes().find(v.number);
      if (it != cycle->last_outcomes().end()) v.last = it->second;
      v.answering = cycle->Answering(v.number);
    }
    views.push_back(std::move(v));
  }
  return views;
}

StatusSnapshot GatherStatus(const State& state, const std::vector<bool>& answered,
                            const PollingCycle* cycle, FileSystem& files, int64_t now_ms) {
  return GatherStatus(ViewRegisters(state, answered, cycle), files, now_ms);
}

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
    const SearchSpec search = SplitSearch(reg.Path, "*." + reg.Raz);
    rs.folder = search.folder;
    rs.pattern = search.pattern;
    rs.answered_at_startup = view.answered_at_startup;
    rs.ident = reg.Ident;
    FolderListing listing = files.ListFolder(search.folder);
    rs.unlistable = std::move(listing.error);
    std::vector<std::string> names;
    for (const std::string& name : listing.names) {
      if (WildcardMatch(search.pattern, name)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const std::string path = search.folder + name;
      const HeldView* held = nullptr;
      for (const HeldView& h : view.held) {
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

std::string FormatAge(int64_t ms) {
  const int64_t s = ms < 0 ? 0 : ms / 1000;
  if (s < 120) return std::to_string(s) + " s";
  if (s < 120 * 60) return std::to_string(s / 60) + " min";
  if (s < 48 * 3600) return std::to_string(s / 3600) + " h";
  return std::to_string(s / 86400) + " d";
}

std::string FormatIdentity(const std::string& ident) {
  if (ident.size() != kIdentDigits) return ident;
  const std::string digits = ident.substr(kIdentDataAt, kIdentDataDigits);
  std::string chars;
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
  std::string out = "kestovar: status at ";
  out.append(time_of_day(0)).append(", ");
  out.append(snapshot.registers.empty() ? std::string("no registers")
                                        : Plural(snapshot.registers.size(), "register", "registers"));
  out.append("\n");
  if (!snapshot.journal_folder.empty()) {
    size_t held = 0;
    for (const RegisterStatus& r : snapshot.registers) held += r.held.size();
    out.append("journal ").append(snapshot.journal_folder).append(": ");
    out.append(Plural(held, "file", "files")).append(" held back\n");
  }
  for (const RegisterStatus& r : snapshot.registers) {
    out.append("KA").append(std::to_string(r.index)).append(" (").append(r.port).append(", ");
    out.append(r.device.empty() ? std::string("no device") : r.device).append("): ");
    if (!r.answered_at_startup) {
      out.append("not probed yet");
    } else {
      out.append(*r.answered_at_startup ? "answered at start-up" : "did not answer at start-up");
    }
    out.append("; identity ").append(r.ident.empty() ? std::string("unknown") : FormatIdentity(r.ident));
    out.append("\n");

    out.append("  receipt files ").append(r.folder).append(r.pattern).append(": ");
    // A folder start-up could not create, or one gone since, shows as one that cannot be listed.
    if (r.unlistable) {
      out.append("cannot list the folder: ").append(*r.unlistable);
    } else if (r.waiting.empty()) {
      out.append("none waiting");
    } else {
      out.append(std::to_string(r.waiting.size())).append(" waiting: ");
      const size_t shown = std::min(r.waiting.size(), kStatusNamesShown);
      for (size_t k = 0; k < shown; ++k) out.append(k == 0 ? "" : ", ").append(r.waiting[k]);
      if (shown < r.waiting.size()) {
        out.append(" and ").append(std::to_string(r.waiting.size() - shown)).append(" more");
      }
    }
    out.append("\n");

    if (r.held.empty()) out.append("  held back: none\n");
    for (const auto& [name, reason] : r.held) {
      out.append("  held back: ").append(name).append(": ").append(reason).append("\n");
    }

    out.append("  last receipt: ");
    if (!r.last) {
      out.append("none since start");
    } else {
      const int64_t ago = CheckedSub(snapshot.now_ms, r.last->at_ms);
      out.append(ShortName(r.last->file, r.folder));
      out.append(r.last->completed ? " completed at " : r.last->registered ? " registered at " : " failed at ");
      out.append(time_of_day(ago)).append(" (").append(FormatAge(ago)).append(" ago)");
      if (!r.last->completed) out.append(": ").append(r.last->reason);
    }
    out.append("\n");
  }
  out.append("kestovar: end of status\n");
  return out;
}

}  // namespace kestovar
