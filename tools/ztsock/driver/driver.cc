#include "tools/ztsock/driver/driver.h"

#include <cstdio>
#include <string_view>
#include <utility>

#include "tools/ztsock/driver/report_log.h"

namespace zt::tool {

Driver::Driver(std::string path, bool verbose)
    : path_(std::move(path)), loader_(path_) {
  // The reports are kept (the latest few) for the failure they explain, and
  // printed as they arrive with --verbose.
  reports::setVerbose(verbose);
  const ZtLogSink sink{0, 0, reports::callback()};
  loader_.setLogSink(&sink);
}

ZtInterfaceInfo *Driver::interfaceOf(int board) {
  auto &record = interfaces_[board];
  if (!record) {
    record = std::make_unique<host::InterfaceRecord>();
    record->setLogicalUnit(board).setSynname("SOCKET" + std::to_string(board));
  }
  return record->get();
}

Opened Driver::openDevice(const ResourceAddress &address,
                          const char *controlQuery, std::int32_t secondary) {
  Opened opened;
  void *handle = nullptr;
  reports::clear();
  // The secondary address takes no part in a device connection; 0 keeps one
  // device resource per port.
  opened.status =
      loader_.open(address.port, secondary, address.host.c_str(), controlQuery,
                   interfaceOf(address.board), &handle);
  if (opened.status == ZT_OK) opened.session = DriverSession(&loader_, handle);
  return opened;
}

Opened Driver::openCommander(std::uint16_t port) {
  Opened opened;
  void *handle = nullptr;
  reports::clear();
  opened.status = loader_.open(ZT_PRIMARY_COMMANDER, port, "", nullptr,
                               interfaceOf(0), &handle);
  if (opened.status == ZT_OK) opened.session = DriverSession(&loader_, handle);
  return opened;
}

}  // namespace zt::tool
