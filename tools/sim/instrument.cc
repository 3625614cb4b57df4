#include "tools/sim/instrument.h"

#include <algorithm>
#include <cstdint>
#include <system_error>

namespace zt::sim {
namespace {

constexpr std::size_t kReadSize = 64 * 1024;
constexpr std::size_t kMaxLine = 64 * 1024;
// Bytes already received when a clean close comes are read away first:
// closing a socket with unread input would send a RST instead of a FIN.
constexpr int kMaxDrainReads = 16;
// Poller keys of the listeners; connection ids count up from 1 and never
// reach them.
constexpr std::uint64_t kDataListenerKey = ~std::uint64_t{0} - 1;
constexpr std::uint64_t kControlListenerKey = ~std::uint64_t{0} - 2;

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
  bool writable = true;   // false after a flush blocked, until POLLOUT
  bool touched = false;   // listed in touched_ for the next pass
  bool watched = false;   // registered with poller_
  unsigned interest = 0;  // the net::Readiness bits registered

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
  poller_ = std::make_unique<net::Poller>();
  poller_->add(dataListener_.get(), kDataListenerKey, net::kReadable);
  poller_->add(controlListener_.get(), kControlListenerKey, net::kReadable);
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
  // The poller stays until destruction: callers may still post and wake.
  if (poller_) {
    poller_->remove(dataListener_.get());
    poller_->remove(controlListener_.get());
  }
  dataListener_.reset();
  controlListener_.reset();
}

void Instrument::wake() {
  if (poller_) poller_->wake();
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
  std::vector<net::Poller::Event> events;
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
        // finish() took its socket out of poller_ before closing it.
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
    poller_->wait(timeout, events);

    bool acceptDataNow = false;
    bool acceptControlNow = false;
    for (const net::Poller::Event &event : events) {
      const std::uint64_t key = event.key;
      if (key == kDataListenerKey) {
        acceptDataNow = true;
      } else if (key == kControlListenerKey) {
        acceptControlNow = true;
      } else if (Connection *connection = find(key)) {
        // A hang-up comes even while reading is stopped; reading is how the
        // loss of the connection is found.
        const unsigned got = event.ready;
        if (got & (net::kReadable | net::kHangup)) readFrom(*connection);
        if (got & (net::kWritable | net::kHangup)) connection->writable = true;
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
  unsigned events = 0;
  if (connection.kind == Target::kControl || !stopReading) {
    events |= net::kReadable;
  }
  if (connection.progress.state == Outbox::State::kBlocked) {
    events |= net::kWritable;
  }
  if (connection.watched && events == connection.interest) return;
  if (connection.watched) {
    poller_->change(connection.fd.get(), connection.id, events);
  } else {
    poller_->add(connection.fd.get(), connection.id, events);
  }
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
  long n = net::receiveSome(connection.fd.get(), readBuffer_.data(), kReadSize);
  if (n < 0 && net::wouldBlock(net::lastError())) return;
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
  const std::uint64_t sentBefore = connection.outbox.sentTotal();
  connection.progress = connection.outbox.flush(connection.fd.get());
  if (connection.kind == Target::kControl &&
      connection.outbox.sentTotal() != sentBefore) {
    {
      MutexLock lock(mu_);
      recording_.controlBytesSent += connection.outbox.sentTotal() - sentBefore;
    }
    changed_.notify_all();
  }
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
  const NativeSocket fd = connection.fd.get();
  if (abort) {
    setLingerZero(fd);
  } else {
    for (int i = 0; i < kMaxDrainReads; ++i) {
      long n = net::receiveSome(fd, readBuffer_.data(), kReadSize);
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
  if (connection.watched) poller_->remove(fd);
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
