// Feeds arbitrary bytes to the web-shell rules as content and as a path. Besides not crashing,
// the one-pass content inspection, with each scan kernel this machine can run and with the core
// rules alone as with the extended set, must report exactly what the patterns run one after
// another in table order report.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/backdoor/signatures.h"
#include "internal/backdoor/signatures_internal.h"

namespace {

using ravlin::backdoor::RuleSet;

std::string tableOrder(std::string_view content, RuleSet rules) {
  for (const ravlin::backdoor::Signature& s : ravlin::backdoor::ContentSignatures(rules)) {
    if (ravlin::backdoor::MatchSignature(s.ID, content)) return std::string(s.ID);
  }
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  using ravlin::backdoor::internal::Kernel;
  for (RuleSet rules : {RuleSet::Core, RuleSet::Extended}) {
    const std::string want = tableOrder(in, rules);
    for (Kernel k : {Kernel::Scalar, Kernel::AVX2, Kernel::AVX512}) {
      if (!ravlin::backdoor::internal::KernelAvailable(k)) continue;
      const auto hit = ravlin::backdoor::internal::InspectContentWith(k, in, rules);
      const std::string got = hit ? hit->ID : "";
      if (got != want) {
        std::fprintf(stderr, "kernel %d, %s rules, says %s, table order says %s\n",
                     static_cast<int>(k), rules == RuleSet::Core ? "core" : "extended",
                     got.c_str(), want.c_str());
        std::abort();
      }
    }
  }
  (void)ravlin::backdoor::InspectContent(in);
  (void)ravlin::backdoor::InspectPath(in);
  (void)ravlin::backdoor::AccountOfPath(in);
  return 0;
}
