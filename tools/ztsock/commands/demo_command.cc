// ztsock demo: with no hardware and no arguments, starts the scripted
// instrument in-process and walks a device session and a commander session
// through the loaded module, one line per step. Exit 0 only when every
// step did what it should.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "tools/sim/client.h"
#include "tools/sim/command_set.h"
#include "tools/sim/instrument.h"
#include "tools/ztsock/driver/reply_reader.h"
#include "tools/ztsock/driver/srq_counter.h"
#include "tools/ztsock/driver/status_name.h"
#include "tools/ztsock/exit_code.h"
#include "tools/ztsock/subcommand.h"
#include "tools/ztsock/support/cli_options.h"
#include "tools/ztsock/support/escapes.h"
#include "tools/ztsock/support/free_port.h"
#include "tools/ztsock/support/step_log.h"

namespace zt::tool {
namespace {

using namespace std::chrono_literals;

// Bounds for things that do happen on loopback; generous so that a loaded
// or sanitized build still passes.
constexpr std::uint32_t kCallTimeoutMs = 5000;
constexpr auto kWait = 5s;
// The read that is meant to time out.
constexpr std::uint32_t kShortTimeoutMs = 200;
// A notice that arrives in the same reception as the one before it is
// dropped, so the request after the device clear may need raising again.
constexpr int kSrqRaises = 3;
constexpr auto kSrqRaiseWait = 1s;

std::string inQuotes(std::string_view bytes) {
  return "\"" + escapeForDisplay(bytes) + "\"";
}

std::string ipv4Text(std::uint32_t networkOrder) {
  in_addr address{};
  address.s_addr = networkOrder;
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

std::string onOff(bool on) { return on ? "on" : "off"; }

class Demo {
 public:
  explicit Demo(const ModuleOptions &options) : options_(options) {}

  int run() {
    if (startInstrument() && loadModule()) {
      deviceSession();
      commanderSession();
    }
    driver_.reset();  // unloads the module: its threads end here
    instrument_.stop();
    if (log_.failures() == 0) {
      std::printf("demo: all %d steps ok\n", log_.steps());
      return kExitOk;
    }
    std::printf("demo: %d of %d steps failed\n", log_.failures(), log_.steps());
    return kExitFailure;
  }

 private:
  bool startInstrument() {
    try {
      instrument_.start();
    } catch (const std::exception &e) {
      return log_.step(
          false, std::string("start the scripted instrument: ") + e.what());
    }
    return log_.step(true, "start the scripted instrument on 127.0.0.1:" +
                               std::to_string(instrument_.port()) +
                               " (control port " +
                               std::to_string(instrument_.controlPort()) + ")");
  }

  bool loadModule() {
    driver_ = loadDriver(options_);
    if (!driver_) return log_.step(false, "load the driver module");
    const ZtDriverIdentity &identity = driver_->loader().identity();
    char name[sizeof identity.driverName + 1] = {};
    std::memcpy(name, identity.driverName, sizeof identity.driverName);
    const bool ok = std::strcmp(name, ZT_DRIVER_NAME) == 0 &&
                    identity.interfaceType == ZT_INTERFACE_TYPE;
    return log_.step(ok, "load " + driver_->path() + ": driver " +
                             inQuotes(name) + ", interface type " +
                             std::to_string(identity.interfaceType));
  }

  // ---- device session

  void deviceSession() {
    ResourceAddress address;
    address.host = "127.0.0.1";
    address.port = instrument_.port();
    const std::string query(sim::kDefaultControlQuery);
    Opened opened = driver_->openDevice(address, query.c_str());
    std::string what = "open device " + address.display() +
                       " with control connection (query " + inQuotes(query) +
                       ")";
    if (opened.status != ZT_OK) {
      log_.step(false, what, opened.status);
      log_.skip("the device session's steps");
      return;
    }
    // Open succeeds without the control connection too; the instrument is
    // the one that can tell whether the handshake happened.
    const bool handshake = instrument_.waitFor(
        [](const sim::Recording &r) {
          return r.controlHandshakes >= 1 && r.openControlConnections >= 1;
        },
        kWait);
    what += handshake ? ", control port " +
                            std::to_string(instrument_.controlPort()) +
                            " connected and handshake done"
                      : ", but the instrument saw no control handshake";
    log_.step(handshake, what, opened.status);
    DriverSession &session = opened.session;

    identify(session);
    peer(session);
    socketOptions(session);
    if (handshake) {
      serviceRequest(session);
      deviceClear(session);
    } else {
      log_.skip("service request and device clear");
    }
    readTimeout(session);
    const std::int32_t closed = session.close();
    log_.step(closed == ZT_OK, "close the device session", closed);
  }

  void identify(DriverSession &session) {
    const std::string command = std::string(sim::kIdnQuery) + "\n";
    std::uint32_t count = 0;
    const std::int32_t wrote = session.write(command, kCallTimeoutMs, &count);
    log_.step(wrote == ZT_OK && count == command.size(),
              "write " + inQuotes(command) + ": " + std::to_string(count) +
                  " bytes sent",
              wrote);
    if (wrote != ZT_OK) return;
    const Reply reply = readReply(session, TermSetting{}, kCallTimeoutMs);
    log_.step(reply.status == ZT_OK && reply.bytes == sim::kIdnReply &&
                  (reply.reason & ZT_REASON_TERM_BYTE) != 0,
              "read the reply up to \\n: " + inQuotes(reply.bytes) +
                  ", reason " + describeReason(reply.reason),
              reply.status);
  }

  void peer(DriverSession &session) {
    std::uint32_t address = 0;
    const std::int32_t s1 =
        session.docmd(ZT_CMD_PEER_ADDRESS, &address, sizeof address);
    const std::string text = ipv4Text(address);
    log_.step(s1 == ZT_OK && text == "127.0.0.1",
              "peer address (docmd 0x60003): " + text, s1);

    char name[256] = {};
    const std::int32_t s2 =
        session.docmd(ZT_CMD_PEER_HOST_NAME, name, sizeof name);
    // A failed reverse lookup leaves the name empty; that is no failure.
    const std::string shown =
        name[0] ? inQuotes(name) : "\"\" (the address has no reverse name)";
    log_.step(s2 == ZT_OK, "peer host name (docmd 0x60004): " + shown, s2);
  }

  // Each option is switched on and then off, and read back after each
  // switch, so that a read-back that ignores the setting shows.
  void socketOptions(DriverSession &session) {
    struct Option {
      const char *name;
      std::uint32_t set;
      std::uint32_t get;
    };
    const Option options[] = {
        {"keep-alive", ZT_CMD_SET_KEEPALIVE, ZT_CMD_GET_KEEPALIVE},
        {"no-delay", ZT_CMD_SET_NODELAY, ZT_CMD_GET_NODELAY}};
    char codes[64];
    for (const Option &o : options) {
      for (bool on : {true, false}) {
        std::int32_t status = session.setOption(o.set, on);
        bool now = !on;
        if (status == ZT_OK) status = session.getOption(o.get, &now);
        std::snprintf(codes, sizeof codes, "(docmd 0x%x / 0x%x)", o.set, o.get);
        log_.step(status == ZT_OK && now == on,
                  std::string(o.name) + " set " + onOff(on) + ", read back " +
                      onOff(now) + " " + codes,
                  status);
      }
    }
    // The rest of the session runs as hosts run instrument sessions.
    session.setOption(ZT_CMD_SET_NODELAY, true);
  }

  // Writes the command that makes the instrument raise a service request
  // and waits for the handler's call. Returns the write's status and
  // whether the handler was called, with the time it took.
  struct Raised {
    std::int32_t status = ZT_OK;
    bool called = false;
    double micros = 0;
  };
  Raised raiseSrq(DriverSession &session, std::chrono::milliseconds wait) {
    Raised raised;
    const std::uint64_t before = srq_.count();
    const std::string command = std::string(sim::kRaiseSrqCommand) + "\n";
    const auto start = SrqCounter::Clock::now();
    raised.status = session.write(command, kCallTimeoutMs);
    if (raised.status != ZT_OK) return raised;
    if (auto at = srq_.waitBeyond(before, wait)) {
      raised.called = true;
      raised.micros =
          std::chrono::duration<double, std::micro>(*at - start).count();
    }
    return raised;
  }

  void serviceRequest(DriverSession &session) {
    const std::int32_t installed =
        session.installSrq(SrqCounter::handler(), srq_.data());
    log_.step(installed == ZT_OK, "install the SRQ handler", installed);
    if (installed != ZT_OK) return;
    const Raised raised = raiseSrq(session, kWait);
    char took[64];
    std::snprintf(took, sizeof took, "%.0f us", raised.micros);
    const bool ok = raised.status == ZT_OK && raised.called &&
                    srq_.lastData() == srq_.data();
    log_.step(ok,
              "service request: wrote " +
                  inQuotes(std::string(sim::kRaiseSrqCommand) + "\n") +
                  ", the instrument sent \"SRQ\", " +
                  (raised.called ? "handler called with its data word after " +
                                       std::string(took)
                                 : "handler not called within 5 s"),
              raised.status);
  }

  // The device-clear event is the driver's own; nothing outside the module
  // can see it. What can be seen is that the listener went on serving: a
  // service request after the notice still reaches the handler.
  void deviceClear(DriverSession &session) {
    const std::string command = std::string(sim::kRaiseDclCommand) + "\n";
    const std::int32_t wrote = session.write(command, kCallTimeoutMs);
    const bool noticed =
        wrote == ZT_OK &&
        instrument_.waitFor(
            [](const sim::Recording &r) {
              for (const std::string &line : r.lines) {
                if (sim::commandText(line) == sim::kRaiseDclCommand) {
                  return true;
                }
              }
              return false;
            },
            kWait);
    log_.step(noticed,
              "device clear: wrote " + inQuotes(command) +
                  (noticed ? ", the instrument sent \"DCL\\n\" (not "
                             "observable through the module boundary)"
                           : ", the instrument did not take it"),
              wrote);
    if (!noticed) return;
    Raised raised;
    int raises = 0;
    while (raises < kSrqRaises && !raised.called) {
      ++raises;
      raised = raiseSrq(session, kSrqRaiseWait);
      if (raised.status != ZT_OK) break;
    }
    log_.step(
        raised.status == ZT_OK && raised.called,
        std::string("serving went on after the device clear: ") +
            (raised.called
                 ? "the next service request reached the handler" +
                       std::string(raises > 1
                                       ? " (raised " + std::to_string(raises) +
                                             " times)"
                                       : "")
                 : "no service request reached the handler"),
        raised.status);
  }

  void readTimeout(DriverSession &session) {
    char buffer[64];
    const auto start = std::chrono::steady_clock::now();
    const ReadResult r =
        session.read(buffer, sizeof buffer, kShortTimeoutMs, '\n');
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    log_.step(r.status == ZT_TIMEOUT && r.count == 0 && r.reason == 0,
              "read with nothing to come (timeout " +
                  std::to_string(kShortTimeoutMs) + " ms): ended after " +
                  std::to_string(took.count()) + " ms, " +
                  std::to_string(r.count) + " bytes, reason " +
                  describeReason(r.reason),
              r.status);
  }

  // ---- commander session

  void commanderSession() {
    Opened opened;
    std::uint16_t port = 0;
    for (int attempt = 0; attempt < kFreePortAttempts; ++attempt) {
      port = findFreePort().value_or(0);
      if (port == 0) continue;
      opened = driver_->openCommander(port);
      if (opened.status == ZT_OK) break;
    }
    const std::string what = "open a commander session on port " +
                             std::to_string(port) + " (primary -2, secondary " +
                             std::to_string(port) + ")";
    if (!log_.step(opened.status == ZT_OK && port != 0, what, opened.status)) {
      log_.skip("the commander session's steps");
      return;
    }
    DriverSession &session = opened.session;

    const TermSetting lf{};
    const std::int32_t termSet = session.setTermChar(lf);
    char value[32];
    std::snprintf(value, sizeof value, "0x%x",
                  ZT_TERM_CHAR_ENABLE | (std::uint32_t{'\n'} << 16));
    log_.step(termSet == ZT_OK,
              "termination character \\n (docmd 0x40000, attribute 10, value " +
                  std::string(value) + ")",
              termSet);

    // The peer connects before the read, which accepts it.
    std::optional<sim::Client> peer;
    try {
      peer.emplace(port);
    } catch (const std::exception &e) {
      log_.step(false, std::string("connect a peer: ") + e.what());
      log_.skip("the commander's read and write");
      session.close();
      return;
    }
    const std::string message = "hello from a peer";
    const bool sent = peer->send(message + "\n").ok();
    char buffer[256];
    const ReadResult r =
        session.read(buffer, sizeof buffer, kCallTimeoutMs, std::nullopt);
    const std::string got(buffer, r.count);
    log_.step(sent && r.status == ZT_OK && got == message &&
                  r.reason == ZT_REASON_TERM_CHAR,
              "peer sent " + inQuotes(message + "\n") + "; read " +
                  inQuotes(got) + ", reason " + describeReason(r.reason),
              r.status);

    const std::string answer = "hello from the commander";
    std::uint32_t count = 0;
    const std::int32_t wrote = session.write(answer, kCallTimeoutMs, &count);
    const sim::ReadResult back = peer->readUntil('\n', kWait);
    log_.step(
        wrote == ZT_OK && count == answer.size() && back.bytes == answer + "\n",
        "write " + inQuotes(answer) + " (" + std::to_string(count) +
            " bytes counted); the peer got " + inQuotes(back.bytes) +
            ", \\n appended",
        wrote);

    const std::int32_t closed = session.close();
    log_.step(closed == ZT_OK, "close the commander session", closed);
  }

  const ModuleOptions options_;
  StepLog log_;
  // Before the driver, which may call its handler until it is unloaded.
  SrqCounter srq_;
  sim::Instrument instrument_;
  std::unique_ptr<Driver> driver_;
};

}  // namespace

Subcommand addDemoCommand(CLI::App &parent) {
  auto options = std::make_shared<ModuleOptions>();
  CLI::App *app = parent.add_subcommand(
      "demo",
      "walk a device and a commander session through the driver, against "
      "the scripted instrument started in-process");
  addModuleOptions(*app, *options);
  return {app, [options] { return Demo(*options).run(); }};
}

}  // namespace zt::tool
