// What the tool counts as a query: a text whose command header, its first
// word, ends in '?' ("*IDN?", "CURV? 1000", "MEAS:VOLT? (@101)"). Only a
// query gets its reply read; any other text is only written.
#ifndef ZTSOCK_TOOLS_ZTSOCK_SUPPORT_QUERY_TEXT_H
#define ZTSOCK_TOOLS_ZTSOCK_SUPPORT_QUERY_TEXT_H

#include <string_view>

namespace zt::tool {

// Leading blanks are skipped; the header ends at the first blank (space or
// tab) or at the end of the text. Several commands joined by ';' are one
// query when any of their headers ends in '?' ("*RST;*IDN?").
bool isQuery(std::string_view text);

}  // namespace zt::tool

#endif
