// InterfaceRecord: a host's interface description (ZtInterfaceInfo) together
// with the storage of its 16 hwarg texts, so that every pointer in it names a
// readable text for as long as the record lives. Owned by its creator (a test,
// a tool); copies point at their own texts. Not shared between threads while
// it is being changed.
#ifndef ZTSOCK_HOST_INTERFACE_RECORD_H
#define ZTSOCK_HOST_INTERFACE_RECORD_H

#include <array>
#include <cstddef>
#include <string_view>

#include "ztsock/ztsock.h"

namespace zt::host {

class InterfaceRecord {
 public:
  // Longest hwarg text a record holds (longer ones are cut).
  static constexpr std::size_t kMaxHwargText = 63;

  // A plausible socket interface: logical unit 0, synname "SOCKET0",
  // cardname "ztsocket", interface type 11, hwarg i = "hwarg<i>".
  InterfaceRecord();
  InterfaceRecord(const InterfaceRecord &other);
  InterfaceRecord &operator=(const InterfaceRecord &other);

  ZtInterfaceInfo *get() { return &info_; }
  const ZtInterfaceInfo *get() const { return &info_; }
  ZtInterfaceInfo &info() { return info_; }

  InterfaceRecord &setLogicalUnit(std::int32_t value);
  // Fill the 32-byte fields as the host does: a text of 32 or more bytes
  // leaves no terminator.
  InterfaceRecord &setSynname(std::string_view text);
  InterfaceRecord &setCardname(std::string_view text);
  InterfaceRecord &setHwarg(std::size_t index, std::string_view text);
  // Makes hwarg pointer index null (to see that the driver survives it).
  InterfaceRecord &setHwargNull(std::size_t index);

 private:
  void pointAtOwnTexts(const InterfaceRecord *from);

  ZtInterfaceInfo info_{};
  std::array<std::array<char, kMaxHwargText + 1>, 16> texts_{};
};

}  // namespace zt::host

#endif
