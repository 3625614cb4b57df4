#include "tests/support/driver_fixture.h"

#include <algorithm>
#include <ostream>

#include "tools/sim/loopback.h"

namespace zt::testing {

std::string reportText(std::string_view message) {
  return "ztsocket: " + std::string(message);
}

std::uint16_t unusedLoopbackPort() { return sim::unusedLoopbackPort(); }

std::ostream &operator<<(std::ostream &out, const ReadOutcome &outcome) {
  return out << "{status " << outcome.status << ", count " << outcome.count
             << ", reason " << outcome.reason << ", bytes \"" << outcome.bytes
             << "\"}";
}

void DriverFixture::SetUp() {
  instrument_ = std::make_unique<sim::Instrument>(instrumentOptions());
  instrument_->start();
  module_ = std::make_unique<host::ModuleLoader>(ZT_MODULE_PATH);
}

void DriverFixture::TearDown() {
  for (void *session : sessions_) module_->close(session);
  sessions_.clear();
  module_.reset();
  instrument_.reset();
}

std::int32_t DriverFixture::open(std::int32_t primary, std::int32_t secondary,
                                 const char *hostText, const char *controlQuery,
                                 void **outSession) {
  const std::int32_t status = module_->open(
      primary, secondary, hostText, controlQuery, info_.get(), outSession);
  if (outSession != nullptr && *outSession != nullptr) {
    sessions_.push_back(*outSession);
  }
  return status;
}

void *DriverFixture::openDevice(const char *controlQuery, std::uint16_t port) {
  void *session = nullptr;
  const std::int32_t status = open(port == 0 ? instrument_->port() : port, 0,
                                   "127.0.0.1", controlQuery, &session);
  EXPECT_EQ(status, ZT_OK) << "device open";
  return status == ZT_OK ? session : nullptr;
}

void *DriverFixture::openCommander(std::uint16_t port) {
  void *session = nullptr;
  const std::int32_t status =
      open(ZT_PRIMARY_COMMANDER, port, nullptr, nullptr, &session);
  EXPECT_EQ(status, ZT_OK) << "commander open on port " << port;
  return status == ZT_OK ? session : nullptr;
}

std::int32_t DriverFixture::close(void *session) {
  sessions_.erase(std::remove(sessions_.begin(), sessions_.end(), session),
                  sessions_.end());
  return module_->close(session);
}

std::int32_t DriverFixture::write(void *session, std::string_view bytes,
                                  std::uint32_t timeoutMs,
                                  std::uint32_t *count) {
  std::uint32_t sent = 0;
  const std::int32_t status =
      module_->write(session, timeoutMs, bytes.data(),
                     static_cast<std::int32_t>(bytes.size()), &sent);
  if (count != nullptr) *count = sent;
  return status;
}

ReadOutcome DriverFixture::read(void *session, std::uint32_t size,
                                std::uint32_t timeoutMs, std::uint32_t flags,
                                std::uint32_t termByte) {
  std::string buffer(size, '\0');
  ReadOutcome outcome;
  outcome.status =
      module_->read(session, flags, timeoutMs, termByte, buffer.data(), size,
                    &outcome.count, &outcome.reason);
  buffer.resize(std::min<std::size_t>(outcome.count, size));
  outcome.bytes = std::move(buffer);
  return outcome;
}

std::string DriverFixture::readExactly(void *session, std::size_t count,
                                       std::uint32_t timeoutMs) {
  std::string got;
  while (got.size() < count) {
    ReadOutcome part = read(
        session, static_cast<std::uint32_t>(count - got.size()), timeoutMs);
    got += part.bytes;
    if (part.status != ZT_OK) break;
  }
  return got;
}

int DriverFixture::logCount(std::string_view message) const {
  const std::string text = reportText(message);
  const auto texts = module_->logs();
  return static_cast<int>(std::count(texts.begin(), texts.end(), text));
}

bool DriverFixture::waitForLog(std::string_view message,
                               std::chrono::milliseconds timeout) const {
  const std::string text = reportText(message);
  return module_->waitForLog(
      [&](const std::vector<std::string> &texts) {
        return std::find(texts.begin(), texts.end(), text) != texts.end();
      },
      timeout);
}

}  // namespace zt::testing
