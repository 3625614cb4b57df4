#include "tools/sim/command_set.h"

#include <charconv>
#include <cstdint>
#include <optional>

#include "tools/sim/pattern.h"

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

constexpr std::uint64_t kMaxIndefiniteBlock = 64 * 1024 * 1024;

std::optional<std::uint64_t> countOf(std::string_view text) {
  std::uint64_t value = 0;
  const char *end = text.data() + text.size();
  auto [at, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || at != end) return std::nullopt;
  return value;
}

}  // namespace

std::string definiteBlockHeader(std::uint64_t count) {
  const std::string digits = std::to_string(count);
  return "#" + std::to_string(digits.size()) + digits;
}

std::string indefiniteBlockPayload(std::uint64_t count, unsigned char end) {
  std::string payload;
  payload.reserve(count);
  for (std::size_t i = 0; payload.size() < count; ++i) {
    const char byte = patternByte(i);
    if (static_cast<unsigned char>(byte) != end) payload += byte;
  }
  return payload;
}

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
  } else if (auto echoed = argumentOf(line, kEchoQuery)) {
    response.data.sendBytes(std::string(*echoed) + "\n");
  } else if (auto count = countOf(
                 argumentOf(line, kBlockQuery).value_or(std::string_view()))) {
    response.data.sendBytes(definiteBlockHeader(*count));
    response.data.sendPattern(Pattern::kBinary, *count);
    response.data.sendBytes("\n");
  } else if (auto args = argumentOf(line, kIndefiniteBlockQuery)) {
    // "N" or "N B"; the payload is built whole, so N is kept modest.
    const std::size_t blank = args->find(' ');
    const auto count = countOf(args->substr(0, blank));
    const auto end = blank == std::string_view::npos
                         ? std::optional<std::uint64_t>(10)
                         : countOf(args->substr(blank + 1));
    if (count && end && *end <= 255 && *count <= kMaxIndefiniteBlock) {
      const auto endByte = static_cast<unsigned char>(*end);
      response.data.sendBytes("#0" + indefiniteBlockPayload(*count, endByte) +
                              std::string(1, static_cast<char>(endByte)));
    }
  } else if (auto count =
                 countOf(argumentOf(line, kTextDataQuery)
                             .value_or(argumentOf(line, kTextDataQueryOldName)
                                           .value_or(std::string_view())))) {
    response.data.sendPattern(Pattern::kText, *count);
    response.data.sendBytes("\n");
  } else if (auto count = countOf(
                 argumentOf(line, kDataQuery).value_or(std::string_view()))) {
    response.data.sendPattern(Pattern::kBinary, *count);
  }
  return response;
}

}  // namespace zt::sim
