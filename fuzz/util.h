// Small helpers the fuzz targets share (header only; each target is one .cpp file).
#pragma once

#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>

#include <span>
#include <string>
#include <string_view>

#include "internal/base/log.h"

namespace ravlin::fuzz {

// A logger that drops everything.
class NullLogger : public Logger {
 public:
  void Log(Level, std::string_view, std::span<const Field>) override {}
};

// A fresh directory for files a target writes, under /dev/shm when there is one: the code under
// test syncs every file it replaces, which costs nothing on tmpfs. Kept for the process's life.
inline std::string ScratchDir(const std::string& name) {
  for (const char* root : {"/dev/shm/", "/tmp/"}) {
    std::string tmpl = root + name + "-XXXXXX";
    if (mkdtemp(tmpl.data()) != nullptr) return tmpl;
  }
  abort();
}

// The UTF-8 bytes of code point `r` (at most U+10FFFF).
inline void AppendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Up to `most` bytes of ASCII white space other than the line feed, for padding in the
// KEY=VALUE files.
inline std::string Spaces(FuzzedDataProvider& in, size_t most) {
  static constexpr char kSpace[] = {' ', '\t', '\r', '\v', '\f'};
  std::string out;
  for (size_t n = in.ConsumeIntegralInRange<size_t>(0, most); n > 0; --n) {
    out.push_back(kSpace[in.ConsumeIntegralInRange<size_t>(0, std::size(kSpace) - 1)]);
  }
  return out;
}

}  // namespace ravlin::fuzz
