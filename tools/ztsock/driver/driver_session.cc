#include "tools/ztsock/driver/driver_session.h"

#include <utility>

#include "tools/ztsock/driver/report_log.h"

namespace zt::tool {

DriverSession::DriverSession(DriverSession &&other) noexcept
    : loader_(std::exchange(other.loader_, nullptr)),
      handle_(std::exchange(other.handle_, nullptr)) {}

DriverSession &DriverSession::operator=(DriverSession &&other) noexcept {
  if (this != &other) {
    close();
    loader_ = std::exchange(other.loader_, nullptr);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

std::int32_t DriverSession::close() {
  if (handle_ == nullptr) return ZT_OK;
  void *handle = std::exchange(handle_, nullptr);
  // A loader that has lost its module (unloaded) has taken the session with
  // it; there is nothing left to close.
  if (loader_ == nullptr || !loader_->loaded()) return ZT_OK;
  reports::clear();
  return loader_->close(handle);
}

std::int32_t DriverSession::write(std::string_view bytes,
                                  std::uint32_t timeoutMs,
                                  std::uint32_t *countOut) {
  std::uint32_t count = 0;
  reports::clear();
  const std::int32_t status =
      loader_->write(handle_, timeoutMs, bytes.data(),
                     static_cast<std::int32_t>(bytes.size()), &count);
  if (countOut) *countOut = count;
  return status;
}

ReadResult DriverSession::read(void *buffer, std::uint32_t size,
                               std::uint32_t timeoutMs,
                               std::optional<std::uint8_t> termByte) {
  ReadResult result;
  reports::clear();
  result.status = loader_->read(handle_, termByte ? ZT_READ_FLAG_TERM_BYTE : 0u,
                                timeoutMs, termByte.value_or(0), buffer, size,
                                &result.count, &result.reason);
  return result;
}

std::int32_t DriverSession::docmd(std::uint32_t command, void *data,
                                  std::int32_t size, std::uint32_t timeoutMs) {
  reports::clear();
  return loader_->docmd(handle_, timeoutMs, command, size, data);
}

std::int32_t DriverSession::installSrq(ZtSrqHandler handler,
                                       std::uintptr_t data) {
  return loader_->installSrq(handle_, handler, data);
}

std::int32_t DriverSession::setOption(std::uint32_t setCommand, bool on) {
  std::uint8_t value = on ? 1 : 0;
  return docmd(setCommand, &value, sizeof value);
}

std::int32_t DriverSession::getOption(std::uint32_t getCommand, bool *on) {
  // The driver fills as much of the option as the system gives for a
  // one-byte request; a zeroed word keeps the rest defined.
  std::uint32_t value = 0;
  const std::int32_t status = docmd(getCommand, &value, sizeof value);
  *on = (value & 0xff) != 0;
  return status;
}

std::int32_t DriverSession::setTermChar(const TermSetting &term) {
  std::uint32_t words[2] = {
      ZT_ATTR_TERM_CHAR,
      term.enabled ? ZT_TERM_CHAR_ENABLE | (std::uint32_t{term.byte} << 16)
                   : ZT_TERM_CHAR_DISABLE};
  return docmd(ZT_CMD_SET_ATTRIBUTE, words, sizeof words);
}

}  // namespace zt::tool
