// Client: a plain TCP client on 127.0.0.1, the peer of a commander session
// in tests and the plain-socket baseline in benchmarks.
#ifndef ZTSOCK_TOOLS_SIM_CLIENT_H
#define ZTSOCK_TOOLS_SIM_CLIENT_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tools/sim/fd.h"
#include "tools/sim/loopback.h"

namespace zt::sim {

// How a send or read ended.
enum class IoEnd {
  kDone,     // everything asked for
  kTimeout,  // the timeout passed first
  kClosed,   // the peer closed the connection (reads only)
  kError,    // a socket error, in error
};
std::ostream &operator<<(std::ostream &out, IoEnd end);

struct ReadResult {
  std::string bytes;  // what was read, also when the read ended early
  IoEnd end = IoEnd::kDone;
  int error = 0;  // errno for kError
  bool ok() const { return end == IoEnd::kDone; }
};
std::ostream &operator<<(std::ostream &out, const ReadResult &result);

// The outcome of a send, or of a read into the caller's memory.
struct CountResult {
  std::size_t count = 0;  // bytes moved, also when the call ended early
  IoEnd end = IoEnd::kDone;
  int error = 0;  // errno for kError
  bool ok() const { return end == IoEnd::kDone; }
};
std::ostream &operator<<(std::ostream &out, const CountResult &result);

struct ClientOptions {
  bool noDelay = true;
  // SO_RCVBUF, set before connecting so that the window is small from the
  // start; 0 = the system's. With no reads, the peer's writes then block.
  int receiveBuffer = 0;
};

// One connection and a receive buffer, so that line reads take whole
// chunks from the socket and not a byte per call. Every call waits at most
// its timeout; sends never raise SIGPIPE. Move-only; the owner (a test or a
// benchmark) uses it from one thread at a time.
class Client {
 public:
  static constexpr Clock::duration kDefaultTimeout = std::chrono::seconds(5);

  // Connects to 127.0.0.1:port. Throws std::system_error (ECONNREFUSED
  // when nobody listens there).
  explicit Client(std::uint16_t port, ClientOptions options = {});
  Client(Client &&) noexcept = default;
  Client &operator=(Client &&) noexcept = default;
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  bool connected() const { return fd_.valid(); }
  NativeSocket fd() const { return fd_.get(); }
  std::uint16_t localPort() const;

  CountResult send(std::string_view bytes,
                   Clock::duration timeout = kDefaultTimeout);
  // Sends each chunk on its own with the pause between two chunks; the
  // pause is this peer's pacing.
  CountResult sendChunks(const std::vector<std::string> &chunks,
                         Clock::duration pause,
                         Clock::duration timeout = kDefaultTimeout);

  // Reads that end early still return (and consume) what they got.
  // The bytes buffered from earlier, or else the next that arrive.
  ReadResult readSome(Clock::duration timeout = kDefaultTimeout);
  ReadResult readExactly(std::size_t count,
                         Clock::duration timeout = kDefaultTimeout);
  // As readExactly, into memory of the caller's: the bulk path of the
  // benchmarks, with no allocation per read.
  CountResult readInto(char *to, std::size_t count,
                       Clock::duration timeout = kDefaultTimeout);
  // Up to and including the terminator.
  ReadResult readUntil(char terminator,
                       Clock::duration timeout = kDefaultTimeout);
  // Everything until the peer closes; kDone once it has.
  ReadResult readUntilClosed(Clock::duration timeout = kDefaultTimeout);
  // Sends text and a line feed in one send, then reads through the line
  // feed of the reply.
  ReadResult query(std::string_view text,
                   Clock::duration timeout = kDefaultTimeout);

  // Closes the connection the ordinary way (a FIN).
  void close();
  // Aborts the connection with a RST.
  void reset();

 private:
  // Receives at most size bytes into to; 0 with end set when none came.
  std::size_t receive(char *to, std::size_t size, Clock::time_point deadline,
                      IoEnd &end, int &error);
  // Receives more into buffer_; false with end set when none came.
  bool fill(Clock::time_point deadline, IoEnd &end, int &error);
  CountResult sendAll(std::string_view first, std::string_view second,
                      Clock::time_point deadline);
  std::string_view buffered() const {
    return std::string_view(buffer_.data() + begin_, end_ - begin_);
  }

  Fd fd_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;  // buffered bytes are [begin_, end_)
  std::size_t end_ = 0;
};

}  // namespace zt::sim

#endif
