// Not part of the rules' interface: runs the content inspection with a chosen scan kernel, so
// that tests and the fuzz target check every kernel, not only the one this machine picks.
#pragma once

#include <optional>
#include <string_view>

#include "internal/backdoor/signatures.h"

namespace ravlin::backdoor::internal {

enum class Kernel { Scalar, AVX2, AVX512 };

// Whether this machine can run `k`.
bool KernelAvailable(Kernel k);
// InspectContent with kernel `k`, which must be available.
std::optional<Hit> InspectContentWith(Kernel k, std::string_view content,
                                      RuleSet rules = RuleSet::Extended);

}  // namespace ravlin::backdoor::internal
