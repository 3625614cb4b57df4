/*
 * Times query round trips, bulk transfers and service requests, once through the driver and once
 * through the plain client, with the two versions built step for step alike. A query or service
 * request loop takes the time, sends, waits for the answer and stores one sample per turn; a bulk
 * loop times the whole transfer, its checks included. Both sides share the request strings,
 * bulkRequest and piecePlausible, so they do the same work around the connection. The first
 * failure ends a loop through fail or failStatus.
 */
#include "tools/ztsock/bench/bench_measurements.h"

#include <chrono>
#include <cstring>

#include "tools/sim/command_set.h"
#include "tools/sim/pattern.h"
#include "tools/ztsock/driver/status_name.h"

namespace zt::tool {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Bounds for one call or wait; far beyond what loopback needs.
constexpr std::uint32_t kCallTimeoutMs = 10000;
constexpr auto kNoticeWait = 5s;

const std::string kQuery = std::string(sim::kIdnQuery) + "\n";
const std::string kRaise = std::string(sim::kRaiseSrqCommand) + "\n";

// Returns false in every case, so a caller can store its message and leave in one return
// statement. A null error drops the text.
bool fail(std::string *error, std::string what) {
  if (error) *error = std::move(what);
  return false;
}

bool failStatus(std::string *error, const std::string &what,
                std::int32_t status) {
  return fail(error, what + ": " + describeStatus(status));
}

// With termByte, a total of 1000 asks for 999 letters, and the line feed after them makes up the
// 1000 bytes the read loops count. That variant needs a total of at least 1, since total - 1 is
// unsigned.
std::string bulkRequest(std::uint64_t total, bool termByte) {
  // The text variant ends in one line feed after its letters.
  return termByte ? std::string(sim::kTextDataQuery) + " " +
                        std::to_string(total - 1) + "\n"
                  : std::string(sim::kDataQuery) + " " + std::to_string(total) +
                        "\n";
}

// Spot checks of what arrived, cheap enough to leave in the timed loop:
// the first and last byte of every piece against the pattern.
bool piecePlausible(const std::vector<char> &area, std::size_t count,
                    std::uint64_t offset, std::uint64_t total, bool termByte) {
  // The index counts from the start of the transfer, not of the piece. In a text transfer of 10
  // bytes, index 9 must be the line feed and 0 to 8 letters.
  const auto expected = [&](std::uint64_t i) {
    if (termByte) return i + 1 == total ? '\n' : sim::textPatternByte(i);
    return sim::patternByte(i);
  };
  // The count test comes first because area[count - 1] needs at least one byte. It also makes an
  // empty piece a failure, so a read that succeeds with nothing cannot keep a bulk loop turning.
  return count > 0 && area[0] == expected(offset) &&
         area[count - 1] == expected(offset + count - 1);
}

}  // namespace

bool driverQueries(DriverSession &session, int count, LatencySamples &out,
                   std::string *error) {
  char reply[256];
  const auto loop = Clock::now();
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    const std::int32_t wrote = session.write(kQuery, kCallTimeoutMs);
    if (wrote != ZT_OK) return failStatus(error, "query write", wrote);
    const ReadResult r =
        session.read(reply, sizeof reply, kCallTimeoutMs, '\n');
    if (r.status != ZT_OK) return failStatus(error, "query read", r.status);
    // The sample is taken before the reply is compared, so the comparison is not part of the
    // latency. It does count in out.seconds, which spans the whole loop.
    out.add(Clock::now() - start);
    // The view is built from the count because nothing here puts a terminator after the reply. A
    // reply of the wrong length fails as well as one with wrong bytes.
    if (std::string_view(reply, r.count) != sim::kIdnReply) {
      return fail(error, "query: unexpected reply");
    }
  }
  // Added rather than assigned, so several calls can fill one LatencySamples. A loop that fails
  // returns earlier and leaves the seconds as they were, though its samples stay.
  out.seconds += std::chrono::duration<double>(Clock::now() - loop).count();
  return true;
}

bool plainQueries(PlainPeer &peer, int count, LatencySamples &out,
                  std::string *error) {
  char reply[256];
  const auto loop = Clock::now();
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    if (!peer.sendAll(kQuery)) return fail(error, "plain query: send failed");
    const long n = peer.readUntil('\n', reply, sizeof reply);
    if (n <= 0) return fail(error, "plain query: no reply");
    out.add(Clock::now() - start);
    // As in driverQueries, the comparison follows the sample, which keeps the two latencies
    // comparable.
    if (std::string_view(reply, static_cast<std::size_t>(n)) !=
        sim::kIdnReply) {
      return fail(error, "plain query: unexpected reply");
    }
  }
  out.seconds += std::chrono::duration<double>(Clock::now() - loop).count();
  return true;
}

bool driverBulk(DriverSession &session, std::uint64_t total, bool termByte,
                std::vector<char> &area, double *seconds, std::string *error) {
  // Binary data is read without a termination byte, since a data byte equal to a line feed would
  // otherwise end a read early.
  const std::optional<std::uint8_t> term =
      termByte ? std::optional<std::uint8_t>('\n') : std::nullopt;
  const auto start = Clock::now();
  const std::int32_t wrote =
      session.write(bulkRequest(total, termByte), kCallTimeoutMs);
  if (wrote != ZT_OK) return failStatus(error, "bulk request", wrote);
  std::uint64_t have = 0;
  std::uint32_t reason = 0;
  while (have < total) {
    // Never asks for more than is still to come. With an area of 4096 bytes and a total of 10000,
    // full reads ask for 4096, 4096 and 1808. The size of area must fit in 32 bits.
    const auto piece = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(area.size(), total - have));
    const ReadResult r = session.read(area.data(), piece, kCallTimeoutMs, term);
    if (r.status != ZT_OK) return failStatus(error, "bulk read", r.status);
    if (!piecePlausible(area, r.count, have, total, termByte)) {
      return fail(error, "bulk read: the bytes are not the pattern");
    }
    // Advances by what arrived, not by what was asked for, so a short read only means another
    // turn.
    have += r.count;
    reason = r.reason;
    // Only the last piece may end at the termination byte.
    if ((reason & ZT_REASON_TERM_BYTE) != 0 && have != total) {
      return fail(error, "bulk read: ended early at a termination byte");
    }
  }
  *seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The reason is the one of the last read, as each turn overwrites it. By now *seconds is set, so
  // it holds a time even when this check fails.
  if (termByte && (reason & ZT_REASON_TERM_BYTE) == 0) {
    return fail(error, "bulk read: the last piece did not end at \\n");
  }
  return true;
}

bool plainBulk(PlainPeer &peer, std::uint64_t total, bool termByte,
               std::vector<char> &area, double *seconds, std::string *error) {
  const auto start = Clock::now();
  if (!peer.sendAll(bulkRequest(total, termByte))) {
    return fail(error, "plain bulk: send failed");
  }
  std::uint64_t have = 0;
  bool sawTerm = false;
  while (have < total) {
    const std::size_t piece = static_cast<std::size_t>(
        std::min<std::uint64_t>(area.size(), total - have));
    if (termByte) {
      // What a plain client does to find the end: look at what each recv
      // brought.
      const long n = peer.readUntil('\n', area.data(), piece);
      if (n <= 0) return fail(error, "plain bulk: read failed");
      // Overwritten by each piece, so the value left after the loop is that of the last one. A
      // line feed that comes too early fails the pattern check below, which expects a letter
      // there.
      sawTerm = area[static_cast<std::size_t>(n) - 1] == '\n';
      if (!piecePlausible(area, static_cast<std::size_t>(n), have, total,
                          true)) {
        return fail(error, "plain bulk: the bytes are not the pattern");
      }
      have += static_cast<std::uint64_t>(n);
    } else {
      // Fills the whole piece or fails, so unlike the text branch this one can advance by the size
      // it asked for.
      if (!peer.readExactly(area.data(), piece)) {
        return fail(error, "plain bulk: read failed");
      }
      if (!piecePlausible(area, piece, have, total, false)) {
        return fail(error, "plain bulk: the bytes are not the pattern");
      }
      have += piece;
    }
  }
  *seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (termByte && !sawTerm) return fail(error, "plain bulk: no final \\n");
  return true;
}

bool driverSrqs(DriverSession &session, const SrqCounter &srq, int count,
                LatencySamples &out, std::string *error) {
  const auto loop = Clock::now();
  for (int i = 0; i < count; ++i) {
    // Read before the write: the notice may arrive before the wait begins, and a count taken later
    // would already include it and leave the wait to time out.
    const std::uint64_t before = srq.count();
    const auto start = Clock::now();
    const std::int32_t wrote = session.write(kRaise, kCallTimeoutMs);
    if (wrote != ZT_OK) return failStatus(error, "SRQ raise", wrote);
    const auto at = srq.waitBeyond(before, kNoticeWait);
    if (!at) return fail(error, "SRQ: the handler was not called");
    // Uses the time that came with the notice, not the time this thread woke up, so its own
    // wake-up delay stays out of the sample.
    out.add(*at - start);
  }
  out.seconds += std::chrono::duration<double>(Clock::now() - loop).count();
  return true;
}

bool plainSrqs(PlainPeer &data, const PlainSrqListener &listener, int count,
               LatencySamples &out, std::string *error) {
  const auto loop = Clock::now();
  for (int i = 0; i < count; ++i) {
    const std::uint64_t before = listener.count();
    const auto start = Clock::now();
    if (!data.sendAll(kRaise)) return fail(error, "plain SRQ: send failed");
    // Waits for this notice before the next request is raised, so at most one is under way and
    // each sample belongs to its own request.
    const auto at = listener.waitBeyond(before, kNoticeWait);
    if (!at) return fail(error, "plain SRQ: no notice received");
    out.add(*at - start);
  }
  out.seconds += std::chrono::duration<double>(Clock::now() - loop).count();
  return true;
}

}  // namespace zt::tool
