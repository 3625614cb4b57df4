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

// How the subcommands that talk to an instrument read and wait.
struct TalkOptions {
  std::uint32_t timeoutMs = 5000;  // --timeout; 0 waits without limit
  std::string term = "lf";         // --term
  std::string controlQuery;        // --control-query, escapes decoded
  bool controlQueryGiven = false;

  TermSetting termSetting() const;  // valid once parsing has succeeded
  // Whether a reply can end at all: with --term none only the timeout ends
  // it, so 0 (no limit) is refused. Prints the usage error when not.
  bool replyCanEnd() const;
  const char *controlQueryOrNull() const {
    return controlQueryGiven ? controlQuery.c_str() : nullptr;
  }
};
void addTimeoutOption(CLI::App &app, TalkOptions &options,
                      const char *what = nullptr);
// What --term means for a subcommand that reads replies.
inline constexpr const char *kReplyTermHelp =
    "the byte a reply ends with: lf, cr, a character, a number, or none "
    "(then the reply is what arrives until the timeout)";
void addTermOption(CLI::App &app, TalkOptions &options,
                   const char *what = kReplyTermHelp);
void addControlQueryOption(CLI::App &app, TalkOptions &options);

// A positional RESOURCE, checked while parsing so that a bad one is a usage
// error.
CLI::Option *addResourceArgument(CLI::App &app, std::string &resource,
                                 const char *what);
// Valid once parsing has succeeded.
ResourceAddress resourceOf(const std::string &resource);

// A validator for TCP ports 0..65535 (or 1.. when zero is not allowed).
CLI::Validator portValidator(bool allowZero);

// Prints "error: <what> failed: status N (NAME)" to stderr.
void printStatusError(const std::string &what, std::int32_t status);

}  // namespace zt::tool

#endif
