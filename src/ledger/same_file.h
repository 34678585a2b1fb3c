#pragma once
// Whether the file under a name is the receipt that was registered, one rule for the live close
// and for recovery: identity first (device, inode, birth), then the version, then the content's
// digest; and the delete of that file only.
#include <string>

#include "platform/files.h"

namespace kestovar {

// The SHA-256 of a file's content (hex); empty when it cannot be read.
std::string DigestOf(FileSystem& files, const std::string& path);

// The SHA-256 of what is left to read from `in`; empty on a read error.
std::string DigestOf(FileReader& in);

// True when `now` is the file `recorded` describes: the same device and inode, and the same
// birth where both know one (a record of an older run keeps none).
bool SameIdentity(const FileStamp& recorded, const FileStamp& now);

// Deletes the file at `path` only while it is the receipt read as `read` (identity and version)
// with content `sha256` (empty: not known). The same file in another version whose content is
// still `sha256` (touched, its attributes changed) is deleted too; one whose content changed, or
// cannot be told (no digest), is kChanged and kept; another file under the name is kOtherFile
// and kept.
DeleteOutcome DeleteReceiptFile(FileSystem& files, const std::string& path, const FileStamp& read,
                                const std::string& sha256);

}  // namespace kestovar
