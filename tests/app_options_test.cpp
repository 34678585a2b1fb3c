// The command line: what each accepted form sets, and what is a usage error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/options.h"

namespace kestovar {
namespace {

TEST(AppOptions, AcceptedCommandLines) {
  std::string error;
  auto parse = [&](std::vector<std::string> args) {
    auto o = ParseOptions(args, &error);
    EXPECT_TRUE(o.has_value()) << error;
    return o.value_or(Options{});
  };

  Options o = parse({});
  EXPECT_FALSE(o.config_path || o.once || o.check || o.trace || o.help || o.version);

  o = parse({"--config", "/etc/k.ini", "--once", "--trace"});
  EXPECT_EQ(o.config_path, "/etc/k.ini");
  EXPECT_TRUE(o.once && o.trace);
  EXPECT_FALSE(o.check || o.help || o.version);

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
  EXPECT_EQ(o.config_path, "--once");
  EXPECT_FALSE(o.once);

  o = parse({"--journal", "--since", "2026-12-22", "--json"});
  EXPECT_TRUE(o.journal);
  EXPECT_EQ(o.since, "2026-12-22");
  EXPECT_TRUE(o.json);
  o = parse({"--release", "/srv/ka1/r17.bon", "--config", "k.ini"});
  EXPECT_EQ(o.release, "/srv/ka1/r17.bon");
  EXPECT_FALSE(o.journal);
  o = parse({"--status"});
  EXPECT_TRUE(o.status);
  EXPECT_FALSE(o.json);
  o = parse({"--json", "--status"});
  EXPECT_TRUE(o.status && o.json);
}

TEST(AppOptions, UsageErrors) {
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
      {{"--release"}, "--release needs a FILE"},
      {{"--release", "a", "--release", "b"}, "--release given twice"},
      {{"--journal", "--release", "a"}, "--journal and --release cannot be given together"},
  };
  for (const auto& [args, want] : cases) {
    std::string error;
    EXPECT_FALSE(ParseOptions(args, &error).has_value()) << want;
    EXPECT_EQ(error, want);
  }
}

}  // namespace
}  // namespace kestovar
