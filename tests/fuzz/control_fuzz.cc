// The control connection: open's handshake with an instrument whose reply
// to the control query, and whose echo of the handshake's line feed, are
// the fuzzer's bytes; then control notices in arbitrary pieces. Checked
// against the rules: open's status and reports, whether the control
// connection is set up, the SRQ handler called exactly once for every
// reception that begins with "SRQ", the device-clear event for "DCL\n", and
// the data path still delivering every byte the reply left behind and
// every byte sent after it.
//
// The instrument is played by the persistent peer thread while open runs on
// the fuzzer's thread. Every reply makes the session connect either to the
// harness's control listener or to a port that refuses (a reply whose
// number would name any other port is not run), so no execution reaches
// beyond this process. Each execution opens and closes one session
// through the entries.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/interface_record.h"
#include "platform/event.h"
#include "tests/fuzz/harness.h"
#include "u_sockets/entry/entries.h"
#include "u_sockets/entry/module_state.h"
#include "u_sockets/session/session.h"

namespace zt::fuzz {
namespace {

constexpr std::size_t kReplyArea = 128;
constexpr std::size_t kReception = 128;

struct World {
  host::InterfaceRecord info;
  PeerThread peer;
  int dataListener = -1, controlListener = -1, refused = -1;
  std::uint16_t dataPort = 0, controlPort = 0, refusedPort = 0;
  World() {
    captureReports();
    dataListener = listenLoopback(&dataPort);
    controlListener = listenLoopback(&controlPort);
    refused = reserveRefusedPort(&refusedPort);
  }
};

World *gWorld = nullptr;

World &world() {
  if (gWorld == nullptr) {
    gWorld = new World;
    moduleState();
    std::atexit([] { unloadTree(); });
  }
  return *gWorld;
}

std::atomic<int> gSrqCalls{0};
std::atomic<int> gSrqWrongData{0};
std::atomic<std::uintptr_t> gSrqData{0};

void srqHandler(std::uintptr_t data) {
  if (data != gSrqData.load()) gSrqWrongData.fetch_add(1);
  gSrqCalls.fetch_add(1);
}

// The number at the start of text as "%d" reads it: white space, a sign,
// digits. false when it does not fit 32 bits (such replies are not run).
bool leadingNumber(const std::string &text, std::int64_t *value) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
    ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  std::int64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + (text[i] - '0');
    if (v > 0x7FFFFFFFLL) return false;
  }
  *value = negative ? -v : v;
  return true;
}

enum class Expect {
  kNoReply,  // the instrument closed instead of replying
  kNoPort,   // the reply's number is 0
  kRefused,  // the port refuses
  kBadEcho,  // the control port answered the line feed wrongly
  kControl,  // the control connection is up
};

void run(const std::uint8_t *data, std::size_t size) {
  World &w = world();
  takeReports();
  Input in(data, size);
  const std::uint8_t mode = in.byte();

  std::string query = in.bytes(in.byte() % 24);
  for (char &c : query) {
    if (c == '\0') c = '?';
  }
  // The reply: white space, a sign and zeros around a number that names
  // the control port (also by its low 16 bits), the refusing port or 0;
  // or the fuzzer's bytes as they are.
  std::string reply;
  bool closeInstead = false;
  const std::uint8_t shape = in.byte();
  if ((mode & 3) == 3) {
    closeInstead = true;
  } else if (shape & 0x80) {
    reply = in.bytes(in.byte() % 160);
  } else {
    static const char kSpace[] = " \t\n\r\v\f";
    for (int k = shape & 3; k > 0; --k) reply += kSpace[in.byte() % 6];
    std::int64_t number;
    const std::uint8_t target = in.byte();
    switch (target % 6) {
      case 0:
      case 1:
        number = w.controlPort;
        break;
      case 2:
        number = w.controlPort + 65536LL * (1 + target / 8 % 8);
        break;
      case 3:
        number = -(65536LL * (1 + target / 8 % 8) - w.controlPort);
        break;
      case 4:
        number = w.refusedPort;
        break;
      default:
        number = (target & 8) ? 65536 : 0;
        break;
    }
    if (number < 0) {
      reply += '-';
      number = -number;
    } else if (shape & 4) {
      reply += '+';
    }
    reply.append((shape >> 3) & 7, '0');
    reply += std::to_string(number);
    if (shape & 0x40) reply += '\n';
    reply += in.bytes(in.byte() % 170);
  }
  const std::uint8_t echoMode = in.byte();
  const char echo = (echoMode & 1) ? static_cast<char>(in.byte()) : '\n';
  const bool echoClose = (echoMode & 6) == 6;
  const bool refuseData = (mode & 0x1C) == 0x1C;

  Expect expect = Expect::kNoReply;
  if (!closeInstead) {
    if (reply.empty()) return;  // the session would wait out its 2 s
    std::int64_t v = 0;
    if (!leadingNumber(reply.substr(0, kReplyArea), &v)) return;
    const auto port = static_cast<std::uint16_t>(v & 0xFFFF);
    if (v == 0) {
      expect = Expect::kNoPort;
    } else if (port == w.controlPort) {
      expect =
          (echoClose || echo != '\n') ? Expect::kBadEcho : Expect::kControl;
    } else if (port == w.refusedPort || port == 0) {
      expect = Expect::kRefused;
    } else {
      return;  // would connect somewhere outside the harness
    }
  }

  // ---- open, with the instrument's side on the peer thread
  int dataFd = -1, controlFd = -1;
  bool queryOk = true;
  if (!refuseData) {
    w.peer.post([&] {
      dataFd = acceptWithin(w.dataListener, 10000);
      FUZZ_CHECK(dataFd >= 0, "open never connected");
      std::string got(query.size(), '\0');
      queryOk =
          query.empty() ||
          (recvExactly(dataFd, got.data(), got.size(), 10000) && got == query);
      if (closeInstead) {
        ::shutdown(dataFd, SHUT_WR);
        return;
      }
      sendAll(dataFd, reply.data(), reply.size());
      if (expect != Expect::kControl && expect != Expect::kBadEcho) return;
      controlFd = acceptWithin(w.controlListener, 10000);
      FUZZ_CHECK(controlFd >= 0, "the control connection never came");
      char lf = 0;
      FUZZ_CHECK(recvExactly(controlFd, &lf, 1, 10000) && lf == '\n',
                 "the handshake's line feed did not come");
      if (echoClose) {
        ::close(controlFd);
        controlFd = -1;
      } else {
        sendAll(controlFd, &echo, 1);
      }
    });
  }
  void *handle = &w;
  const std::int32_t status =
      ztsocketsocket_open(0, refuseData ? w.refusedPort : w.dataPort, 0, 0,
                          "127.0.0.1", query.c_str(), w.info.get(), &handle);
  if (!refuseData) w.peer.wait();

  std::vector<std::string> reports;
  for (std::string &r : takeReports()) {
    // Whether the listener thread may raise its priority depends on the
    // machine, not on the input.
    if (r.find("could not raise my priority") == std::string::npos) {
      reports.push_back(std::move(r));
    }
  }
  if (refuseData) {
    FUZZ_CHECK(status == ZT_NO_CONNECTION && handle == nullptr,
               "open of a refusing port: %d", status);
    FUZZ_CHECK(reports.size() == 2 &&
                   reports[0] == reportText("Data Socket Connection Error\n") &&
                   reports[1].rfind(reportText("Error #10061: "), 0) == 0,
               "reports of a refused open: %zu", reports.size());
    return;
  }
  FUZZ_CHECK(status == ZT_OK && handle != nullptr, "open: %d", status);
  FUZZ_CHECK(queryOk, "the instrument did not get the query %s",
             show(query).c_str());
  auto *session = static_cast<Session *>(handle);
  const char *want = nullptr;
  switch (expect) {
    case Expect::kNoReply:
      want = "error getting control port\n";
      break;
    case Expect::kNoPort:
      want = "Error getting back control port\n";
      break;
    case Expect::kRefused:
      want = "Error connection the control socket \n";
      break;
    case Expect::kBadEcho:
      want = "Error reading back new line from control connection\n";
      break;
    case Expect::kControl:
      break;
  }
  std::string seen;
  for (const std::string &r : reports) seen += "\n  " + r;
  FUZZ_CHECK(want == nullptr
                 ? reports.empty()
                 : reports.size() == 1 && reports[0] == reportText(want),
             "reply %s, echo %#x%s: reports%s, want %s", show(reply).c_str(),
             static_cast<unsigned char>(echo), echoClose ? " (closed)" : "",
             seen.c_str(), want ? want : "none");
  const plat::Socket control = session->socket_drvrdata.sockets.control();
  FUZZ_CHECK((control != 0) == (expect == Expect::kControl),
             "control socket %lu, expected %s",
             static_cast<unsigned long>(control),
             expect == Expect::kControl ? "one" : "none");

  // ---- notices
  if (expect == Expect::kControl) {
    gSrqCalls = 0;
    gSrqWrongData = 0;
    gSrqData = 0x5A00 + mode;
    FUZZ_CHECK(
        ztsocketGpibInstallSrq(handle, srqHandler, gSrqData.load()) == ZT_OK,
        "installSrq");
    const int driverControl = static_cast<int>(control);
    int srqs = 0;
    bool dcl = false;
    const int pieces = in.byte() % 12;
    auto deliver = [&](const std::string &piece) {
      sendAll(controlFd, piece.data(), piece.size());
      FUZZ_CHECK(spinUntil([&] { return queued(driverControl) == 0; }),
                 "the listener thread did not take a notice");
    };
    for (int k = 0; k < pieces; ++k) {
      const std::uint8_t kind = in.byte();
      std::string piece;
      switch (kind % 5) {
        case 0:
          piece = "SRQ";
          break;
        case 1:
          piece = "DCL\n";
          break;
        case 2:
          piece = "DCL";
          break;
        default:
          break;
      }
      piece += in.bytes(kind / 5 % 8 == 7 ? 200 : kind / 5 % 8 * 3);
      if (piece.empty()) continue;
      deliver(piece);
      // Each reception is one notice; a piece longer than a reception is
      // taken in several.
      for (std::size_t at = 0; at < piece.size(); at += kReception) {
        const std::string r = piece.substr(at, kReception);
        if (r.compare(0, 3, "SRQ") == 0) {
          ++srqs;
        } else if (r.compare(0, 4, "DCL\n") == 0) {
          dcl = true;
        }
      }
    }
    // A notice the thread ignores: once it has been taken, every notice
    // before it has had its full effect.
    deliver("#");
    FUZZ_CHECK(gSrqCalls.load() == srqs, "SRQ handler called %d times, want %d",
               gSrqCalls.load(), srqs);
    FUZZ_CHECK(gSrqWrongData.load() == 0, "SRQ handler got the wrong data");
    FUZZ_CHECK(plat::isEventSet(session->socket_drvrdata.hDCL) == dcl,
               "device-clear event %d, want %d",
               plat::isEventSet(session->socket_drvrdata.hDCL), dcl);
    if (in.byte() & 1) {
      ::close(controlFd);  // the instrument hangs up its control port
      controlFd = -1;
    }
  }

  // ---- the data path: what the reply left behind, then more
  if (!closeInstead) {
    std::string rest =
        reply.size() > kReplyArea ? reply.substr(kReplyArea) : std::string();
    const std::string more = in.bytes(in.byte() % 40) + "end";
    sendAll(dataFd, more.data(), more.size());
    rest += more;
    std::string buffer(rest.size(), '\0');
    std::uint32_t count = 0, reason = 0;
    const std::int32_t rs = ztsocketsocket_read(
        handle, 0, 0, 0, buffer.data(), static_cast<std::uint32_t>(rest.size()),
        &count, &reason);
    FUZZ_CHECK(rs == ZT_OK && count == rest.size() && buffer == rest &&
                   reason == ZT_REASON_SIZE,
               "data after the handshake: status %d, %s, want %s", rs,
               show(buffer.substr(0, count)).c_str(), show(rest).c_str());
    std::uint32_t sent = 0;
    FUZZ_CHECK(
        ztsocketsocket_write(handle, 0, 10000, "ok\n", 3, &sent) == ZT_OK &&
            sent == 3,
        "write after the handshake");
    char back[3];
    FUZZ_CHECK(
        recvExactly(dataFd, back, 3, 10000) && std::string(back, 3) == "ok\n",
        "the instrument did not get the write");
  }
  FUZZ_CHECK(ztsocketsocket_close(handle) == ZT_OK, "close");
  if (dataFd >= 0) ::close(dataFd);
  if (controlFd >= 0) ::close(controlFd);
  const std::vector<std::string> late = takeReports();
  for (const std::string &r : late) {
    FUZZ_CHECK(r.find("could not raise my priority") != std::string::npos,
               "unexpected report \"%s\"", r.c_str());
  }
}

}  // namespace
}  // namespace zt::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  zt::fuzz::run(data, size);
  return 0;
}
