#include "tools/ztsock/support/prompt_notices.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#if ZT_HAVE_LIBEDIT
#include <editline/readline.h>
#endif

namespace zt::tool {

PromptNotices::PromptNotices() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe");
  }
  wakeRead_ = sim::Fd(fds[0]);
  wakeWrite_ = sim::Fd(fds[1]);
}

void PromptNotices::post(std::string line) {
  {
    std::lock_guard<std::mutex> hold(mu_);
    lines_.push_back(std::move(line));
  }
  const char byte = 1;
  // A full pipe already wakes the reader; nothing is lost then.
  ssize_t n;
  do {
    n = ::write(wakeWrite_.get(), &byte, 1);
  } while (n < 0 && errno == EINTR);
}

std::vector<std::string> PromptNotices::take() {
  char drain[64];
  while (::read(wakeRead_.get(), drain, sizeof drain) > 0) {
  }
  std::lock_guard<std::mutex> hold(mu_);
  return std::exchange(lines_, {});
}

void PromptNotices::printTo(std::FILE *out) {
  for (const std::string &line : take()) {
    std::fputs(line.c_str(), out);
    std::fputc('\n', out);
  }
  std::fflush(out);
}

#if ZT_HAVE_LIBEDIT
namespace {

// The callback interface hands the finished line to a function; the shell
// reads one line at a time on one thread, so one slot holds it.
struct Finished {
  bool done = false;
  char *line = nullptr;
};
Finished finished;

void lineDone(char *line) {
  finished.done = true;
  finished.line = line;
}

}  // namespace

std::optional<std::string> readLineBesideNotices(const std::string &prompt,
                                                 PromptNotices &notices) {
  notices.printTo(stdout);
  finished = Finished{};
  rl_callback_handler_install(prompt.c_str(), lineDone);
  while (!finished.done) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {notices.wakeFd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) {
      // Back to the start of the prompt's line, cleared; the notices; then
      // the prompt and the line as typed, drawn again.
      std::fputs("\r\033[K", stdout);
      notices.printTo(stdout);
      rl_forced_update_display();
    }
    // A terminal that hung up has no more lines (libedit would not call
    // back for its end).
    if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) break;
    if (fds[0].revents != 0) rl_callback_read_char();
  }
  rl_callback_handler_remove();
  if (!finished.done || finished.line == nullptr) return std::nullopt;
  std::string line = finished.line;
  std::free(finished.line);
  if (!line.empty()) add_history(line.c_str());
  return line;
}
#else
std::optional<std::string> readLineBesideNotices(const std::string &,
                                                 PromptNotices &) {
  return std::nullopt;
}
#endif

}  // namespace zt::tool
