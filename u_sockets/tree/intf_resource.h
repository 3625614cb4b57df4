// IntfResource: one per distinct interface description, under the hardware
// interface; owns the device and commander resources of its addresses. Its
// children stay in the child list in the order unload deletes them by; an
// index by address pair beside it finds one without walking the list.
#ifndef ZTSOCK_TREE_INTF_RESOURCE_H
#define ZTSOCK_TREE_INTF_RESOURCE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "u_sockets/tree/resource.h"
#include "ztsock/ztsock.h"

namespace zt {

class DevResource;

// The identifying part of the host's interface description, with the texts
// held inside the record (copied as strncpy does: padded, maybe unterminated).
struct ThisInfo {
  std::int32_t logical_unit = 0;
  char synname[32] = {};
  char cardname[32] = {};
  std::uint32_t intftype = 0;
  std::uint32_t location = 0;
  std::uint32_t busaddr = 0;
  char hwarg[16][20] = {};
};

class IntfResource : public Resource {
 public:
  // Copies info into thisinfo. A null hwarg pointer is taken as "".
  explicit IntfResource(const ZtInterfaceInfo *info);

  std::int32_t dump() override;
  // Reports "Error: tried to crate interface session" and returns null.
  Session *newSession() override;
  HwInterface *getHwIntf() override;
  bool matchAddr(std::int32_t primary, std::int32_t secondary) override;
  std::int32_t getLogicalUnit() override;
  std::int32_t getPrimaryAddr() override;    // -1
  std::int32_t getSecondaryAddr() override;  // -1
  std::int32_t reservedQuery() override;     // ZT_NOT_SUPPORTED
  virtual void setHwIntf(HwInterface *hw);

  // Whether info describes this interface (identity fields, hwarg 0 and 1
  // over 20 bytes). A null hwarg pointer compares as "".
  bool sameInterface(const ZtInterfaceInfo *info) const;

  // The resource of an address pair, found or created: this resource itself
  // for primary -1; a CmdrResource for ZT_PRIMARY_COMMANDER; ZT_BAD_PARAMETER
  // for other negatives; a DevResource otherwise. ZT_OK with it in *out, else a
  // status with null.
  StatusCode findRsrc(std::int32_t primary, std::int32_t secondary,
                      Resource **out);

  HwInterface *hwIntfPtr = nullptr;  // set right after linking
  ThisInfo thisinfo;

 private:
  // Every child findRsrc linked, by (primary, secondary). The children are
  // only ever linked by findRsrc and never leave before the node goes.
  std::unordered_map<std::uint64_t, Resource *> byAddress_;
};

// The identity of an interface description as sameInterface compares it,
// laid out so that two descriptions are the same interface exactly when
// their keys are equal bytes: each text cut at its first zero or its bound
// and padded with zeros.
struct InterfaceKey {
  static constexpr std::size_t kSize = 4 + 32 + 32 + 4 + 4 + 4 + 20 + 20;
  explicit InterfaceKey(const ZtInterfaceInfo *info);
  bool operator==(const InterfaceKey &other) const = default;

  std::array<unsigned char, kSize> bytes = {};
};

struct InterfaceKeyHash {
  std::size_t operator()(const InterfaceKey &key) const;
};

}  // namespace zt

#endif
