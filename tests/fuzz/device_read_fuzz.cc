// Device reads (and writes) against the read rules. The fuzzer's bytes are a
// script: segments the instrument sends, reads with their size, termination
// byte and deadline, writes, and the instrument closing its end. Each read's
// status, count, bytes and reason bits are compared with a model of the
// rules written here; across reads every byte the instrument sent is
// delivered once, in order, and nothing else is.
//
// The session is opened once through the open entry (a real TCP connect)
// and then talks over one end of a local stream socket pair instead of the
// TCP connection: the pair delivers each send completely before send
// returns, so the model knows exactly which bytes have arrived when a read
// starts and can check the counts of reads whose deadline has passed, which
// over TCP depend on timing. The session is reused across executions and
// replaced only when an execution closed the instrument's end.
//
// Deadlines cost no waiting: a read either completes from what was sent,
// completes when the peer thread sends the segments it still needs, has a
// deadline that has passed when it starts (a timeout of 2^31 or more), or
// has its deadline passed by moving the tick counter before the peer sends
// the next segment.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/interface_record.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "platform/socket_errors.h"
#include "tests/fuzz/harness.h"
#include "u_sockets/entry/entries.h"
#include "u_sockets/entry/module_state.h"
#include "u_sockets/session/call_deadline.h"
#include "u_sockets/session/session.h"

namespace zt::fuzz {
namespace {

constexpr std::size_t kMaxOps = 48;
constexpr std::size_t kMaxOutstanding = 48 * 1024;  // sent, not yet delivered

enum class Deadline { kNone, kLong, kPassed, kExpiring };

struct Op {
  enum Kind { kSend, kRead, kWrite, kClose } kind = kSend;
  std::string data;  // send, write
  std::uint32_t size = 0;
  std::uint32_t flags = 0;
  std::uint32_t termByte = 0;
  Deadline deadline = Deadline::kNone;
  std::uint32_t timeoutExtra = 0;
  bool done = false;
};

std::string segment(Input &in) {
  const std::uint8_t len = in.byte();
  if ((len & 0x80) == 0) return in.bytes(len & 0x7f);
  // A long segment: a short pattern repeated, so that refills of a whole
  // receive buffer and reads across its end come up often.
  const std::size_t total = (len & 0x7f) * 97u + 1;
  std::string pattern = in.bytes(1 + in.byte() % 4);
  if (pattern.empty()) pattern.push_back('x');
  std::string out(total, '\0');
  for (std::size_t k = 0; k < total; ++k) out[k] = pattern[k % pattern.size()];
  return out;
}

std::vector<Op> parse(Input &in) {
  std::vector<Op> ops;
  while (!in.empty() && ops.size() < kMaxOps) {
    Op op;
    const std::uint8_t b = in.byte();
    switch (b % 8) {
      case 0:
      case 1:
      case 2:
        op.kind = Op::kSend;
        op.data = segment(in);
        if (op.data.empty()) continue;
        break;
      case 3:
      case 4:
      case 5: {
        op.kind = Op::kRead;
        const std::uint8_t s = in.byte();
        op.size = (s & 0x80) ? ((s & 0x7f) << 8 | in.byte()) : s;
        const std::uint8_t f = in.byte();
        // Only bit 0x80 of the flags and the low byte of termByte count;
        // the rest is noise the read must ignore.
        op.flags = (f & 1) ? 0x80u : 0u;
        op.flags |= (f & 0x40) ? 0x7F00u : 0u;
        op.termByte = in.byte() | ((f & 0x20) ? 0xAB00u : 0u);
        op.deadline = static_cast<Deadline>((f >> 1) & 3);
        op.timeoutExtra = f >> 3;
        break;
      }
      case 6:
        op.kind = Op::kWrite;
        op.data = in.bytes(in.byte() % 64);
        break;
      default:
        op.kind = Op::kClose;
        break;
    }
    ops.push_back(std::move(op));
  }
  return ops;
}

// What the read rules deliver from bytes (the instrument's undelivered
// bytes, as far as they have been sent) for a read of size with or without
// a termination byte: count, and whether the read is complete (size
// reached or ended at the termination byte).
struct Rule {
  std::size_t count = 0;
  bool complete = false;
  bool terminated = false;
};

Rule applyRule(const std::string &bytes, std::uint32_t size, bool useTerm,
               std::uint8_t term) {
  Rule r;
  const std::size_t limit = std::min<std::size_t>(size, bytes.size());
  if (useTerm) {
    const void *hit = std::memchr(bytes.data(), term, limit);
    if (hit != nullptr) {
      r.count = static_cast<const char *>(hit) - bytes.data() + 1;
      r.complete = r.terminated = true;
      return r;
    }
  }
  r.count = limit;
  r.complete = limit == size;
  return r;
}

struct World {
  int listener = -1;
  std::uint16_t port = 0;
  host::InterfaceRecord info;
  PeerThread peer;
  void *session = nullptr;
  int peerFd = -1;    // the instrument's end of the pair
  int driverFd = -1;  // the session's end, only looked at
  World() {
    captureReports();
    listener = listenLoopback(&port);
  }
};

World *gWorld = nullptr;

// At exit the session goes, so that the leak check at the end sees nothing
// of it.
void endWorld() {
  if (gWorld->session != nullptr) ztsocketsocket_close(gWorld->session);
  unloadTree();
}

World &world() {
  if (gWorld == nullptr) {
    gWorld = new World;
    // The module's state exists before the exit handler is registered, so
    // it is destroyed after the handler has run.
    moduleState();
    std::atexit(endWorld);
  }
  return *gWorld;
}

void replaceSession(World &w) {
  if (w.session != nullptr) ztsocketsocket_close(w.session);
  if (w.peerFd >= 0) ::close(w.peerFd);
  w.session = nullptr;
  void *s = nullptr;
  const std::int32_t status = ztsocketsocket_open(0, w.port, 0, 0, "127.0.0.1",
                                                  nullptr, w.info.get(), &s);
  FUZZ_CHECK(status == ZT_OK && s != nullptr, "open: %d", status);
  const int tcpPeer = acceptWithin(w.listener, 10000);
  FUZZ_CHECK(tcpPeer >= 0, "no connection from open");
  int pair[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0,
             "socketpair");
  const int big = 1 << 20;
  ::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
  ::setsockopt(pair[0], SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  auto *session = static_cast<Session *>(s);
  auto &sockets = session->socket_drvrdata.sockets;
  sockets.closeData();
  sockets.handData(static_cast<plat::Socket>(pair[0]));
  ::close(tcpPeer);
  w.session = s;
  w.driverFd = pair[0];
  w.peerFd = pair[1];
}

struct Model {
  std::string stream;  // every byte sent so far
  std::size_t delivered = 0;
  bool eof = false;   // the instrument has closed its end
  bool lost = false;  // the session has seen the close
  std::vector<std::string> reports;
};

void checkRead(const Op &op, std::int32_t status, std::uint32_t count,
               std::uint32_t reason, const std::string &got, Model &m,
               std::int32_t wantStatus, std::size_t minCount,
               std::size_t maxCount, bool exactReason,
               std::uint32_t wantReason) {
  FUZZ_CHECK(status == wantStatus,
             "read(size %u, flags %#x, term %#x, deadline %d): status %d, "
             "want %d (count %u, delivered so far %zu, sent %zu)",
             op.size, op.flags, op.termByte, static_cast<int>(op.deadline),
             status, wantStatus, count, m.delivered, m.stream.size());
  FUZZ_CHECK(count >= minCount && count <= maxCount,
             "read(size %u, flags %#x, term %#x, deadline %d): count %u, want "
             "%zu..%zu (status %d, delivered %zu, sent %zu)",
             op.size, op.flags, op.termByte, static_cast<int>(op.deadline),
             count, minCount, maxCount, status, m.delivered, m.stream.size());
  const std::string want = m.stream.substr(m.delivered, count);
  FUZZ_CHECK(got == want, "read delivered %s, the stream holds %s there",
             show(got).c_str(), show(want).c_str());
  if (exactReason) {
    FUZZ_CHECK(reason == wantReason, "reason %#x, want %#x (count %u)", reason,
               wantReason, count);
  }
  m.delivered += count;
}

void run(const std::uint8_t *data, std::size_t size) {
  World &w = world();
  if (w.session == nullptr) replaceSession(w);
  takeReports();
  Input in(data, size);
  const std::uint8_t config = in.byte();
  // Half the inputs run with the tick counter about to wrap, so deadlines
  // straddle it.
  if (config & 1) {
    setTicksTo(0xFFFFFFFFu - (config >> 1) * 64u);
  } else {
    setTicksTo(0x10000000u);
  }
  std::vector<Op> ops = parse(in);
  Model m;
  auto *session = static_cast<Session *>(w.session);

  for (std::size_t i = 0; i < ops.size(); ++i) {
    Op &op = ops[i];
    if (op.done) continue;
    op.done = true;
    switch (op.kind) {
      case Op::kSend:
        if (m.eof ||
            m.stream.size() - m.delivered + op.data.size() > kMaxOutstanding) {
          op.done = false;  // never sent
          continue;
        }
        sendAll(w.peerFd, op.data.data(), op.data.size());
        m.stream += op.data;
        break;
      case Op::kClose:
        if (!m.eof) ::shutdown(w.peerFd, SHUT_WR);
        m.eof = true;
        break;
      case Op::kWrite: {
        std::uint32_t count = 0xDEAD;
        const std::int32_t status = ztsocketsocket_write(
            w.session, 0, 10000, op.data.data(),
            static_cast<std::int32_t>(op.data.size()), &count);
        if (m.lost) {
          FUZZ_CHECK(status == ZT_NO_CONNECTION && count == 0,
                     "write on a lost session: %d, count %u", status, count);
          m.reports.push_back(reportText("Error #10054: "));
          break;
        }
        FUZZ_CHECK(status == ZT_OK && count == op.data.size(),
                   "write of %zu: status %d count %u", op.data.size(), status,
                   count);
        std::string back(op.data.size(), '\0');
        FUZZ_CHECK(recvExactly(w.peerFd, back.data(), back.size(), 10000) &&
                       back == op.data,
                   "instrument got %s, written %s", show(back).c_str(),
                   show(op.data).c_str());
        break;
      }
      case Op::kRead: {
        std::string buffer(op.size, '\0');
        std::uint32_t count = 0xDEAD, reason = 0xDEAD;
        auto call = [&](std::uint32_t timeout) {
          return ztsocketsocket_read(w.session, op.flags, timeout, op.termByte,
                                     buffer.data(), op.size, &count, &reason);
        };
        auto got = [&] {
          return buffer.substr(0, std::min<std::size_t>(count, op.size));
        };
        const bool useTerm = (op.flags & 0x80) != 0;
        const auto term = static_cast<std::uint8_t>(op.termByte);
        if (op.size == 0) {
          const std::int32_t status = call(0);
          FUZZ_CHECK(status == ZT_OK && count == 0 && reason == ZT_REASON_SIZE,
                     "size-0 read: %d %u %#x", status, count, reason);
          break;
        }
        if (m.lost) {
          const std::int32_t status = call(0);
          FUZZ_CHECK(status == ZT_IO_ERROR && count == 0 && reason == 0,
                     "read on a lost session: %d %u %#x", status, count,
                     reason);
          m.reports.push_back(reportText("Error #10038: "));
          break;
        }
        const std::string avail = m.stream.substr(m.delivered);
        const Rule now = applyRule(avail, op.size, useTerm, term);

        // The instrument's actions still to come, in script order.
        std::vector<std::size_t> pending;
        for (std::size_t j = i + 1; j < ops.size(); ++j) {
          if (ops[j].done) continue;
          if (ops[j].kind == Op::kSend || ops[j].kind == Op::kClose) {
            pending.push_back(j);
            if (ops[j].kind == Op::kClose) break;
          }
        }
        Deadline kind = op.deadline;
        if (kind == Deadline::kExpiring &&
            (now.complete || m.eof || pending.empty() ||
             ops[pending[0]].kind != Op::kSend)) {
          kind = now.complete ? Deadline::kLong : Deadline::kPassed;
        }
        // Reads without a passing deadline need the actions that complete
        // them; without such, the read gets a deadline that has passed.
        std::size_t needed = 0;
        bool endsAtClose = false;
        Rule then = now;
        if ((kind == Deadline::kNone || kind == Deadline::kLong) &&
            !now.complete) {
          if (m.eof) {
            endsAtClose = true;
          } else {
            std::string more = avail;
            bool found = false;
            for (std::size_t k = 0; k < pending.size(); ++k) {
              const Op &p = ops[pending[k]];
              if (p.kind == Op::kClose) {
                needed = k + 1;
                endsAtClose = found = true;
                break;
              }
              more += p.data;
              if (more.size() > kMaxOutstanding) break;
              then = applyRule(more, op.size, useTerm, term);
              if (then.complete) {
                needed = k + 1;
                found = true;
                break;
              }
            }
            if (!found) kind = Deadline::kPassed;
          }
        }

        const std::uint32_t timeout =
            kind == Deadline::kNone ? 0
            : kind == Deadline::kPassed
                ? kPassedTimeout - op.timeoutExtra * 977u
                : 20000u + op.timeoutExtra * 1000u;
        std::int32_t status;
        if (kind == Deadline::kExpiring) {
          Op &next = ops[pending[0]];
          next.done = true;
          const int fd = w.driverFd, peerFd = w.peerFd;
          // The deadline is fixed before the peer may move the clock, so this
          // read goes to the session with a context of its own rather than
          // through the entry, which would take the time too late.
          CallContext context(deadlineFor(timeout, plat::tickCount()));
          w.peer.post([&, fd, peerFd] {
            // Once the session has taken everything sent, the deadline
            // passes, and then the next segment comes.
            FUZZ_CHECK(spinUntil([&] { return queued(fd) == 0; }),
                       "the session left sent bytes unreceived");
            advanceTicks(timeout + 16 + 1000);
            sendAll(peerFd, next.data.data(), next.data.size());
          });
          status = session->read(op.flags, &context, op.termByte, buffer.data(),
                                 op.size, &count, &reason);
          w.peer.wait();
          const std::string withNext = avail + next.data;
          const Rule most = applyRule(withNext, op.size, useTerm, term);
          m.stream += next.data;
          checkRead(op, status, count, reason, got(), m, ZT_TIMEOUT,
                    avail.size(), most.count, true, 0);
          break;
        }
        if (kind == Deadline::kPassed) {
          status = call(timeout);
          if (avail.empty() && m.eof) {
            checkRead(op, status, count, reason, got(), m, ZT_NO_CONNECTION, 0,
                      0, true, 0);
            m.lost = true;
            m.reports.push_back(reportText("Error #10054: "));
          } else {
            checkRead(op, status, count, reason, got(), m, ZT_TIMEOUT,
                      avail.empty() ? 0 : 1, now.count, true, 0);
          }
          break;
        }
        std::string added;
        if (needed > 0) {
          std::vector<const Op *> acts;
          for (std::size_t k = 0; k < needed; ++k) {
            Op &p = ops[pending[k]];
            p.done = true;
            acts.push_back(&p);
            if (p.kind == Op::kSend) added += p.data;
          }
          const int peerFd = w.peerFd;
          w.peer.post([acts, peerFd] {
            for (const Op *p : acts) {
              std::this_thread::yield();
              if (p->kind == Op::kSend) {
                sendAll(peerFd, p->data.data(), p->data.size());
              } else {
                ::shutdown(peerFd, SHUT_WR);
              }
            }
          });
        }
        status = call(timeout);
        w.peer.wait();
        m.stream += added;
        if (endsAtClose) {
          m.eof = true;
          const std::size_t all = m.stream.size() - m.delivered;
          checkRead(op, status, count, reason, got(), m, ZT_NO_CONNECTION, all,
                    all, true, 0);
          m.lost = true;
          m.reports.push_back(reportText("Error #10054: "));
          break;
        }
        const Rule &r = needed > 0 ? then : now;
        const std::uint32_t wantReason =
            (r.terminated ? std::uint32_t{ZT_REASON_TERM_BYTE} : 0u) |
            (r.count == op.size ? std::uint32_t{ZT_REASON_SIZE} : 0u);
        checkRead(op, status, count, reason, got(), m, ZT_OK, r.count, r.count,
                  true, wantReason);
        break;
      }
    }
  }

  // Whatever is still undelivered comes with one more read, so the next
  // execution starts with nothing buffered.
  if (!m.lost) {
    const std::size_t rest = m.stream.size() - m.delivered;
    if (rest > 0) {
      std::string buffer(rest, '\0');
      std::uint32_t count = 0, reason = 0;
      const std::int32_t status = ztsocketsocket_read(
          w.session, 0, 0, 0, buffer.data(), static_cast<std::uint32_t>(rest),
          &count, &reason);
      Op drain;
      drain.kind = Op::kRead;
      drain.size = static_cast<std::uint32_t>(rest);
      checkRead(drain, status, count, reason, buffer.substr(0, count), m, ZT_OK,
                rest, rest, true, ZT_REASON_SIZE);
    }
    FUZZ_CHECK(queued(w.driverFd) == 0, "bytes left unread after the drain");
  }
  // Reports: one per failure, in order, each the translated socket error.
  const std::vector<std::string> reports = takeReports();
  FUZZ_CHECK(reports.size() == m.reports.size(), "%zu reports, want %zu",
             reports.size(), m.reports.size());
  for (std::size_t k = 0; k < reports.size(); ++k) {
    FUZZ_CHECK(reports[k].rfind(m.reports[k], 0) == 0,
               "report %zu is \"%s\", want it to begin \"%s\"", k,
               reports[k].c_str(), m.reports[k].c_str());
  }
  if (m.eof || m.lost) {
    ztsocketsocket_close(w.session);
    ::close(w.peerFd);
    w.session = nullptr;
    w.peerFd = -1;
  }
}

}  // namespace
}  // namespace zt::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  zt::fuzz::run(data, size);
  return 0;
}
