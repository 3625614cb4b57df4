// Driver: the loaded module as the tool's subcommands use it. Takes the
// host's place (through host::ModuleLoader), holds the interface record the
// sessions are opened on, and shows the driver's log texts when asked to.
#ifndef ZTSOCK_TOOLS_ZTSOCK_DRIVER_DRIVER_H
#define ZTSOCK_TOOLS_ZTSOCK_DRIVER_DRIVER_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "host/interface_record.h"
#include "host/module_loader.h"
#include "tools/ztsock/driver/driver_session.h"
#include "tools/ztsock/support/resource_address.h"

namespace zt::tool {

struct Opened {
  std::int32_t status = ZT_OK;
  DriverSession session;  // valid only with ZT_OK
};

// Owned by the subcommand that loads it; its destructor unloads the module,
// which ends every session still open and its listener thread. Anything an
// SRQ handler points at must therefore be destroyed after the Driver.
// Open and the entries are called from the subcommand's thread; the log
// texts arrive on any thread.
class Driver {
 public:
  // Loads the module. With verbose, every report of the driver is printed
  // to stderr as it arrives; otherwise reports are not delivered at all.
  // Throws host::LoadError.
  Driver(std::string path, bool verbose);
  Driver(const Driver &) = delete;
  Driver &operator=(const Driver &) = delete;

  const std::string &path() const { return path_; }
  host::ModuleLoader &loader() { return loader_; }

  // A device session; controlQuery null opens without a control connection.
  // Sessions of one secondary address share one device resource.
  Opened openDevice(const ResourceAddress &address, const char *controlQuery,
                    std::int32_t secondary = 0);
  // A commander session listening on port (the driver binds all addresses).
  Opened openCommander(std::uint16_t port);

 private:
  ZtInterfaceInfo *interfaceOf(int board);

  const std::string path_;
  host::ModuleLoader loader_;
  // One interface record per board, kept for the life of the module: the
  // driver matches later opens against what it copied from them.
  std::map<int, std::unique_ptr<host::InterfaceRecord>> interfaces_;
};

}  // namespace zt::tool

#endif
