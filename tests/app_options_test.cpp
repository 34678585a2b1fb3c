// The command line: what each accepted form sets, and what is a usage error.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "app/options.h"

namespace kestovar {
namespace {

TEST(AppOptions, AcceptedCommandLines) {
  std::string error;
  // On a refused command line this records the failure with its message and hands back default
  // Options, so the test goes on without reading an empty optional.
  auto parse = [&](std::vector<std::string> args) {
    auto o = ParseOptions(args, &error);
    EXPECT_TRUE(o.has_value()) << error;
    return o.value_or(Options{});
  };

  // With no arguments nothing is set, not even a path: where the configuration is then found is
  // not decided by the parser.
  Options o = parse({});
  EXPECT_FALSE(o.config_path || o.once || o.check || o.trace || o.help || o.version);

  o = parse({"--config", "/etc/k.ini", "--once", "--trace"});
  EXPECT_EQ(o.config_path, "/etc/k.ini");
  EXPECT_TRUE(o.once && o.trace);
  EXPECT_FALSE(o.check || o.help || o.version);

  // In the = form everything after the sign belongs to the FILE, a space included.
  o = parse({"--check", "--config=/x y.ini"});
  EXPECT_EQ(o.config_path, "/x y.ini");
  EXPECT_TRUE(o.check);

  for (const char* help : {"--help", "-h"}) {
    o = parse({help});
    EXPECT_TRUE(o.help) << help;
  }
  o = parse({"--version"});
  EXPECT_TRUE(o.version);
  // A FILE that looks like an option is still the FILE.
  o = parse({"--config", "--once"});
  // --config takes the next argument whatever it looks like, so --once is used up as its value and
  // must not be set as an option too.
  EXPECT_EQ(o.config_path, "--once");
  EXPECT_FALSE(o.once);

  // The times are kept as the text given, while --register further down is turned into a number.
  o = parse({"--journal", "--since", "2026-12-22", "--json"});
  EXPECT_TRUE(o.journal);
  EXPECT_EQ(o.since, "2026-12-22");
  EXPECT_TRUE(o.json);
  o = parse({"--journal", "--until", "2026-12-23", "--register", "10", "--file", "r17.bon"});
  EXPECT_EQ(o.until, "2026-12-23");
  EXPECT_EQ(o.register_number, 10);
  EXPECT_EQ(o.file, "r17.bon");
  // --release carries its own FILE and does not switch on the journal listing.
  o = parse({"--release", "/srv/ka1/r17.bon", "--config", "k.ini"});
  EXPECT_EQ(o.release, "/srv/ka1/r17.bon");
  EXPECT_FALSE(o.journal);
  o = parse({"--status"});
  EXPECT_TRUE(o.status);
  EXPECT_FALSE(o.json);
  // --json comes before the option it goes with, so whether the two fit can be judged only after
  // the whole command line has been read.
  o = parse({"--json", "--status"});
  EXPECT_TRUE(o.status && o.json);
}

TEST(AppOptions, UsageErrors) {
  // Pairs of a command line and its exact message. Worth keeping: an empty value after = counts as
  // a missing one, option names are case-sensitive, 0 and 256 lie just outside 1..255, and "+1" is
  // refused although its number would be in range.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--frob"}, "unknown option '--frob'"},
      {{"-x"}, "unknown option '-x'"},
      {{"--once", "extra"}, "unexpected argument 'extra'"},
      {{"--config"}, "--config needs a FILE"},
      {{"--config="}, "--config needs a FILE"},
      {{"--config", "a", "--config", "b"}, "--config given twice"},
      {{"--ONCE"}, "unknown option '--ONCE'"},
      {{"--since", "2026-12-22"}, "--since goes with --journal"},
      {{"--json"}, "--json goes with --journal or --status"},
      {{"--status", "--once"}, "--status goes alone (with --json)"},
      {{"--status", "--journal"}, "--status goes alone (with --json)"},
      {{"--status", "--config", "k.ini"}, "--status goes alone (with --json)"},
      {{"--journal", "--since"}, "--since needs a TIME"},
      {{"--until", "2026-12-22"}, "--until goes with --journal"},
      {{"--register", "1"}, "--register goes with --journal"},
      {{"--file", "r.bon"}, "--file goes with --journal"},
      {{"--journal", "--file"}, "--file needs a NAME"},
      {{"--journal", "--register", "1", "--register", "2"}, "--register given twice"},
      {{"--journal", "--register", "0"}, "--register: '0' is not a register number (1..255)"},
      {{"--journal", "--register", "256"}, "--register: '256' is not a register number (1..255)"},
      {{"--journal", "--register", "+1"}, "--register: '+1' is not a register number (1..255)"},
      {{"--release"}, "--release needs a FILE"},
      {{"--release", "a", "--release", "b"}, "--release given twice"},
      {{"--journal", "--release", "a"}, "--journal and --release cannot be given together"},
  };
  for (const auto& [args, want] : cases) {
    // A new string for each case, so a message left over from the case before cannot satisfy the
    // comparison.
    std::string error;
    EXPECT_FALSE(ParseOptions(args, &error).has_value()) << want;
    EXPECT_EQ(error, want);
  }
}

#ifndef _WIN32
// Every option the usage text names is in the manual page and in the bash completion.
TEST(AppOptions, TheManualAndTheCompletionNameEveryOption) {
  // A file that cannot be opened fails the test here with its path and then reads as empty text.
  const auto slurp = [](const std::string& path) {
    std::ifstream f(path);
    EXPECT_TRUE(f.good()) << path;
    return std::string((std::istreambuf_iterator<char>(f)), {});
  };
  const std::string page = slurp(KESTOVAR_SOURCE_DIR "/packaging/kestovar.8");
  const std::string completion = slurp(KESTOVAR_SOURCE_DIR "/packaging/kestovar.bash-completion");
  const std::string usage = UsageText();
  // Group 1 is what may stand before an option in the usage text (the start, a space, [ or |),
  // group 2 the option itself: "[--once]" gives "--once". Letters alone are matched after the two
  // hyphens, so a name with a hyphen inside would be cut short.
  const std::regex option("(^|[ [|])(-h|--[a-z]+)\\b");
  int seen = 0;
  for (std::sregex_iterator it(usage.begin(), usage.end(), option), end; it != end; ++it) {
    const std::string name = (*it)[2];
    ++seen;
    // The page writes each hyphen as "\-".
    EXPECT_NE(page.find(std::regex_replace(name, std::regex("-"), "\\-")), std::string::npos) << name;
    // The name must stand between spaces or quotes, so a longer option that merely begins with it
    // does not count.
    EXPECT_TRUE(std::regex_search(completion, std::regex("[ \"]" + name + "[ \"]"))) << name;
  }
  // Guards against a pattern that matches nothing, which would let the loop pass without a single
  // check. It counts matches, so an option named twice in the usage counts twice.
  EXPECT_GE(seen, 14);
}
#endif

}  // namespace
}  // namespace kestovar
