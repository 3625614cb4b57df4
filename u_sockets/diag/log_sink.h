// The module-wide log sink: a copy of the host's ZtLogSink record. Replaced as
// one unit by the log-sink entry; every report reads the callback once.
#ifndef ZTSOCK_DIAG_LOG_SINK_H
#define ZTSOCK_DIAG_LOG_SINK_H

#include "ztsock/ztsock.h"

namespace zt {

// Copies the host's three words; a null callback stops delivery. Returns the
// callback now registered. A null sink pointer registers nothing and returns
// the current callback.
ZtLogCallback setLogSink(const ZtLogSink *sink);

// The callback now registered, or null.
ZtLogCallback logCallback();

}  // namespace zt

#endif
