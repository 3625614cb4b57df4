// ztsock listen PORT: a commander session. Prints each message that peers
// send, optionally answers it, and ends after --count messages or at SIGINT
// or SIGTERM.
#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/sim/fd.h"
#include "tools/sim/loopback.h"
#include "tools/ztsock/driver/status_name.h"
#include "tools/ztsock/exit_code.h"
#include "tools/ztsock/subcommand.h"
#include "tools/ztsock/support/cli_options.h"
#include "tools/ztsock/support/escapes.h"
#include "tools/ztsock/support/free_port.h"
#include "tools/ztsock/support/messages.h"
#include "tools/ztsock/support/stop_signals.h"

namespace zt::tool {
namespace {

struct ListenOptions {
  ModuleOptions module;
  TalkOptions talk;
  std::uint16_t port = 0;
  std::string reply;
  bool replyGiven = false;
  std::uint64_t count = 0;
};

// Each read waits at most this long, so that a stop request is seen soon
// also while a peer stays connected and silent.
constexpr std::uint32_t kReadSliceMs = 250;
constexpr std::uint32_t kMessageArea = 64 * 1024;

class Listener {
 public:
  explicit Listener(const ListenOptions &options) : options_(options) {}

  int run() {
    // Before any thread exists: the module's threads inherit the mask.
    StopSignals signals;
    std::unique_ptr<Driver> driver = loadDriver(options_.module);
    if (!driver) return kExitFailure;
    Opened opened = open(*driver);
    if (opened.status != ZT_OK) {
      printStatusError(
          "open a commander session on port " + std::to_string(port_),
          opened.status);
      return kExitFailure;
    }
    DriverSession &session = opened.session;
    const TermSetting term = options_.talk.termSetting();
    if (const std::int32_t s = session.setTermChar(term); s != ZT_OK) {
      printStatusError("set the termination character", s);
      return kExitFailure;
    }
    std::printf("listening on port %u, messages end with %s\n",
                static_cast<unsigned>(port_), describeTerm(term).c_str());
    std::fflush(stdout);

    std::thread waiter([this, &signals] { waitForStop(signals); });
    const bool ok = serve(session, term);
    finished_.store(true);
    StopSignals::interrupt(waiter.native_handle());
    waiter.join();
    std::fprintf(stderr, "listen: %llu message(s)%s\n",
                 static_cast<unsigned long long>(messages_),
                 stop_.load() ? ", stopped by signal" : "");
    const std::int32_t closed = session.close();
    if (closed != ZT_OK) {
      printStatusError("close", closed);
      return kExitFailure;
    }
    return ok ? kExitOk : kExitFailure;
  }

 private:
  Opened open(Driver &driver) {
    if (options_.port != 0) {
      port_ = options_.port;
      return driver.openCommander(port_);
    }
    // Port 0: the tool picks one (the driver cannot tell which port the
    // system gave it) and says which.
    Opened opened;
    opened.status = ZT_NO_RESOURCES;
    for (int attempt = 0; attempt < kFreePortAttempts; ++attempt) {
      port_ = findFreePort().value_or(0);
      if (port_ == 0) continue;
      opened = driver.openCommander(port_);
      if (opened.status == ZT_OK) break;
    }
    return opened;
  }

  void waitForStop(const StopSignals &signals) {
    signals.wait();
    if (finished_.load()) return;
    stop_.store(true);
    // A read that waits for a peer may not be bounded by its deadline; a
    // connection of our own that sends nothing lets it reach the deadline.
    try {
      wakeConnection_ = sim::connectLoopback(port_);
    } catch (const std::exception &) {
      // Nobody to wake, or the port is gone: the read ends by itself.
    }
  }

  bool done() const {
    return stop_.load() || (options_.count != 0 && messages_ >= options_.count);
  }

  void print(const std::string &message, const TermSetting &term) {
    std::string_view shown = message;
    // The driver keeps the termination character itself; with crlf the
    // carriage return before it is the terminator's as well.
    if (term.crlf && shown.ends_with('\r')) shown.remove_suffix(1);
    std::fwrite(shown.data(), 1, shown.size(), stdout);
    if (term.enabled) std::fputc('\n', stdout);
    std::fflush(stdout);
  }

  bool answer(DriverSession &session) {
    if (!options_.replyGiven) return true;
    const std::int32_t s =
        session.write(options_.reply, options_.talk.timeoutMs);
    if (s != ZT_OK) printStatusError("reply", s);
    return s == ZT_OK;
  }

  bool serve(DriverSession &session, const TermSetting &term) {
    std::vector<char> area(kMessageArea);
    std::string pending;  // a message that has begun and not yet ended
    bool ok = true;
    while (!done()) {
      const ReadResult r =
          session.read(area.data(), kMessageArea, kReadSliceMs, std::nullopt);
      pending.append(area.data(), r.count);
      if (r.status == ZT_OK) {
        // A full area without the termination character: the message goes
        // on in the next read.
        if (term.enabled && (r.reason & ZT_REASON_TERM_CHAR) == 0) continue;
      } else if (r.status == ZT_TIMEOUT) {
        // Without a termination character a message is what came in one
        // slice; with one, a message that has begun waits for its end.
        if (term.enabled || pending.empty()) continue;
      } else if (!pending.empty()) {
        printWarning("listen: the peer left in the middle of a message: " +
                     describeStatus(r.status));
      } else {
        printStatusError("read", r.status);
        return false;
      }
      print(pending, term);
      pending.clear();
      ++messages_;
      if (r.status == ZT_OK || r.status == ZT_TIMEOUT) {
        ok = answer(session) && ok;
      }
    }
    return ok;
  }

  const ListenOptions &options_;
  std::uint16_t port_ = 0;
  std::uint64_t messages_ = 0;         // the serving thread's
  std::atomic<bool> stop_{false};      // set by the signal waiter
  std::atomic<bool> finished_{false};  // set by the serving thread
  // Written by the signal waiter, released after it has been joined.
  sim::Fd wakeConnection_;
};

}  // namespace

Subcommand addListenCommand(CLI::App &parent) {
  auto options = std::make_shared<ListenOptions>();
  CLI::App *app = parent.add_subcommand(
      "listen",
      "be a commander: listen on PORT (0: pick a free one) and print what "
      "peers send");
  app->add_option("port", options->port, "the TCP port to listen on")
      ->required()
      ->check(portValidator(true));
  app->add_option("--reply", options->reply,
                  "answer each message with TEXT (escapes allowed; the "
                  "termination character is appended)")
      ->each([options](const std::string &) { options->replyGiven = true; })
      ->transform(CLI::Validator(
          [](std::string &text) {
            text = unescape(text);
            return std::string();
          },
          "TEXT"));
  app->add_option("-c,--count", options->count,
                  "end after N messages (default 0: run until SIGINT)");
  addTermOption(*app, options->talk,
                "the commander's termination character: lf, cr, a character, "
                "a number, or none (then whatever arrives is printed)");
  addTimeoutOption(*app, options->talk,
                   "milliseconds each reply may take to send");
  addModuleOptions(*app, options->module);
  return {app, [options] { return Listener(*options).run(); }};
}

}  // namespace zt::tool
