// `ztsock bench --sessions N`: what N concurrent device sessions cost, each
// on its own secondary address and a given share with a control connection,
// against a plain C-style client that holds the same connections (no thread,
// no event, one socket per connection) on an instrument of the same kind in
// this process: descriptors, resident memory and threads per session, open
// time over the first and the last thousand, open + close rate, idle
// processor time and the time to close them all, each beside the plain
// client's, in the report of bench_report.h.
#ifndef ZTSOCK_TOOLS_ZTSOCK_BENCH_BENCH_SESSIONS_H
#define ZTSOCK_TOOLS_ZTSOCK_BENCH_BENCH_SESSIONS_H

#include <string>

#include "tools/ztsock/support/cli_options.h"

namespace zt::tool {

struct SessionsBenchOptions {
  ModuleOptions module;
  int sessions = 0;
  double controlShare = 0.5;  // of the sessions, with a control connection
  bool json = false;
  bool quick = false;  // shorter idle window and fewer open + close cycles
};

// Runs the bench and prints its table (or JSON); the exit code.
int runSessionsBench(const SessionsBenchOptions &options);

}  // namespace zt::tool

#endif
