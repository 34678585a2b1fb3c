#pragma once
// A receipt file as the ledger knows it: its folder in one spelling (the real path, case-folded
// where names are) and its name, however a register's Path writes the folder ("./", a link, a
// different case on Windows). Two paths name the same receipt exactly when their keys are equal.
#include <string>

#include "platform/files.h"

namespace kestovar {

struct ReceiptKey {
  std::string folder;     // the folder in one spelling, with its separator; as written while
                          // it cannot be resolved (see resolved)
  std::string name;       // the file's name, folded as the file system compares names
  bool resolved = false;  // the folder was resolved to its real path
  bool operator==(const ReceiptKey& o) const { return folder == o.folder && name == o.name; }
  bool operator!=(const ReceiptKey& o) const { return !(*this == o); }
  bool operator<(const ReceiptKey& o) const {
    return folder != o.folder ? folder < o.folder : name < o.name;
  }
};

// The folder part of a path, with its separator ("" for a bare name), and the name after it.
std::string FolderPart(const std::string& path);
std::string NamePart(const std::string& path);

// The key of the file at `path`; its folder as written (unresolved) while it cannot be resolved.
ReceiptKey KeyOf(FileSystem& files, const std::string& path);

}  // namespace kestovar
