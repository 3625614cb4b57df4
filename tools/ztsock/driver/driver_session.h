// DriverSession: one open session of the loaded module, closed when it goes
// out of scope, with the entries the tool uses typed for its needs.
#ifndef ZTSOCK_TOOLS_ZTSOCK_DRIVER_DRIVER_SESSION_H
#define ZTSOCK_TOOLS_ZTSOCK_DRIVER_DRIVER_SESSION_H

#include <cstdint>
#include <optional>
#include <string_view>

#include "host/module_loader.h"
#include "tools/ztsock/support/term_setting.h"
#include "ztsock/ztsock.h"

namespace zt::tool {

struct ReadResult {
  std::int32_t status = ZT_OK;
  std::uint32_t count = 0;   // bytes delivered, also on failure
  std::uint32_t reason = 0;  // ZtReadReason bits; 0 after a failure
};

// Owns the session handle: the destructor closes it. The loader must outlive
// the session. Move-only; used from one thread at a time: the driver lets
// one read and one write of a session run at once, but this wrapper's own
// fields are not guarded.
class DriverSession {
 public:
  DriverSession() = default;
  DriverSession(host::ModuleLoader *loader, void *handle)
      : loader_(loader), handle_(handle) {}
  ~DriverSession() { close(); }
  DriverSession(DriverSession &&other) noexcept;
  DriverSession &operator=(DriverSession &&other) noexcept;
  DriverSession(const DriverSession &) = delete;
  DriverSession &operator=(const DriverSession &) = delete;

  bool valid() const { return handle_ != nullptr; }
  void *handle() const { return handle_; }

  // Closes the session; ZT_OK when there is none (any longer).
  std::int32_t close();

  // timeoutMs 0 waits without limit, as the driver has it.
  std::int32_t write(std::string_view bytes, std::uint32_t timeoutMs,
                     std::uint32_t *countOut = nullptr);
  // With termByte, the read ends after that byte (read flag 0x80).
  ReadResult read(void *buffer, std::uint32_t size, std::uint32_t timeoutMs,
                  std::optional<std::uint8_t> termByte);
  std::int32_t docmd(std::uint32_t command, void *data, std::int32_t size,
                     std::uint32_t timeoutMs = 0);
  std::int32_t installSrq(ZtSrqHandler handler, std::uintptr_t data);

  // Keep-alive and no-delay: ZT_CMD_SET_* / ZT_CMD_GET_*.
  std::int32_t setOption(std::uint32_t setCommand, bool on);
  std::int32_t getOption(std::uint32_t getCommand, bool *on);

  // A commander's termination character (ZT_CMD_SET_ATTRIBUTE, attribute
  // ZT_ATTR_TERM_CHAR): enabled with its byte, or disabled.
  std::int32_t setTermChar(const TermSetting &term);

 private:
  host::ModuleLoader *loader_ = nullptr;
  void *handle_ = nullptr;
};

}  // namespace zt::tool

#endif
