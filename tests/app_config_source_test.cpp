// Where the configuration is read from: --config, else the first default file that is there
// (beside the executable, then the system's), else every default.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/config_source.h"
#include "portable_support.h"

namespace kestovar {
namespace {

TEST(AppConfigSource, TheFirstDefaultThatIsThereIsRead) {
  testing::TempDir dir;
  const std::string beside = dir / "bin/Kestovar.ini";
  const std::string system = dir / "etc/Kestovar.ini";
  std::filesystem::create_directories(dir / "bin");
  std::filesystem::create_directories(dir / "etc");
  const std::vector<std::string> defaults = {beside, system};
  auto put = [](const std::string& path, int brka) {
    std::ofstream(path) << "[General]\nBrKA=" << brka << "\n";
  };
  auto brka = [](const ConfigSource& s) { return s.ini.Get("General", "BrKA").value_or("-"); };

  // Neither: every default applies; both names are told.
  ConfigSource s = ReadConfigSource(std::nullopt, defaults);
  EXPECT_FALSE(s.found);
  EXPECT_EQ(s.path, beside);
  EXPECT_EQ(DescribeSource(s), beside + " (missing, and so is " + system + ": every default applies)");

  put(system, 2);
  s = ReadConfigSource(std::nullopt, defaults);
  EXPECT_TRUE(s.found);
  EXPECT_EQ(s.path, system);
  EXPECT_EQ(brka(s), "2");
  EXPECT_EQ(DescribeSource(s), system);

  // The one beside the executable comes first.
  put(beside, 1);
  s = ReadConfigSource(std::nullopt, defaults);
  EXPECT_EQ(s.path, beside);
  EXPECT_EQ(brka(s), "1");

  // --config replaces both, and must be there.
  s = ReadConfigSource(system, defaults);
  EXPECT_EQ(s.path, system);
  EXPECT_TRUE(s.looked_in.empty());
  EXPECT_THROW(ReadConfigSource(dir / "none.ini", defaults), ConfigFileError);

  // A folder in the first one's place is an error, not a reason to read the next.
  std::filesystem::remove(beside);
  std::filesystem::create_directory(beside);
  EXPECT_THROW(ReadConfigSource(std::nullopt, defaults), ConfigFileError);
}

}  // namespace
}  // namespace kestovar
