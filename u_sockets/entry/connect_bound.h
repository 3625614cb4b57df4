// The bound a host may put on open's connects, without any change to its
// calls: the environment variable ZTSOCK_CONNECT_TIMEOUT_MS, read at every
// open. Without it the connects take the system's own limit.
#ifndef ZTSOCK_ENTRY_CONNECT_BOUND_H
#define ZTSOCK_ENTRY_CONNECT_BOUND_H

#include <cstdint>

namespace zt {

inline constexpr const char *kConnectTimeoutVariable =
    "ZTSOCK_CONNECT_TIMEOUT_MS";

// Milliseconds for each connect of one open, 0 for the system's limit.
// Absent or empty: 0. A decimal number 0..2147483647: that number. Anything
// else is reported (one WARNING line, unless report is false) and ignored:
// 0.
std::int32_t connectBound(bool report = true);

// The same rules applied to a text (null: absent), for the tests.
std::int32_t connectBoundOf(const char *text, bool report = true);

}  // namespace zt

#endif
