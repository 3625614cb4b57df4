// DescriptorsExhausted: while one lives, this process can open no further
// descriptor (its limit is lowered to the lowest free descriptor number),
// so that the next socket, accept or event creation fails as it does in a
// host that has run out. Owned by one test's scope; the limit is put back
// by the destructor.
#ifndef ZTSOCK_TESTS_SESSION_DESCRIPTOR_LIMIT_H
#define ZTSOCK_TESTS_SESSION_DESCRIPTOR_LIMIT_H

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace zt::testing {

class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowestFree = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    ::close(lowestFree);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorsExhausted() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorsExhausted(const DescriptorsExhausted &) = delete;
  DescriptorsExhausted &operator=(const DescriptorsExhausted &) = delete;

 private:
  rlimit saved_{};
};

}  // namespace zt::testing

#endif
