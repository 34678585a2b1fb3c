/*
 * Compares the configuration file as written with the register table read from it and returns
 * warnings for whatever is likely to surprise the operator. CheckConfiguration first goes through
 * the sections and keys in the file, then through the registers in use, looking at their folders
 * and at clashes between pairs. Both passes add to one list, which is sorted by line at the end.
 * The state is read and not changed, and a finding is returned as a warning, not thrown.
 */
#include "app/config_check.h"

#include <algorithm>
#include <climits>
#include <optional>

#include "app/startup.h"
#include "config/keys.h"
#include "jobs/wildcard.h"
#include "platform/paths.h"
#include "platform/serial.h"
#include "platform/replace_file.h"

namespace kestovar {
namespace {

// ASCII letters only and independent of the locale; other bytes, such as those of Cyrillic text,
// stay as they are.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerText(std::string s) {
  for (char& c : s) c = Lower(c);
  return s;
}

// Levenshtein distance, ignoring ASCII case, with a single row in memory. After round i, row[j] is
// the cost of turning the first i characters of `a` into the first j of `b`. `diagonal` keeps the
// upper-left value that the row has already overwritten. "Pth" against "Path" gives 1, for one
// insertion.
size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      const size_t change = diagonal + (Lower(a[i - 1]) == Lower(b[j - 1]) ? 0 : 1);
      row[j] = std::min({above + 1, row[j - 1] + 1, change});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The register number of a section name "KA<n>" written without leading zeros; nullopt else.
std::optional<int> RegisterSection(const std::string& name) {
  // A leading zero is refused, so "KA0" and "KA01" are unknown sections rather than registers.
  if (name.size() < 3 || Lower(name[0]) != 'k' || Lower(name[1]) != 'a' || name[2] == '0') {
    return std::nullopt;
  }
  int n = 0;
  for (size_t i = 2; i < name.size(); ++i) {
    // The bound is tested before the multiplication, so n stays at or below 10009 and cannot
    // overflow however long the name is. "KA12" gives 12, which the caller reports as beyond the
    // tenth register; "KA10010" gives nullopt.
    if (name[i] < '0' || name[i] > '9' || n > 1000) return std::nullopt;
    n = n * 10 + (name[i] - '0');
  }
  return n;
}

std::vector<std::string> KeyNames(KeyScope scope) {
  std::vector<std::string> names;
  for (const KnownKey& k : KnownKeys()) {
    if (k.scope == scope) names.emplace_back(k.name);
  }
  return names;
}

std::string DefaultText(const KnownKey& key) {
  if (key.kind == KeyKind::kBoolean) return key.default_number != 0 ? "true" : "false";
  return std::to_string(key.default_number);
}

// The warnings about one key of a section that is read.
void CheckKey(const std::string& section, KeyScope scope, const std::string& name,
              const IniEntry& entry, std::vector<ConfigWarning>* out) {
  const std::string where = "[" + section + "] " + name;
  const KnownKey* key = FindKnownKey(scope, name);
  if (key == nullptr) {
    // An unknown name is looked up in the other scope first: a correctly spelled key in the wrong
    // section needs moving, and a spelling hint would mislead.
    const KeyScope other = scope == KeyScope::kGeneral ? KeyScope::kRegister : KeyScope::kGeneral;
    if (const KnownKey* elsewhere = FindKnownKey(other, name)) {
      out->push_back({entry.line, where + ": not read here: " + std::string(elsewhere->name) +
                                      " is a key of " +
                                      (other == KeyScope::kGeneral ? "[General]" : "[KA<n>]")});
    } else {
      out->push_back({entry.line, where + ": unknown key (nearest known key: " +
                                      NearestName(name, KeyNames(scope)) + ")"});
    }
    return;
  }
  const std::string key_name(key->name);
  // Text keys take any value, so there is nothing to parse. An empty Path or Raz gets a warning
  // because it is used as it stands instead of falling back to the default; other empty text
  // passes without one.
  if (key->kind == KeyKind::kText) {
    if (!entry.value.empty()) return;
    if (key_name == "Path") {
      out->push_back({entry.line, where + " is empty: taken as written, so receipt files are "
                                          "looked for in the driver's working folder (without "
                                          "the key: " + DefaultReceiptPath() + ")"});
    } else if (key_name == "Raz") {
      out->push_back({entry.line, where + " is empty: taken as written, so receipt files are "
                                          "the names ending in '.' (without the key: bon)"});
    }
    return;
  }
  // A value that parses is accepted without a range check here, so a boolean set to 5 brings no
  // warning.
  if (ParseIniInteger(entry.value)) return;
  std::string text = where + (entry.value.empty() ? " is empty"
                                                  : "=" + entry.value + ": not a number");
  text += ", read as the default, " + DefaultText(*key);
  // "500 ; ms" is one value, since the ';' does not start its line. This hint is tested first
  // because it explains the failure better than the one about booleans; at most one is added.
  if (entry.value.find(';') != std::string::npos) {
    text += " (a ';' starts a comment only at the start of a line)";
  } else if (key->kind == KeyKind::kBoolean && !entry.value.empty()) {
    text += " (booleans are numbers: 0 false, 1 true)";
  }
  out->push_back({entry.line, text});
}

std::string RegisterName(int n) { return "KA" + std::to_string(n); }

}  // namespace

// There is no limit on the distance, so a name that resembles nothing still gets a suggestion. On
// a tie the earlier name in `known` wins, and an empty list gives an empty string.
std::string NearestName(const std::string& name, const std::vector<std::string>& known) {
  std::string best;
  size_t best_distance = static_cast<size_t>(-1);
  for (const std::string& k : known) {
    const size_t d = EditDistance(name, k);
    if (d < best_distance) {
      best_distance = d;
      best = k;
    }
  }
  return best;
}

// `state` has to be the table read from this same `ini`, since the messages combine the values in
// use with the lines they were written on.
std::vector<ConfigWarning> CheckConfiguration(const IniFile& ini, const State& state,
                                              FileSystem& files,
                                              const ConfigCheckScope& scope) {
  std::vector<ConfigWarning> out;
  for (const IniNote& note : ini.notes()) out.push_back({note.line, note.text});

  const IniEntry* brka = ini.Find("General", "BrKA");
  const long brka_line = brka != nullptr ? brka->line : 0;
  const std::string brka_text = "BrKA=" + std::to_string(state.RegisterCount);
  // Candidates for the spelling hint: all ten register names, even when BrKA is lower.
  std::vector<std::string> sections = {"General"};
  for (int n = 1; n <= 10; ++n) sections.push_back(RegisterName(n));

  for (const IniSectionView& section : ini.Sections()) {
    if (LowerText(section.name) == "general") {
      for (const auto& [name, entry] : section.keys) {
        CheckKey(section.name, KeyScope::kGeneral, name, entry, &out);
      }
      continue;
    }
    const std::optional<int> n = RegisterSection(section.name);
    // A well-formed number above 10 is told apart from a name that is no register section at all.
    // Either way the keys inside are not checked, as nothing reads them.
    if (!n || *n > 10) {
      out.push_back({section.line, "[" + section.name + "]: " +
                                       (n ? std::string("not read: at most 10 registers")
                                          : "unknown section (nearest known section: " +
                                                NearestName(section.name, sections) + ")")});
      continue;
    }
    if (*n > state.RegisterCount) {
      out.push_back({section.line, "[" + section.name + "]: not read: " + brka_text});
      continue;
    }
    for (const auto& [name, entry] : section.keys) {
      CheckKey(section.name, KeyScope::kRegister, name, entry, &out);
    }
  }

  const std::string separators = PathSeparators();
  for (int n = 1; n <= state.RegisterCount && n <= 10; ++n) {
    const KAP& r = state.Registers[n];
    const std::string name = RegisterName(n);
    bool written = false;
    // Section names are compared without regard to case, so [ka1] counts as written.
    for (const IniSectionView& section : ini.Sections()) {
      written = written || LowerText(section.name) == LowerText(name);
    }
    // Path and pattern are joined with nothing between them, as a Path may end in a file-name
    // prefix.
    const std::string receipts = r.Path + "*." + r.Raz;
    if (!written) {
      out.push_back({brka_line, "[" + name + "] is missing: " + brka_text + ", so " + name +
                                    " takes every default (COM" + std::to_string(r.ComNo) +
                                    ", address " + std::to_string(r.KANo) + ", " + receipts +
                                    ")"});
    }
    const IniEntry* path = ini.Find(name, "Path");
    const long path_line = path != nullptr ? path->line : 0;
    // Path=/data/ka1 with Raz=bon means the files ka1*.bon in /data, not the files inside a folder
    // ka1.
    if (!r.Path.empty() && separators.find(r.Path.back()) == std::string::npos) {
      const SearchSpec search = SplitSearch(r.Path, "*." + r.Raz);
      out.push_back({path_line, "[" + name + "] Path=" + r.Path + " has no trailing '" +
                                    separators.substr(0, 1) +
                                    "': it is a file-name prefix, so receipt files are " +
                                    receipts + " in the folder " +
                                    (search.folder.empty() ? std::string("of the driver")
                                                           : search.folder)});
    }
    if (scope.folders) {
      const std::string folder = ReceiptFolder(r.Path);
      if (!folder.empty() && !files.IsDirectory(folder)) {
        const std::string parent = ReceiptFolder(folder);
        // Start-up creates one level, so a missing folder matters here when its parent is missing
        // too. An empty parent leaves nothing to look up and gives no warning.
        if (parent.empty() ? false : !files.IsDirectory(parent)) {
          out.push_back({path_line, "[" + name + "] the folder " + folder +
                                        " does not exist and cannot be created: " + parent +
                                        " does not exist either (start-up creates one level)"});
        }
      }
    }
    if (scope.folders && !r.Results.empty()) {
      const IniEntry* results = ini.Find(name, "Results");
      const std::string where = "[" + name + "] Results=" + r.Results + ": ";
      const std::string folder = ReceiptFolder(r.Results);
      const std::string parent = ReceiptFolder(folder);
      const long line = results != nullptr ? results->line : 0;
      // With nothing at that place yet, the parent decides, as for receipts. If something is
      // there, a folder or not, FolderRefusesFiles is asked for the reason it cannot be used.
      if (!files.IsDirectory(folder) && !files.Stamp(folder)) {
        if (!parent.empty() && !files.IsDirectory(parent)) {
          out.push_back({line, where + "the folder does not exist and cannot be created: " + parent +
                                   " does not exist either (start-up creates one level)"});
        }
      } else if (const std::optional<std::string> why = FolderRefusesFiles(r.Results)) {
        out.push_back({line, where + "result files cannot be written there (" + *why +
                                 ", for the user running this check)"});
      }
    }
    // With m below n each pair is compared once.
    for (int m = 1; m < n; ++m) {
      const KAP& o = state.Registers[m];
      const std::string device = DevicePath(PortSpec{r.ComNo, r.Device});
      // Devices are compared as resolved paths, so a ComNo and a Device that lead to the same port
      // count as one. Registers without a device are left out: they share no line.
      if (!device.empty() && device == DevicePath(PortSpec{o.ComNo, o.Device}) &&
          o.KANo == r.KANo) {
        out.push_back({0, RegisterName(m) + " and " + name + " are both address " +
                              std::to_string(r.KANo) + " on " + device +
                              ": one register would answer for both"});
      }
      // One folder however the two Paths spell it, where the folders may be looked at.
      bool same_folder = o.Path == r.Path;
      // The file-name prefixes are compared first: one folder with the prefixes "a" and "b" gives
      // different files, and the file system need not be asked.
      if (!same_folder && scope.folders && FoldName(SplitSearch(o.Path, "").pattern) ==
                                               FoldName(SplitSearch(r.Path, "").pattern)) {
        const std::optional<std::string> a = files.RealFolder(SplitSearch(o.Path, "").folder);
        // `a` has to hold a value; otherwise two folders that cannot be resolved would compare
        // equal as nullopt.
        same_folder = a && a == files.RealFolder(SplitSearch(r.Path, "").folder);
      }
      if (same_folder && LowerText(o.Raz) == LowerText(r.Raz)) {
        out.push_back({0, RegisterName(m) + " and " + name + " take the same receipt files (" +
                              receipts + "): each file is registered once, by the register that "
                              "takes it first; one a register gave up with lines sent waits until "
                              "that register has cleared them"});
      }
    }
  }
  // In line order; what concerns no one line (registers that clash) last.
  auto order = [](const ConfigWarning& w) { return w.line > 0 ? w.line : LONG_MAX; };
  std::stable_sort(out.begin(), out.end(), [&](const ConfigWarning& a, const ConfigWarning& b) {
    return order(a) < order(b);
  });
  return out;
}

}  // namespace kestovar
