// The service's registration helpers on Windows: which account names mean LocalSystem, and the
// access a less privileged account is given to the driver's data folder.
#include <gtest/gtest.h>
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <string>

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

// The folder's access entry for `sid` ("S-1-5-19"): its mask and inheritance; false when none.
bool EntryFor(const std::string& dir, const std::string& sid, DWORD* mask, BYTE* flags) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoA(dir.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    return false;
  }
  bool found = false;
  for (DWORD k = 0; dacl != nullptr && k < dacl->AceCount && !found; ++k) {
    void* ace = nullptr;
    if (!GetAce(dacl, k, &ace)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    char* text = nullptr;
    if (!ConvertSidToStringSidA(&allowed->SidStart, &text)) continue;
    if (sid == text) {
      found = true;
      *mask = allowed->Mask;
      *flags = allowed->Header.AceFlags;
    }
    LocalFree(text);
  }
  LocalFree(sd);
  return found;
}

// Whether the file system keeps what is set as a folder's access list: one entry for the Local
// Service account set on a folder of its own and read back.
bool KeepsAccessLists(const std::string& parent) {
  const std::string probe = parent + "acl-probe";
  CreateDirectoryA(probe.c_str(), nullptr);
  PSECURITY_DESCRIPTOR sd = nullptr;
  ConvertStringSecurityDescriptorToSecurityDescriptorA("D:P(A;;FA;;;S-1-5-19)", SDDL_REVISION_1, &sd, nullptr);
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  SetNamedSecurityInfoA(const_cast<char*>(probe.c_str()), SE_FILE_OBJECT,
                        DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                        nullptr, dacl, nullptr);
  LocalFree(sd);
  DWORD mask = 0;
  BYTE flags = 0;
  const bool kept = EntryFor(probe, "S-1-5-19", &mask, &flags);
  RemoveDirectoryA(probe.c_str());
  return kept;
}

TEST(PlatformServiceWin32, TheServicesAccountMayModifyTheDataFolderAndWhatIsMadeInIt) {
  testing::TempDir dir;
  const std::string folder = dir.path() + "\\";
  std::string error;
  ASSERT_TRUE(GrantFolderAccess(folder, "NT AUTHORITY\\LocalService", &error)) << error;
  EXPECT_FALSE(GrantFolderAccess(folder, "NO-SUCH-DOMAIN\\no such account", &error));
  EXPECT_NE(error.find("no such account: NO-SUCH-DOMAIN\\no such account"), std::string::npos) << error;

  DWORD mask = 0;
  BYTE flags = 0;
  if (!EntryFor(folder, "S-1-5-19", &mask, &flags) && !KeepsAccessLists(folder)) {
    GTEST_SKIP() << "this system keeps no access lists of files (wine): docs/windows-checklist.md";
  }
  ASSERT_TRUE(EntryFor(folder, "S-1-5-19", &mask, &flags)) << "no entry for LocalService";
  // Read, write (new files, appending) and delete: what the log's rotation and the journal do.
  for (const DWORD right : {DWORD{FILE_READ_DATA}, DWORD{FILE_WRITE_DATA}, DWORD{FILE_APPEND_DATA},
                            DWORD{DELETE}, DWORD{FILE_ADD_FILE}, DWORD{FILE_ADD_SUBDIRECTORY}}) {
    EXPECT_EQ(mask & right, right) << std::hex << right;
  }
  // Not the right to change who else may: no WRITE_DAC or WRITE_OWNER.
  EXPECT_EQ(mask & (WRITE_DAC | WRITE_OWNER), 0u);
  EXPECT_EQ(flags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE),
            OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
}

}  // namespace
}  // namespace kestovar
