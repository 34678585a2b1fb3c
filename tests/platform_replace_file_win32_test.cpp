// A file replaced whole on Windows: the content under its name, an earlier one replaced, nothing
// else left in the folder, and a folder that is not there said so.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/replace_file.h"
#include "portable_support.h"

namespace kestovar {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PlatformReplaceFileWin32, WrittenWholeReplacingTheEarlierOne) {
  testing::TempDir dir;
  const std::string path = dir.path() + "\\r17.bon.json";
  ASSERT_EQ(ReplaceWholeFile(path, "{\"outcome\":\"held\"}\n"), std::nullopt);
  ASSERT_EQ(ReplaceWholeFile(path, "{\"outcome\":\"registered\"}\n"), std::nullopt);
  EXPECT_EQ(ReadAll(path), "{\"outcome\":\"registered\"}\n");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"r17.bon.json"});
  EXPECT_EQ(FolderRefusesFiles(dir.path() + "\\"), std::nullopt);
}

TEST(PlatformReplaceFileWin32, AFolderThatIsNotThereIsSaidSo) {
  testing::TempDir dir;
  const std::optional<std::string> why = ReplaceWholeFile(dir.path() + "\\missing\\r.json", "{}");
  ASSERT_TRUE(why.has_value());
  EXPECT_EQ(why->rfind(dir.path() + "\\missing\\r.json.tmp: ", 0), 0u) << *why;
  EXPECT_TRUE(FolderRefusesFiles(dir.path() + "\\missing\\").has_value());
}

}  // namespace
}  // namespace kestovar
