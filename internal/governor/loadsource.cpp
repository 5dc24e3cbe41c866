#include "internal/governor/loadsource.h"

#include <sched.h>

#include <charconv>
#include <optional>
#include <string_view>

#include "internal/base/files.h"
#include "internal/base/text.h"

namespace ravlin::governor {
namespace {

// /proc files are tiny; anything larger is not what we expect to parse.
constexpr size_t kMaxProcFile = 1 << 20;

std::optional<double> parseDouble(std::string_view f) {
  if (!f.empty() && f.front() == '+') f.remove_prefix(1);
  double v = 0;
  auto [ptr, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
  if (f.empty() || ec != std::errc() || ptr != f.data() + f.size()) return std::nullopt;
  return v;
}

std::optional<double> readLoad1(const std::string& path) {
  auto r = ReadFileLimited(path, kMaxProcFile);
  if (!r) return std::nullopt;
  std::string_view s = r->Data;
  return parseDouble(NextField(s));
}

std::optional<double> readMemFreeFrac(const std::string& path) {
  auto r = ReadFileLimited(path, kMaxProcFile);
  if (!r) return std::nullopt;
  std::optional<double> total, avail;
  std::string_view rest = r->Data;
  while (!rest.empty() && !(total && avail)) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    std::string_view first = NextField(line);
    std::string_view second = NextField(line);
    if (second.empty()) continue;
    if (first == "MemTotal:") {
      if (auto v = parseDouble(second)) total = v;
    } else if (first == "MemAvailable:") {
      if (auto v = parseDouble(second)) avail = v;
    }
  }
  if (!total || !avail || *total <= 0) return std::nullopt;
  return *avail / *total;
}

}  // namespace

int cpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return 1;
}

Sample ProcLoadSource::Read() {
  Sample s;
  s.CPUs = cpus_;
  s.MemFreeFrac = -1;
  const std::optional<double> load = readLoad1(loadavgPath_);
  if (!load) return s;
  s.Load1 = *load;
  if (cpus_ > 0) s.NormLoad1 = *load / cpus_;
  if (auto mem = readMemFreeFrac(meminfoPath_)) s.MemFreeFrac = *mem;
  s.Available = true;
  return s;
}

ProcLoadSource NewProcLoadSource() {
  return ProcLoadSource(cpuCount(), "/proc/loadavg", "/proc/meminfo");
}

}  // namespace ravlin::governor
