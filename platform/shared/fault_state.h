// The layer's side of the fault switches of platform/testing/faults.h: what
// the implementation files ask before they act. All lock-free, any thread.
#ifndef ZTSOCK_PLATFORM_SHARED_FAULT_STATE_H
#define ZTSOCK_PLATFORM_SHARED_FAULT_STATE_H

#include <cstdint>

namespace plat::fault {

// true when this event creation is the one chosen to fail; counts it.
bool eventCreationShallFail();
// true when this thread start is the one chosen to fail; counts it.
bool threadStartShallFail();
// true when this socket creation is the one chosen to fail; counts it.
bool socketCreationShallFail();
// The error sockStartup is to answer, 0 for none.
std::int32_t startupError();
// The error sockListen is to fail with, 0 for none.
std::int32_t listenError();
std::uint32_t tickOffset();
// true with *word set when a test replaced the version word.
bool versionWordOverride(std::uint32_t *word);

}  // namespace plat::fault

#endif
