// SHA-256 and HMAC-SHA-256 as lower-case hex.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace ravlin {

std::string SHA256Hex(std::string_view data);
std::string HMACSHA256Hex(std::string_view key, std::string_view data);
std::string HexEncode(std::string_view bytes);
// The SHA-256 of everything in the open file `fd` from offset 0 (pread: the descriptor's offset
// is not moved), and how many bytes that was; streamed, so the file's size costs no memory.
struct FileDigest {
  std::string SHA256{};
  int64_t Size = 0;
};
Result<FileDigest> SHA256File(int fd);

}  // namespace ravlin
