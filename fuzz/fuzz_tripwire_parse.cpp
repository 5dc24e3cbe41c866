// Feeds arbitrary bytes to the tripwire's parser of raw inotify event records, as if one read of
// the inotify descriptor had returned them. The records it splits off must be exactly those a
// plain walk over struct inotify_event finds, each once and in order, and the watcher must act
// on each once: one queue-overflow warning per overflow record, and a watch forgotten when an
// ignore record names it (unless a later overflow's catch-up walk watched the directory again).
// Watch 1 is an empty directory, so events naming it run through the whole event handling (new
// directories, inspections) without finding anything.
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cmd/ravlin-tripwire/watcher.h"
#include "fuzz/util.h"
#include "internal/governor/testutil.h"

namespace {

constexpr std::string_view kOverflowMessage =
    "tripwire: inotify queue overflow — some events were dropped";

class CountingLogger : public ravlin::Logger {
 public:
  void Log(ravlin::Level, std::string_view msg, std::span<const ravlin::Field>) override {
    if (msg == kOverflowMessage) ++overflows;
  }
  size_t overflows = 0;
};

struct World {
  World() {
    dir = ravlin::fuzz::ScratchDir("fuzz-tripwire");
    gov.sampleOnce();
    ravlin::tripwire::config cfg = ravlin::tripwire::defaults();
    cfg.DebounceMS = 1;
    // An overflow record walks the roots again: only the empty directory.
    cfg.Roots = {dir};
    auto made = ravlin::tripwire::watcher::newWatcher(gov, emit, log, cfg);
    if (made) w = std::move(*made);
    if (w) w->addTree(dir);
  }
  ~World() {
    w.reset();
    rmdir(dir.c_str());
  }
  std::string dir;
  ravlin::governor::FakeLoadSource src{ravlin::governor::IdleSample()};
  ravlin::governor::Governor gov{ravlin::governor::DefaultOptions(), src};
  ravlin::finding::Emitter emit{"/dev/null"};
  CountingLogger log;
  std::unique_ptr<ravlin::tripwire::watcher> w;
};

struct Record {
  int32_t wd;
  uint32_t mask;
  std::string name;
  size_t end;  // offset just past the record
};

// The kernel's layout read the plain way: a struct inotify_event, then `len` bytes of name
// padded with zero bytes; a record that does not fit ends the read.
std::vector<Record> referenceWalk(const uint8_t* data, size_t size) {
  std::vector<Record> out;
  size_t off = 0;
  while (size - off >= sizeof(inotify_event)) {
    inotify_event ev;
    std::memcpy(&ev, data + off, sizeof ev);
    if (ev.len > size - off - sizeof ev) break;
    std::string name(reinterpret_cast<const char*>(data) + off + sizeof ev, ev.len);
    while (!name.empty() && name.back() == '\0') name.pop_back();
    off += sizeof ev + ev.len;
    out.push_back({ev.wd, ev.mask, std::move(name), off});
  }
  return out;
}

void check(bool ok, const char* what, size_t record) {
  if (ok) return;
  std::fprintf(stderr, "tripwire records: %s at record %zu\n", what, record);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<Record> want = referenceWalk(data, size);
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  size_t off = 0;
  size_t n = 0;
  while (const auto r = ravlin::tripwire::nextRecord(bytes, off)) {
    check(n < want.size(), "a record the plain walk does not find", n);
    const Record& w = want[n];
    check(r->Wd == w.wd && r->Mask == w.mask && r->Name == w.name, "a different record", n);
    check(r->Name.data() >= bytes.data() && r->Name.data() + r->Name.size() <= bytes.data() + off,
          "a name outside its record", n);
    check(off == w.end, "a record of another length", n);
    ++n;
  }
  check(n == want.size(), "a record of the plain walk left out", n);

  static World world;
  if (!world.w) return 0;
  // An ignore record in an earlier input may have dropped it; the kernel hands back the same
  // descriptor for the same directory.
  world.w->addWatch(world.dir);
  const bool watched = world.w->dirOf(1) == world.dir;
  bool ignored = false;
  size_t overflows = 0;
  for (const Record& r : want) {
    if (r.mask & IN_Q_OVERFLOW) {
      ++overflows;
      ignored = false;  // the catch-up walks the root again and watches it anew
    } else if ((r.mask & IN_IGNORED) && r.wd == 1) {
      ignored = true;
    }
  }
  world.log.overflows = 0;
  world.w->parse(reinterpret_cast<const char*>(data), size);
  check(world.log.overflows == overflows, "overflow records and warnings differ", n);
  if (watched) check(world.w->dirOf(1).empty() == ignored, "an ignore record not acted on", n);
  return 0;
}
