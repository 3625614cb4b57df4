// The options that several subcommands share, each added to a subcommand
// on its own so that every subcommand's --help lists what it takes.
#ifndef ZTSOCK_TOOLS_ZTSOCK_SUPPORT_CLI_OPTIONS_H
#define ZTSOCK_TOOLS_ZTSOCK_SUPPORT_CLI_OPTIONS_H

#include <CLI/CLI.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tools/ztsock/driver/driver.h"
#include "tools/ztsock/support/resource_address.h"
#include "tools/ztsock/support/term_setting.h"

namespace zt::tool {

// Where the module comes from and whether its reports are shown.
struct ModuleOptions {
  std::string module;  // --module; empty: ZTSOCK_MODULE or beside the tool
  bool verbose = false;
};
void addModuleOptions(CLI::App &app, ModuleOptions &options);

// Loads the module the options name. On failure prints "error: ..." to
// stderr and returns null.
std::unique_ptr<Driver> loadDriver(const ModuleOptions &options);

// The longest --timeout: the driver's deadline is the tick count plus the
// timeout plus 15 ms, compared as a signed 32-bit difference, so anything
// longer would wrap and time out at once.
inline constexpr std::uint32_t kMaxTimeoutMs = 0x7fffffffu - 15u;

// How the subcommands that talk to an instrument read and wait.
struct TalkOptions {
  std::uint32_t timeoutMs = 5000;  // --timeout; 0 waits without limit
  // --open-timeout; unset: the connect is bounded by --timeout, unless
  // ZTSOCK_CONNECT_TIMEOUT_MS is set already.
  std::optional<std::uint32_t> openTimeoutMs;
  std::string term = "lf";       // --term
  std::string writeTerm = "\n";  // --write-term, decoded
  std::string controlQuery;      // --control-query, escapes decoded
  bool controlQueryGiven = false;
  bool keepAlive = false;  // --keepalive
  // No-delay is on unless --nagle, as instrument I/O libraries have it for
  // socket resources: small writes go out at once, not after the peer's
  // delayed acknowledgement.
  bool noDelay = true;
  bool raw = false;  // --raw: a peer's bytes go to a terminal unescaped

  TermSetting termSetting() const;  // valid once parsing has succeeded
  // Whether a reply can end at all: with --term none only the timeout ends
  // it, so 0 (no limit) is refused. Prints the usage error when not.
  bool replyCanEnd() const;
  const char *controlQueryOrNull() const {
    return controlQueryGiven ? controlQuery.c_str() : nullptr;
  }
  // Puts the connect bound for the next open into the environment, where
  // the driver reads it: --open-timeout if given, else --timeout unless
  // the variable is set already.
  void applyConnectBound() const;
};
void addTimeoutOption(CLI::App &app, TalkOptions &options,
                      const char *what = nullptr);
// --open-timeout, for the subcommands that open a device session.
void addOpenTimeoutOption(CLI::App &app, TalkOptions &options);
// What --term means for a subcommand that reads replies.
inline constexpr const char *kReplyTermHelp =
    "the byte a reply ends with: lf, cr, crlf, a character, a number, or "
    "none (then the reply is what arrives until the timeout)";
void addTermOption(CLI::App &app, TalkOptions &options,
                   const char *what = kReplyTermHelp);
// --write-term and its short form -n (--write-term none).
void addWriteTermOption(CLI::App &app, TalkOptions &options);
// --keepalive, --nagle (and --nodelay, the default).
void addConnectionOptions(CLI::App &app, TalkOptions &options);
// --raw, for the subcommands that print what a peer sends.
void addRawOption(CLI::App &app, TalkOptions &options);
void addControlQueryOption(CLI::App &app, TalkOptions &options);

// A positional RESOURCE, checked while parsing so that a bad one is a usage
// error.
CLI::Option *addResourceArgument(CLI::App &app, std::string &resource,
                                 const char *what);
// Valid once parsing has succeeded.
ResourceAddress resourceOf(const std::string &resource);

// A validator for TCP ports 0..65535 (or 1.. when zero is not allowed).
CLI::Validator portValidator(bool allowZero);

// Prints "ztsock: error: <what> failed: status N (NAME)[: detail]" to
// stderr, followed by the driver's reports since the call that failed
// ("[driver: ...]") unless --verbose printed them already.
void printStatusError(const std::string &what, std::int32_t status,
                      const std::string &detail = "");

}  // namespace zt::tool

#endif
