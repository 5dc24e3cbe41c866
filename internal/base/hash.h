// SHA-256 (FIPS 180-4) and HMAC-SHA-256 (RFC 2104), written here so that neither program links
// a cryptographic library: OpenSSL 3's initialisation alone costs the agent megabytes of resident
// memory for two hash functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace ravlin {

using SHA256Digest = std::array<unsigned char, 32>;

// A streaming SHA-256: Update any number of times, then Final once (the object is spent).
class SHA256 {
 public:
  SHA256();
  void Update(std::string_view data);
  SHA256Digest Final();

 private:
  void blocks(const unsigned char* p, size_t n);  // n whole 64-byte blocks

  std::array<uint32_t, 8> h_;
  std::array<unsigned char, 64> buf_{};
  size_t buffered_ = 0;
  uint64_t total_ = 0;  // bytes taken so far
};

SHA256Digest SHA256Sum(std::string_view data);
SHA256Digest HMACSHA256(std::string_view key, std::string_view data);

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
