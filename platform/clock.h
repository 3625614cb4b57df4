// The system's 32-bit millisecond tick counter and version word.
#ifndef ZTSOCK_PLATFORM_CLOCK_H
#define ZTSOCK_PLATFORM_CLOCK_H

#include <cstdint>

namespace plat {

// Milliseconds since an arbitrary start, modulo 2^32: it wraps, and callers
// compare ticks only as signed differences.
std::uint32_t tickCount();

// The platform's version word. Its two top bits decide whether reports carry
// the date (see the diagnostics). The POSIX layer reports both clear.
std::uint32_t versionWord();

}  // namespace plat

#endif
