// Starts the web-root scan on a state file of any bytes. Whatever it loads (the last complete
// scan and the reported files) it must save as a file that a fresh start loads back field for
// field, with nothing skipped, and that saves again byte for byte; the saved file is one JSON
// object of exactly "last_scan" (an integer) and "seen" (file to integer). Text that is not
// JSON loads nothing.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/util.h"
#include "internal/backdoor/module.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/governor/testutil.h"

using namespace ravlin;

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "scan state: %s\n", what);
  std::abort();
}

struct World {
  World() {
    dir = fuzz::ScratchDir("fuzz-scan");
    state = dir + "/state.json";
    gov.sampleOnce();
  }
  std::unique_ptr<backdoor::Module> start() {
    return backdoor::Module::New({.Roots = {dir + "/home"}, .Server = "srv", .StatePath = state},
                                 gov, emit, log);
  }
  std::string dir, state;
  governor::FakeLoadSource src{governor::IdleSample()};
  governor::Governor gov{governor::DefaultOptions(), src};
  finding::Emitter emit{"/dev/null"};
  fuzz::NullLogger log;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  std::ofstream(world.state, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

  const auto first = world.start();
  const int64_t lastScan = first->LastScan();
  const auto seen = first->Seen();
  const Json doc = Json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) check(lastScan == 0 && seen.empty(), "text that is not JSON loaded");

  first->save();
  const Result<std::string> saved = ReadFile(world.state);
  check(saved.has_value(), "no state file saved");
  const Json back = Json::parse(*saved, nullptr, /*allow_exceptions=*/false);
  check(back.is_object() && back.size() == 2 && back.contains("last_scan") &&
            back["last_scan"].is_number_integer() && back.contains("seen") &&
            back["seen"].is_object(),
        "the saved file is not {\"last_scan\":N,\"seen\":{...}}");

  const auto second = world.start();
  check(second->LastScan() == lastScan, "last_scan did not come back");
  check(second->Seen() == seen, "the reported files did not come back");
  second->save();
  const Result<std::string> again = ReadFile(world.state);
  check(again.has_value() && *again == *saved, "saving again changed the file");
  return 0;
}
