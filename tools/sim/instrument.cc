#include "tools/sim/instrument.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace zt::sim {
namespace {

constexpr std::size_t kReadSize = 64 * 1024;
constexpr std::size_t kMaxLine = 64 * 1024;
// Bytes already received when a clean close comes are read away first:
// closing a socket with unread input would send a RST instead of a FIN.
constexpr int kMaxDrainReads = 16;
// epoll keys of the service thread's own descriptors; connection ids count
// up from 1 and never reach them.
constexpr std::uint64_t kWakeKey = ~std::uint64_t{0};
constexpr std::uint64_t kDataListenerKey = kWakeKey - 1;
constexpr std::uint64_t kControlListenerKey = kWakeKey - 2;
constexpr int kMaxEvents = 256;

void addToEpoll(int epoll, int fd, std::uint64_t key, std::uint32_t events) {
  epoll_event e{};
  e.events = events;
  e.data.u64 = key;
  if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e) != 0) {
    throw std::system_error(errno, std::generic_category(), "epoll_ctl");
  }
}

ssize_t receive(int fd, char *buffer, std::size_t size) {
  ssize_t n;
  do {
    n = ::recv(fd, buffer, size, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

// One accepted connection. Owned by Instrument::connections_, created and
// destroyed by the service thread, which alone touches it.
struct Instrument::Connection {
  Connection(Target kind, std::uint64_t id, Fd fd)
      : kind(kind), id(id), fd(std::move(fd)) {}

  const Target kind;
  const std::uint64_t id;
  Fd fd;
  bool closed = false;  // fd is gone; removed at the end of the pass
  Outbox outbox;
  Outbox::Progress progress;
  bool writable = true;        // false after a flush blocked, until POLLOUT
  bool touched = false;        // listed in touched_ for the next pass
  bool watched = false;        // registered with epoll_
  std::uint32_t interest = 0;  // the events registered

  // Data connections.
  std::string input;            // the line received so far
  bool skipLine = false;        // input hit kMaxLine; drop up to the line feed
  std::uint64_t controlId = 0;  // the control connection that belongs here

  // Control connections.
  bool judged = false;  // the handshake byte has come and been answered
  Outbox held;          // notices that wait for the handshake answer
};

Instrument::Instrument(Options options)
    : options_(options), readBuffer_(kReadSize) {}

Instrument::~Instrument() { stop(); }

void Instrument::start() {
  dataListener_ = listenLoopback(options_.port, options_.receiveBuffer);
  controlListener_ = listenLoopback(options_.controlPort);
  port_ = localPort(dataListener_.get());
  controlPort_ = localPort(controlListener_.get());
  wake_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake_)
    throw std::system_error(errno, std::generic_category(), "eventfd");
  epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_)
    throw std::system_error(errno, std::generic_category(), "epoll_create1");
  addToEpoll(epoll_.get(), wake_.get(), kWakeKey, EPOLLIN);
  addToEpoll(epoll_.get(), dataListener_.get(), kDataListenerKey, EPOLLIN);
  addToEpoll(epoll_.get(), controlListener_.get(), kControlListenerKey,
             EPOLLIN);
  thread_ = std::thread(&Instrument::serve, this);
}

void Instrument::stop() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
  touched_.clear();
  paused_.clear();
  epoll_.reset();
  dataListener_.reset();
  controlListener_.reset();
}

void Instrument::wake() {
  if (!wake_) return;
  std::uint64_t one = 1;
  // EAGAIN means the counter is already far above zero: awake anyway.
  while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// --- Settings and scripting, on the callers' threads.

void Instrument::setControlQuery(std::string query) {
  MutexLock lock(mu_);
  controlQuery_ = std::move(query);
}

void Instrument::setControlQueryReply(std::optional<std::string> reply) {
  MutexLock lock(mu_);
  controlQueryReply_ = std::move(reply);
}

void Instrument::setControlQueryDelay(Clock::duration delay) {
  MutexLock lock(mu_);
  controlQueryDelay_ = delay;
}

void Instrument::setControlHandshake(ControlHandshake handshake) {
  MutexLock lock(mu_);
  handshake_ = handshake;
}

void Instrument::setReply(std::string line, std::string reply) {
  MutexLock lock(mu_);
  replies_.insert_or_assign(std::move(line), std::move(reply));
}

void Instrument::setLineHandler(LineHandler handler) {
  auto shared = handler
                    ? std::make_shared<const LineHandler>(std::move(handler))
                    : nullptr;
  MutexLock lock(mu_);
  handler_ = std::move(shared);
}

void Instrument::stopReading(bool stop) {
  {
    MutexLock lock(mu_);
    stopReading_ = stop;
  }
  wake();
}

void Instrument::post(Target target, Outbox steps) {
  {
    MutexLock lock(mu_);
    inbox_.push_back(Command{target, std::move(steps)});
  }
  wake();
}

void Instrument::sendRaw(std::string bytes) {
  Outbox steps;
  steps.sendBytes(std::move(bytes));
  post(Target::kData, std::move(steps));
}

void Instrument::sendChunks(std::vector<std::string> chunks,
                            Clock::duration pause) {
  Outbox steps;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (i > 0) steps.pause(pause);
    steps.sendBytes(std::move(chunks[i]));
  }
  post(Target::kData, std::move(steps));
}

void Instrument::closeData() {
  Outbox steps;
  steps.close();
  post(Target::kData, std::move(steps));
}

void Instrument::resetData() {
  Outbox steps;
  steps.reset();
  post(Target::kData, std::move(steps));
}

void Instrument::sendControl(std::string bytes) {
  Outbox steps;
  steps.sendBytes(std::move(bytes));
  post(Target::kControl, std::move(steps));
}

void Instrument::closeControl() {
  Outbox steps;
  steps.close();
  post(Target::kControl, std::move(steps));
}

// --- Recording.

Recording Instrument::snapshot() const {
  MutexLock lock(mu_);
  return recording_;
}

std::string Instrument::received() const {
  MutexLock lock(mu_);
  return recording_.data;
}

bool Instrument::waitFor(const Predicate &pred, Clock::duration timeout) const {
  Clock::time_point deadline = Clock::now() + timeout;
  MutexLock lock(mu_);
  while (!pred(recording_)) {
    if (changed_.wait_until(mu_, deadline) == std::cv_status::timeout) {
      return pred(recording_);
    }
  }
  return true;
}

bool Instrument::waitReceived(std::uint64_t count,
                              Clock::duration timeout) const {
  return waitFor(
      [count](const Recording &seen) { return seen.dataBytes >= count; },
      timeout);
}

void Instrument::clearReceived() {
  MutexLock lock(mu_);
  recording_.data.clear();
  recording_.control.clear();
  recording_.lines.clear();
}

// --- The service thread.

void Instrument::serve() {
  std::vector<epoll_event> events(kMaxEvents);
  bool readingStopped = false;  // as the registrations have it
  for (;;) {
    std::vector<Command> commands;
    bool stopReading;
    {
      MutexLock lock(mu_);
      if (stopping_) break;
      commands.swap(inbox_);
      stopReading = stopReading_;
    }
    for (Command &command : commands) apply(std::move(command));
    if (stopReading != readingStopped) {
      readingStopped = stopReading;
      for (auto &entry : connections_) touch(*entry.second);
    }
    // Paused outboxes are looked at again on every pass (there are few).
    for (std::uint64_t id : paused_) {
      if (Connection *c = find(id)) touch(*c);
    }
    paused_.clear();

    // Replies to what the last pass read go out here, each in one send.
    std::vector<std::uint64_t> work;
    work.swap(touched_);
    for (std::uint64_t id : work) {
      auto found = connections_.find(id);
      if (found == connections_.end()) continue;
      found->second->touched = false;
      flush(*found->second);
    }
    std::optional<Clock::time_point> wakeAt;
    for (std::uint64_t id : work) {
      auto found = connections_.find(id);
      if (found == connections_.end()) continue;
      Connection &connection = *found->second;
      if (connection.closed) {
        // Its descriptor is closed, which also took it out of epoll_.
        connections_.erase(found);
        continue;
      }
      watch(connection, stopReading);
    }
    for (std::uint64_t id : paused_) {
      const Connection *connection = find(id);
      if (connection != nullptr &&
          (!wakeAt || connection->progress.pausedUntil < *wakeAt)) {
        wakeAt = connection->progress.pausedUntil;
      }
    }
    int timeout = wakeAt ? millisecondsUntil(*wakeAt) : -1;
    const int n =
        ::epoll_wait(epoll_.get(), events.data(), kMaxEvents, timeout);
    if (n < 0) continue;  // EINTR

    bool acceptDataNow = false;
    bool acceptControlNow = false;
    for (int i = 0; i < n; ++i) {
      const std::uint64_t key = events[i].data.u64;
      if (key == kWakeKey) {
        std::uint64_t count;
        while (::read(wake_.get(), &count, sizeof count) < 0 &&
               errno == EINTR) {
        }
      } else if (key == kDataListenerKey) {
        acceptDataNow = true;
      } else if (key == kControlListenerKey) {
        acceptControlNow = true;
      } else if (Connection *connection = find(key)) {
        // EPOLLHUP and EPOLLERR come even while reading is stopped; reading
        // is how the loss of the connection is found.
        const std::uint32_t got = events[i].events;
        if (got & (EPOLLIN | EPOLLHUP | EPOLLERR)) readFrom(*connection);
        if (got & (EPOLLOUT | EPOLLHUP | EPOLLERR)) connection->writable = true;
        touch(*connection);
      }
    }
    if (acceptDataNow) acceptData();
    if (acceptControlNow) acceptControl();
  }
  for (auto &entry : connections_) finish(*entry.second, false);
  connections_.clear();
}

void Instrument::touch(Connection &connection) {
  if (connection.touched) return;
  connection.touched = true;
  touched_.push_back(connection.id);
}

void Instrument::watch(Connection &connection, bool stopReading) {
  if (connection.progress.state == Outbox::State::kPaused) {
    paused_.push_back(connection.id);
  }
  std::uint32_t events = 0;
  if (connection.kind == Target::kControl || !stopReading) events |= EPOLLIN;
  if (connection.progress.state == Outbox::State::kBlocked) events |= EPOLLOUT;
  if (connection.watched && events == connection.interest) return;
  epoll_event e{};
  e.events = events;
  e.data.u64 = connection.id;
  ::epoll_ctl(epoll_.get(), connection.watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD,
              connection.fd.get(), &e);
  connection.watched = true;
  connection.interest = events;
}

void Instrument::adopt(std::unique_ptr<Connection> connection) {
  Connection &c = *connection;
  connections_.emplace(c.id, std::move(connection));
  touch(c);
}

void Instrument::apply(Command command) {
  bool data = command.target == Target::kData;
  Connection *current = find(data ? currentData_ : currentControl_);
  Outbox &to = current ? current->outbox : data ? heldData_ : heldControl_;
  to.append(std::move(command.steps));
  if (current) touch(*current);
}

Instrument::Connection *Instrument::find(std::uint64_t id) {
  if (id == 0) return nullptr;
  auto found = connections_.find(id);
  if (found == connections_.end() || found->second->closed) return nullptr;
  return found->second.get();
}

void Instrument::acceptData() {
  while (Fd fd = acceptNonBlocking(dataListener_.get())) {
    if (connections_.size() >=
        static_cast<std::size_t>(options_.maxConnections)) {
      setLingerZero(fd.get());
      continue;
    }
    auto connection =
        std::make_unique<Connection>(Target::kData, nextId_++, std::move(fd));
    connection->outbox.append(std::move(heldData_));
    currentData_ = connection->id;
    adopt(std::move(connection));
    {
      MutexLock lock(mu_);
      ++recording_.dataConnections;
      ++recording_.openDataConnections;
    }
    changed_.notify_all();
  }
}

void Instrument::acceptControl() {
  while (Fd fd = acceptNonBlocking(controlListener_.get())) {
    if (connections_.size() >=
        static_cast<std::size_t>(options_.maxConnections)) {
      setLingerZero(fd.get());
      continue;
    }
    auto connection = std::make_unique<Connection>(Target::kControl, nextId_++,
                                                   std::move(fd));
    // Peers connect in the order in which they were told the port.
    while (!awaitingControl_.empty()) {
      Connection *owner = find(awaitingControl_.front());
      awaitingControl_.erase(awaitingControl_.begin());
      if (owner && owner->controlId == 0) {
        owner->controlId = connection->id;
        break;
      }
    }
    adopt(std::move(connection));
    {
      MutexLock lock(mu_);
      ++recording_.controlConnections;
      ++recording_.openControlConnections;
    }
    changed_.notify_all();
  }
}

void Instrument::readFrom(Connection &connection) {
  if (connection.closed) return;
  ssize_t n = receive(connection.fd.get(), readBuffer_.data(), kReadSize);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n <= 0) {
    // The peer closed or reset the connection.
    finish(connection, false);
    return;
  }
  std::string_view bytes(readBuffer_.data(), static_cast<std::size_t>(n));
  if (connection.kind == Target::kData) {
    onDataInput(connection, bytes);
  } else {
    onControlInput(connection, bytes);
  }
}

void Instrument::onDataInput(Connection &connection, std::string_view bytes) {
  // One entry per control query (no line) or complete line, in order.
  struct Item {
    bool controlQuery = false;
    std::string line;
    std::optional<std::string> reply;  // from the reply table
  };
  std::vector<Item> items;
  std::optional<std::string> controlQueryReply;
  Clock::duration controlQueryDelay{};
  std::shared_ptr<const LineHandler> handler;
  {
    MutexLock lock(mu_);
    recording_.dataBytes += bytes.size();
    if (options_.record) recording_.data.append(bytes);

    std::string_view fresh = bytes;
    if (connection.skipLine) {
      std::size_t lf = fresh.find('\n');
      fresh =
          lf == std::string_view::npos ? std::string_view() : fresh.substr(lf);
      connection.skipLine = lf == std::string_view::npos;
    }
    std::string &input = connection.input;
    input.append(fresh);
    const std::string_view query = controlQuery_;
    std::size_t at = 0;
    for (;;) {
      std::string_view rest = std::string_view(input).substr(at);
      if (!query.empty()) {
        if (rest.starts_with(query)) {
          items.emplace_back().controlQuery = true;
          ++recording_.controlQueries;
          at += query.size();
          continue;
        }
        // The start of the query: wait for the rest of it.
        if (!rest.empty() && query.starts_with(rest)) break;
      }
      std::size_t lf = rest.find('\n');
      if (lf == std::string_view::npos) break;
      Item item;
      item.line = rest.substr(0, lf);
      if (auto found = replies_.find(commandText(item.line));
          found != replies_.end()) {
        item.reply = found->second;
      }
      ++recording_.linesReceived;
      if (options_.record) recording_.lines.push_back(item.line);
      items.push_back(std::move(item));
      at += lf + 1;
    }
    input.erase(0, at);
    if (input.size() > kMaxLine) {
      input.resize(kMaxLine);
      connection.skipLine = true;
    }
    controlQueryReply = controlQueryReply_;
    controlQueryDelay = controlQueryDelay_;
    handler = handler_;
  }
  changed_.notify_all();

  for (Item &item : items) {
    if (item.controlQuery) {
      if (controlQueryDelay > Clock::duration::zero()) {
        connection.outbox.pause(controlQueryDelay);
      }
      if (controlQueryReply) {
        connection.outbox.sendBytes(*controlQueryReply);
      } else {
        connection.outbox.sendBytes(std::to_string(controlPort_) + "\n");
        awaitingControl_.push_back(connection.id);
      }
      continue;
    }
    if (!item.reply && handler) item.reply = (*handler)(commandText(item.line));
    if (item.reply) {
      connection.outbox.sendBytes(std::move(*item.reply));
      continue;
    }
    Response response = builtInResponse(item.line);
    connection.outbox.append(std::move(response.data));
    if (!response.controlNotice.empty()) {
      sendNotice(connection, response.controlNotice);
    }
  }
}

void Instrument::sendNotice(Connection &dataConnection,
                            std::string_view notice) {
  Connection *control = find(dataConnection.controlId);
  if (!control) return;
  (control->judged ? control->outbox : control->held)
      .sendBytes(std::string(notice));
  touch(*control);
}

void Instrument::onControlInput(Connection &connection,
                                std::string_view bytes) {
  ControlHandshake handshake;
  bool first = !connection.judged;
  {
    MutexLock lock(mu_);
    recording_.controlBytes += bytes.size();
    if (options_.record) recording_.control.append(bytes);
    if (first) ++recording_.controlHandshakes;
    handshake = handshake_;
  }
  changed_.notify_all();
  if (!first) return;

  connection.judged = true;
  if (handshake == ControlHandshake::kClose) {
    connection.outbox.close();
    return;
  }
  // Anything but a line feed is no handshake and gets no answer.
  if (bytes.front() == '\n') {
    if (handshake == ControlHandshake::kEcho) {
      connection.outbox.sendBytes("\n");
    } else if (handshake == ControlHandshake::kWrongByte) {
      connection.outbox.sendBytes(std::string(1, kWrongHandshakeByte));
    }
  }
  connection.outbox.append(std::move(connection.held));
  connection.outbox.append(std::move(heldControl_));
  currentControl_ = connection.id;
}

void Instrument::flush(Connection &connection) {
  // A connection that could not take more is tried again only once poll
  // has seen it writable.
  if (connection.closed || !connection.writable) return;
  connection.progress = connection.outbox.flush(connection.fd.get());
  connection.writable = connection.progress.state != Outbox::State::kBlocked;
  switch (connection.progress.state) {
    case Outbox::State::kClose:
    case Outbox::State::kFailed:
      finish(connection, false);
      break;
    case Outbox::State::kReset:
      finish(connection, true);
      break;
    case Outbox::State::kIdle:
    case Outbox::State::kBlocked:
    case Outbox::State::kPaused:
      break;
  }
}

void Instrument::finish(Connection &connection, bool abort) {
  if (connection.closed) return;
  int fd = connection.fd.get();
  if (abort) {
    setLingerZero(fd);
  } else {
    for (int i = 0; i < kMaxDrainReads; ++i) {
      ssize_t n = receive(fd, readBuffer_.data(), kReadSize);
      if (n <= 0) break;
      std::string_view bytes(readBuffer_.data(), static_cast<std::size_t>(n));
      MutexLock lock(mu_);
      if (connection.kind == Target::kData) {
        recording_.dataBytes += bytes.size();
        if (options_.record) recording_.data.append(bytes);
      } else {
        recording_.controlBytes += bytes.size();
        if (options_.record) recording_.control.append(bytes);
      }
    }
  }
  connection.fd.reset();
  connection.closed = true;
  touch(connection);  // to be removed next pass
  if (currentData_ == connection.id) currentData_ = 0;
  if (currentControl_ == connection.id) currentControl_ = 0;
  std::erase(awaitingControl_, connection.id);
  {
    MutexLock lock(mu_);
    if (connection.kind == Target::kData) {
      --recording_.openDataConnections;
    } else {
      --recording_.openControlConnections;
    }
  }
  changed_.notify_all();
}

}  // namespace zt::sim
