#include "tools/ztsock/support/cli_options.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "tools/ztsock/driver/module_locator.h"
#include "tools/ztsock/driver/report_log.h"
#include "tools/ztsock/driver/status_name.h"
#include "tools/ztsock/support/escapes.h"
#include "tools/ztsock/support/messages.h"

namespace zt::tool {

void addModuleOptions(CLI::App &app, ModuleOptions &options) {
  app.add_option("--module", options.module,
                 "the driver module (default: $ZTSOCK_MODULE, else the one "
                 "installed or built beside this tool)");
  app.add_flag("-v,--verbose", options.verbose,
               "print the driver's log texts as they arrive");
}

std::unique_ptr<Driver> loadDriver(const ModuleOptions &options) {
  const ModuleSearch search = locateModule(options.module);
  if (!search.found) {
    std::string tried;
    for (const std::string &t : search.tried) tried += "\n  " + t;
    printError(
        "cannot find the driver module; give --module PATH or set "
        "ZTSOCK_MODULE. Looked for:" +
        tried);
    return nullptr;
  }
  try {
    return std::make_unique<Driver>(*search.found, options.verbose);
  } catch (const std::bad_alloc &) {
    throw;  // main says it
  } catch (const std::exception &e) {
    // Say where the path came from when the user did not type it.
    const bool fromVariable = options.module.empty() &&
                              std::getenv("ZTSOCK_MODULE") != nullptr &&
                              *std::getenv("ZTSOCK_MODULE") != '\0';
    printError(std::string(e.what()) +
               (fromVariable ? " (the module named by ZTSOCK_MODULE; unset "
                               "it or give --module PATH)"
                             : ""));
    return nullptr;
  }
}

TermSetting TalkOptions::termSetting() const {
  return parseTermSetting(term, nullptr).value_or(TermSetting{});
}

void addTimeoutOption(CLI::App &app, TalkOptions &options, const char *what) {
  app.add_option("-t,--timeout", options.timeoutMs,
                 what ? what
                      : "milliseconds the connect, each write and each reply "
                        "may take; 0 waits without limit")
      ->capture_default_str()
      ->type_name("MS")
      ->check(CLI::Range(0u, kMaxTimeoutMs).description(""));
}

void addOpenTimeoutOption(CLI::App &app, TalkOptions &options) {
  app.add_option("--open-timeout", options.openTimeoutMs,
                 "milliseconds the connect may take (default: --timeout, "
                 "or $ZTSOCK_CONNECT_TIMEOUT_MS when set; 0: the system's "
                 "own limit)")
      ->type_name("MS")
      ->check(CLI::Range(0u, 0x7fffffffu).description(""));
}

void TalkOptions::applyConnectBound() const {
  constexpr const char *kVariable = "ZTSOCK_CONNECT_TIMEOUT_MS";
  if (!openTimeoutMs && std::getenv(kVariable) != nullptr) return;
  const std::uint32_t bound = openTimeoutMs.value_or(timeoutMs);
#ifdef _WIN32
  _putenv_s(kVariable, std::to_string(bound).c_str());
#else
  ::setenv(kVariable, std::to_string(bound).c_str(), 1);
#endif
}

void addWriteTermOption(CLI::App &app, TalkOptions &options) {
  app.add_option("--write-term", options.writeTerm,
                 "what to append to each text written: lf, crlf, cr or none")
      ->default_str("lf")
      ->transform(CLI::Validator(
          [](std::string &text) {
            std::optional<std::string> suffix = parseWriteTerm(text);
            if (!suffix) {
              return "bad --write-term '" + text + "' (lf, crlf, cr or none)";
            }
            text = *suffix;
            return std::string();
          },
          "lf|crlf|cr|none"));
  app.add_flag_callback(
      "-n,--no-newline", [&options] { options.writeTerm.clear(); },
      "append nothing to each text (--write-term none)");
}

void addConnectionOptions(CLI::App &app, TalkOptions &options) {
  app.add_flag("--keepalive", options.keepAlive,
               "switch TCP keep-alive on for the connection");
  CLI::Option *nagle = app.add_flag_callback(
      "--nagle", [&options] { options.noDelay = false; },
      "keep Nagle's algorithm (TCP no-delay off): small writes may wait for "
      "the peer's acknowledgement");
  app.add_flag("--nodelay", options.noDelay,
               "switch TCP no-delay on: small writes go out at once (the "
               "default)")
      ->excludes(nagle);
}

void addRawOption(CLI::App &app, TalkOptions &options) {
  app.add_flag("--raw", options.raw,
               "write the peer's bytes to a terminal as they are; without "
               "it control bytes (ESC, BEL, NUL, a CR inside a line, bytes "
               "that are no UTF-8) are shown as \\xHH on a terminal (a file "
               "or a pipe always gets the bytes exactly)");
}

void addTermOption(CLI::App &app, TalkOptions &options, const char *what) {
  app.add_option("--term", options.term, what)
      ->capture_default_str()
      ->check(CLI::Validator(
          [](std::string &text) {
            std::string error;
            return parseTermSetting(text, &error) ? std::string() : error;
          },
          "CHAR|none"));
}

void addControlQueryOption(CLI::App &app, TalkOptions &options) {
  app.add_option("--control-query", options.controlQuery,
                 "ask the instrument for its control connection with TEXT "
                 "(escapes such as \\n allowed, e.g. '*CTRL?\\n') and print "
                 "the service requests it raises")
      ->each(
          [&options](const std::string &) { options.controlQueryGiven = true; })
      ->transform(CLI::Validator(
          [](std::string &text) {
            text = unescape(text);
            return std::string();
          },
          "TEXT"));
}

CLI::Option *addResourceArgument(CLI::App &app, std::string &resource,
                                 const char *what) {
  return app.add_option("resource", resource, what)
      ->required()
      ->check(CLI::Validator(
          [](std::string &text) {
            std::string error;
            return parseResourceAddress(text, &error) ? std::string() : error;
          },
          "RESOURCE"));
}

ResourceAddress resourceOf(const std::string &resource) {
  return parseResourceAddress(resource, nullptr).value_or(ResourceAddress{});
}

CLI::Validator portValidator(bool allowZero) {
  return CLI::Validator(
      [allowZero](std::string &text) {
        auto port = parsePort(text);
        if (!port || (!allowZero && *port == 0)) {
          return "bad port '" + text + "' (" + (allowZero ? "0" : "1") +
                 "..65535)";
        }
        return std::string();
      },
      "PORT");
}

void printStatusError(const std::string &what, std::int32_t status,
                      const std::string &detail) {
  std::string text = what + " failed: " + describeStatus(status);
  if (!detail.empty()) text += ": " + detail;
  const std::vector<std::string> said = reports::take();
  if (!said.empty() && !reports::verbose()) {
    text += " [driver: " + reports::joined(said) + "]";
  }
  printError(text);
}

bool TalkOptions::replyCanEnd() const {
  if (termSetting().enabled || timeoutMs != 0) return true;
  printError("--term none ends a reply by the timeout; give one");
  return false;
}

}  // namespace zt::tool
