// ztsock listen PORT: a commander session. Prints each message that peers
// send as it comes, optionally answers it, and ends after --count messages
// or at SIGINT or SIGTERM. Holds no more than one read's worth of a
// message, however long a peer goes on without a termination character.
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/sim/fd.h"
#include "tools/ztsock/driver/status_name.h"
#include "tools/ztsock/exit_code.h"
#include "tools/ztsock/subcommand.h"
#include "tools/ztsock/support/cli_options.h"
#include "tools/ztsock/support/escapes.h"
#include "tools/ztsock/support/free_port.h"
#include "tools/ztsock/support/messages.h"
#include "tools/ztsock/support/output_escape.h"
#include "tools/ztsock/support/stop_signals.h"
#include "tools/ztsock/support/wake_connection.h"

namespace zt::tool {
namespace {

struct ListenOptions {
  ModuleOptions module;
  TalkOptions talk;
  std::uint16_t port = 0;
  std::string reply;
  bool replyGiven = false;
  std::uint64_t count = 0;
  std::string bind;  // --bind; "" leaves ZTSOCK_COMMANDER_BIND as it is
};

// Where the driver's commander listens, as it reads it at each open.
constexpr const char *kBindVariable = "ZTSOCK_COMMANDER_BIND";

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
    std::printf(
        "listening on port %u of %s, messages end with %s\n",
        static_cast<unsigned>(port_),
        bindAddress().empty() ? "every local address" : bindAddress().c_str(),
        describeTerm(term).c_str());
    std::fflush(stdout);

    std::thread waiter([this, &signals] { waitForStop(signals); });
    PeerOutput out(stdout, escapesFor(stdout, options_.talk.raw));
    const bool ok = serve(session, term, out);
    // A terminal shows the summary below on a line of its own; a file or
    // a pipe keeps the bytes exactly.
#ifdef _WIN32
    const bool terminal = _isatty(_fileno(stdout)) != 0;
#else
    const bool terminal = isatty(STDOUT_FILENO) == 1;
#endif
    if (terminal) out.endLine();
    std::fflush(stdout);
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
  // The address the driver binds: --bind, else the variable's value.
  static std::string bindAddress() {
    const char *set = std::getenv(kBindVariable);
    return set != nullptr ? set : "";
  }

  Opened open(Driver &driver) {
    if (!options_.bind.empty()) {
#ifdef _WIN32
      _putenv_s(kBindVariable, options_.bind.c_str());
#else
      ::setenv(kBindVariable, options_.bind.c_str(), 1);
#endif
    }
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
    // Without it (nobody to wake, or the port is gone) the read ends by
    // itself.
    wakeConnection_ = connectToCommander(bindAddress(), port_);
  }

  bool done() const {
    return stop_.load() || (options_.count != 0 && messages_ >= options_.count);
  }

  bool answer(DriverSession &session) {
    if (!options_.replyGiven) return true;
    const std::int32_t s =
        session.write(options_.reply, options_.talk.timeoutMs);
    if (s != ZT_OK) printStatusError("reply", s);
    return s == ZT_OK;
  }

  // A message has ended (at its termination character, or by the slice
  // that brought it when there is none): counted and answered.
  bool ended(DriverSession &session) {
    ++messages_;
    pending_ = 0;
    return answer(session);
  }

  // A message that has begun and will not end: what came stays printed, on
  // a line of its own, and is reported.
  void unterminated(PeerOutput &out, const TermSetting &term,
                    const std::string &why) {
    out.endLine();
    std::fflush(stdout);
    printWarning("listen: a message of " + std::to_string(pending_) +
                 " byte(s) without the termination character " +
                 describeTerm(term) + ": " + why);
    ++messages_;
    pending_ = 0;
  }

  // The bytes of one read, as they go out: with crlf a carriage return at
  // the end of a message belongs to its terminator, so a CR at the end of
  // a read is held until the next read shows what follows it.
  void show(PeerOutput &out, const TermSetting &term, std::string_view got,
            bool messageEnded) {
    if (heldCr_) {
      heldCr_ = false;
      if (!(messageEnded && got.empty())) out.write("\r");
    }
    if (term.crlf && got.ends_with('\r')) {
      got.remove_suffix(1);
      heldCr_ = !messageEnded;
    }
    out.write(got);
  }

  bool serve(DriverSession &session, const TermSetting &term, PeerOutput &out) {
    using Clock = std::chrono::steady_clock;
    const auto silenceLimit =
        std::chrono::milliseconds(options_.talk.timeoutMs);
    std::vector<char> area(kMessageArea);
    Clock::time_point lastByte = Clock::now();
    bool ok = true;
    while (!done()) {
      const ReadResult r =
          session.read(area.data(), kMessageArea, kReadSliceMs, std::nullopt);
      const bool messageEnded = r.status == ZT_OK && term.enabled &&
                                (r.reason & ZT_REASON_TERM_CHAR) != 0;
      if (r.count != 0) lastByte = Clock::now();
      show(out, term, std::string_view(area.data(), r.count), messageEnded);
      pending_ += r.count;
      if (messageEnded) {
        out.finish();
        std::fputc('\n', stdout);
        std::fflush(stdout);
        ok = ended(session) && ok;
      } else if (r.status == ZT_OK) {
        // A full area: the message goes on in the next read.
        std::fflush(stdout);
      } else if (r.status == ZT_TIMEOUT) {
        std::fflush(stdout);
        if (pending_ == 0) continue;
        if (!term.enabled) {
          // Without a termination character a message is what came in one
          // slice.
          ok = ended(session) && ok;
        } else if (options_.talk.timeoutMs != 0 &&
                   Clock::now() - lastByte >= silenceLimit) {
          unterminated(out, term,
                       "then nothing came for " +
                           std::to_string(options_.talk.timeoutMs) + " ms");
        }
      } else if (pending_ != 0) {
        heldCr_ = false;
        unterminated(
            out, term,
            "the peer left in the middle of it: " + describeStatus(r.status));
      } else {
        printStatusError("read", r.status);
        return false;
      }
    }
    return ok;
  }

  const ListenOptions &options_;
  std::uint16_t port_ = 0;
  std::uint64_t messages_ = 0;         // the serving thread's
  std::uint64_t pending_ = 0;          // bytes of the message that has begun
  bool heldCr_ = false;                // a CR held back by show()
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
      "be a commander: listen on PORT (0: pick a free one) of every local "
      "address (or --bind ADDR) and print what peers send");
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
                   "milliseconds each reply may take to send, and how long "
                   "a message that has begun may stay silent before it is "
                   "reported as unterminated (0: no limit)");
  app->add_option("--bind", options->bind,
                  "listen on this local IPv4 address only (default: every "
                  "local address, or $ZTSOCK_COMMANDER_BIND when set)")
      ->type_name("ADDR")
      ->check(CLI::ValidIPV4.description(""));
  addRawOption(*app, options->talk);
  addModuleOptions(*app, options->module);
  return {app, [options] { return Listener(*options).run(); }};
}

}  // namespace zt::tool
