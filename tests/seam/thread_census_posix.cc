#include <dirent.h>

#include <memory>

#include "tests/seam/thread_census.h"

namespace zt::seam {

int threadCount() {
  std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir("/proc/self/task"),
                                           closedir);
  if (!dir) return -1;
  int n = 0;
  while (dirent *e = readdir(dir.get())) {
    if (e->d_name[0] != '.') ++n;
  }
  return n;
}

}  // namespace zt::seam
