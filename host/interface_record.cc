#include "host/interface_record.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace zt::host {
namespace {

template <std::size_t N>
void fillField(char (&field)[N], std::string_view text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(N, text.size()));
}

}  // namespace

InterfaceRecord::InterfaceRecord() {
  info_.logical_unit = 0;
  fillField(info_.synname, "SOCKET0");
  fillField(info_.cardname, "ztsocket");
  info_.intftype = ZT_INTERFACE_TYPE;
  for (std::size_t i = 0; i < texts_.size(); ++i) {
    std::snprintf(texts_[i].data(), texts_[i].size(), "hwarg%zu", i);
    info_.hwarg[i] = texts_[i].data();
  }
}

InterfaceRecord::InterfaceRecord(const InterfaceRecord &other)
    : info_(other.info_), texts_(other.texts_) {
  pointAtOwnTexts(&other);
}

InterfaceRecord &InterfaceRecord::operator=(const InterfaceRecord &other) {
  if (this != &other) {
    info_ = other.info_;
    texts_ = other.texts_;
    pointAtOwnTexts(&other);
  }
  return *this;
}

void InterfaceRecord::pointAtOwnTexts(const InterfaceRecord *from) {
  // A null pointer stays null; any other pointer names from's own text.
  for (std::size_t i = 0; i < texts_.size(); ++i) {
    if (from->info_.hwarg[i] != nullptr) info_.hwarg[i] = texts_[i].data();
  }
}

InterfaceRecord &InterfaceRecord::setLogicalUnit(std::int32_t value) {
  info_.logical_unit = value;
  return *this;
}

InterfaceRecord &InterfaceRecord::setSynname(std::string_view text) {
  fillField(info_.synname, text);
  return *this;
}

InterfaceRecord &InterfaceRecord::setCardname(std::string_view text) {
  fillField(info_.cardname, text);
  return *this;
}

InterfaceRecord &InterfaceRecord::setHwarg(std::size_t index,
                                           std::string_view text) {
  std::array<char, kMaxHwargText + 1> &slot = texts_.at(index);
  slot.fill('\0');
  std::memcpy(slot.data(), text.data(), std::min(kMaxHwargText, text.size()));
  info_.hwarg[index] = slot.data();
  return *this;
}

InterfaceRecord &InterfaceRecord::setHwargNull(std::size_t index) {
  texts_.at(index).fill('\0');
  info_.hwarg[index] = nullptr;
  return *this;
}

}  // namespace zt::host
