#include "tools/ztsock/driver/device_connection.h"

#include <string>
#include <utility>
#include <vector>

#include "tools/ztsock/driver/report_log.h"
#include "tools/ztsock/support/messages.h"

namespace zt::tool {

DeviceConnection::DeviceConnection(std::function<void()> onSrq)
    : srq_(std::move(onSrq)) {}

std::unique_ptr<DeviceConnection> DeviceConnection::open(
    const ModuleOptions &module, const TalkOptions &talk,
    const std::string &resource, std::FILE *srqOutput) {
  return open(module, talk, resource, [srqOutput] {
    std::fputs("srq: service request from the instrument\n", srqOutput);
    std::fflush(srqOutput);
  });
}

std::unique_ptr<DeviceConnection> DeviceConnection::open(
    const ModuleOptions &module, const TalkOptions &talk,
    const std::string &resource, std::function<void()> onSrq) {
  std::unique_ptr<DeviceConnection> c(new DeviceConnection(std::move(onSrq)));
  c->driver_ = loadDriver(module);
  if (!c->driver_) return nullptr;
  c->address_ = resourceOf(resource);
  talk.applyConnectBound();
  Opened opened =
      c->driver_->openDevice(c->address_, talk.controlQueryOrNull());
  if (opened.status != ZT_OK) {
    std::string detail;
    if (opened.status == ZT_TIMEOUT) {
      detail = "the host did not answer the connect in time (--open-timeout)";
    }
    printStatusError("open " + c->address_.display(), opened.status, detail);
    return nullptr;
  }
  c->session_ = std::move(opened.session);
  // A successful open reports only what went wrong on the way: a bound it
  // could not use, or a control handshake that failed.
  std::vector<std::string> handshake;
  for (std::string &said : reports::take()) {
    if (said.starts_with("WARNING")) {
      if (!reports::verbose()) printWarning("driver: " + said);
    } else {
      handshake.push_back(std::move(said));
    }
  }
  if (talk.controlQueryGiven && !handshake.empty()) {
    printWarning(
        "no control connection came up, so service requests will "
        "not be shown [driver: " +
        reports::joined(handshake) + "]");
  }
  const std::pair<bool, std::uint32_t> options[] = {
      {talk.keepAlive, ZT_CMD_SET_KEEPALIVE},
      {talk.noDelay, ZT_CMD_SET_NODELAY}};
  for (const auto &[wanted, command] : options) {
    if (!wanted) continue;
    const std::int32_t status = c->session_.setOption(command, true);
    if (status != ZT_OK) {
      printStatusError(
          command == ZT_CMD_SET_KEEPALIVE ? "--keepalive" : "--nodelay",
          status);
      return nullptr;
    }
  }
  if (talk.controlQueryGiven) {
    // Open succeeds without a control connection as well; the handler then
    // simply never runs.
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
