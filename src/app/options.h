#pragma once
// The command line: what the program is asked to do.
#include <optional>
#include <string>
#include <vector>

namespace kestovar {

struct Options {
  std::optional<std::string> config_path;  // --config FILE: read FILE instead of Kestovar.ini
  bool once = false;     // --once: start up, run one cycle at once, exit
  bool check = false;    // --check: print the register table as read and exit
  bool strict = false;   // --strict (with --check): a warning makes the check fail
  bool probe = false;    // --probe: ask each register once who it is and what is open, then exit
  bool trace = false;    // --trace: every frame sent and received on stderr
  bool help = false;     // --help
  bool version = false;  // --version
  bool journal = false;  // --journal: one line per receipt of the journal, then exit
  std::optional<std::string> since;    // --since TIME: only receipts begun at or after TIME
  std::optional<std::string> until;    // --until TIME: only receipts begun before TIME
  std::optional<int> register_number;  // --register N: only receipts of [KAn] N (1..255)
  std::optional<std::string> file;     // --file NAME: only receipts of that file (path or name)
  bool json = false;     // --json: the --journal lines, or the --status answer, as JSON
  bool status = false;   // --status: print the running copy's status and exit
  std::optional<std::string> release;  // --release FILE: end the journal's hold of FILE
};

// Parses the arguments after the program name. nullopt with *error set to a one-line reason when
// they are not a valid command line (an unknown option, a stray argument, an option without its
// value or given twice, --since, --until, --register or --file without --journal, a --register
// that is not 1..255, --json without --journal or --status, --journal with --release, --status
// with anything but --json, --strict without --check, --probe with --once or --check).
// "--config=FILE" is accepted as well, and "-h" for --help.
std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string* error);

// The --help text, several lines, each ending with a newline.
std::string UsageText();

}  // namespace kestovar
