// Linked into the shipped programs with the static libstdc++ (cmake/Portable.cmake). GCC 12's
// libstdc++.a, built against glibc 2.36, calls arc4random from std::random_device; glibc 2.34
// (EL9, Ubuntu 22.04) has none, and the loader would refuse the programs there. This definition
// satisfies the reference inside the program, from the kernel's generator.
#include <sys/random.h>

#include <cerrno>
#include <cstdint>

extern "C" uint32_t arc4random() noexcept {
  uint32_t v = 0;
  while (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
    // Only EINTR can fail a 4-byte read once the generator is ready; before that it blocks.
  }
  return v;
}
