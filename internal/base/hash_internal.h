// The SHA-256 compression function in its two forms, for the test that holds them to each other.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ravlin::internal {

// Runs `blocks` 64-byte blocks from `p` through the state `h` (eight words).
void SHA256BlocksPortable(uint32_t* h, const unsigned char* p, size_t blocks);
// The same with the x86 SHA extensions; only where HasSHANI().
void SHA256BlocksSHANI(uint32_t* h, const unsigned char* p, size_t blocks);
bool HasSHANI();

}  // namespace ravlin::internal
