#include "tools/sim/command_set.h"

#include <charconv>
#include <cstdint>
#include <optional>

namespace zt::sim {
namespace {

// The argument after a command word and at least one blank, or nothing
// when line is not that command.
std::optional<std::string_view> argumentOf(std::string_view line,
                                           std::string_view word) {
  if (!line.starts_with(word)) return std::nullopt;
  std::string_view rest = line.substr(word.size());
  if (rest.empty()) return rest;
  if (rest.front() != ' ') return std::nullopt;
  std::size_t start = rest.find_first_not_of(' ');
  return start == std::string_view::npos ? std::string_view()
                                         : rest.substr(start);
}

std::optional<std::uint64_t> countOf(std::string_view text) {
  std::uint64_t value = 0;
  const char *end = text.data() + text.size();
  auto [at, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || at != end) return std::nullopt;
  return value;
}

}  // namespace

std::string_view commandText(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

Response builtInResponse(std::string_view line) {
  line = commandText(line);
  Response response;
  if (line == kIdnQuery) {
    response.data.sendBytes(std::string(kIdnReply));
  } else if (line == kRaiseSrqCommand) {
    response.controlNotice = kSrqNotice;
  } else if (line == kRaiseDclCommand) {
    response.controlNotice = kDclNotice;
  } else if (auto text = argumentOf(line, kEchoCommand)) {
    response.data.sendBytes(std::string(*text) + "\n");
  } else if (auto count = countOf(argumentOf(line, kTextDataQuery)
                                      .value_or(std::string_view()))) {
    response.data.sendPattern(Pattern::kText, *count);
    response.data.sendBytes("\n");
  } else if (auto count = countOf(
                 argumentOf(line, kDataQuery).value_or(std::string_view()))) {
    response.data.sendPattern(Pattern::kBinary, *count);
  }
  return response;
}

}  // namespace zt::sim
