// Commander reads and writes against the rules, with clients that come and
// go. The fuzzer's bytes are a script: clients connect, send pieces of
// messages and leave (also in the middle of a message); the host reads with
// a size, a termination byte and a deadline, writes, and switches the
// session's termination character. Every read's status, count, bytes and
// reason bits are compared with a model of the rules written here, and the
// bytes of each client are delivered once, in order, and never mixed with
// another client's.
//
// Where the rules leave the outcome to timing, the model keeps every state
// the session may be in: termination characters right after a message are
// dropped only as far as they were in the receive buffer, and a read whose
// deadline has passed delivers whatever part had arrived. A read that the
// model cannot prove to complete gets a deadline that has passed when it
// starts, so no execution waits.
//
// One commander session, opened once through the open entry, serves every
// execution; an execution ends by letting its last client go.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "host/interface_record.h"
#include "platform/socket.h"
#include "tests/fuzz/harness.h"
#include "u_sockets/entry/entries.h"
#include "u_sockets/entry/module_state.h"
#include "u_sockets/session/session.h"

namespace zt::fuzz {
namespace {

constexpr std::size_t kMaxOps = 48;
constexpr std::size_t kMaxClients = 6;
constexpr std::size_t kMaxCandidates = 512;
constexpr std::size_t kMaxClientBytes = 64 * 1024;

struct Client {
  int fd = -1;
  std::string stream;  // everything it has sent
  bool closed = false;
};

// Where the session may be: on client k (has: it holds k's connection; not
// yet accepted otherwise), having taken pos bytes of k's stream.
struct State {
  std::size_t k = 0;
  std::size_t pos = 0;
  bool has = false;
  bool operator<(const State &o) const {
    return std::tie(k, pos, has) < std::tie(o.k, o.pos, o.has);
  }
};

struct ReadArgs {
  std::uint32_t size;
  bool useTerm;
  std::uint8_t term;
  bool charOn;
  std::uint8_t endChar;
};

// One possible result of a read from one state.
struct Outcome {
  std::int32_t status = 0;
  std::string bytes;
  std::uint32_t reason = 0;
  std::vector<State> next;
};

struct Sim {
  bool blocked = false;  // the read would wait for more
  Outcome end;           // the result when not blocked
  // Every point the read may stop at when its deadline has passed: how much
  // of delivered it has delivered and where the session is then.
  std::string delivered;
  std::vector<std::pair<std::size_t, State>> snapshots;
};

// The rules of a read from state s over the clients' streams as sent.
Sim simulate(State s, const std::vector<Client> &clients, const ReadArgs &a) {
  Sim sim;
  std::string &out = sim.delivered;
  auto snap = [&] { sim.snapshots.emplace_back(out.size(), s); };
  snap();
  for (;;) {
    if (!s.has) {
      if (s.k >= clients.size()) {
        sim.blocked = true;
        return sim;
      }
      s.has = true;
      s.pos = 0;
      snap();
    }
    const Client &c = clients[s.k];
    if (s.pos == c.stream.size()) {
      if (!c.closed) {
        sim.blocked = true;
        return sim;
      }
      // The client has gone: the session lets it go and, with nothing
      // delivered yet, takes the next one.
      s = State{s.k + 1, 0, false};
      snap();
      if (out.empty()) continue;
      sim.end.status = ZT_NO_CONNECTION;
      sim.end.bytes = out;
      sim.end.reason = 0;
      sim.end.next = {s};
      return sim;
    }
    const auto byte = static_cast<std::uint8_t>(c.stream[s.pos++]);
    if (a.charOn && byte == a.endChar) {
      if (out.empty()) {
        snap();
        continue;  // an empty message is forgotten
      }
      // The message ends; the termination characters right behind it go
      // as far as they had arrived with it.
      snap();
      sim.end.status = ZT_OK;
      sim.end.bytes = out;
      sim.end.reason = ZT_REASON_TERM_CHAR;
      sim.end.next.push_back(s);
      while (s.pos < c.stream.size() &&
             static_cast<std::uint8_t>(c.stream[s.pos]) == a.endChar) {
        ++s.pos;
        sim.end.next.push_back(s);
        snap();
      }
      return sim;
    }
    out += static_cast<char>(byte);
    snap();
    if (a.useTerm && byte == a.term) {
      sim.end.status = ZT_OK;
      sim.end.bytes = out;
      sim.end.reason =
          ZT_REASON_TERM_BYTE |
          (out.size() == a.size ? std::uint32_t{ZT_REASON_SIZE} : 0u);
      sim.end.next = {s};
      return sim;
    }
    if (out.size() == a.size) {
      sim.end.status = ZT_OK;
      sim.end.bytes = out;
      sim.end.reason = ZT_REASON_SIZE;
      sim.end.next = {s};
      return sim;
    }
  }
}

// A commander session of its own for every execution, so that each starts
// as a new session does: no client, nothing buffered, no termination
// character. (A session costs one thread start, little beside the
// connections an execution makes.)
struct World {
  host::InterfaceRecord info;
  void *session = nullptr;
  int listenFd = -1;
  std::uint16_t port = 0;
  World() { captureReports(); }
  void open() {
    const std::int32_t status = ztsocketsocket_open(
        0, ZT_PRIMARY_COMMANDER, 0, 0, nullptr, nullptr, info.get(), &session);
    FUZZ_CHECK(status == ZT_OK, "commander open: %d", status);
    const plat::Socket l =
        static_cast<Session *>(session)->socket_drvrdata.sockets.listening();
    listenFd = static_cast<int>(l);
    port = plat::localPort(l);
  }
  void close() {
    FUZZ_CHECK(ztsocketsocket_close(session) == ZT_OK, "commander close");
    session = nullptr;
  }
};

World &world() {
  static World *w = nullptr;
  if (w == nullptr) {
    w = new World;
    moduleState();
    std::atexit([] { unloadTree(); });
  }
  return *w;
}

std::int32_t setAttribute(void *session, std::uint32_t attr,
                          std::uint32_t value) {
  std::uint32_t words[2] = {attr, value};
  return ztsocketsocket_docmd(session, 0, 0, ZT_CMD_SET_ATTRIBUTE, 8, 0, words);
}

std::string segment(Input &in) {
  const std::uint8_t len = in.byte();
  if ((len & 0x80) == 0) return in.bytes(len & 0x3f);
  const std::size_t total = (len & 0x7f) * 61u + 1;
  std::string pattern = in.bytes(1 + in.byte() % 4);
  if (pattern.empty()) pattern.push_back('z');
  std::string out(total, '\0');
  for (std::size_t k = 0; k < total; ++k) out[k] = pattern[k % pattern.size()];
  return out;
}

void run(const std::uint8_t *data, std::size_t size) {
  World &w = world();
  takeReports();
  w.open();
  Input in(data, size);
  const std::uint8_t config = in.byte();
  setTicksTo((config & 1) ? 0xFFFFFFFFu - (config >> 1) * 64u : 0x20000000u);

  std::vector<Client> clients;
  std::set<State> states = {State{}};
  bool charOn = false;
  std::uint8_t endChar = 0;
  std::size_t failures = 0;  // reads and writes that must report

  for (std::size_t n = 0; n < kMaxOps && !in.empty(); ++n) {
    const std::uint8_t op = in.byte();
    switch (op % 8) {
      case 0: {  // a client connects, when the session's queue has room
        if (clients.size() >= kMaxClients || readableNow(w.listenFd)) break;
        Client c;
        c.fd = connectLoopback(w.port);
        FUZZ_CHECK(c.fd >= 0, "connect to the commander failed");
        FUZZ_CHECK(spinUntil([&] { return readableNow(w.listenFd); }),
                   "the connection never reached the listening socket");
        clients.push_back(std::move(c));
        break;
      }
      case 1:
      case 2: {  // a client sends a piece
        const std::uint8_t who = in.byte();
        std::string piece = segment(in);
        if (clients.empty() || piece.empty()) break;
        Client &c = clients[who % clients.size()];
        // A client's sends stay within what the connection buffers, so a
        // send never waits for a session that is not reading.
        if (c.closed || c.stream.size() + piece.size() > kMaxClientBytes) break;
        sendAll(c.fd, piece.data(), piece.size());
        c.stream += piece;
        break;
      }
      case 3: {  // a client leaves
        const std::uint8_t who = in.byte();
        if (clients.empty()) break;
        Client &c = clients[who % clients.size()];
        if (c.closed) break;
        ::close(c.fd);
        c.fd = -1;
        c.closed = true;
        break;
      }
      case 4:
      case 5: {
        const std::uint8_t s = in.byte();
        const std::uint32_t readSize = (s & 0x80) ? (s & 0x7f) * 53u : s;
        const std::uint8_t f = in.byte();
        const std::uint8_t termValue = in.byte();
        ReadArgs a{readSize, (f & 1) != 0, termValue, charOn, endChar};
        const std::uint32_t flags = (a.useTerm ? 0x80u : 0u) | (f & 0x40);
        std::string buffer(readSize + 1, '\x55');
        std::uint32_t count = 0xDEAD, reason = 0xDEAD;
        if (readSize == 0) {
          const std::int32_t status =
              ztsocketsocket_read(w.session, flags, 0, termValue, buffer.data(),
                                  0, &count, &reason);
          FUZZ_CHECK(status == ZT_OK && count == 0 && reason == ZT_REASON_SIZE,
                     "size-0 read: %d %u %#x", status, count, reason);
          break;
        }
        std::vector<std::pair<State, Sim>> sims;
        bool anyBlocked = false;
        for (const State &st : states) {
          sims.emplace_back(st, simulate(st, clients, a));
          anyBlocked = anyBlocked || sims.back().second.blocked;
        }
        const int kind = (f >> 1) & 3;  // 0 none, 1 long, 2 and 3 passed
        const bool passed = anyBlocked || kind >= 2;
        const std::uint32_t timeout = passed ? kPassedTimeout - (f >> 3) * 4099u
                                      : kind == 0 ? 0u
                                                  : 30000u + (f >> 3) * 1000u;
        const std::int32_t status =
            ztsocketsocket_read(w.session, flags, timeout, termValue,
                                buffer.data(), readSize, &count, &reason);
        FUZZ_CHECK(count <= readSize, "count %u above size %u", count,
                   readSize);
        const std::string got = buffer.substr(0, count);
        std::set<State> next;
        if (passed) {
          FUZZ_CHECK(status == ZT_TIMEOUT && reason == 0,
                     "read past its deadline: status %d reason %#x count %u",
                     status, reason, count);
          for (const auto &[st, sim] : sims) {
            if (sim.delivered.compare(0, got.size(), got) != 0) continue;
            for (const auto &[delivered, after] : sim.snapshots) {
              if (delivered == got.size()) next.insert(after);
            }
          }
        } else {
          for (const auto &[st, sim] : sims) {
            const Outcome &o = sim.end;
            if (o.status == status && o.bytes == got && o.reason == reason) {
              next.insert(o.next.begin(), o.next.end());
            }
          }
          if (status == ZT_NO_CONNECTION) ++failures;
          if (status == ZT_OK && (reason & ZT_REASON_TERM_CHAR)) {
            FUZZ_CHECK(buffer[count] == '\0',
                       "the termination character was not overwritten");
          }
        }
        if (next.empty()) {
          std::string expected;
          for (const auto &[st, sim] : sims) {
            expected += "\n  from client " + std::to_string(st.k) + " at " +
                        std::to_string(st.pos) + (st.has ? "" : " (to accept)");
            if (passed) continue;
            expected += ": status " + std::to_string(sim.end.status) +
                        " reason " + std::to_string(sim.end.reason) + " " +
                        show(sim.end.bytes);
          }
          FUZZ_CHECK(false,
                     "read(size %u, term %d %#x, char %d %#x, timeout %#x): "
                     "status %d reason %#x %s matches no state:%s",
                     readSize, a.useTerm, a.term, a.charOn, a.endChar, timeout,
                     status, reason, show(got).c_str(), expected.c_str());
        }
        states = std::move(next);
        // Long runs of termination characters can leave the model with
        // more places than it is worth following; the script ends there.
        if (states.size() > kMaxCandidates) n = kMaxOps;
        break;
      }
      case 6: {  // the host writes
        std::string text = in.bytes(in.byte() % 48);
        bool all = true, none = true;
        for (const State &st : states) {
          const bool live = st.has && !clients[st.k].closed;
          all = all && live;
          none = none && !st.has;
        }
        if (!all && !none) break;  // the rules do not say which client
        std::uint32_t count = 0xDEAD;
        const std::int32_t status = ztsocketsocket_write(
            w.session, 0, 10000, text.data(),
            static_cast<std::int32_t>(text.size()), &count);
        if (none) {
          FUZZ_CHECK(status == ZT_IO_ERROR && count == 0,
                     "write without a client: %d count %u", status, count);
          ++failures;
          break;
        }
        FUZZ_CHECK(status == ZT_OK && count == text.size(),
                   "write of %zu: %d count %u", text.size(), status, count);
        std::string want = text;
        if (charOn && !text.empty() &&
            static_cast<std::uint8_t>(text.back()) != endChar) {
          want += static_cast<char>(endChar);
        }
        const Client &c = clients[states.begin()->k];
        std::string back(want.size(), '\0');
        FUZZ_CHECK(
            recvExactly(c.fd, back.data(), back.size(), 10000) && back == want,
            "client got %s, want %s", show(back).c_str(), show(want).c_str());
        break;
      }
      default: {  // the host sets the termination character
        const std::uint8_t mode = in.byte();
        const std::uint8_t ch = in.byte();
        const std::uint32_t noise = (mode & 0xF0u) << 20 | (mode & 0x0Cu);
        std::uint32_t attr = ZT_ATTR_TERM_CHAR, value;
        switch (mode & 3) {
          case 0:
            value = ZT_TERM_CHAR_ENABLE | std::uint32_t{ch} << 16 | noise |
                    ((mode & 0x80) ? ZT_TERM_CHAR_DISABLE : 0u);
            charOn = true;
            endChar = ch;
            break;
          case 1:
            value = ZT_TERM_CHAR_DISABLE;
            charOn = false;
            break;
          case 2:  // neither enables nor equals the disabling value
            value = (std::uint32_t{ch} << 16 | noise | ZT_TERM_CHAR_DISABLE) &
                    ~ZT_TERM_CHAR_ENABLE;
            if (value == ZT_TERM_CHAR_DISABLE) value |= 1;
            break;
          default:
            attr = 11 + ch;
            value = ZT_TERM_CHAR_ENABLE | std::uint32_t{ch} << 16;
            break;
        }
        const std::int32_t status = setAttribute(w.session, attr, value);
        FUZZ_CHECK(status == ZT_OK, "set attribute: %d", status);
        break;
      }
    }
  }

  const std::vector<std::string> reports = takeReports();
  FUZZ_CHECK(reports.size() == failures, "%zu reports for %zu failures",
             reports.size(), failures);
  for (const std::string &r : reports) {
    FUZZ_CHECK(r.rfind(reportText("Error #"), 0) == 0, "report \"%s\"",
               r.c_str());
  }

  // The clients still there go first, with a reset: neither they nor the
  // session's side then keep a port in TIME_WAIT.
  for (Client &c : clients) {
    if (c.fd >= 0) closeWithReset(c.fd);
  }
  w.close();
  FUZZ_CHECK(takeReports().empty(), "reports from close");
}

}  // namespace
}  // namespace zt::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  zt::fuzz::run(data, size);
  return 0;
}
