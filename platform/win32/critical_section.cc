#include "platform/critical_section.h"

#include "platform/win32/windows_headers.h"

namespace plat {

namespace {

CRITICAL_SECTION *sectionOf(unsigned char *storage) {
  return reinterpret_cast<CRITICAL_SECTION *>(storage);
}

}  // namespace

CriticalSection::CriticalSection() {
  static_assert(sizeof storage_ >= sizeof(CRITICAL_SECTION));
  static_assert(alignof(void *) >= alignof(CRITICAL_SECTION));
  InitializeCriticalSection(sectionOf(storage_));
}

CriticalSection::~CriticalSection() {
  DeleteCriticalSection(sectionOf(storage_));
}

void CriticalSection::lock() { EnterCriticalSection(sectionOf(storage_)); }

void CriticalSection::unlock() { LeaveCriticalSection(sectionOf(storage_)); }

}  // namespace plat
