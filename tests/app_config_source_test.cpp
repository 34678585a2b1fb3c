// Which configuration file a run without --config reads.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/config_source.h"

namespace kestovar {
namespace {

TEST(AppConfigSource, BesideTheExecutableElseWhereTheInstallerPutIt) {
  const std::string exe = "C:\\Program Files\\Kestovar\\";
  const std::string data = "C:\\ProgramData\\Kestovar\\";
  struct Case {
    std::set<std::string> present;
    std::string machine_dir;
    std::string read;
  } cases[] = {
      {{exe + "Kestovar.ini", data + "Kestovar.ini"}, data, exe + "Kestovar.ini"},  // beside wins
      {{data + "Kestovar.ini"}, data, data + "Kestovar.ini"},                       // installed
      {{}, data, exe + "Kestovar.ini"},   // neither: the missing one beside, every default applies
      {{data + "Kestovar.ini"}, "", exe + "Kestovar.ini"},  // POSIX: no machine folder
  };
  for (const Case& c : cases) {
    const auto exists = [&c](const std::string& path) { return c.present.count(path) > 0; };
    EXPECT_EQ(DefaultConfigPath(exe, c.machine_dir, exists), c.read) << c.present.size();
  }
}

}  // namespace
}  // namespace kestovar
