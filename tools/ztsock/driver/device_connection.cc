#include "tools/ztsock/driver/device_connection.h"

namespace zt::tool {

DeviceConnection::DeviceConnection(std::FILE *srqOutput)
    : srq_([srqOutput] {
        std::fputs("srq: service request from the instrument\n", srqOutput);
        std::fflush(srqOutput);
      }) {}

std::unique_ptr<DeviceConnection> DeviceConnection::open(
    const ModuleOptions &module, const TalkOptions &talk,
    const std::string &resource, std::FILE *srqOutput) {
  std::unique_ptr<DeviceConnection> c(new DeviceConnection(srqOutput));
  c->driver_ = loadDriver(module);
  if (!c->driver_) return nullptr;
  c->address_ = resourceOf(resource);
  Opened opened =
      c->driver_->openDevice(c->address_, talk.controlQueryOrNull());
  if (opened.status != ZT_OK) {
    printStatusError("open " + c->address_.display(), opened.status);
    return nullptr;
  }
  c->session_ = std::move(opened.session);
  if (talk.controlQueryGiven) {
    // Open succeeds without a control connection as well; the handler then
    // simply never runs (--verbose shows the driver's reason).
    const std::int32_t status =
        c->session_.installSrq(SrqCounter::handler(), c->srq_.data());
    if (status != ZT_OK) {
      printStatusError("install the SRQ handler", status);
      return nullptr;
    }
  }
  return c;
}

}  // namespace zt::tool
