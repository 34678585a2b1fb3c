/*
 * Runs the two operator commands on the receipt journal: listing what it tells of the receipts,
 * and releasing a file that is held back. Both find the folder through ConfiguredFolder, which
 * reads the configuration and applies JournalFolder, and then open the system's journal disk. The
 * listing only reads, while a release rebuilds the holds from the records and appends a release
 * record for each match. Results go to out, trouble goes to the reporter, and the return value is
 * an exit status.
 */
#include "app/journal_commands.h"

#include <memory>
#include <tuple>
#include <vector>

#include "app/config_source.h"
#include "app/program.h"
#include "config/checked.h"
#include "journal/listing.h"
#include "journal/reader.h"
#include "journal/recovery.h"
#include "journal/text.h"
#include "journal/writer.h"
#include "ledger/receipt_key.h"
#include "platform/files.h"
#include "platform/journal_disk.h"
#include "platform/paths.h"

namespace kestovar {
namespace {

// The configured folder, or an exit status when there is none.
int ConfiguredFolder(const Options& options, const std::optional<std::string>& state_folder,
                     ErrorReporter& reporter, std::string* folder) {
  // Stands outside the try, and the catch below takes only ConfigRangeError, so a ConfigFileError
  // from here passes to the caller.
  const ConfigSource source = ReadConfigSource(options.config_path);
  State state;
  Settings settings;
  try {
    settings = LoadConfiguration(source.ini, state);
  } catch (const ConfigRangeError& e) {
    reporter.Report(ErrorPlace{0, "", source.path, e.line()},
                    "[" + e.section() + "] " + e.key() + ": " + e.what());
    return kExitConfig;
  }
  *folder = JournalFolder(settings, state_folder);
  if (folder->empty()) {
    reporter.Report(ErrorPlace{0, "", source.path, 0},
                    "no journal: [General] Journal= is empty and no service state folder is "
                    "given ($STATE_DIRECTORY)");
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace

// Journal= wins over any service folder. A state_folder that is given is used even when empty;
// only without one is ServiceStateFolder asked. An empty result means that there is no journal.
std::string JournalFolder(const Settings& settings, const std::optional<std::string>& state_folder) {
  if (!settings.Journal.empty()) return settings.Journal;
  return state_folder ? *state_folder : ServiceStateFolder();
}

JournalLimits JournalLimitsOf(const Settings& settings) {
  JournalLimits limits;
  // Days to milliseconds in 64 bits: 30 days make 2592000000, more than a 32-bit int holds.
  limits.keep_ms = CheckedMul<int64_t>(settings.JournalDays, 86400000);
  limits.keep_bytes = CheckedMul<uint64_t>(settings.JournalMaxMB, uint64_t{1} << 20);
  return limits;
}

int RunJournalListing(const Options& options, const std::optional<std::string>& state_folder,
                      std::ostream& out, ErrorReporter& reporter) {
  ListingFilter filter;
  filter.register_index = options.register_number;
  filter.file = options.file;
  // Each row pairs an option with the filter field it fills; an option not given leaves its field
  // alone. Times are parsed before the configuration is read, so a bad one returns kExitUsage
  // without touching a file.
  for (const auto& [name, text, slot] :
       {std::tuple{"--since", &options.since, &filter.since_ms}, std::tuple{"--until", &options.until, &filter.until_ms}}) {
    if (!*text) continue;
    *slot = ParseUtc(**text);
    if (!*slot) {
      reporter.Report(ErrorPlace{}, std::string(name) + ": '" + **text +
                                        "' is not a time (YYYY-MM-DD[THH:MM[:SS]], UTC)");
      return kExitUsage;
    }
  }
  std::string folder;
  if (const int code = ConfiguredFolder(options, state_folder, reporter, &folder); code != kExitOk) {
    return code;
  }
  std::unique_ptr<JournalDisk> disk = NewSystemJournalDisk();
  std::string error;
  const std::optional<JournalNames> names = ListJournal(*disk, folder, &error);
  if (!names) {
    reporter.Report(ErrorPlace{}, "journal " + folder + ": " + error);
    return kExitFailure;
  }
  // A file at a time: a long history costs only the memory of the lines it shows.
  ReceiptListing listing(filter);
  std::vector<std::string> files;
  for (uint64_t n : names->numbers) files.push_back(JournalFileName(n));
  // The releases file goes last, so its records reach the listing after those of the numbered
  // files.
  if (names->releases) files.push_back(kReleasesFile);
  for (const std::string& name : files) {
    std::vector<JournalRecord> records;
    std::vector<std::string> notes;
    uint64_t whole = 0;
    if (!ReadJournalFile(*disk, folder, name, &records, &notes, &error,
                         name == kReleasesFile ? &whole : nullptr)) {
      reporter.Report(ErrorPlace{}, "journal " + folder + ": " + error);
      return kExitFailure;
    }
    for (const std::string& note : notes) reporter.Report(ErrorPlace{}, note);
    for (const JournalRecord& r : records) listing.Add(r);
  }
  const LineText form = LinesAreUtf8() ? LineText::kUtf8 : LineText::kBytes;
  // Lines are printed only once all files were read, so a file that fails to read leaves no
  // partial listing in out.
  for (const ReceiptSummary& s : listing.Take()) {
    // JSON escapes what it must; a text line shows a name as an error line does.
    out << (options.json ? ReceiptSummaryJson(s) : Printable(ReceiptSummaryLine(s, form == LineText::kUtf8), form))
        << '\n';
  }
  out << std::flush;
  return kExitOk;
}

int RunRelease(const Options& options, const std::optional<std::string>& state_folder,
               std::ostream& out, ErrorReporter& reporter) {
  std::string folder;
  if (const int code = ConfiguredFolder(options, state_folder, reporter, &folder); code != kExitOk) {
    return code;
  }
  std::unique_ptr<JournalDisk> disk = NewSystemJournalDisk();
  std::string error;
  const std::optional<JournalContent> content = ReadJournal(*disk, folder, &error);
  if (!content) {
    reporter.Report(ErrorPlace{}, "journal " + folder + ": " + error);
    return kExitFailure;
  }
  // Replays the records in the order read, so that state tells what is held back and what is
  // pending after the last one.
  JournalState state;
  for (const JournalRecord& r : content->records) state.Apply(r);
  // The caller must have set release; dereferencing an empty optional is undefined.
  const std::string& file = *options.release;
  // The file as the driver knows it: its folder in one spelling and its name.
  std::unique_ptr<FileSystem> files = NewSystemFileSystem();
  const ReceiptKey key = KeyOf(*files, file);
  // The name as stored, or as text (a Windows-1251 name typed in a UTF-8 terminal), as the
  // listing shows it.
  const auto names = [&](const std::string& held) {
    // The second comparison runs only for a held name that is not valid UTF-8; a UTF-8 name has to
    // match by its own key.
    return KeyOf(*files, held) == key || (!IsUtf8(held) && KeyOf(*files, TextOf(held)) == key);
  };
  // Matches are gathered before anything is written, so one registered hold refuses the whole
  // command: of two holds on the file, one of them registered, neither is released.
  std::vector<std::pair<std::string, JournalRecord>> holds;
  for (const auto& [attempt, hold] : state.holds()) {
    if (names(hold.file)) holds.emplace_back(attempt, hold);
  }
  // A receipt known to be on the register is never released: it would be registered twice.
  for (const auto& [attempt, hold] : holds) {
    if (!hold.registered) continue;
    reporter.Report(ErrorPlace{0, "", file, 0},
                    "not released: its receipt is on the register (held back since " + FormatUtc(hold.time_ms) +
                        ": " + hold.reason + "), so releasing it would register it twice; move or remove "
                        "the file, and the hold ends with it");
    return kExitFailure;
  }
  int released = 0;
  for (const auto& [attempt, hold] : holds) {
    JournalRecord release;
    release.type = RecordType::kRelease;
    release.time_ms = UtcNowMs();
    release.attempt = attempt;
    // Takes the name from the hold, not from the command line, because the two may differ in
    // spelling yet give the same key.
    release.file = hold.file;
    release.sha256 = hold.sha256;
    release.reason = "operator";
    // Each hold gets its own record, under its own attempt. A failed append ends the command, and
    // the records appended for earlier holds stay.
    if (const std::optional<std::string> why = AppendRelease(*disk, folder, release)) {
      reporter.Report(ErrorPlace{0, "", file, 0}, "cannot release: journal " + folder + ": " + *why);
      return kExitFailure;
    }
    out << PrintableText("released " + file + " (held back since " + FormatUtc(hold.time_ms) + ": " +
                             hold.reason + "); the driver registers it at its next cycle",
                         LinesAreUtf8() ? LineText::kUtf8 : LineText::kBytes)
        << '\n';
    ++released;
  }
  // Nothing matched, so the command fails; an open attempt on the same file gets its own message,
  // because there is no hold to release.
  if (released == 0) {
    for (const PendingAttempt& p : state.Pending()) {
      if (p.outcome || !names(p.begun.file)) continue;
      reporter.Report(ErrorPlace{0, "", file, 0},
                      "not held back, but waiting for KA" + std::to_string(p.begun.register_index) +
                          ", which began it before the driver ended, to judge what it left open: "
                          "the driver does so once that register answers");
      return kExitFailure;
    }
    reporter.Report(ErrorPlace{0, "", file, 0},
                    "not held back by the journal in " + folder +
                        " (name the file as the driver does: its register's Path and its name)");
    return kExitFailure;
  }
  out << std::flush;
  return kExitOk;
}

}  // namespace kestovar
