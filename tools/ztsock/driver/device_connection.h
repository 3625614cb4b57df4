// DeviceConnection: what query and shell talk through: the loaded module,
// one device session and, with --control-query, the SRQ handler that
// prints the instrument's service requests.
#ifndef ZTSOCK_TOOLS_ZTSOCK_DRIVER_DEVICE_CONNECTION_H
#define ZTSOCK_TOOLS_ZTSOCK_DRIVER_DEVICE_CONNECTION_H

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "tools/ztsock/driver/driver.h"
#include "tools/ztsock/driver/srq_counter.h"
#include "tools/ztsock/support/cli_options.h"

namespace zt::tool {

// Owned by the subcommand, used from its thread; the SRQ handler prints
// from the session's listener thread. Members are declared so that the
// session closes first and the handler's target goes last.
class DeviceConnection {
 public:
  // Loads the module and opens the resource. On failure prints why to
  // stderr and returns null.
  static std::unique_ptr<DeviceConnection> open(const ModuleOptions &module,
                                                const TalkOptions &talk,
                                                const std::string &resource,
                                                std::FILE *srqOutput);
  // The same, with onSrq run on the listener thread for each service
  // request instead of a line printed.
  static std::unique_ptr<DeviceConnection> open(const ModuleOptions &module,
                                                const TalkOptions &talk,
                                                const std::string &resource,
                                                std::function<void()> onSrq);

  DriverSession &session() { return session_; }
  const ResourceAddress &address() const { return address_; }

 private:
  explicit DeviceConnection(std::function<void()> onSrq);

  SrqCounter srq_;
  std::unique_ptr<Driver> driver_;
  DriverSession session_;
  ResourceAddress address_;
};

}  // namespace zt::tool

#endif
