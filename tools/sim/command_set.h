// The instrument's built-in command set: SCPI-style lines, each ended by a
// line feed, and what the instrument answers to them.
#ifndef ZTSOCK_TOOLS_SIM_COMMAND_SET_H
#define ZTSOCK_TOOLS_SIM_COMMAND_SET_H

#include <cstdint>
#include <string>
#include <string_view>

#include "tools/sim/outbox.h"

namespace zt::sim {

// Commands match exactly (case and spacing), after the line feed and one
// carriage return before it have been taken off.

// "*IDN?" -> kIdnReply.
inline constexpr std::string_view kIdnQuery = "*IDN?";
inline constexpr std::string_view kIdnReply = "ZT Instruments,SIM-1,0001,1.0\n";

// "DATA? N" -> exactly N bytes of Pattern::kBinary, nothing after them.
inline constexpr std::string_view kDataQuery = "DATA?";
// "DATA:TEXT? N" -> N bytes of Pattern::kText, then one line feed. Its
// header ends in '?' like every query's, so hosts that read a reply only to
// a query read this one; "DATA?T N", its older name, answers the same.
inline constexpr std::string_view kTextDataQuery = "DATA:TEXT?";
inline constexpr std::string_view kTextDataQueryOldName = "DATA?T";

// "ECHO text" -> "text\n" ("ECHO" alone -> "\n"). "ECHO? text" answers
// the same, for hosts that read a reply only to a query.
inline constexpr std::string_view kEchoCommand = "ECHO";
inline constexpr std::string_view kEchoQuery = "ECHO?";

// Binary blocks as oscilloscopes send waveforms.
// "CURV? N" -> a definite-length block "#<d><N>" (d the number of digits of
// N), N bytes of Pattern::kBinary (line feeds and zero bytes inside), then a
// line feed.
inline constexpr std::string_view kBlockQuery = "CURV?";
// "CURV:INDEF? N [B]" -> an indefinite block "#0", N bytes of the binary
// pattern with every byte equal to B left out, then B (decimal 0..255,
// default 10, a line feed). With B other than 10 the payload carries line
// feeds, which only a reader that ends at B gets whole.
inline constexpr std::string_view kIndefiniteBlockQuery = "CURV:INDEF?";

// The header of a definite block of count bytes: "#15", "#3100".
std::string definiteBlockHeader(std::uint64_t count);
// The payload of "CURV:INDEF? count end".
std::string indefiniteBlockPayload(std::uint64_t count, unsigned char end);

// These two make the instrument send a notice on the control connection
// that belongs to the data connection the command came on.
inline constexpr std::string_view kRaiseSrqCommand = "SRQ:RAISE";
inline constexpr std::string_view kRaiseDclCommand = "DCL:RAISE";
inline constexpr std::string_view kSrqNotice = "SRQ";
inline constexpr std::string_view kDclNotice = "DCL\n";

// The text that asks for the control port, unless the instrument was told
// another. It is matched as raw bytes at the start of a line, not as a
// line, because a host may give it without a line feed; the answer is the
// control port in decimal and a line feed.
inline constexpr std::string_view kDefaultControlQuery = "*CTRL?\n";

struct Response {
  Outbox data;                // what goes back on the data connection
  std::string controlNotice;  // for the control connection; empty: none
};

// The built-in answer to one line, given without its line feed. Any other
// line gets an empty Response: instruments ignore what they do not know.
Response builtInResponse(std::string_view line);

// The line as the command set compares it: without a trailing carriage
// return, so that hosts that end lines with CR LF are understood.
std::string_view commandText(std::string_view line);

}  // namespace zt::sim

#endif
