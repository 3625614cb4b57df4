#include "platform/clock.h"

#include "platform/shared/fault_state.h"
#include "platform/win32/windows_headers.h"

namespace plat {

std::uint32_t tickCount() {
  // GetTickCount is the 32-bit counter itself; the offset wraps with it.
  return static_cast<std::uint32_t>(GetTickCount()) + fault::tickOffset();
}

std::uint32_t versionWord() {
  std::uint32_t word;
  if (fault::versionWordOverride(&word)) return word;
    // GetVersion is deprecated for feature tests, but its word is exactly
    // what the reports are keyed on.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  return static_cast<std::uint32_t>(GetVersion());
#pragma GCC diagnostic pop
}

}  // namespace plat
