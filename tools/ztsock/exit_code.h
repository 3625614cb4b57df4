// ExitCode: what the ztsock tool tells its caller, the same for every
// subcommand, so that scripts can tell a failing instrument from a typo.
#ifndef ZTSOCK_TOOLS_ZTSOCK_EXIT_CODE_H
#define ZTSOCK_TOOLS_ZTSOCK_EXIT_CODE_H

namespace zt::tool {

enum ExitCode : int {
  kExitOk = 0,       // everything did what it should
  kExitFailure = 1,  // the instrument, the network or the driver failed
  kExitUsage = 2,    // the command line was wrong
};

}  // namespace zt::tool

#endif
