#pragma once
// Places on this machine that the configuration falls back to.
#include <string>

namespace kestovar {

// The receipt folder of a register whose Path is not configured, with its trailing separator
// (POSIX: "/var/spool/kestovar/").
std::string DefaultReceiptPath();

}  // namespace kestovar
