#pragma once
// SHA-256 of a receipt file's content: the journal knows a file again by it after a restart.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestovar {

// Incremental SHA-256: Update with the bytes in any chunks, then Hex once.
class Sha256 {
 public:
  Sha256();
  void Update(const uint8_t* data, size_t size);
  void Update(std::string_view text) {
    Update(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }
  // The digest as 64 lower-case hex digits; the object is spent afterwards.
  std::string Hex();

 private:
  void Block(const uint8_t* block);

  std::array<uint32_t, 8> h_;
  std::array<uint8_t, 64> buf_{};
  size_t used_ = 0;      // bytes in buf_
  uint64_t length_ = 0;  // bytes hashed so far
};

// The digest of a whole text.
std::string Sha256Hex(std::string_view text);

}  // namespace kestovar
