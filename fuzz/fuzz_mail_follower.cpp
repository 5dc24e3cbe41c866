// Differential check of how the mail shield follows Exim's main log. A log is built from the
// input (arrival lines of a few accounts with low trip thresholds, deliveries, junk bytes, blank
// and CR LF lines, lines around and past the line limit, a last line without its line feed)
// and read at once with one large chunk: that gives the reference. Read with every small chunk
// size, and written in parts with a read after each part, the log follower must hand over the
// same lines at the same offsets, report the same over-long lines and end at the same offset;
// and the mail shield on top of it must write the same findings, offset and state and ask for
// the same holds. Only the follower's public interface is used.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/util.h"
#include "internal/base/files.h"
#include "internal/governor/testutil.h"
#include "internal/mailshield/follower.h"
#include "internal/mailshield/mailshield.h"
#include "internal/mailshield/testutil.h"

using namespace ravlin;
using namespace ravlin::mailshield;

namespace {

// Warnings and errors as text; the "fired" count per poll differs with the number of polls.
class WarningLog : public Logger {
 public:
  void Log(Level level, std::string_view msg, std::span<const Field> fields) override {
    if (level == Level::Info) return;
    std::string line(msg);
    for (const Field& f : fields) {
      line += ' ' + f.Key + '=';
      std::visit(
          [&](const auto& v) {
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
              line += v;
            } else {
              line += std::to_string(v);
            }
          },
          f.Value.Get());
    }
    lines.push_back(std::move(line));
  }
  std::vector<std::string> lines;
};

struct Outcome {
  std::string findings, offset, state;
  std::vector<std::string> warnings;
  std::vector<std::string> holds;
  bool operator==(const Outcome&) const = default;
};

std::string readOr(const std::string& path) {
  Result<std::string> r = ReadFile(path);
  return r ? *r : "<none>";
}

struct World {
  World() {
    dir = fuzz::ScratchDir("fuzz-follow");
    gov.sampleOnce();
  }
  std::string path(const char* name) const { return dir + "/" + name; }
  std::string dir;
  governor::FakeLoadSource src{governor::IdleSample()};
  governor::Governor gov{governor::DefaultOptions(), src};
};

Config thresholds() {
  Config c = DefaultConfig();
  c.HourlyThreshold = 3;
  c.UniqueRcptThreshold = 4;
  c.ColdStartTrigger = 3;
  c.CooldownMinutes = 1;
  return c;
}

void writeLog(const std::string& path, std::string_view bytes, std::ios::openmode mode) {
  std::ofstream(path, std::ios::binary | mode)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// What the follower handed over: each line with its offset, the warnings, the offset reached.
struct Followed {
  std::vector<std::string> lines;
  std::vector<std::string> warnings;
  int64_t offset = 0;
  bool operator==(const Followed&) const = default;
};

// Reads the log written part by part with one follower, a read after each part, each read
// starting where the last one ended.
Followed followLines(World& w, const std::vector<std::string_view>& parts, ReadLimits limits) {
  const std::string log = w.path("mainlog");
  writeLog(log, "", std::ios::trunc);
  WarningLog warnings;
  LogFollower f(log, limits, warnings);
  Followed out;
  for (std::string_view part : parts) {
    writeLog(log, part, std::ios::app);
    const LogFollower::ReadResult r =
        f.ReadFrom(out.offset, [&](std::string_view block, int64_t at) {
          if (block.empty() || block.back() != '\n') {
            std::fprintf(stderr, "mail follower: a block without its final line feed\n");
            std::abort();
          }
          for (size_t i = 0; i < block.size();) {
            const size_t nl = block.find('\n', i);
            out.lines.push_back(std::to_string(at + static_cast<int64_t>(i)) + ":" +
                                std::string(block.substr(i, nl - i)));
            i = nl + 1;
          }
        });
    if (!r.ok) std::abort();
    out.offset = r.newOffset;
  }
  out.warnings = std::move(warnings.lines);
  return out;
}

// The same with the whole mail shield: polls after each part.
Outcome followShield(World& w, const std::vector<std::string_view>& parts, ReadLimits limits) {
  const std::string log = w.path("mainlog"), offset = w.path("offset"),
                    state = w.path("state.json"), findings = w.path("findings.jsonl");
  for (const std::string& p : {state, findings}) ::unlink(p.c_str());
  // Followed from the start of the log, as after a rotation.
  if (!WriteFileAtomic(offset, "0").Ok()) std::abort();
  writeLog(log, "", std::ios::trunc);

  finding::Emitter emit(findings);
  FakeHolder holder;
  WarningLog warnings;
  Options opt;
  opt.Rules = thresholds();
  opt.LogPath = log;
  opt.OffsetPath = offset;
  opt.StatePath = state;
  opt.Server = "srv";
  opt.DryRun = false;
  opt.Now = [] { return SysTime(std::chrono::seconds(1709647651)); };
  opt.Limits = limits;
  Module m(std::move(opt), w.gov, emit, &holder, warnings);
  std::stop_source stop;
  for (std::string_view part : parts) {
    writeLog(log, part, std::ios::app);
    m.pollOnce(stop.get_token());
  }
  Outcome o{readOr(findings), readOr(offset), readOr(state), std::move(warnings.lines), {}};
  for (const FakeHolder::Call& c : holder.Calls()) {
    o.holds.push_back(c.Account + "|" + c.Reason + "|" + c.Severity + "|" +
                      std::to_string(c.TTL.count()));
  }
  return o;
}

void show(const char* name, const std::vector<std::string>& v) {
  std::fprintf(stderr, "  %s:\n", name);
  for (const std::string& s : v) std::fprintf(stderr, "    %s\n", s.c_str());
}

[[noreturn]] void differ(const char* what, const char* how, size_t chunk,
                         const std::vector<std::string>& got,
                         const std::vector<std::string>& want) {
  std::fprintf(stderr, "mail follower: %s differ when %s (chunk %zu)\n", what, how, chunk);
  show("got", got);
  show("reference", want);
  std::abort();
}

void compare(const Followed& got, const Followed& want, const char* how, size_t chunk) {
  if (got.lines != want.lines) differ("lines", how, chunk, got.lines, want.lines);
  if (got.warnings != want.warnings) differ("warnings", how, chunk, got.warnings, want.warnings);
  if (got.offset != want.offset) {
    differ("offsets", how, chunk, {std::to_string(got.offset)}, {std::to_string(want.offset)});
  }
}

void compare(const Outcome& got, const Outcome& want, const char* how, size_t chunk) {
  if (got.findings != want.findings)
    differ("findings", how, chunk, {got.findings}, {want.findings});
  if (got.holds != want.holds) differ("hold requests", how, chunk, got.holds, want.holds);
  if (got.warnings != want.warnings) differ("warnings", how, chunk, got.warnings, want.warnings);
  if (got.offset != want.offset) differ("offset files", how, chunk, {got.offset}, {want.offset});
  if (got.state != want.state) differ("states", how, chunk, {got.state}, {want.state});
}

std::string logText(FuzzedDataProvider& in, size_t maxLine) {
  static constexpr const char* kAccounts[] = {"alice", "bob@example.com", "carol", "root"};
  std::string text;
  for (int n = 0; in.remaining_bytes() > 0 && n < 60; ++n) {
    std::string line;
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
      case 0:
      case 1:
      case 2: {
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "2024-03-05 14:%02d:%02d",
                      in.ConsumeIntegralInRange<int>(0, 59), in.ConsumeIntegralInRange<int>(0, 59));
        line = std::string(stamp) + " 1rABCD-0001Xy-7Q <= sender@example.com H=(c) [192.0.2." +
               std::to_string(in.ConsumeIntegralInRange<int>(1, 9)) +
               "] A=login:" + kAccounts[in.ConsumeIntegralInRange<size_t>(0, 3)] +
               " S=" + std::to_string(in.ConsumeIntegral<uint16_t>()) + " for";
        for (int r = in.ConsumeIntegralInRange<int>(1, 3); r > 0; --r) {
          line += " r" + std::to_string(in.ConsumeIntegralInRange<int>(0, 9)) + "@example.net";
        }
        break;
      }
      case 3:
        line = "2024-03-05 14:07:31 1rABCD-0001Xy-7Q => r@example.net R=dnslookup";
        break;
      case 4:
        line = in.ConsumeRandomLengthString(80);
        std::erase(line, '\n');
        break;
      case 5: {  // around and past the line limit, with the marker so the line is a candidate
        const size_t len = in.ConsumeIntegralInRange<size_t>(maxLine - 2, 3 * maxLine);
        line = "2024-03-05 14:07:31 x <= y " + std::string(len, 'z');
        line.resize(len);
        break;
      }
      case 6:
        break;  // blank
      case 7:
        line = "2024-03-05 14:07:31 1rABCD-0001Xy-7Q <= <> R=1rABCD-0001Xy-7P U=mailnull";
        break;
    }
    text += line;
    text += in.ConsumeBool() ? "\r\n" : "\n";
  }
  if (in.ConsumeBool() && !text.empty()) text.pop_back();  // a line still being written
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  FuzzedDataProvider in(data, size);
  const size_t maxLine = in.ConsumeIntegralInRange<size_t>(8, 400);
  const std::vector<size_t> cuts = [&] {
    std::vector<size_t> c;
    for (int n = in.ConsumeIntegralInRange<int>(0, 4); n > 0; --n)
      c.push_back(in.ConsumeIntegral<uint16_t>());
    return c;
  }();
  const size_t appendChunk = in.ConsumeIntegralInRange<size_t>(1, 512);
  const std::string text = logText(in, maxLine);
  const std::string_view all = text;

  const ReadLimits whole{.Chunk = size_t{1} << 20, .MaxLine = maxLine};
  const Followed want = followLines(world, {all}, whole);

  // Every small chunk size, the sizes around the line limit, and the whole log at once.
  std::vector<size_t> chunks;
  for (size_t c = 1; c <= 24; ++c) chunks.push_back(c);
  for (size_t c : {maxLine - 1, maxLine, maxLine + 1, maxLine + 2, 2 * maxLine, text.size(),
                   text.size() + 1}) {
    if (c > 24) chunks.push_back(c);
  }
  for (size_t c : chunks) {
    compare(followLines(world, {all}, {.Chunk = c, .MaxLine = maxLine}), want, "read in chunks", c);
  }

  // The log growing between reads, cut anywhere: inside a line, between CR and LF, inside a
  // line past the limit.
  std::vector<std::string_view> parts;
  size_t from = 0;
  for (size_t cut : cuts) {
    cut %= text.size() + 1;
    if (cut < from) continue;
    parts.push_back(all.substr(from, cut - from));
    from = cut;
  }
  parts.push_back(all.substr(from));
  const ReadLimits small{.Chunk = appendChunk, .MaxLine = maxLine};
  compare(followLines(world, parts, small), want, "appended between reads", appendChunk);

  // The mail shield reads through the follower: the same findings, holds, offset and state.
  const Outcome shield = followShield(world, {all}, whole);
  compare(followShield(world, parts, small), shield, "appended between polls", appendChunk);
  return 0;
}
