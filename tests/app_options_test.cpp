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

  o = parse({"--help"});
  EXPECT_TRUE(o.help);
  o = parse({"--version"});
  EXPECT_TRUE(o.version);
  // A FILE that looks like an option is still the FILE.
  o = parse({"--config", "--once"});
  EXPECT_EQ(o.config_path, "--once");
  EXPECT_FALSE(o.once);
}

TEST(AppOptions, UsageErrors) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--frob"}, "unknown option '--frob'"},
      {{"-h"}, "unknown option '-h'"},
      {{"--once", "extra"}, "unexpected argument 'extra'"},
      {{"--config"}, "--config needs a FILE"},
      {{"--config="}, "--config needs a FILE"},
      {{"--config", "a", "--config", "b"}, "--config given twice"},
      {{"--ONCE"}, "unknown option '--ONCE'"},
  };
  for (const auto& [args, want] : cases) {
    std::string error;
    EXPECT_FALSE(ParseOptions(args, &error).has_value()) << want;
    EXPECT_EQ(error, want);
  }
}

}  // namespace
}  // namespace kestovar
