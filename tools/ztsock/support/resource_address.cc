#include "tools/ztsock/support/resource_address.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

namespace zt::tool {
namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<unsigned> parseDecimal(std::string_view text, unsigned max) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  unsigned value = 0;
  auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > max) {
    return std::nullopt;
  }
  return value;
}

std::vector<std::string_view> splitOn(std::string_view text,
                                      std::string_view separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + separator.size());
  }
}

// A host text the driver can take: not empty, no blanks or colons (the
// driver speaks IPv4 only, so a colon can only be a mistake).
bool plausibleHost(std::string_view host) {
  return !host.empty() && std::none_of(host.begin(), host.end(), [](char c) {
    return c == ':' || std::isspace(static_cast<unsigned char>(c)) ||
           std::iscntrl(static_cast<unsigned char>(c));
  });
}

std::string ipv6Refused(std::string_view text) {
  return "'" + std::string(text) +
         "' looks like an IPv6 address; the driver speaks IPv4 only: give a "
         "dotted IPv4 address (192.0.2.7) or a host name that has one";
}

std::nullopt_t fail(std::string *error, std::string why) {
  if (error) *error = std::move(why);
  return std::nullopt;
}

}  // namespace

std::string ResourceAddress::display() const {
  return host + ":" + std::to_string(port);
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
  auto value = parseDecimal(text, 65535);
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

std::optional<ResourceAddress> parseResourceAddress(std::string_view text,
                                                    std::string *error) {
  ResourceAddress address;
  std::string_view host;
  std::string_view port;
  if (text.find("::") != std::string_view::npos) {
    const std::vector<std::string_view> parts = splitOn(text, "::");
    constexpr std::string_view kPrefix = "TCPIP";
    if (std::all_of(text.begin(), text.end(), [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' ||
                 c == '.' || c == '[' || c == ']';
        })) {
      return fail(error, ipv6Refused(text));
    }
    if (parts.size() >= 3 && equalsIgnoringCase(parts.back(), "INSTR")) {
      return fail(error, "'" + std::string(text) +
                             "' is an INSTR (VXI-11 or HiSLIP) resource; "
                             "ztsock speaks raw sockets only: give "
                             "TCPIP[board]::host::port::SOCKET or host:port "
                             "(the instrument's raw port, often 5025; "
                             "`ztsock discover` lists them)");
    }
    if (parts.size() != 4 || parts[0].size() < kPrefix.size() ||
        !equalsIgnoringCase(parts[0].substr(0, kPrefix.size()), kPrefix) ||
        !equalsIgnoringCase(parts[3], "SOCKET")) {
      return fail(error, "'" + std::string(text) +
                             "' is not TCPIP[board]::host::port::SOCKET");
    }
    const std::string_view board = parts[0].substr(kPrefix.size());
    if (!board.empty()) {
      auto value = parseDecimal(board, 9999);
      if (!value) {
        return fail(error, "bad board number '" + std::string(board) + "'");
      }
      address.board = static_cast<int>(*value);
    }
    host = parts[1];
    port = parts[2];
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      return fail(error, "'" + std::string(text) +
                             "' is neither host:port nor "
                             "TCPIP[board]::host::port::SOCKET");
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.find(':') != std::string_view::npos ||
      (host.size() >= 2 && host.front() == '[' && host.back() == ']')) {
    return fail(error, ipv6Refused(host));
  }
  if (!plausibleHost(host)) {
    return fail(error, "bad host '" + std::string(host) + "'");
  }
  auto number = parsePort(port);
  if (!number || *number == 0) {
    return fail(error, "bad port '" + std::string(port) + "' (1..65535)");
  }
  address.host = std::string(host);
  address.port = *number;
  return address;
}

}  // namespace zt::tool
