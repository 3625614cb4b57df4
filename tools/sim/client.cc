#include "tools/sim/client.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace zt::sim {
namespace {

constexpr std::size_t kBufferSize = 64 * 1024;

}  // namespace

std::ostream &operator<<(std::ostream &out, IoEnd end) {
  switch (end) {
    case IoEnd::kDone:
      return out << "done";
    case IoEnd::kTimeout:
      return out << "timeout";
    case IoEnd::kClosed:
      return out << "closed";
    case IoEnd::kError:
      return out << "error";
  }
  return out << "IoEnd(" << static_cast<int>(end) << ")";
}

std::ostream &operator<<(std::ostream &out, const ReadResult &result) {
  out << result.end;
  if (result.end == IoEnd::kError) out << " " << std::strerror(result.error);
  return out << " after " << result.bytes.size() << " bytes";
}

std::ostream &operator<<(std::ostream &out, const CountResult &result) {
  out << result.end;
  if (result.end == IoEnd::kError) out << " " << std::strerror(result.error);
  return out << " after " << result.count << " bytes";
}

Client::Client(std::uint16_t port, ClientOptions options)
    : fd_(connectLoopback(port, options.receiveBuffer)), buffer_(kBufferSize) {
  setNoDelay(fd_.get(), options.noDelay);
  // Every call waits on its own deadline, so the socket never blocks.
  net::setNonBlocking(fd_.get());
}

std::uint16_t Client::localPort() const { return sim::localPort(fd_.get()); }

CountResult Client::send(std::string_view bytes, Clock::duration timeout) {
  return sendAll(bytes, {}, Clock::now() + timeout);
}

CountResult Client::sendChunks(const std::vector<std::string> &chunks,
                               Clock::duration pause, Clock::duration timeout) {
  CountResult total;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(pause);
    CountResult one = send(chunks[i], timeout);
    total.count += one.count;
    if (!one.ok()) {
      total.end = one.end;
      total.error = one.error;
      break;
    }
  }
  return total;
}

CountResult Client::sendAll(std::string_view first, std::string_view second,
                            Clock::time_point deadline) {
  CountResult result;
  std::size_t total = first.size() + second.size();
  while (result.count < total) {
    // Both parts go in one call while the first is not through.
    net::ByteRun runs[2];
    std::size_t count = 0;
    std::size_t at = result.count;
    if (at < first.size()) {
      runs[count++] = {first.data() + at, first.size() - at};
      at = 0;
    } else {
      at -= first.size();
    }
    if (at < second.size()) {
      runs[count++] = {second.data() + at, second.size() - at};
    }
    long n = net::sendRuns(fd_.get(), runs, count);
    if (n >= 0) {
      result.count += static_cast<std::size_t>(n);
      continue;
    }
    const int error = net::lastError();
    if (!net::wouldBlock(error)) {
      result.end = IoEnd::kError;
      result.error = error;
      return result;
    }
    int rc = pollUntil(fd_.get(), net::kWritable, deadline);
    if (rc == 0) {
      result.end = IoEnd::kTimeout;
      return result;
    }
    if (rc < 0) {
      result.end = IoEnd::kError;
      result.error = net::lastError();
      return result;
    }
  }
  return result;
}

std::size_t Client::receive(char *to, std::size_t size,
                            Clock::time_point deadline, IoEnd &end,
                            int &error) {
  // The receive comes first and poll only when nothing is there: in bulk
  // transfers the next chunk is nearly always waiting already.
  for (;;) {
    long n = net::receiveSome(fd_.get(), to, size);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      end = IoEnd::kClosed;
      return 0;
    }
    const int failure = net::lastError();
    if (!net::wouldBlock(failure)) {
      end = IoEnd::kError;
      error = failure;
      return 0;
    }
    int rc = pollUntil(fd_.get(), net::kReadable, deadline);
    if (rc == 0) {
      end = IoEnd::kTimeout;
      return 0;
    }
    if (rc < 0) {
      end = IoEnd::kError;
      error = net::lastError();
      return 0;
    }
  }
}

bool Client::fill(Clock::time_point deadline, IoEnd &end, int &error) {
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (end_ == buffer_.size()) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
  std::size_t n = receive(buffer_.data() + end_, buffer_.size() - end_,
                          deadline, end, error);
  end_ += n;
  return n > 0;
}

ReadResult Client::readSome(Clock::duration timeout) {
  ReadResult result;
  if (begin_ == end_ &&
      !fill(Clock::now() + timeout, result.end, result.error)) {
    return result;
  }
  result.bytes.assign(buffered());
  begin_ = end_ = 0;
  return result;
}

ReadResult Client::readExactly(std::size_t count, Clock::duration timeout) {
  ReadResult result;
  result.bytes.resize(count);
  CountResult got = readInto(result.bytes.data(), count, timeout);
  result.bytes.resize(got.count);
  result.end = got.end;
  result.error = got.error;
  return result;
}

CountResult Client::readInto(char *to, std::size_t count,
                             Clock::duration timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  CountResult result;
  std::size_t have = std::min(count, end_ - begin_);
  std::memcpy(to, buffer_.data() + begin_, have);
  begin_ += have;
  // The rest goes straight to the caller, not through the buffer.
  while (have < count) {
    std::size_t n =
        receive(to + have, count - have, deadline, result.end, result.error);
    if (n == 0) break;
    have += n;
  }
  result.count = have;
  return result;
}

ReadResult Client::readUntil(char terminator, Clock::duration timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  ReadResult result;
  std::size_t searched = 0;
  for (;;) {
    std::string_view have = buffered();
    std::size_t at = have.find(terminator, searched);
    if (at != std::string_view::npos) {
      result.bytes.assign(have.substr(0, at + 1));
      begin_ += at + 1;
      return result;
    }
    searched = have.size();
    if (!fill(deadline, result.end, result.error)) break;
  }
  result.bytes.assign(buffered());
  begin_ = end_ = 0;
  return result;
}

ReadResult Client::readUntilClosed(Clock::duration timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  ReadResult result;
  for (;;) {
    result.bytes.append(buffered());
    begin_ = end_ = 0;
    if (!fill(deadline, result.end, result.error)) break;
  }
  if (result.end == IoEnd::kClosed) result.end = IoEnd::kDone;
  return result;
}

ReadResult Client::query(std::string_view text, Clock::duration timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  CountResult sent = sendAll(text, "\n", deadline);
  if (!sent.ok()) return ReadResult{{}, sent.end, sent.error};
  return readUntil('\n',
                   std::max(Clock::duration::zero(), deadline - Clock::now()));
}

void Client::close() { fd_.reset(); }

void Client::reset() {
  if (fd_) setLingerZero(fd_.get());
  fd_.reset();
}

}  // namespace zt::sim
