#include "u_sockets/tree/intf_resource.h"

#include <cstring>
#include <new>

#include "u_sockets/diag/hooks.h"
#include "u_sockets/diag/report.h"
#include "u_sockets/tree/cmdr_resource.h"
#include "u_sockets/tree/dev_resource.h"

namespace zt {
namespace {

// A null text pointer in the host's record stands for an empty text: the
// host owes us readable texts, but reading through null would take its
// process down.
const char *textOrEmpty(const char *text) { return text ? text : ""; }

// A bounded field as a terminated text for a dump line (the fields are
// copied as strncpy does and may fill their bytes without a terminator).
template <std::size_t N>
struct DumpText {
  explicit DumpText(const char (&field)[N]) {
    std::memcpy(text, field, N);
    text[N] = '\0';
  }
  char text[N + 1];
};

unsigned dumpWord(const void *p) {
  return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(p));
}

std::uint64_t addressKey(std::int32_t primary, std::int32_t secondary) {
  return (std::uint64_t{static_cast<std::uint32_t>(primary)} << 32) |
         static_cast<std::uint32_t>(secondary);
}

// Appends the parts of an interface key in sameInterface's order.
class KeyWriter {
 public:
  explicit KeyWriter(unsigned char *out) : out_(out) {}
  void word(std::uint32_t value) {
    std::memcpy(out_, &value, sizeof value);
    out_ += sizeof value;
  }
  // As strncpy into a zeroed field: up to the first zero or the bound.
  void text(const char *text, std::size_t bound) {
    for (std::size_t i = 0; i < bound && text[i] != '\0'; ++i)
      out_[i] = static_cast<unsigned char>(text[i]);
    out_ += bound;
  }

 private:
  unsigned char *out_;
};

}  // namespace

InterfaceKey::InterfaceKey(const ZtInterfaceInfo *info) {
  KeyWriter w(bytes.data());
  w.word(static_cast<std::uint32_t>(info->logical_unit));
  w.text(info->synname, 32);
  w.text(info->cardname, 32);
  w.word(info->intftype);
  w.word(info->location);
  w.word(info->busaddr);
  w.text(textOrEmpty(info->hwarg[0]), 20);
  w.text(textOrEmpty(info->hwarg[1]), 20);
}

std::size_t InterfaceKeyHash::operator()(const InterfaceKey &key) const {
  // FNV-1a over the key's bytes.
  std::uint64_t h = 14695981039346656037ull;
  for (const unsigned char b : key.bytes) {
    h ^= b;
    h *= 1099511628211ull;
  }
  return static_cast<std::size_t>(h);
}

IntfResource::IntfResource(const ZtInterfaceInfo *info) {
  thisinfo.logical_unit = info->logical_unit;
  std::strncpy(thisinfo.synname, info->synname, sizeof thisinfo.synname);
  std::strncpy(thisinfo.cardname, info->cardname, sizeof thisinfo.cardname);
  thisinfo.intftype = info->intftype;
  thisinfo.location = info->location;
  thisinfo.busaddr = info->busaddr;
  for (std::size_t i = 0; i < 16; ++i) {
    std::strncpy(thisinfo.hwarg[i], textOrEmpty(info->hwarg[i]),
                 sizeof thisinfo.hwarg[i]);
  }
}

std::int32_t IntfResource::dump() {
  dumpLevel = 0;
  debugPrint("%*s * IntfResource is here\n", dumpLevel, "");
  dumpLevel += dumpStep;
  debugPrint("%*s - thisinfo = 0x%x\n", dumpLevel, "", dumpWord(&thisinfo));
  debugPrint("%*s -         logical_unit = %d\n", dumpLevel, "",
             thisinfo.logical_unit);
  debugPrint("%*s -         synname      = '%s'\n", dumpLevel, "",
             DumpText(thisinfo.synname).text);
  debugPrint("%*s -         cardname     = '%s'\n", dumpLevel, "",
             DumpText(thisinfo.cardname).text);
  debugPrint("%*s -         intftype     = 0x%x\n", dumpLevel, "",
             thisinfo.intftype);
  debugPrint("%*s -         location     = 0x%x\n", dumpLevel, "",
             thisinfo.location);
  debugPrint("%*s -         busaddr      = 0x%x\n", dumpLevel, "",
             thisinfo.busaddr);
  for (int i = 0; i < 16; ++i) {
    debugPrint("%*s -         hwarg[%d] = '%s'\n", dumpLevel, "", i,
               DumpText(thisinfo.hwarg[i]).text);
  }
  debugPrint("%*s - hwIntfPtr     = 0x%x\n", dumpLevel, "",
             dumpWord(hwIntfPtr));
  return Resource::dump();
}

Session *IntfResource::newSession() {
  reportError("Error: tried to crate interface session");
  return nullptr;
}

HwInterface *IntfResource::getHwIntf() { return hwIntfPtr; }

bool IntfResource::matchAddr(std::int32_t, std::int32_t) { return false; }

std::int32_t IntfResource::getLogicalUnit() { return thisinfo.logical_unit; }

std::int32_t IntfResource::getPrimaryAddr() { return -1; }

std::int32_t IntfResource::getSecondaryAddr() { return -1; }

std::int32_t IntfResource::reservedQuery() { return ZT_NOT_SUPPORTED; }

void IntfResource::setHwIntf(HwInterface *hw) { hwIntfPtr = hw; }

bool IntfResource::sameInterface(const ZtInterfaceInfo *info) const {
  if (info == nullptr) return false;
  return info->logical_unit == thisinfo.logical_unit &&
         std::strncmp(info->synname, thisinfo.synname,
                      sizeof thisinfo.synname) == 0 &&
         std::strncmp(info->cardname, thisinfo.cardname,
                      sizeof thisinfo.cardname) == 0 &&
         info->intftype == thisinfo.intftype &&
         info->location == thisinfo.location &&
         info->busaddr == thisinfo.busaddr &&
         std::strncmp(textOrEmpty(info->hwarg[0]), thisinfo.hwarg[0],
                      sizeof thisinfo.hwarg[0]) == 0 &&
         std::strncmp(textOrEmpty(info->hwarg[1]), thisinfo.hwarg[1],
                      sizeof thisinfo.hwarg[1]) == 0;
}

StatusCode IntfResource::findRsrc(std::int32_t primary, std::int32_t secondary,
                                  Resource **out) {
  *out = nullptr;
  if (primary == ZT_PRIMARY_INTERFACE) {
    *out = this;
    return ZT_OK;
  }
  // Every child is a device or commander resource matching exactly its own
  // address pair, and at most one child has a pair: the index finds what the
  // first child with matchAddr true would be.
  const std::uint64_t key = addressKey(primary, secondary);
  if (const auto found = byAddress_.find(key); found != byAddress_.end()) {
    *out = found->second;
    return ZT_OK;
  }

  Resource *created;
  if (primary == ZT_PRIMARY_COMMANDER) {
    created = new (std::nothrow) CmdrResource(secondary);
    if (created == nullptr) {
      reportError(
          "ERROR, IntfResource::findRsrc, Not enough memory to create "
          "CmdrResource!\n");
      return ZT_NO_RESOURCES;
    }
  } else if (primary < 0) {
    // The text names the range of the bus addresses this driver once had;
    // a device's primary is its TCP port and has no upper bound.
    reportError(
        "ERROR, IntfResource::findRsrc, primary address must be "
        "between 0 and 30, is %d\n",
        primary);
    return ZT_BAD_PARAMETER;
  } else {
    created = new (std::nothrow) DevResource(primary, secondary);
    if (created == nullptr) {
      reportError(
          "ERROR, IntfResource::findRsrc, Not enough memory to create "
          "DevResource!\n");
      return ZT_NO_RESOURCES;
    }
  }
  const StatusCode status = created->initObject(this);
  if (status != ZT_OK) {
    delete created;
    return status;
  }
  try {
    byAddress_.emplace(key, created);
  } catch (const std::bad_alloc &) {
    delete created;
    reportError("%s",
                primary == ZT_PRIMARY_COMMANDER
                    ? "ERROR, IntfResource::findRsrc, Not enough memory to "
                      "create CmdrResource!\n"
                    : "ERROR, IntfResource::findRsrc, Not enough memory to "
                      "create DevResource!\n");
    return ZT_NO_RESOURCES;
  }
  addChild(created);
  *out = created;
  return ZT_OK;
}

}  // namespace zt
