// The last line of defence of each exported entry: nothing thrown inside the
// driver may cross into the host, whose C code cannot catch it. Every
// allocation of the driver is planned to fail with its own status and
// report; should one still throw, the entry reports the lack of memory
// under its own name and answers ZT_NO_RESOURCES.
#ifndef ZTSOCK_ENTRY_ENTRY_GUARD_H
#define ZTSOCK_ENTRY_ENTRY_GUARD_H

#include "u_sockets/diag/report.h"
#include "u_sockets/diag/status.h"

namespace zt {

template <typename Body>
StatusCode guardEntry(const char *entry, Body body) noexcept {
  try {
    return body();
  } catch (...) {
    // Only an allocation throws in the driver (or a host callback that
    // breaks its contract); either way, the answer for no memory.
    try {
      reportError("ERROR, %s, Not enough memory!\n", entry);
    } catch (...) {
    }
    return ZT_NO_RESOURCES;
  }
}

}  // namespace zt

#endif
