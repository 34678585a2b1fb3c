/*
 * Turns the argument words into an Options value in two stages. A single loop fills the fields and
 * refuses unknown words and missing or repeated values; the checks after it judge which options
 * may stand together, so the order on the command line does not matter to them. The first problem
 * found ends the parse with one message, and the half-filled value is dropped. The help text is
 * written by hand next to it, so an option added to the loop has to be added there too.
 */
#include "app/options.h"

#include "platform/paths.h"

namespace kestovar {

// error must not be null: each failing path writes through it. --help and --version set a flag and
// do not end the parse, so "--help --bogus" is still refused.
std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string* error) {
  Options o;
  // Shared by both spellings, so "--config a --config=b" counts as given twice. On false *error is
  // already set and the caller only has to return nullopt.
  auto set_config = [&](const std::string& file) {
    if (o.config_path) {
      *error = "--config given twice";
      return false;
    }
    if (file.empty()) {
      *error = "--config needs a FILE";
      return false;
    }
    o.config_path = file;
    return true;
  };

  // The options that take a value, and where it goes.
  std::optional<std::string> register_text;
  // Yields the address of the slot for an option that takes the next word, or null for other
  // words. --register goes to a local text first because its field holds an int, converted after
  // the loop.
  const auto value_of = [&](const std::string& a) -> std::optional<std::string>* {
    if (a == "--since") return &o.since;
    if (a == "--until") return &o.until;
    if (a == "--register") return &register_text;
    if (a == "--file") return &o.file;
    if (a == "--release") return &o.release;
    return nullptr;
  };

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--once") {
      o.once = true;
    } else if (a == "--check") {
      o.check = true;
    } else if (a == "--strict") {
      o.strict = true;
    } else if (a == "--probe") {
      o.probe = true;
    } else if (a == "--trace") {
      o.trace = true;
    } else if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a == "--version") {
      o.version = true;
    } else if (a == "--config") {
      // Only the missing word is caught here; an empty one is refused by set_config.
      if (i + 1 == args.size()) {
        *error = "--config needs a FILE";
        return std::nullopt;
      }
      if (!set_config(args[++i])) return std::nullopt;
    } else if (a.rfind("--config=", 0) == 0) {
      // 9 is the length of "--config=": "--config=a.ini" leaves "a.ini", and a bare "--config="
      // leaves an empty name that set_config refuses.
      if (!set_config(a.substr(9))) return std::nullopt;
    } else if (a == "--journal") {
      o.journal = true;
    } else if (a == "--json") {
      o.json = true;
    } else if (a == "--status") {
      o.status = true;
    } else if (std::optional<std::string>* slot = value_of(a)) {
      // The size test comes first so that args[i + 1] exists when it is read. The next word is
      // taken as it stands, even with a leading dash: "--file --json" makes "--json" the name.
      if (i + 1 == args.size() || args[i + 1].empty()) {
        *error = a + " needs " + (a == "--since" || a == "--until" ? "a TIME"
                                  : a == "--register"             ? "a number N"
                                  : a == "--file"                 ? "a NAME"
                                                                  : "a FILE");
        return std::nullopt;
      }
      if (*slot) {
        *error = a + " given twice";
        return std::nullopt;
      }
      *slot = args[++i];
    } else if (!a.empty() && a[0] == '-') {
      *error = "unknown option '" + a + "'";
      return std::nullopt;
    } else {
      *error = "unexpected argument '" + a + "'";
      return std::nullopt;
    }
  }
  if (o.strict && !o.check) {
    *error = "--strict needs --check";
    return std::nullopt;
  }
  if (o.probe && (o.once || o.check)) {
    *error = "--probe goes with neither --once nor --check";
    return std::nullopt;
  }
  if (register_text) {
    // A register's own number, [KAn].
    const std::string& n = *register_text;
    // The length test runs first and, with the digits test, keeps std::stoi from throwing: it sees
    // at most 999, and the loop has already refused an empty word. So "007" is 7, while "0", "256"
    // and "0001" are refused.
    if (n.size() > 3 || n.find_first_not_of("0123456789") != std::string::npos || std::stoi(n) < 1 ||
        std::stoi(n) > 255) {
      *error = "--register: '" + n + "' is not a register number (1..255)";
      return std::nullopt;
    }
    o.register_number = std::stoi(n);
  }
  if (!o.journal) {
    // Names the first of the four in this fixed order, not in the order typed: "--file x --since
    // y" complains of --since.
    const char* stray = o.since ? "--since" : o.until ? "--until" : o.register_number ? "--register"
                        : o.file ? "--file" : nullptr;
    if (stray != nullptr) {
      *error = std::string(stray) + " goes with --journal";
      return std::nullopt;
    }
  }
  if (o.json && !o.journal && !o.status) {
    *error = "--json goes with --journal or --status";
    return std::nullopt;
  }
  // --since, --until, --register and --file need no mention: without --journal they were refused
  // above, and --journal itself is listed here. --strict likewise needs --check.
  if (o.status && (o.once || o.check || o.probe || o.journal || o.release || o.trace || o.config_path)) {
    // The running copy answers for the configuration it runs with.
    *error = "--status goes alone (with --json)";
    return std::nullopt;
  }
  if (o.journal && o.release) {
    *error = "--journal and --release cannot be given together";
    return std::nullopt;
  }
  return o;
}

std::string UsageText() {
  const std::string system = SystemConfigFile();
  // An empty system path means there is no second place to name, so the "else" line is left out.
  const std::string config =
      system.empty() ? "  --config FILE  read FILE instead of Kestovar.ini beside the executable\n"
                     : "  --config FILE  read FILE instead of Kestovar.ini beside the executable,\n"
                       "                 else " + system + "\n";
  return "Usage: kestovar [--config FILE] [--once | --check [--strict] | --probe] [--trace]\n"
         "       kestovar [--config FILE] --journal [--since TIME] [--until TIME]\n"
         "                [--register N] [--file NAME] [--json]\n"
         "       kestovar [--config FILE] --release FILE\n"
         "       kestovar --status [--json]\n"
         "       kestovar -h | --help | --version\n"
         "Puts receipt files onto fiscal cash registers over serial lines.\n"
         "\n" + config +
         "  --once         start up, run one polling cycle at once, then exit\n"
         "  --check        print the register table as configured and exit; touches no\n"
         "                 port, folder or lock; warns of what the file may not mean\n"
         "  --strict       with --check: exit 1 when there is a warning\n"
         "  --probe        ask each register once for its identity and open sum, print\n"
         "                 what answered, exit 0 when all did (not while another copy runs)\n"
         "  --trace        write every frame sent and received to stderr\n"
         "  --journal      print one line per receipt attempt of the receipt journal, in\n"
         "                 the order begun: time, register, file, total, outcome,\n"
         "                 duration (times in UTC)\n"
         "  --since TIME   with --journal: receipts begun at or after TIME\n"
         "                 (YYYY-MM-DD, YYYY-MM-DDTHH:MM or YYYY-MM-DDTHH:MM:SS, UTC)\n"
         "  --until TIME   with --journal: receipts begun before TIME\n"
         "  --register N   with --journal: receipts of register [KAN] only\n"
         "  --file NAME    with --journal: receipts of that file (its path or its name)\n"
         "  --json         with --journal: one JSON object per line, the same fields\n"
         "  --release FILE let the driver register a receipt file the journal holds back\n"
         "  --status       print the status of the running copy (--json: as one JSON object)\n"
         "  -h, --help     show this text\n"
         "  --version      show the version\n"
         "\n"
         "Exit status: 0 stopped by a signal, --once cycle ended orderly, --check valid,\n"
         "--probe answered by all, another copy already running; 1 an error ended the\n"
         "--once cycle, --check --strict warned, --probe not answered by all or refused,\n"
         "the single-instance lock could not be taken; 64 usage error;\n"
         "78 configuration error.\n"
         "The lock folder is $KESTOVAR_LOCK_DIR, else /run/lock, else /tmp. The journal is\n"
         "[General] Journal=, else $STATE_DIRECTORY (the service's state folder).\n";
}

}  // namespace kestovar
