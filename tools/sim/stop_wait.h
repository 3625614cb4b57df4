// How ztsock-sim waits to be told to stop: SIGINT or SIGTERM on POSIX,
// Ctrl+C, Ctrl+Break or the console closing on Windows. One implementation
// per system (stop_wait_posix.cc, stop_wait_win32.cc).
#ifndef ZTSOCK_TOOLS_SIM_STOP_WAIT_H
#define ZTSOCK_TOOLS_SIM_STOP_WAIT_H

namespace zt::sim {

// Call once, before any other thread starts, so that the stop requests
// reach waitForStop() and nothing else.
void catchStopRequests();
// Returns once a stop has been asked for.
void waitForStop();

}  // namespace zt::sim

#endif
