// ztsock-sim: runs the scripted instrument on its own, for the demo and for
// trying the driver by hand, until SIGINT or SIGTERM (Ctrl+C on Windows).
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string_view>

#include "tools/sim/instrument.h"
#include "tools/sim/stop_wait.h"

namespace {

void usage(std::FILE *to) {
  std::fputs(
      "usage: ztsock-sim [--port N] [--control-port N]\n"
      "Serves a scripted instrument on 127.0.0.1 until SIGINT or SIGTERM.\n"
      "Ports default to 0, an ephemeral port.\n",
      to);
}

std::optional<std::uint16_t> parsePort(const char *text) {
  char *end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 0 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

int main(int argc, char **argv) {
  zt::sim::InstrumentOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    }
    std::uint16_t *target = arg == "--port"           ? &options.port
                            : arg == "--control-port" ? &options.controlPort
                                                      : nullptr;
    if (!target || i + 1 == argc) {
      usage(stderr);
      return 2;
    }
    std::optional<std::uint16_t> port = parsePort(argv[++i]);
    if (!port) {
      std::fprintf(stderr, "ztsock-sim: not a port: %s\n", argv[i]);
      return 2;
    }
    *target = *port;
  }

  zt::sim::catchStopRequests();

  try {
    zt::sim::Instrument instrument(options);
    instrument.start();
    std::printf("listening on 127.0.0.1:%u (control %u)\n",
                static_cast<unsigned>(instrument.port()),
                static_cast<unsigned>(instrument.controlPort()));
    std::fflush(stdout);
    zt::sim::waitForStop();
    instrument.stop();
  } catch (const std::exception &e) {
    std::fprintf(stderr, "ztsock-sim: %s\n", e.what());
    return 1;
  }
  return 0;
}
