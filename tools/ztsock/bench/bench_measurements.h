// The loops `ztsock bench` times, each once through the driver and once
// through a plain blocking client, against the same instrument and with
// the same requests, so that the two differ only in the path between.
#ifndef ZTSOCK_TOOLS_ZTSOCK_BENCH_BENCH_MEASUREMENTS_H
#define ZTSOCK_TOOLS_ZTSOCK_BENCH_BENCH_MEASUREMENTS_H

#include <cstdint>
#include <string>
#include <vector>

#include "tools/ztsock/bench/latency_samples.h"
#include "tools/ztsock/bench/plain_peer.h"
#include "tools/ztsock/bench/plain_srq_listener.h"
#include "tools/ztsock/driver/driver_session.h"
#include "tools/ztsock/driver/srq_counter.h"

namespace zt::tool {

// Every loop returns false with *error saying what went wrong; the samples
// taken before stay. Untimed warm-up is the caller's.

// count round trips of "*IDN?\n" and its reply up to the line feed.
bool driverQueries(DriverSession &session, int count, LatencySamples &out,
                   std::string *error);
bool plainQueries(PlainPeer &peer, int count, LatencySamples &out,
                  std::string *error);

// One bulk transfer of total bytes read in pieces of area.size(): "DATA? N"
// (binary, no termination byte) or, with termByte, "DATA?T N-1" (letters
// and a final line feed, read with the termination byte). Sets *seconds to
// the time it took.
bool driverBulk(DriverSession &session, std::uint64_t total, bool termByte,
                std::vector<char> &area, double *seconds, std::string *error);
bool plainBulk(PlainPeer &peer, std::uint64_t total, bool termByte,
               std::vector<char> &area, double *seconds, std::string *error);

// count service requests, each raised by "SRQ:RAISE\n" on the data
// connection and timed from the write to the handler's call (driver) or to
// the plain thread's receive.
bool driverSrqs(DriverSession &session, const SrqCounter &srq, int count,
                LatencySamples &out, std::string *error);
bool plainSrqs(PlainPeer &data, const PlainSrqListener &listener, int count,
               LatencySamples &out, std::string *error);

}  // namespace zt::tool

#endif
