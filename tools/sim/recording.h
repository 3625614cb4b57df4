// Recording: what the scripted instrument has received and accepted so far.
#ifndef ZTSOCK_TOOLS_SIM_RECORDING_H
#define ZTSOCK_TOOLS_SIM_RECORDING_H

#include <cstdint>
#include <string>
#include <vector>

namespace zt::sim {

// A plain value: Instrument::snapshot() hands out copies, and predicates of
// Instrument::waitFor() read the live one under the instrument's lock.
// The byte and line contents stay empty when the instrument was told not
// to record (benchmarks); the counters always count.
struct Recording {
  std::string data;     // every byte received on data connections, in order
  std::string control;  // every byte received on control connections
  // Every complete line received on data connections, without its line
  // feed (a carriage return before it stays). The control query is not a
  // line. Lines longer than 64 KiB keep only their first 64 KiB.
  std::vector<std::string> lines;

  std::uint64_t dataBytes = 0;
  std::uint64_t controlBytes = 0;
  // Bytes the instrument has handed to the system on control connections,
  // so that a test can tell when a notice is on its way.
  std::uint64_t controlBytesSent = 0;
  std::uint64_t linesReceived = 0;
  int controlQueries = 0;  // control queries answered (in whatever way)

  int dataConnections = 0;     // accepted so far
  int controlConnections = 0;  // accepted so far
  int openDataConnections = 0;
  int openControlConnections = 0;
  // Control connections whose first byte has been received and judged.
  int controlHandshakes = 0;
};

}  // namespace zt::sim

#endif
