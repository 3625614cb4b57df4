// Instrument: a scripted instrument on 127.0.0.1 for the driver's tests, the
// demo and the benchmarks.
#ifndef ZTSOCK_TOOLS_SIM_INSTRUMENT_H
#define ZTSOCK_TOOLS_SIM_INSTRUMENT_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tools/sim/command_set.h"
#include "tools/sim/fd.h"
#include "tools/sim/loopback.h"
#include "tools/sim/mutex.h"
#include "tools/sim/net.h"
#include "tools/sim/outbox.h"
#include "tools/sim/pattern.h"
#include "tools/sim/recording.h"

namespace zt::sim {

// How the instrument answers the first byte of a control connection.
enum class ControlHandshake {
  kEcho,       // a line feed is answered with a line feed
  kWrongByte,  // a line feed is answered with kWrongHandshakeByte
  kClose,      // the connection is closed instead of answered
  kSilent,     // nothing is ever answered
};
inline constexpr char kWrongHandshakeByte = '?';

struct InstrumentOptions {
  std::uint16_t port = 0;         // data port; 0 = an ephemeral one
  std::uint16_t controlPort = 0;  // control port; 0 = an ephemeral one
  // SO_RCVBUF of accepted data connections, 0 = the system's. A small one
  // together with stopReading(true) lets a peer's send buffer fill soon.
  int receiveBuffer = 0;
  // Keep received bytes and lines; benchmarks turn it off to stay lean.
  bool record = true;
  // Open connections of both kinds together; more are accepted and dropped
  // at once, so that a runaway peer cannot make the instrument unbounded.
  int maxConnections = 64;
};

// A loopback TCP server that plays an instrument: a data listener that
// answers the built-in command set (command_set.h) line by line, and a
// control listener for the service-request connection. Tests script its
// output and wait on what it recorded.
//
// The "current" data connection is the one accepted last that is still
// open; the current control connection is the one accepted last that has
// answered its handshake byte and is still open. Scripted output goes to
// the current connection of its kind or, while there is none, is held for
// the next one. A control connection belongs to the oldest data connection
// that was told the real control port and has none yet, since peers connect
// in the order in which they asked; SRQ:RAISE and DCL:RAISE use that link.
//
// Owned by whoever constructs it (a test fixture, the ztsock-sim program, a
// benchmark); its destructor stops it. Its own service thread does all
// socket work: accepts, reads, replies, scripted sends, pauses and closes.
// Every public member may be called from any thread other than the service
// thread, i.e. not from a line handler, except where noted.
class Instrument {
 public:
  using Options = InstrumentOptions;
  // Answers a line that the reply table does not know, on the service
  // thread. nullopt leaves the line to the built-in command set; a string
  // is sent back as it is (an empty one sends nothing).
  using LineHandler =
      std::function<std::optional<std::string>(std::string_view line)>;
  using Predicate = std::function<bool(const Recording &)>;

  explicit Instrument(Options options = {});
  ~Instrument();
  Instrument(const Instrument &) = delete;
  Instrument &operator=(const Instrument &) = delete;

  // Opens both listeners and starts the service thread. Call once. Throws
  // std::system_error when a port cannot be bound.
  void start();
  // Closes every connection and both listeners and joins the service
  // thread; returns within a poll wake-up, whatever the peers do. Safe to
  // call more than once.
  void stop();

  // The bound ports; valid once start() has returned.
  std::uint16_t port() const { return port_; }
  std::uint16_t controlPort() const { return controlPort_; }

  // --- What the instrument answers. Each setting holds from the next line
  // or connection on.

  // The bytes that ask for the control port (kDefaultControlQuery unless
  // set); empty: no text is taken for the control query.
  void setControlQuery(std::string query);
  // nullopt (the default): the control port in decimal and a line feed.
  // Otherwise exactly these bytes, e.g. "0\n" or "abc\n"; empty: no
  // answer at all.
  void setControlQueryReply(std::optional<std::string> reply);
  // How long the instrument waits after a control query before it answers
  // (0, the default: at once). Replies to later lines on that connection
  // wait behind it, as they would on a slow instrument.
  void setControlQueryDelay(Clock::duration delay);
  void setControlHandshake(ControlHandshake handshake);
  // An exact line (without line feed and carriage return) and the bytes
  // sent back for it; takes precedence over the handler and the built-ins.
  void setReply(std::string line, std::string reply);
  void setLineHandler(LineHandler handler);
  // While true, data connections are not read, so the peer's writes fill
  // the socket buffers and then block.
  void stopReading(bool stop);

  // --- Scripted output on the current (or next) data connection, queued
  // behind what that connection still has to send.

  void sendRaw(std::string bytes);
  // Sends each chunk on its own, with the pause between two chunks.
  void sendChunks(std::vector<std::string> chunks, Clock::duration pause);
  // Closes the connection (FIN) once everything before is sent.
  void closeData();
  // Aborts the connection (RST) once everything before is sent.
  void resetData();

  // --- Scripted output on the current (or next) control connection.

  void sendControl(std::string bytes);
  void closeControl();

  // --- What the instrument has seen.

  Recording snapshot() const;
  std::string received() const;  // the data bytes, as snapshot().data
  // Waits until pred holds for the recording or the timeout passes;
  // returns whether it holds. pred runs under the instrument's lock and
  // must not call the instrument.
  bool waitFor(const Predicate &pred, Clock::duration timeout) const;
  // Waits until at least count data bytes have been received.
  bool waitReceived(std::uint64_t count, Clock::duration timeout) const;
  // Empties the recorded bytes and lines; the counters keep counting.
  void clearReceived();

 private:
  struct Connection;
  enum class Target { kData, kControl };
  struct Command {
    Target target;
    Outbox steps;
  };
  void post(Target target, Outbox steps) ZT_EXCLUDES(mu_);
  void wake();

  // Service thread only.
  void serve();
  void acceptData();
  void acceptControl();
  void readFrom(Connection &connection);
  void onDataInput(Connection &connection, std::string_view bytes);
  void onControlInput(Connection &connection, std::string_view bytes);
  void sendNotice(Connection &dataConnection, std::string_view notice);
  void flush(Connection &connection);
  void finish(Connection &connection, bool abort);
  void apply(Command command);
  Connection *find(std::uint64_t id);
  // Adds an accepted connection: listed, watched, and looked at next pass.
  void adopt(std::unique_ptr<Connection> connection);
  // Marks a connection to be flushed, re-registered or removed next pass.
  void touch(Connection &connection);
  // Registers what the service thread waits for on a connection now.
  void watch(Connection &connection, bool stopReading);

  // Fixed at construction, or by start() before the service thread exists.
  const Options options_;
  Fd dataListener_;
  Fd controlListener_;
  // What the service thread waits on; kept until destruction because any
  // thread may wake it.
  std::unique_ptr<net::Poller> poller_;
  std::uint16_t port_ = 0;
  std::uint16_t controlPort_ = 0;
  std::thread thread_;

  mutable Mutex mu_;
  mutable std::condition_variable_any changed_;  // recording_ changed
  Recording recording_ ZT_GUARDED_BY(mu_);
  std::vector<Command> inbox_ ZT_GUARDED_BY(mu_);
  bool stopping_ ZT_GUARDED_BY(mu_) = false;
  bool stopReading_ ZT_GUARDED_BY(mu_) = false;
  std::string controlQuery_ ZT_GUARDED_BY(mu_){kDefaultControlQuery};
  std::optional<std::string> controlQueryReply_ ZT_GUARDED_BY(mu_);
  Clock::duration controlQueryDelay_ ZT_GUARDED_BY(mu_){};
  ControlHandshake handshake_ ZT_GUARDED_BY(mu_) = ControlHandshake::kEcho;
  std::map<std::string, std::string, std::less<>> replies_ ZT_GUARDED_BY(mu_);
  // Shared, so that the service thread takes it for a call without copying
  // the function.
  std::shared_ptr<const LineHandler> handler_ ZT_GUARDED_BY(mu_);

  // Touched by the service thread alone. Each pass works on the
  // connections that had an event or were written to, never on all of
  // them, so a pass costs the same with ten or ten thousand connections.
  std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections_;
  std::vector<std::uint64_t> touched_;  // ids, for the next pass
  std::vector<std::uint64_t> paused_;   // ids whose outbox waits for a time
  std::vector<char> readBuffer_;
  std::uint64_t nextId_ = 1;
  std::uint64_t currentData_ = 0;     // connection id, 0 = none
  std::uint64_t currentControl_ = 0;  // connection id, 0 = none
  Outbox heldData_;                   // for the next data connection
  Outbox heldControl_;                // for the next control connection
  // Data connections that were told the control port, oldest first; the
  // next control connection accepted belongs to the first one.
  std::vector<std::uint64_t> awaitingControl_;
};

}  // namespace zt::sim

#endif
