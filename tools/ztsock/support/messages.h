// The tool's own messages on stderr, all with one prefix so that a script
// or a person tells them from the instrument's bytes and from each other:
// "ztsock: error: ...", "ztsock: warning: ...".
#ifndef ZTSOCK_TOOLS_ZTSOCK_SUPPORT_MESSAGES_H
#define ZTSOCK_TOOLS_ZTSOCK_SUPPORT_MESSAGES_H

#include <string>
#include <string_view>

namespace zt::tool {

inline constexpr std::string_view kErrorPrefix = "ztsock: error: ";
inline constexpr std::string_view kWarningPrefix = "ztsock: warning: ";

// One line each, written in one call so that lines from several threads do
// not interleave.
void printError(std::string_view text);
void printWarning(std::string_view text);

}  // namespace zt::tool

#endif
