// SeamInstrument: a small scripted instrument built on the platform layer
// alone, so that it runs wherever the driver runs (under wine as a Windows
// program, beside the DLL). It serves device sessions on 127.0.0.1 at ports
// the system picks:
//   "*CTRL?\n"      answers the control port and a line feed;
//   "*IDN?\n"       answers kIdentity;
//   "BULK? n\n"     sends n bytes of kBulkPattern, without a terminator;
//   "SRQ\n"         sends "SRQ" on the newest control connection;
//   anything else   is kept (lines()) and not answered.
// A control connection answers the driver's line feed with a line feed.
//
// Ownership and threads: the test owns it. One acceptor thread per port and
// one thread per connection, all ended and joined by stop() (or the
// destructor); every wait of theirs is on the stop event as well.
#ifndef ZTSOCK_TESTS_SEAM_SEAM_INSTRUMENT_H
#define ZTSOCK_TESTS_SEAM_SEAM_INSTRUMENT_H

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/event.h"
#include "platform/socket.h"
#include "platform/thread.h"

namespace zt::seam {

inline constexpr const char kControlQuery[] = "*CTRL?\n";
inline constexpr const char kIdentity[] = "ZT,SEAM,0,1\n";
inline constexpr const char kBulkPattern[] = "0123456789abcdef";

class SeamInstrument {
 public:
  SeamInstrument();
  ~SeamInstrument();
  SeamInstrument(const SeamInstrument &) = delete;
  SeamInstrument &operator=(const SeamInstrument &) = delete;

  // Listens on both ports and starts the acceptors. false when a port
  // cannot be had.
  bool start();
  // Closes everything and joins every thread. Safe to call again.
  void stop();

  std::uint16_t port() const { return dataPort_; }
  std::uint16_t controlPort() const { return controlPort_; }

  // Data and control connections open right now.
  int openDataConnections() const;
  int openControlConnections() const;
  // Lines received that were not commands.
  std::vector<std::string> lines() const;
  // Waits (at most timeoutMs) until open data and control connections are
  // exactly data and control. true when they were.
  bool waitForConnections(int data, int control, int timeoutMs) const;

 private:
  struct Connection {
    SeamInstrument *owner;
    plat::Socket socket;
    bool control;
    plat::ThreadHandle thread;
  };

  static void acceptData(void *self);
  static void acceptControl(void *self);
  static void serve(void *connection);
  void acceptLoop(plat::Socket listener, bool control);
  void serveData(Connection &c);
  void serveControl(Connection &c);
  void onLine(Connection &c, const std::string &line);
  bool sendAll(plat::Socket s, const std::string &bytes);
  void changed(int dataDelta, int controlDelta);

  plat::EventHandle stop_;
  plat::Socket dataListener_ = plat::kNoSocket;
  plat::Socket controlListener_ = plat::kNoSocket;
  std::uint16_t dataPort_ = 0;
  std::uint16_t controlPort_ = 0;
  plat::ThreadHandle dataAcceptor_ = 0;
  plat::ThreadHandle controlAcceptor_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Connection *> connections_;  // owned; joined by stop()
  plat::Socket newestControl_ = plat::kNoSocket;
  int openData_ = 0;
  int openControl_ = 0;
  std::vector<std::string> lines_;
};

}  // namespace zt::seam

#endif
