// How many threads this process has right now, from the system's own list
// (one implementation per platform, chosen by CMake).
#ifndef ZTSOCK_TESTS_SEAM_THREAD_CENSUS_H
#define ZTSOCK_TESTS_SEAM_THREAD_CENSUS_H

namespace zt::seam {

// -1 when the system would not say.
int threadCount();

}  // namespace zt::seam

#endif
