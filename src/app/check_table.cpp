/*
 * Writes the settings in effect as text for an operator: general settings first, then a row for
 * each register, then the lanes when Parallel is on. It works from the State and Settings it is
 * handed and opens no port or file itself. Where a 0 or an empty value has a special meaning, the
 * row says so in words.
 */
#include "app/check_table.h"

#include "app/lanes.h"
#include "platform/serial.h"

namespace kestovar {
namespace {

std::string Bool(bool b) { return b ? "true" : "false"; }
// Quotes inside the text are not escaped; the table is for reading, not for parsing back.
std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

std::string FormatCheckTable(const State& state, const Settings& settings,
                             const std::string& source, const std::string& service_folder) {
  std::string out = "configuration: " + source + "\n";
  out += "Time2Read=" + std::to_string(settings.Time2Read) +
         (settings.Time2Read == 0 ? " (never polls)" : " ms") + "\n";
  out += "BrKA=" + std::to_string(state.RegisterCount) + "\n";
  out += "Parallel=" + Bool(settings.Parallel) + (settings.Parallel ? " (a lane per serial line)" : "") + "\n";
  out += "Wake=" + Bool(settings.Wake) + (settings.Wake ? " (a cycle also starts when a receipt file is dropped)" : "") + "\n";
  out += "MaxReceiptBytes=" + std::to_string(state.MaxReceiptBytes) +
         (state.MaxReceiptBytes == 0 ? " (no bound)" : " bytes") + "\n";
  std::string journal = Quoted(settings.Journal);
  // An unset journal still has a place in a service run, so the row names it: the given folder in
  // quotes, or the state folder when service_folder is empty.
  if (settings.Journal.empty()) {
    journal = "(not set: a service run keeps it in " +
              (service_folder.empty() ? std::string("its state folder, $STATE_DIRECTORY")
                                      : Quoted(service_folder)) +
              "; other runs keep none)";
  }
  out += "Journal=" + journal + "\n";
  out += "JournalDays=" + std::to_string(settings.JournalDays) +
         (settings.JournalDays == 0 ? " (kept whatever their age)" : " days") + "\n";
  out += "JournalMaxMB=" + std::to_string(settings.JournalMaxMB) +
         (settings.JournalMaxMB == 0 ? " (no bound)" : " MiB") + "\n";
  // Only when set: most tills keep none.
  if (!settings.MetricsFile.empty()) out += "MetricsFile=" + Quoted(settings.MetricsFile) + "\n";
  // Registers are numbered from 1, and the number is also the index into state.Registers.
  for (int n = 1; n <= state.RegisterCount; ++n) {
    const KAP& r = state.Registers[n];
    // The path worked out from ComNo and Device together, so the row shows what will be opened
    // rather than the Device setting as written.
    const std::string device = DevicePath(PortSpec{r.ComNo, r.Device});
    out += "KA" + std::to_string(n) + ":";
    out += " KANo=" + std::to_string(r.KANo);
    out += " ComNo=" + std::to_string(r.ComNo);
    out += " Device=" + (device.empty() ? std::string("none") : Quoted(device));
    // Quoted even when empty, so that a stray space or a missing trailing separator can be seen.
    out += " Path=" + Quoted(r.Path);
    out += " Raz=" + Quoted(r.Raz);
    out += " LockKeyBord=" + Bool(r.LockKeyBord);
    out += " Artik=" + Bool(r.Artik);
    out += " Dalas=" + Bool(r.Dalas);
    out += " EndDelay=" + std::to_string(r.EndDelay);
    out += " BonCopy=" + Bool(r.BonCopy);
    out += " Encoding=" + std::string(EncodingName(r.Encoding));
    out += " Results=" + (r.Results.empty() ? std::string("none") : Quoted(r.Results));
    out += "\n";
  }
  if (settings.Parallel) {
    // Which registers share a line, and so take turns.
    int lane = 0;
    // Lane numbers are counted here in the order of the plan. The plan lists registers by index,
    // which NumberOf turns into the KA number.
    for (const LanePlan& plan : PlanLanes(state)) {
      out += "lane " + std::to_string(++lane) + ":";
      for (int i : plan.registers) out += " KA" + std::to_string(state.NumberOf(i));
      out += " on " + plan.line + "\n";
    }
  }
  return out;
}

}  // namespace kestovar
