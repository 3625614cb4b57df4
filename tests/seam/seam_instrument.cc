#include "tests/seam/seam_instrument.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace zt::seam {

namespace {

// Bounds the connections one instrument serves, so that a runaway peer
// cannot make it unbounded.
constexpr std::size_t kMaxConnections = 64;

plat::Socket listenLoopback(std::uint16_t *port) {
  const plat::Socket s = plat::sockStream();
  if (s == plat::kInvalidSocket) return plat::kNoSocket;
  if (plat::sockBind(s, plat::parseDotted("127.0.0.1"), 0) != 0 ||
      plat::sockListen(s, 16) != 0) {
    plat::sockClose(s);
    return plat::kNoSocket;
  }
  *port = plat::localPort(s);
  return s;
}

}  // namespace

SeamInstrument::SeamInstrument() : stop_(plat::createEvent()) {}

SeamInstrument::~SeamInstrument() {
  stop();
  plat::closeEvent(stop_);
}

bool SeamInstrument::start() {
  if (stop_ == plat::kEventFailed) return false;
  plat::sockStartup(0x0101);
  dataListener_ = listenLoopback(&dataPort_);
  controlListener_ = listenLoopback(&controlPort_);
  if (dataListener_ == plat::kNoSocket || controlListener_ == plat::kNoSocket) {
    return false;
  }
  dataAcceptor_ = plat::startThread(acceptData, this);
  controlAcceptor_ = plat::startThread(acceptControl, this);
  return dataAcceptor_ != 0 && controlAcceptor_ != 0;
}

void SeamInstrument::stop() {
  plat::setEvent(stop_);
  if (dataAcceptor_ != 0) plat::joinThread(dataAcceptor_);
  if (controlAcceptor_ != 0) plat::joinThread(controlAcceptor_);
  dataAcceptor_ = controlAcceptor_ = 0;
  std::vector<Connection *> all;
  {
    std::lock_guard<std::mutex> hold(mu_);
    all.swap(connections_);
  }
  for (Connection *c : all) {
    plat::joinThread(c->thread);
    plat::sockClose(c->socket);
    delete c;
  }
  plat::sockClose(dataListener_);
  plat::sockClose(controlListener_);
  dataListener_ = controlListener_ = plat::kNoSocket;
}

void SeamInstrument::acceptData(void *self) {
  auto *me = static_cast<SeamInstrument *>(self);
  me->acceptLoop(me->dataListener_, false);
}

void SeamInstrument::acceptControl(void *self) {
  auto *me = static_cast<SeamInstrument *>(self);
  me->acceptLoop(me->controlListener_, true);
}

void SeamInstrument::acceptLoop(plat::Socket listener, bool control) {
  for (;;) {
    const auto ready = plat::waitEventOrSocket(stop_, listener, -1);
    if (ready != plat::EventOrSocket::kSocket) return;
    const plat::Socket s = plat::sockAccept(listener);
    if (s == plat::kInvalidSocket) continue;
    auto *c = new Connection{this, s, control, 0};
    {
      std::lock_guard<std::mutex> hold(mu_);
      if (connections_.size() >= kMaxConnections) {
        plat::sockClose(s);
        delete c;
        continue;
      }
      connections_.push_back(c);
      if (control) newestControl_ = s;
    }
    changed(control ? 0 : 1, control ? 1 : 0);
    c->thread = plat::startThread(serve, c);
    if (c->thread == 0) {
      std::lock_guard<std::mutex> hold(mu_);
      connections_.pop_back();
      plat::sockClose(s);
      delete c;
    }
  }
}

void SeamInstrument::serve(void *connection) {
  auto *c = static_cast<Connection *>(connection);
  if (c->control) {
    c->owner->serveControl(*c);
  } else {
    c->owner->serveData(*c);
  }
  c->owner->changed(c->control ? 0 : -1, c->control ? -1 : 0);
}

void SeamInstrument::serveData(Connection &c) {
  std::string pending;
  char buffer[512];
  for (;;) {
    if (plat::waitEventOrSocket(stop_, c.socket, -1) !=
        plat::EventOrSocket::kSocket) {
      return;
    }
    const int n = plat::sockRecv(c.socket, buffer, sizeof buffer);
    if (n <= 0) return;
    pending.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      onLine(c, line);
    }
  }
}

void SeamInstrument::serveControl(Connection &c) {
  char byte;
  for (;;) {
    if (plat::waitEventOrSocket(stop_, c.socket, -1) !=
        plat::EventOrSocket::kSocket) {
      return;
    }
    if (plat::sockRecv(c.socket, &byte, 1) != 1) return;
    if (byte == '\n') sendAll(c.socket, "\n");
  }
}

void SeamInstrument::onLine(Connection &c, const std::string &line) {
  if (line + "\n" == kControlQuery) {
    sendAll(c.socket, std::to_string(controlPort_) + "\n");
  } else if (line == "*IDN?") {
    sendAll(c.socket, kIdentity);
  } else if (line.rfind("BULK? ", 0) == 0) {
    const std::size_t n = std::strtoul(line.c_str() + 6, nullptr, 10);
    std::string bulk;
    bulk.reserve(n);
    while (bulk.size() < n) bulk += kBulkPattern;
    bulk.resize(n);
    sendAll(c.socket, bulk);
  } else if (line == "SRQ") {
    plat::Socket control;
    {
      std::lock_guard<std::mutex> hold(mu_);
      control = newestControl_;
    }
    if (control != plat::kNoSocket) sendAll(control, "SRQ");
  } else {
    std::lock_guard<std::mutex> hold(mu_);
    lines_.push_back(line);
  }
}

bool SeamInstrument::sendAll(plat::Socket s, const std::string &bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const int n = plat::sockSend(s, bytes.data() + sent,
                                 static_cast<int>(bytes.size() - sent));
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

void SeamInstrument::changed(int dataDelta, int controlDelta) {
  std::lock_guard<std::mutex> hold(mu_);
  openData_ += dataDelta;
  openControl_ += controlDelta;
  changed_.notify_all();
}

int SeamInstrument::openDataConnections() const {
  std::lock_guard<std::mutex> hold(mu_);
  return openData_;
}

int SeamInstrument::openControlConnections() const {
  std::lock_guard<std::mutex> hold(mu_);
  return openControl_;
}

std::vector<std::string> SeamInstrument::lines() const {
  std::lock_guard<std::mutex> hold(mu_);
  return lines_;
}

bool SeamInstrument::waitForConnections(int data, int control,
                                        int timeoutMs) const {
  std::unique_lock<std::mutex> hold(mu_);
  return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] {
    return openData_ == data && openControl_ == control;
  });
}

}  // namespace zt::seam
