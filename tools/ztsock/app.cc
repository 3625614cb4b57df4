// The tool as a whole: its subcommands in order, --version, and the manual
// page made from the same texts as --help.
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "tools/ztsock/driver/driver.h"
#include "tools/ztsock/driver/module_locator.h"
#include "tools/ztsock/exit_code.h"
#include "tools/ztsock/subcommand.h"

namespace zt::tool {
namespace {

// roff text: backslashes and hyphens escaped, and a line that would begin
// with a control character made safe.
std::string roff(const std::string &text) {
  std::string out;
  bool lineStart = true;
  for (char c : text) {
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    lineStart = c == '\n';
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

std::string optionLine(const CLI::Option *option) {
  std::string names;
  for (const std::string &s : option->get_snames()) {
    if (!names.empty()) names += ", ";
    names += "\\fB\\-" + roff(s) + "\\fR";
  }
  for (const std::string &l : option->get_lnames()) {
    if (!names.empty()) names += ", ";
    names += "\\fB\\-\\-" + roff(l) + "\\fR";
  }
  if (option->get_type_size() != 0 && option->get_expected_min() != 0) {
    // "TEXT:RESOURCE": what a validator calls the value says more.
    std::string type = option->get_type_name();
    if (const std::size_t colon = type.rfind(':'); colon != std::string::npos) {
      type = type.substr(colon + 1);
    }
    names += " \\fI" + roff(type) + "\\fR";
  }
  return names;
}

void describeOptions(const CLI::App *app, std::string &page) {
  for (const CLI::Option *option : app->get_options({})) {
    if (option == app->get_help_ptr() || option->get_group().empty()) continue;
    if (option->get_positional()) continue;
    page +=
        ".TP\n" + optionLine(option) + "\n" + roff(option->get_description());
    if (!option->get_default_str().empty()) {
      page += " (default: " + roff(option->get_default_str()) + ")";
    }
    page += "\n";
  }
}

std::string synopsisOf(const CLI::App *sub) {
  std::string line = "\\fBztsock " + roff(sub->get_name()) + "\\fR";
  bool options = false;
  for (const CLI::Option *option : sub->get_options({})) {
    if (option->get_positional()) {
      std::string name = option->get_name(true);
      for (char &c : name) c = static_cast<char>(std::toupper(c));
      line += " \\fI" + roff(name) + "\\fR";
      if (option->get_items_expected_max() > 1) line += "...";
    } else if (option != sub->get_help_ptr()) {
      options = true;
    }
  }
  if (options) line += " [\\fIOPTIONS\\fR]";
  return line;
}

}  // namespace

std::vector<Subcommand> buildSubcommands(CLI::App &app) {
  return {addDemoCommand(app),  addQueryCommand(app),  addWriteCommand(app),
          addShellCommand(app), addListenCommand(app), addDiscoverCommand(app),
          addSimCommand(app),   addInfoCommand(app),   addBenchCommand(app)};
}

int printVersion() {
  std::printf("ztsock %s\n", ZT_TOOL_VERSION);
  const ModuleSearch search = locateModule("");
  if (!search.found) {
    std::printf("driver module: none found (give --module or ZTSOCK_MODULE)\n");
    return kExitOk;
  }
  try {
    Driver driver(*search.found, false);
    const ZtDriverIdentity &identity = driver.loader().identity();
    char name[sizeof identity.driverName + 1] = {};
    std::memcpy(name, identity.driverName, sizeof identity.driverName);
    std::printf("driver module: %s (%s)\n", name, search.found->c_str());
  } catch (const std::exception &e) {
    std::printf("driver module: %s cannot be loaded: %s\n",
                search.found->c_str(), e.what());
  }
  return kExitOk;
}

std::string manPage(const CLI::App &app) {
  std::string page;
  page +=
      ".\\\" Made by `ztsock --man` from the texts of --help; edit those.\n";
  page +=
      ".TH ZTSOCK 1 \"\" \"ztsock " ZT_TOOL_VERSION "\" \"User Commands\"\n";
  page +=
      ".SH NAME\nztsock \\- socket instrument I/O through the ztsock32 "
      "driver module\n";
  page +=
      ".SH SYNOPSIS\n\\fBztsock\\fR \\fISUBCOMMAND\\fR [\\fIOPTIONS\\fR] "
      "[\\fIARGUMENTS\\fR]\n.br\n\\fBztsock \\-\\-version\\fR\n";
  page += ".SH DESCRIPTION\n" + roff(app.get_description()) + "\n";
  page += ".SH SUBCOMMANDS\n";
  for (const CLI::App *sub : app.get_subcommands({})) {
    page += ".SS \"" + roff(sub->get_name()) + "\"\n" + synopsisOf(sub) +
            "\n.PP\n" + roff(sub->get_description()) + "\n";
    for (const CLI::Option *option : sub->get_options({})) {
      if (!option->get_positional()) continue;
      std::string name = option->get_name(true);
      for (char &c : name) c = static_cast<char>(std::toupper(c));
      page += ".TP\n\\fI" + roff(name) + "\\fR\n" +
              roff(option->get_description()) + "\n";
    }
    describeOptions(sub, page);
  }
  page +=
      ".SH ENVIRONMENT\n"
      ".TP\n\\fBZTSOCK_MODULE\\fR\nthe driver module to load when "
      "\\fB\\-\\-module\\fR is not given\n"
      ".TP\n\\fBZTSOCK_CONNECT_TIMEOUT_MS\\fR\nmilliseconds the driver's "
      "connect may take (read by the driver at every open; the tool sets it "
      "from \\fB\\-\\-open\\-timeout\\fR or \\fB\\-\\-timeout\\fR unless it "
      "is set already); 0 or unset: the system's own limit\n"
      ".TP\n\\fBZTSOCK_COMMANDER_BIND\\fR\nthe one local IPv4 address a "
      "commander session listens on (read by the driver at every commander "
      "open; \\fBlisten \\-\\-bind\\fR sets it); unset or empty: every "
      "local address\n"
      ".TP\n\\fBZTSOCK_READ_SPIN\\fR\n0: the driver's read waits sleep "
      "at once instead of first looking for a reply for up to 50 us (Linux; "
      "read whenever the driver makes a socket)\n"
      ".TP\n\\fBZTSOCK_HISTORY\\fR\nthe shell's history file (empty: none); "
      "default \\fI~/.ztsock_history\\fR\n"
      ".SH EXIT STATUS\n"
      ".TP\n0\neverything did what it should\n"
      ".TP\n1\nthe instrument, the network or the driver failed\n"
      ".TP\n2\nthe command line was wrong\n"
      ".SH FILES\n"
      ".TP\n\\fI~/.ztsock_history\\fR\nthe shell's history\n";
  return page;
}

}  // namespace zt::tool
