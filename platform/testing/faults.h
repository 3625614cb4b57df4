// Fault switches for tests: each makes the platform layer fail or behave in a
// chosen way, so failure paths can be driven without patching code. All are
// atomics, safe from any thread. Production code never sets them.
#ifndef ZTSOCK_PLATFORM_TESTING_FAULTS_H
#define ZTSOCK_PLATFORM_TESTING_FAULTS_H

#include <cstdint>

#include "platform/test_points.h"

namespace plat::testing {

// The next n event creations succeed, the one after fails (once).
// -1 (the default) means no injected failure.
void failEventCreationAfter(int n);
// The next n thread starts succeed, the one after fails (once).
void failThreadStartAfter(int n);
// The next n socket creations (sockStream) succeed, the one after fails
// once with kSockTooManyOpen.
void failSocketCreationAfter(int n);
// Makes every sockStartup answer code (0, the default, lets it succeed).
void setStartupError(std::int32_t code);
// Makes every sockListen fail with code (0, the default, lets it succeed).
void setListenError(std::int32_t code);
// Adds offset to every tick count, e.g. to start just before the wrap.
void setTickOffset(std::uint32_t offset);
// Replaces the version word (to test the date part of reports).
void setVersionWord(std::uint32_t word);
// Holds every thread that reaches point from now on, until releaseHeld.
void holdAt(TestPoint point);
// Lets every held thread go and holds no point any more.
void releaseHeld();
// Waits until count threads are held at point, at most timeoutMs; whether
// they are.
bool waitUntilHeld(TestPoint point, int count, int timeoutMs);
// Undoes every switch above (releasing held threads too).
void resetFaults();

#if defined(_WIN32)
// Holds every thread of the layer that begins from now on before it takes
// up its start, as the loader lock holds a new thread while the module is
// unloaded, until releaseThreadStarts. The hold is a plain kernel wait, so
// a held thread may also be ended from outside.
void holdThreadStarts();
void releaseThreadStarts();
// Waits until a thread is held so, at most timeoutMs; whether one is.
bool waitUntilThreadStartHeld(int timeoutMs);
#endif

}  // namespace plat::testing

#endif
