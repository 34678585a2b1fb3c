/*
 * Compares the settings and register table from before a reload with those just loaded, once to
 * word the differences and once to move running values across. Both passes pair registers by their
 * index in the table, so removing one from the middle makes those after it look changed.
 * DescribeChanges only reads its inputs, while CarryOver writes into the new table and lists the
 * registers that must be probed.
 */
#include "app/reload.h"

#include "platform/serial.h"

namespace kestovar {
namespace {

// Path, Raz and the other keys are left out on purpose: changing them alone does not cause a new
// probe.
bool SameLine(const KAP& a, const KAP& b) {
  return a.KANo == b.KANo && a.ComNo == b.ComNo && a.Device == b.Device;
}

std::string Describe(int n, const KAP& r) {
  const PortSpec port{r.ComNo, r.Device};
  const std::string device = DevicePath(port);
  return "KA" + std::to_string(n) + " added (" + port.Name() + " " +
         (device.empty() ? std::string("no device") : device) + " address " + std::to_string(r.KANo) + ")";
}

// The keys whose values differ, comma-separated.
std::string ChangedKeys(const KAP& a, const KAP& b) {
  std::string out;
  const auto note = [&out](bool differs, const char* key) {
    if (differs) out += (out.empty() ? "" : ", ") + std::string(key);
  };
  // Ident and StartTime are not compared, since CarryOver copies them as running values.
  note(a.KANo != b.KANo, "KANo");
  note(a.ComNo != b.ComNo, "ComNo");
  note(a.Device != b.Device, "Device");
  note(a.Path != b.Path, "Path");
  note(a.Raz != b.Raz, "Raz");
  note(a.LockKeyBord != b.LockKeyBord, "LockKeyBord");
  note(a.Artik != b.Artik, "Artik");
  note(a.Dalas != b.Dalas, "Dalas");
  note(a.EndDelay != b.EndDelay, "EndDelay");
  note(a.BonCopy != b.BonCopy, "BonCopy");
  return out;
}

}  // namespace

std::string DescribeChanges(const State& before, const Settings& settings_before,
                            const State& after, const Settings& settings_after) {
  std::vector<std::string> parts;
  // Indices above 10 are never read, whatever RegisterCount says.
  const int n_before = before.RegisterCount > 10 ? 10 : before.RegisterCount;
  const int n_after = after.RegisterCount > 10 ? 10 : after.RegisterCount;
  for (int n = 1; n <= n_after; ++n) {
    if (n > n_before) {
      parts.push_back(Describe(n, after.Registers[n]));
    } else if (const std::string keys = ChangedKeys(before.Registers[n], after.Registers[n]); !keys.empty()) {
      parts.push_back("KA" + std::to_string(n) + " changed (" + keys + ")");
    }
  }
  // Going from three registers to one gives "KA2 removed" and "KA3 removed".
  for (int n = n_after + 1; n <= n_before; ++n) parts.push_back("KA" + std::to_string(n) + " removed");
  const auto setting = [&parts](const char* key, const std::string& a, const std::string& b) {
    if (a != b) parts.push_back(std::string(key) + " " + a + " -> " + b);
  };
  setting("Time2Read", std::to_string(settings_before.Time2Read), std::to_string(settings_after.Time2Read));
  setting("Parallel", std::to_string(settings_before.Parallel), std::to_string(settings_after.Parallel));
  setting("MaxReceiptBytes", std::to_string(before.MaxReceiptBytes), std::to_string(after.MaxReceiptBytes));
  // The quotes keep an empty value visible, as in Journal "" -> "/var/j".
  setting("Journal", "\"" + settings_before.Journal + "\"", "\"" + settings_after.Journal + "\"");
  setting("MetricsFile", "\"" + settings_before.MetricsFile + "\"", "\"" + settings_after.MetricsFile + "\"");
  if (parts.empty()) return "nothing changed";
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

void CarryOver(const State& before, State* after, std::vector<int>* to_probe) {
  to_probe->clear();
  for (int n = 1; n <= after->RegisterCount && n <= 10; ++n) {
    KAP& reg = after->Registers[n];
    // The count is tested first, so an added register is never compared with a slot the old table
    // did not use.
    if (n <= before.RegisterCount && SameLine(before.Registers[n], reg)) {
      reg.Ident = before.Registers[n].Ident;
      reg.StartTime = before.Registers[n].StartTime;
    } else {
      to_probe->push_back(n);
    }
  }
  // An index of 3 falls back to 1 when the new table has two registers; an empty table also gives
  // 1.
  after->CurrentIndex = before.CurrentIndex >= 1 && before.CurrentIndex <= after->RegisterCount
                            ? before.CurrentIndex
                            : 1;
  // These values belong to the whole state, not to one register, so they carry over even when
  // every register is probed again.
  after->ArticleNumber = before.ArticleNumber;
  after->FailedRequests = before.FailedRequests;
  after->RequestsWritten = before.RequestsWritten;
  after->FailedAtRestart = before.FailedAtRestart;
}

// Erasing a number that has no entry does nothing. The probe set and the everything flag stay as
// they are, so Probes answers as before.
void CarriedOver::ForgetRegister(int number) {
  cycles.ForgetRegister(number);
  answered.erase(number);
  port_errors.erase(number);
}

}  // namespace kestovar
