#pragma once
// The one list of configuration keys the driver reads: the configuration check warns about any
// other, and takes each key's kind and default from here. A new key is added here.
#include <cstdint>
#include <span>
#include <string_view>

namespace kestovar {

// Where a key is written.
enum class KeyScope {
  kGeneral,   // [General]
  kRegister,  // [KA1] .. [KA10]
};

// How a key's value is read.
enum class KeyKind {
  kInteger,  // a whole number; anything else gives the default
  kBoolean,  // a whole number, true when not 0; anything else gives the default
  kText,     // taken as written; the default only when the key is missing
};

// One known key.
struct KnownKey {
  KeyScope scope;
  std::string_view name;        // as the documentation spells it
  KeyKind kind;
  int32_t default_number;       // the default of an integer or boolean key (0 or 1 for booleans)
  std::string_view range;       // the values an integer key (or a key of names) may take, as the operator reads it
};

// Every key, in the order the configuration is read.
std::span<const KnownKey> KnownKeys();

// The key of that scope and name (ASCII case-insensitive); nullptr when it is not known.
const KnownKey* FindKnownKey(KeyScope scope, std::string_view name);

// The default of a known integer or boolean key; the name must be in the list.
int32_t KeyDefault(KeyScope scope, std::string_view name);

}  // namespace kestovar
