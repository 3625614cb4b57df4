#include "tools/ztsock/support/cli_options.h"

#include <cstdio>

#include "tools/ztsock/driver/module_locator.h"
#include "tools/ztsock/driver/status_name.h"
#include "tools/ztsock/support/escapes.h"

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
    std::fprintf(stderr,
                 "error: cannot find the driver module; give --module PATH "
                 "or set ZTSOCK_MODULE. Looked for:%s\n",
                 tried.c_str());
    return nullptr;
  }
  try {
    return std::make_unique<Driver>(*search.found, options.verbose);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return nullptr;
  }
}

TermSetting TalkOptions::termSetting() const {
  return parseTermSetting(term, nullptr).value_or(TermSetting{});
}

void addTimeoutOption(CLI::App &app, TalkOptions &options, const char *what) {
  app.add_option("-t,--timeout", options.timeoutMs,
                 what ? what
                      : "milliseconds each write and each reply may take; 0 "
                        "waits without limit")
      ->capture_default_str()
      ->check(CLI::Range(0u, 0x7fffffffu));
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

void printStatusError(const std::string &what, std::int32_t status) {
  std::fprintf(stderr, "error: %s failed: %s\n", what.c_str(),
               describeStatus(status).c_str());
}

bool TalkOptions::replyCanEnd() const {
  if (termSetting().enabled || timeoutMs != 0) return true;
  std::fputs("error: --term none ends a reply by the timeout; give one\n",
             stderr);
  return false;
}

}  // namespace zt::tool
