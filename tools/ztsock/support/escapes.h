// Backslash escapes in texts given on the command line, so that a line
// feed, a carriage return or any byte can be typed into an argument.
#ifndef ZTSOCK_TOOLS_ZTSOCK_SUPPORT_ESCAPES_H
#define ZTSOCK_TOOLS_ZTSOCK_SUPPORT_ESCAPES_H

#include <string>
#include <string_view>

namespace zt::tool {

// Decodes \n, \r, \t, \0, \\ and \xHH (one or two hex digits). Any other
// backslash stays as it is, so that texts with ordinary backslashes pass.
std::string unescape(std::string_view text);

// The reverse, for showing bytes on one line: printable ASCII as it is,
// backslash as \\, the usual escapes, everything else as \xHH.
std::string escapeForDisplay(std::string_view bytes);

}  // namespace zt::tool

#endif
