// What the platform knows about the module's own life that the driver's
// teardown must respect.
#ifndef ZTSOCK_PLATFORM_MODULE_LIFE_H
#define ZTSOCK_PLATFORM_MODULE_LIFE_H

namespace plat {

// true while the module is being torn down because the whole process ends
// rather than because the host unloads it. On Windows the system has then
// already stopped every other thread of the process, so a teardown that
// signals or waits for any of them (listener threads, calls in flight) would
// wait for ever; the process's own end releases everything instead. On
// POSIX always false: exit() runs the teardown with every thread alive.
bool processIsEnding();

}  // namespace plat

#endif
