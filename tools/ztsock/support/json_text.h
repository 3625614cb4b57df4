// Strings in the tool's JSON output, whose bytes may come from anywhere (a
// host name an instrument announced, its reply to *IDN?).
#ifndef ZTSOCK_TOOLS_ZTSOCK_SUPPORT_JSON_TEXT_H
#define ZTSOCK_TOOLS_ZTSOCK_SUPPORT_JSON_TEXT_H

#include <string>
#include <string_view>

namespace zt::tool {

// bytes as a quoted JSON string: well-formed UTF-8 and printable ASCII as
// they are, quotes, backslashes and control characters escaped, and every
// other byte as the text \xHH (as a terminal shows it), so that the output
// is valid JSON whatever the bytes.
std::string jsonString(std::string_view bytes);

}  // namespace zt::tool

#endif
