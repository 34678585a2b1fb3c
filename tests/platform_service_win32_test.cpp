// The service's registration helpers on Windows: which account names mean LocalSystem, and who
// may use the service's data folder. (Wine keeps no access lists of files: what the folder is
// given is read back on real Windows, docs/windows-checklist.md.)
#include <gtest/gtest.h>
#include <windows.h>

#include <sddl.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/service.h"
#include "portable_support.h"

namespace kestovar {
namespace {

TEST(PlatformServiceWin32, WhichAccountsAreLocalSystem) {
  for (const char* name : {"", "LocalSystem", "localsystem", ".\\LocalSystem", "NT AUTHORITY\\SYSTEM"}) {
    EXPECT_TRUE(IsLocalSystem(name)) << name;
  }
  for (const char* name : {"NT SERVICE\\Kestovar", "NT AUTHORITY\\LocalService", "SYSTEM32", "shop\\till"}) {
    EXPECT_FALSE(IsLocalSystem(name)) << name;
  }
}

// The entries of an SDDL text's DACL, each "allow|deny SID mask flags".
std::vector<std::string> Entries(const std::string& sddl, std::string* owner) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::vector<std::string> out;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    return out;
  }
  PSID owner_sid = nullptr;
  BOOL defaulted = FALSE, present = FALSE;
  char* text = nullptr;
  if (GetSecurityDescriptorOwner(sd, &owner_sid, &defaulted) && owner_sid != nullptr &&
      ConvertSidToStringSidA(owner_sid, &text)) {
    *owner = text;
    LocalFree(text);
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  if ((control & SE_DACL_PROTECTED) != 0) out.push_back("protected");
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  for (DWORD k = 0; dacl != nullptr && k < dacl->AceCount; ++k) {
    void* ace = nullptr;
    if (!GetAce(dacl, k, &ace)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (!ConvertSidToStringSidA(&allowed->SidStart, &text)) continue;
    char line[160];
    std::snprintf(line, sizeof line, "%s %s %#lx %#x",
                  allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE ? "allow" : "deny", text,
                  static_cast<unsigned long>(allowed->Mask), allowed->Header.AceFlags);
    LocalFree(text);
    out.push_back(line);
  }
  LocalFree(sd);
  return out;
}

TEST(PlatformServiceWin32, TheDataFolderIsTheServicesAndTheAdministratorsAndOnlyReadByUsers) {
  const char* inherited = "0x3";  // OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE
  struct Case {
    std::string account_sid;
    std::vector<std::string> entries;
  } cases[] = {
      // LocalSystem: SYSTEM and the Administrators alone may change anything.
      {"", {"protected", std::string("allow S-1-5-18 0x1f01ff ") + inherited,
            std::string("allow S-1-5-32-544 0x1f01ff ") + inherited,
            std::string("allow S-1-5-32-545 0x1200a9 ") + inherited}},
      // A service account may also modify: read, write, delete; not change the access list.
      {"S-1-5-19", {"protected", std::string("allow S-1-5-18 0x1f01ff ") + inherited,
                    std::string("allow S-1-5-32-544 0x1f01ff ") + inherited,
                    std::string("allow S-1-5-19 0x1301bf ") + inherited,
                    std::string("allow S-1-5-32-545 0x1200a9 ") + inherited}},
  };
  for (const Case& c : cases) {
    std::string owner;
    EXPECT_EQ(Entries(DataFolderSddl(c.account_sid), &owner), c.entries) << c.account_sid;
    EXPECT_EQ(owner, "S-1-5-32-544");  // not whoever made the folder first
  }
  // Modify holds what the log and the journal do, and nothing of the access list.
  const DWORD modify = 0x1301bf;
  for (const DWORD right : {DWORD{FILE_READ_DATA}, DWORD{FILE_WRITE_DATA}, DWORD{FILE_APPEND_DATA},
                            DWORD{DELETE}, DWORD{FILE_ADD_FILE}, DWORD{FILE_ADD_SUBDIRECTORY}}) {
    EXPECT_EQ(modify & right, right) << std::hex << right;
  }
  EXPECT_EQ(modify & (WRITE_DAC | WRITE_OWNER), 0u);
  // Users may neither make files nor folders there.
  EXPECT_EQ(DWORD{0x1200a9} & (FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_WRITE_DATA), 0u);
}

TEST(PlatformServiceWin32, TheDataFolderIsSecuredForItsAccountOnlyWhenItIsAPlainFolder) {
  testing::TempDir dir;
  const std::string folder = dir.path() + "\\";
  std::string error;
  EXPECT_TRUE(SecureDataFolder(folder, "NT AUTHORITY\\LocalService", &error)) << error;
  EXPECT_TRUE(SecureDataFolder(folder, "", &error)) << error;
  EXPECT_FALSE(SecureDataFolder(folder, "NO-SUCH-DOMAIN\\no such account", &error));
  EXPECT_NE(error.find("no such account: NO-SUCH-DOMAIN\\no such account"), std::string::npos) << error;
  // A file, or nothing, in the folder's place is left alone.
  const std::string file = dir.path() + "\\a-file";
  CloseHandle(CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
  EXPECT_FALSE(SecureDataFolder(file, "", &error));
  EXPECT_NE(error.find("is not a plain folder"), std::string::npos) << error;
  EXPECT_FALSE(SecureDataFolder(dir.path() + "\\missing\\", "", &error));
}

}  // namespace
}  // namespace kestovar
