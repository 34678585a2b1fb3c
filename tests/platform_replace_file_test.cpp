// A file replaced whole on POSIX: the content under its name, an earlier file replaced while a
// reader keeps the old one whole, no temporary file left behind, and a folder that cannot take it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/replace_file.h"
#include "platform_test_support.h"

namespace kestovar {
namespace {

namespace fs = std::filesystem;

std::string Read(std::istream& in) { return std::string(std::istreambuf_iterator<char>(in), {}); }

TEST(PlatformReplaceFile, WrittenWholeReplacingTheEarlierOneWhichAReaderKeeps) {
  testing::TempDir dir;
  const std::string path = dir / "r17.bon.json";
  ASSERT_EQ(ReplaceWholeFile(path, "{\"outcome\":\"held\"}\n"), std::nullopt);
  std::ifstream before(path, std::ios::binary);  // a reader that opened the first answer
  ASSERT_EQ(ReplaceWholeFile(path, "{\"outcome\":\"registered\"}\n"), std::nullopt);
  EXPECT_EQ(Read(before), "{\"outcome\":\"held\"}\n");
  std::ifstream after(path, std::ios::binary);
  EXPECT_EQ(Read(after), "{\"outcome\":\"registered\"}\n");
  // Nothing but the answer is left in the folder.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"r17.bon.json"});
}

TEST(PlatformReplaceFile, AFolderThatCannotTakeItSaysWhatAndWhy) {
  // Asked first without writing: a folder that is missing or a file.
  testing::TempDir scratch;
  EXPECT_EQ(FolderRefusesFiles(scratch / "missing/"), "No such file or directory");
  std::ofstream(scratch / "file") << "x";
  EXPECT_EQ(FolderRefusesFiles(scratch / "file"), "Not a directory");
  EXPECT_EQ(FolderRefusesFiles(scratch.path() + "/"), std::nullopt);
  // A folder this process may not write into, judged as this process (root would pass every
  // mode, so the child drops that right first); the same folder opened up is fine again.
  fs::create_directory(scratch / "closed");
  fs::permissions(scratch / "closed", fs::perms::owner_read | fs::perms::owner_exec |
                                          fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
  const std::string closed = scratch / "closed/";
  const int code = testing::RunInChild([&] {
    if (!testing::DropEffectiveCapability(CAP_DAC_OVERRIDE)) return testing::kChildCannotDrop;
    if (FolderRefusesFiles(closed) != std::optional<std::string>("Permission denied")) return 1;
    return ReplaceWholeFile(closed + "r.json", "{}") ==
                   std::optional<std::string>(closed + "r.json.tmp: Permission denied")
               ? 0
               : 2;
  });
  if (code != testing::kChildCannotDrop) {
    EXPECT_EQ(code, 0);
  }
  fs::permissions(scratch / "closed", fs::perms::owner_write, fs::perm_options::add);
  const int opened = testing::RunInChild([&] {
    if (!testing::DropEffectiveCapability(CAP_DAC_OVERRIDE)) return testing::kChildCannotDrop;
    return FolderRefusesFiles(closed) == std::nullopt ? 0 : 1;
  });
  if (opened != testing::kChildCannotDrop) {
    EXPECT_EQ(opened, 0);
  }
  testing::TempDir dir;
  const std::optional<std::string> why = ReplaceWholeFile(dir / "missing/r.json", "{}");
  ASSERT_TRUE(why.has_value());
  EXPECT_EQ(*why, dir / "missing/r.json.tmp" + ": No such file or directory");
  // A folder in the name's place: the rename fails, and the temporary file goes again.
  fs::create_directory(dir / "r.json");
  fs::create_directory(dir / "r.json/x");
  const std::optional<std::string> over = ReplaceWholeFile(dir / "r.json", "{}");
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(over->rfind(dir / "r.json: ", 0), 0u) << *over;
  EXPECT_FALSE(fs::exists(dir / "r.json.tmp"));
}

}  // namespace
}  // namespace kestovar
