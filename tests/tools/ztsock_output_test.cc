// What the tool shows of a peer's bytes on a terminal: each row a stream
// and what the terminal must get, and the same whichever way the stream is
// cut into pieces (a sequence or a CR LF may be split between reads).
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tools/ztsock/support/output_escape.h"

namespace zt::tool {
namespace {

struct EscapeCase {
  const char *name;
  std::string in;
  std::string shown;
  friend std::ostream &operator<<(std::ostream &os, const EscapeCase &c) {
    return os << c.name;
  }
};

class TerminalEscaperTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(TerminalEscaperTest, ShowsTheSameHoweverTheStreamIsCut) {
  const EscapeCase &c = GetParam();
  for (std::size_t cut = 0; cut <= c.in.size(); ++cut) {
    for (std::size_t cut2 = cut; cut2 <= c.in.size(); ++cut2) {
      TerminalEscaper e;
      std::string shown = e.add(c.in.substr(0, cut));
      shown += e.add(c.in.substr(cut, cut2 - cut));
      shown += e.add(c.in.substr(cut2));
      shown += e.finish();
      ASSERT_EQ(shown, c.shown) << "cut at " << cut << " and " << cut2;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, TerminalEscaperTest,
    ::testing::Values(
        EscapeCase{"PlainText", "*IDN? a\tb\n", "*IDN? a\tb\n"},
        EscapeCase{"Escape", "\x1b[2J", "\\x1b[2J"},
        EscapeCase{"TitleSequence", "\x1b]0;t\x07", "\\x1b]0;t\\x07"},
        EscapeCase{"Nul", std::string("a\0b", 3), "a\\x00b"},
        EscapeCase{"Delete", "\x7f", "\\x7f"},
        EscapeCase{"CrLfPasses", "a\r\nb", "a\r\nb"},
        EscapeCase{"CrInsideALine", "abc\rX", "abc\\x0dX"},
        EscapeCase{"CrAtTheEnd", "abc\r", "abc\\x0d"},
        EscapeCase{"CrCr", "\r\r\n", "\\x0d\r\n"},
        EscapeCase{"Utf8TwoThreeFour", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
                   "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        EscapeCase{"LoneContinuation", "\x80x", "\\x80x"},
        EscapeCase{"NoUtf8Byte", "\xff\xfe", "\\xff\\xfe"},
        EscapeCase{"Overlong", "\xc0\xaf\xe0\x80\xaf",
                   "\\xc0\\xaf\\xe0\\x80\\xaf"},
        EscapeCase{"Surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        EscapeCase{"BeyondTheLast", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        // U+009B is the one-byte form of ESC [ on some terminals.
        EscapeCase{"C1Control",
                   "\xc2\x9b"
                   "2J",
                   "\\xc2\\x9b2J"},
        EscapeCase{"NonBreakingSpace", "\xc2\xa0", "\xc2\xa0"},
        EscapeCase{"CutShortAtTheEnd", "a\xe2\x82", "a\\xe2\\x82"},
        EscapeCase{"BrokenByAnEscape", "\xe2\x1b", "\\xe2\\x1b"},
        EscapeCase{"BrokenByACr", "\xe2\r\n", "\\xe2\r\n"},
        EscapeCase{"BrokenByALead", "\xe2\xc3\xa9", "\\xe2\xc3\xa9"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zt::tool
