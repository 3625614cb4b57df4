#include "tools/ztsock/driver/driver.h"

#include <cstdio>
#include <string_view>
#include <utility>

namespace zt::tool {
namespace {

// The log callback with --verbose: one whole line per report, written in
// one call so that reports from several threads do not interleave.
void printReport(const char *text) {
  std::string_view report = text ? text : "";
  while (!report.empty() && (report.back() == '\n' || report.back() == '\r')) {
    report.remove_suffix(1);
  }
  std::string line = "[driver] ";
  line.append(report);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

Driver::Driver(std::string path, bool verbose)
    : path_(std::move(path)), loader_(path_) {
  const ZtLogSink sink{0, 0, verbose ? printReport : nullptr};
  // Without --verbose nobody reads the collected texts, so none are kept:
  // a long listen or bench would otherwise pile them up.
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
                          const char *controlQuery) {
  Opened opened;
  void *handle = nullptr;
  // The secondary address takes no part in a device connection; 0 keeps one
  // device resource per port.
  opened.status =
      loader_.open(address.port, 0, address.host.c_str(), controlQuery,
                   interfaceOf(address.board), &handle);
  if (opened.status == ZT_OK) opened.session = DriverSession(&loader_, handle);
  return opened;
}

Opened Driver::openCommander(std::uint16_t port) {
  Opened opened;
  void *handle = nullptr;
  opened.status = loader_.open(ZT_PRIMARY_COMMANDER, port, "", nullptr,
                               interfaceOf(0), &handle);
  if (opened.status == ZT_OK) opened.session = DriverSession(&loader_, handle);
  return opened;
}

}  // namespace zt::tool
