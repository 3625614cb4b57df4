// The ztsock tool's own pieces that need no process: the parsers of what
// users type, the names it prints, and the bench's statistics and report.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "tests/support/process_census.h"
#include "tools/ztsock/bench/bench_idle_sessions.h"
#include "tools/ztsock/bench/bench_report.h"
#include "tools/ztsock/bench/latency_samples.h"
#include "tools/ztsock/driver/module_locator.h"
#include "tools/ztsock/driver/status_name.h"
#include "tools/ztsock/support/block_output.h"
#include "tools/ztsock/support/escapes.h"
#include "tools/ztsock/support/query_text.h"
#include "tools/ztsock/support/resource_address.h"
#include "tools/ztsock/support/term_setting.h"
#include "ztsock_test_json.h"

namespace zt::tool {
namespace {

// ------------------------------------------------------------ resources

struct AddressCase {
  // Must be given to the parser unchanged: the cases rely on case, spaces and empty parts reaching
  // it as typed.
  std::string text;
  std::optional<ResourceAddress> expected;  // nullopt: must be refused
  // googletest prints a parameter through this operator, so a failing case shows its quoted input;
  // the quotes also make the empty text visible.
  friend std::ostream &operator<<(std::ostream &os, const AddressCase &c) {
    return os << "'" << c.text << "'";
  }
};

class ResourceAddressTest : public ::testing::TestWithParam<AddressCase> {};

// One body serves both outcomes, chosen by whether the case has an expected value. A refusal must
// also leave a message in error, while a success is compared field by field so that a failure
// names the part that differs.
TEST_P(ResourceAddressTest, ParsesOrRefuses) {
  const AddressCase &c = GetParam();
  std::string error;
  const auto got = parseResourceAddress(c.text, &error);
  if (!c.expected) {
    // The streamed message is evaluated only when the expectation fails, which is just when got
    // holds a value; that is why dereferencing it here is valid for a case that is refused as it
    // should be.
    EXPECT_FALSE(got) << got->display();
    EXPECT_FALSE(error.empty());
    return;
  }
  // ASSERT rather than EXPECT: it leaves the test on a refusal, so the lines below do not
  // dereference an empty optional.
  ASSERT_TRUE(got) << error;
  EXPECT_EQ(got->host, c.expected->host);
  EXPECT_EQ(got->port, c.expected->port);
  EXPECT_EQ(got->board, c.expected->board);
}

// Board defaults to 0, which is what both the host:port form and a TCPIP prefix without digits
// must yield.
ResourceAddress at(std::string host, std::uint16_t port, int board = 0) {
  return ResourceAddress{std::move(host), port, board};
}

// Accepted forms are host:port and TCPIP[board]::host::port::SOCKET, with the keywords in either
// case. "TCPIP12::dmm::4000::SOCKET" gives host dmm, port 4000 and board 12. Ports run from 1 to
// 65535, so 0 and 65536 are refused, and so are a sign, trailing letters, an empty host, a fifth
// part and a board number as large as 99999.
INSTANTIATE_TEST_SUITE_P(
    Forms, ResourceAddressTest,
    ::testing::Values(
        AddressCase{"127.0.0.1:5025", at("127.0.0.1", 5025)},
        AddressCase{"scope.lab:1", at("scope.lab", 1)},
        AddressCase{"h:65535", at("h", 65535)},
        AddressCase{"TCPIP::10.0.0.2::5025::SOCKET", at("10.0.0.2", 5025)},
        AddressCase{"TCPIP0::10.0.0.2::5025::SOCKET", at("10.0.0.2", 5025)},
        AddressCase{"TCPIP12::dmm::4000::SOCKET", at("dmm", 4000, 12)},
        AddressCase{"tcpip1::dmm::4000::socket", at("dmm", 4000, 1)},
        AddressCase{"TcpIp::dmm::4000::Socket", at("dmm", 4000)},
        AddressCase{"", std::nullopt}, AddressCase{"127.0.0.1", std::nullopt},
        AddressCase{":5025", std::nullopt}, AddressCase{"h:", std::nullopt},
        AddressCase{"h:0", std::nullopt}, AddressCase{"h:65536", std::nullopt},
        AddressCase{"h:-1", std::nullopt}, AddressCase{"h:50x", std::nullopt},
        AddressCase{"h:+50", std::nullopt},
        AddressCase{"host with space:50", std::nullopt},
        AddressCase{"::1:5025", std::nullopt},
        AddressCase{"TCPIP0::h::5025::INSTR", std::nullopt},
        AddressCase{"TCPIP0::h::5025", std::nullopt},
        AddressCase{"TCPIP0::h::5025::SOCKET::x", std::nullopt},
        AddressCase{"TCPIPx::h::5025::SOCKET", std::nullopt},
        AddressCase{"TCPIP99999::h::5025::SOCKET", std::nullopt},
        AddressCase{"GPIB0::h::5025::SOCKET", std::nullopt},
        AddressCase{"TCPIP0::::5025::SOCKET", std::nullopt},
        AddressCase{"TCPIP0::h::0::SOCKET", std::nullopt}));

// The board is left out of the displayed text: board 4 goes in and only host and port come out. A
// plain TEST can share the fixture's name because the parameterized suite is registered as
// Forms/ResourceAddressTest.
TEST(ResourceAddressTest, DisplaysAsHostColonPort) {
  EXPECT_EQ(at("10.1.2.3", 5025, 4).display(), "10.1.2.3:5025");
}

// ------------------------------------------------------- termination byte

struct TermCase {
  std::string text;
  std::optional<TermSetting> expected;
  // Escaped before printing, since some inputs are raw control bytes such as a real newline, which
  // would break up the failure output.
  friend std::ostream &operator<<(std::ostream &os, const TermCase &c) {
    return os << "'" << escapeForDisplay(c.text) << "'";
  }
};

class TermSettingTest : public ::testing::TestWithParam<TermCase> {};

// Follows the same two paths as the address test, but compares the setting as a whole and
// describes the parsed one on a mismatch.
TEST_P(TermSettingTest, ParsesOrRefuses) {
  const TermCase &c = GetParam();
  std::string error;
  const auto got = parseTermSetting(c.text, &error);
  if (!c.expected) {
    EXPECT_FALSE(got) << describeTerm(*got);
    EXPECT_FALSE(error.empty());
    return;
  }
  ASSERT_TRUE(got) << error;
  EXPECT_EQ(*got, *c.expected) << describeTerm(*got);
}

// A single-byte terminator with the third member left at its default. Only the crlf settings turn
// that member on, so byte('\n') and the crlf setting differ although both hold '\n'.
constexpr TermSetting byte(std::uint8_t b) { return TermSetting{true, b}; }

// Words are matched in either case, then escapes, single characters and numbers have to be told
// apart by length and form. "7" is the character 0x37, but "10" is the number 10, the same byte as
// "0x0a". Numbers stop at 255, so "256" and "0x100" are refused, as is text standing for more than
// one byte, such as two escapes in a row; crlf is the one two-byte spelling.
INSTANTIATE_TEST_SUITE_P(
    Spellings, TermSettingTest,
    ::testing::Values(
        TermCase{"none", TermSetting{false, 0}},
        TermCase{"NONE", TermSetting{false, 0}}, TermCase{"lf", byte('\n')},
        TermCase{"LF", byte('\n')}, TermCase{"cr", byte('\r')},
        TermCase{"crlf", TermSetting{true, '\n', true}},
        TermCase{"CRLF", TermSetting{true, '\n', true}},
        TermCase{"nul", byte(0)}, TermCase{"\\n", byte('\n')},
        TermCase{"\\r", byte('\r')}, TermCase{"\\t", byte('\t')},
        TermCase{"\\0", byte(0)}, TermCase{"\\\\", byte('\\')},
        TermCase{"\\x3b", byte(';')}, TermCase{"\n", byte('\n')},
        TermCase{";", byte(';')},
        // A single character is itself, also a digit.
        TermCase{"0", byte('0')}, TermCase{"7", byte('7')},
        TermCase{"10", byte(10)}, TermCase{"255", byte(255)},
        TermCase{"0x0a", byte(10)}, TermCase{"0XFF", byte(255)},
        TermCase{"", std::nullopt}, TermCase{"256", std::nullopt},
        TermCase{"-1", std::nullopt}, TermCase{"0x100", std::nullopt},
        TermCase{"ab", std::nullopt}, TermCase{"\\q", std::nullopt},
        TermCase{"\\n\\n", std::nullopt}, TermCase{"10x", std::nullopt}));

// A default-constructed setting describes itself as a line feed, so that is what applies when
// nothing is chosen. Control bytes appear as escapes and printable ones in quotes, each followed
// by the hex value.
TEST(TermSettingTest, DescribesItself) {
  EXPECT_EQ(describeTerm(TermSetting{}), "\\n (0x0a)");
  EXPECT_EQ(describeTerm(TermSetting{true, '\n', true}), "\\r\\n (0x0d 0x0a)");
  EXPECT_EQ(describeTerm(byte(';')), "';' (0x3b)");
  EXPECT_EQ(describeTerm(TermSetting{false, 0}), "none");
}

struct TerminatorCase {
  // Doubles as the test's name after its spaces are replaced, so it must be unique in the table
  // and otherwise hold only letters, digits and underscores.
  const char *name;
  TermSetting term;
  std::string reply;
  std::size_t length;  // of the terminator at its end
  friend std::ostream &operator<<(std::ostream &os, const TerminatorCase &c) {
    return os << c.name;
  }
};

class TerminatorLengthTest : public ::testing::TestWithParam<TerminatorCase> {};

// The result is how many bytes to strip from the end of a reply. Zero means the reply does not end
// in the terminator, either because it was cut short or because none is set.
TEST_P(TerminatorLengthTest, CountsWhatEndsTheReply) {
  const TerminatorCase &c = GetParam();
  EXPECT_EQ(c.term.terminatorLength(c.reply), c.length);
}

// With the third member set, a carriage return before the final line feed counts as part of the
// terminator but is not required: "1.5\r\n" gives 2 and "1.5\n" gives 1. With the plain line feed
// setting, "1.5\r\n" gives 1 and the carriage return stays in the data.
constexpr TermSetting kCrLf{true, '\n', true};

INSTANTIATE_TEST_SUITE_P(
    Replies, TerminatorLengthTest,
    ::testing::Values(TerminatorCase{"lf", TermSetting{}, "1.5\n", 1},
                      TerminatorCase{"lf keeps a cr", TermSetting{}, "1.5\r\n",
                                     1},
                      TerminatorCase{"crlf", kCrLf, "1.5\r\n", 2},
                      TerminatorCase{"crlf with a bare lf", kCrLf, "1.5\n", 1},
                      TerminatorCase{"crlf alone", kCrLf, "\r\n", 2},
                      TerminatorCase{"cut short", TermSetting{}, "1.5", 0},
                      TerminatorCase{"empty", TermSetting{}, "", 0},
                      TerminatorCase{"other byte", byte(';'), "1;", 1},
                      TerminatorCase{"none", TermSetting{false, 0}, "1\n", 0}),
    [](const auto &info) {
      // googletest does not accept spaces in parameter names, so "lf keeps a cr" is registered as
      // lf_keeps_a_cr.
      std::string name = info.param.name;
      for (char &ch : name) {
        if (ch == ' ') ch = '_';
      }
      return name;
    });

TEST(WriteTermTest, NamesTheFourLineEnds) {
  EXPECT_EQ(parseWriteTerm("lf"), "\n");
  EXPECT_EQ(parseWriteTerm("CRLF"), "\r\n");
  EXPECT_EQ(parseWriteTerm("cr"), "\r");
  // "none" is a valid choice that yields an empty string, which is different from nullopt: an
  // empty optional does not compare equal to "", so this line fails if the word is refused.
  EXPECT_EQ(parseWriteTerm("none"), "");
  // Only the words are accepted here. The escape spelling that parseTermSetting takes is refused,
  // and so is empty text.
  EXPECT_EQ(parseWriteTerm("\\n"), std::nullopt);
  EXPECT_EQ(parseWriteTerm(""), std::nullopt);
}

// --------------------------------------------------------------- queries

struct QueryTextCase {
  std::string text;
  bool query;
  friend std::ostream &operator<<(std::ostream &os, const QueryTextCase &c) {
    return os << "'" << escapeForDisplay(c.text) << "'";
  }
};

class QueryTextTest : public ::testing::TestWithParam<QueryTextCase> {};

// A question mark counts when it ends a command's header, not when it stands in an argument:
// "CURV? 1000" is a query, "ECHO what?" is not. Commands joined by semicolons are judged one by
// one, so "*RST;*IDN?" is a query through its second part. Whitespace around the text does not
// matter.
TEST_P(QueryTextTest, TheCommandHeaderDecides) {
  EXPECT_EQ(isQuery(GetParam().text), GetParam().query);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, QueryTextTest,
    ::testing::Values(
        QueryTextCase{"*IDN?", true}, QueryTextCase{"CURV? 1000", true},
        QueryTextCase{"MEAS:VOLT? (@101)", true},
        QueryTextCase{"DATA? 4", true}, QueryTextCase{"  *IDN?", true},
        QueryTextCase{"*IDN?\r", true}, QueryTextCase{"\tSYST:ERR?\tALL", true},
        QueryTextCase{"*RST;*IDN?", true}, QueryTextCase{"*RST; *IDN?", true},
        QueryTextCase{"*RST", false}, QueryTextCase{"DISP:TEXT 'why?'", false},
        QueryTextCase{"ECHO what?", false}, QueryTextCase{"?", true},
        QueryTextCase{"", false}, QueryTextCase{"   ", false},
        QueryTextCase{"*RST;*CLS", false}));

// -------------------------------------------------------------- hex dump

TEST(HexDumpTest, SixteenBytesALineWithTheirPrintableForm) {
  // An anonymous temporary file that disappears when closed, so the dump can be read back without
  // leaving anything on disk.
  std::FILE *out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  HexDump dump(out);
  // Three bytes here and sixteen in the next call make 19. The first row must take 3 + 13 bytes
  // across the two calls, leaving 3 for the row at offset 0x10, so this catches a dump that starts
  // a new row with each add.
  dump.add(std::string("#15", 3));
  dump.add(std::string("abcdefghijklm\n\x01\xff", 16));
  // The last row holds only 3 of its 16 bytes, so it cannot be complete before finish is called.
  // Its hex column is padded to keep the text column aligned.
  dump.finish();
  // C requires a repositioning call between writing to a stream and reading from it; this one also
  // moves back to the start.
  std::rewind(out);
  char text[512] = {};
  const std::size_t n = std::fread(text, 1, sizeof text - 1, out);
  std::fclose(out);
  EXPECT_EQ(std::string(text, n),
            "00000000  23 31 35 61 62 63 64 65  66 67 68 69 6a 6b 6c 6d  "
            "|#15abcdefghijklm|\n"
            "00000010  0a 01 ff                                          "
            "|...|\n");
}

TEST(HexDumpTest, ALimitShowsTheFirstBytesAndCountsTheRest) {
  std::FILE *out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  // The limit counts bytes, not rows: of the ten added, 4 are printed and 10 - 4 = 6 are reported
  // as left out.
  HexDump dump(out, 4);
  dump.add("abcdefghij");
  dump.finish();
  std::rewind(out);
  char text[512] = {};
  const std::size_t n = std::fread(text, 1, sizeof text - 1, out);
  std::fclose(out);
  EXPECT_EQ(std::string(text, n),
            "00000000  61 62 63 64                                       "
            "|abcd|\n"
            "... 6 more byte(s) not shown\n");
}

// ------------------------------------------------------------- escapes

struct EscapeCase {
  std::string typed;
  std::string bytes;
  friend std::ostream &operator<<(std::ostream &os, const EscapeCase &c) {
    return os << "'" << c.typed << "'";
  }
};

class EscapesTest : public ::testing::TestWithParam<EscapeCase> {};

// Checks decoding, then a round trip. The displayed text need not equal what was typed, only
// decode to the same bytes: the two bytes backslash and n must be shown with the backslash
// doubled, or they would come back as a newline.
TEST_P(EscapesTest, DecodesAndShowsBack) {
  const EscapeCase &c = GetParam();
  EXPECT_EQ(unescape(c.typed), c.bytes);
  // What is shown decodes to the same bytes again.
  EXPECT_EQ(unescape(escapeForDisplay(c.bytes)), c.bytes);
}

// A hex escape takes one or two digits, so "\\xf" is the byte 0x0f, while "\\xg" has no digit and
// stays as typed. The NUL case needs the explicit count, because a string built from the literal
// alone would end at that byte and be empty.
INSTANTIATE_TEST_SUITE_P(
    Texts, EscapesTest,
    ::testing::Values(
        EscapeCase{"*IDN?", "*IDN?"}, EscapeCase{"a\\nb", "a\nb"},
        EscapeCase{"\\r\\n", "\r\n"}, EscapeCase{"tab\\t", "tab\t"},
        EscapeCase{"\\0", std::string(1, '\0')}, EscapeCase{"\\x41\\x4a", "AJ"},
        EscapeCase{"\\xf", "\x0f"}, EscapeCase{"\\\\n", "\\n"},
        // Backslashes that start no escape stay, so paths pass unharmed.
        EscapeCase{"C:\\data\\q", "C:\\data\\q"}, EscapeCase{"end\\", "end\\"},
        EscapeCase{"\\xg", "\\xg"}));

// A newline keeps its short escape; 0x01 and 0xff have none and are written as two hex digits.
TEST(EscapesTest, DisplaysNonPrintingBytesAsHex) {
  EXPECT_EQ(escapeForDisplay(std::string("a\n\x01\xff", 4)), "a\\n\\x01\\xff");
}

// ------------------------------------------------------ statuses, reasons

TEST(StatusNameTest, NamesEveryStatusOfTheHeader) {
  // The codes have gaps, so 1 lies inside the range yet has no name. It and a negative value must
  // give the fallback text rather than a null pointer or a neighbour's name.
  const std::pair<int, const char *> rows[] = {{0, "ZT_OK"},
                                               {3, "ZT_BAD_ADDRESS"},
                                               {4, "ZT_BAD_SESSION"},
                                               {5, "ZT_BAD_PARAMETER"},
                                               {6, "ZT_NO_CONNECTION"},
                                               {8, "ZT_NOT_SUPPORTED"},
                                               {9, "ZT_NO_RESOURCES"},
                                               {15, "ZT_TIMEOUT"},
                                               {16, "ZT_OVERFLOW"},
                                               {17, "ZT_IO_ERROR"},
                                               {22, "ZT_NOT_IMPLEMENTED"},
                                               {28, "ZT_IN_PROGRESS"},
                                               {1, "unknown status"},
                                               {-1, "unknown status"}};
  for (const auto &[status, name] : rows) {
    // Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
    EXPECT_STREQ(statusName(status), name) << status;
  }
  EXPECT_EQ(describeStatus(6), "status 6 (ZT_NO_CONNECTION)");
}

// Named bits are listed from the lowest up: 3 is 1 + 2, hence "size, term byte". Bits without a
// name are gathered in one closing entry, so 0x14, which is 4 + 0x10, still shows that something
// more was set.
TEST(StatusNameTest, DescribesReasonBits) {
  EXPECT_EQ(describeReason(0), "0x0 (none)");
  EXPECT_EQ(describeReason(1), "0x1 (size)");
  EXPECT_EQ(describeReason(3), "0x3 (size, term byte)");
  EXPECT_EQ(describeReason(4), "0x4 (term char)");
  EXPECT_EQ(describeReason(0x14), "0x14 (term char, unknown bits)");
}

// --------------------------------------------------------- module search

TEST(ModuleLocatorTest, AnExplicitPathIsTakenAsItIs) {
  // The path is returned as found although nothing is expected to exist there, so a wrong path
  // shows up when the module is loaded, not in the search.
  const ModuleSearch s = locateModule("/no/such/module.so");
  ASSERT_TRUE(s.found);
  EXPECT_EQ(*s.found, "/no/such/module.so");
}

TEST(ModuleLocatorTest, BesideTheExecutableEveryCandidateIsAbsolute) {
  // The variable is dealt with first so that a value in the environment of the test run does not
  // decide the search under test.
  zt::testing::setEnvironment("ZTSOCK_MODULE", std::nullopt);
  const ModuleSearch s = locateModule("");
  // Without this the loop below would pass on an empty list and prove nothing.
  ASSERT_FALSE(s.tried.empty());
  for (const std::string &t : s.tried) {
    EXPECT_TRUE(std::filesystem::path(t).is_absolute()) << t;
  }
  EXPECT_FALSE(executableDirectory().empty());
}

// ------------------------------------------------------------ the bench

TEST(LatencySamplesTest, PercentilesByNearestRank) {
  LatencySamples s;
  // Added from 100 down to 1, so the percentiles come out right only if they go by value and not
  // by order of arrival. With 100 samples, the nearest rank for 50 percent is the 50th smallest,
  // which is 50.
  for (int i = 100; i >= 1; --i) s.micros.push_back(i);
  s.seconds = 2;
  EXPECT_EQ(s.percentile(50), 50);
  EXPECT_EQ(s.percentile(99), 99);
  EXPECT_EQ(s.percentile(100), 100);
  // Zero percent has no rank of its own and yields the smallest sample.
  EXPECT_EQ(s.percentile(0), 1);
  // The rate is the number of samples over the elapsed time: 100 / 2 = 50.
  EXPECT_DOUBLE_EQ(s.perSecond(), 50);
  // With no samples both figures are 0, so an empty run can still be reported.
  EXPECT_EQ(LatencySamples{}.percentile(50), 0);
  EXPECT_EQ(LatencySamples{}.perSecond(), 0);
}

// The inputs are unsorted on purpose. An even count averages the middle two, here (2 + 3) / 2 =
// 2.5, and an empty list gives 0.
TEST(LatencySamplesTest, MedianOfAnOddAndAnEvenCountAndOfNothing) {
  EXPECT_EQ(median({3, 1, 2}), 2);
  EXPECT_EQ(median({4, 1, 3, 2}), 2.5);
  EXPECT_EQ(median({}), 0);
}

TEST(BenchReportTest, RowsShowDriverBesidePlainWithTheirRatio) {
  BenchReport r;
  r.bench = "calls";
  r.heading = "ztsock bench: 127.0.0.1:1";
  // The third value is the driver's figure and the fourth the plain one; the ratio is the former
  // over the latter, 11 / 10 = 1.10. The second row has a plain figure of 0, to cover the division
  // that must not take place.
  r.rows = {{"a", "a (us)", 11, 10}, {"c", "c", 5, 0}};
  const std::string table = r.table();
  EXPECT_NE(table.find("ztsock bench: 127.0.0.1:1"), std::string::npos);
  EXPECT_NE(table.find("1.10"), std::string::npos) << table;
  // The tool shows figures; judging them is not its business.
  EXPECT_EQ(table.find("goal"), std::string::npos) << table;

  std::string error;
  // The output is parsed rather than compared as text, so layout may change freely while names,
  // values and validity stay fixed.
  const auto doc = test::parseJson(r.json(), &error);
  ASSERT_TRUE(doc) << error << "\n" << r.json();
  EXPECT_EQ((*doc)["bench"].text, "calls");
  const auto &rows = (*doc)["results"].items;
  // Stops here on a wrong count, since the lines below index both rows.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["name"].text, "a");
  EXPECT_EQ(rows[0]["label"].text, "a (us)");
  EXPECT_DOUBLE_EQ(rows[0]["ratio"].number, 1.1);
  EXPECT_EQ(rows[1]["ratio"].number, 0);  // no plain figure: no ratio
  for (const auto &row : rows) EXPECT_FALSE(row.has("goal")) << r.json();
  EXPECT_FALSE(doc->has("goals_met")) << r.json();
}

TEST(BenchReportTest, FactsKeepTheirKindAndCountsStayExact) {
  BenchReport r;
  // 64 << 20 is 67108864, passed as a double. Common default formatting with six significant
  // digits would turn it into 6.71089e+07 and lose the exact count.
  r.facts = {{"bulk_bytes", static_cast<double>(std::uint64_t{64} << 20)},
             {"quick", true},
             {"resource", std::string("127.0.0.1:1")}};
  std::string error;
  const auto doc = test::parseJson(r.json(), &error);
  ASSERT_TRUE(doc) << error << "\n" << r.json();
  // Searches the raw text because the parsed number would be the same in exponent form. The comma
  // in the pattern also pins the end of the number, so no decimals may follow.
  EXPECT_NE(r.json().find("\"bulk_bytes\": 67108864,"), std::string::npos)
      << r.json();
  EXPECT_EQ((*doc)["bulk_bytes"].number, 67108864);
  // The kind is checked apart from the value so that a flag written as 1 or as a quoted word does
  // not pass.
  EXPECT_EQ((*doc)["quick"].kind, test::JsonValue::Kind::kBool);
  EXPECT_TRUE((*doc)["quick"].boolean);
  EXPECT_EQ((*doc)["resource"].text, "127.0.0.1:1");
}

TEST(BenchReportTest, FiguresAndNotesInTheTableAndTheJson) {
  BenchReport r;
  r.figuresHeading = "200 idle device sessions";
  // Figures stand alone, without a plain counterpart or a ratio. The table prints 0.5 with three
  // decimals, while the JSON keeps it as a number.
  r.figures = {{"cpu", "cpu (%)", 0.5}, {"close", "close (ms)", 80}};
  r.notes = {"one note"};
  const std::string table = r.table();
  EXPECT_NE(table.find("200 idle device sessions"), std::string::npos) << table;
  EXPECT_NE(table.find("0.500"), std::string::npos) << table;
  EXPECT_NE(table.find("note: one note"), std::string::npos) << table;

  std::string error;
  const auto doc = test::parseJson(r.json(), &error);
  ASSERT_TRUE(doc) << error << "\n" << r.json();
  const auto &figures = (*doc)["figures"].items;
  ASSERT_EQ(figures.size(), 2u);
  EXPECT_EQ(figures[0]["name"].text, "cpu");
  EXPECT_EQ(figures[0]["value"].number, 0.5);
  EXPECT_FALSE(figures[0].has("goal")) << r.json();
  EXPECT_EQ(figures[1]["value"].number, 80);
  EXPECT_EQ((*doc)["notes"].items.at(0).text, "one note");
}

// An empty report must still be valid JSON with its lists present, so a reader can loop over
// figures without a special case. In the table, the note prefix appears only when there is a note.
TEST(BenchReportTest, NoFiguresIsAnEmptyList) {
  BenchReport r;
  std::string error;
  const auto doc = test::parseJson(r.json(), &error);
  ASSERT_TRUE(doc) << error << "\n" << r.json();
  EXPECT_EQ((*doc)["figures"].kind, test::JsonValue::Kind::kArray);
  EXPECT_TRUE((*doc)["figures"].items.empty());
  EXPECT_TRUE((*doc)["notes"].items.empty());
  EXPECT_EQ(r.table().find("note:"), std::string::npos) << r.table();
}

struct IdleFitCase {
  // The descriptor limit of the whole process, including the 64 held back from the sessions.
  std::uint64_t limit;
  int requested;
  int expected;
  friend std::ostream &operator<<(std::ostream &os, const IdleFitCase &c) {
    return os << "limit " << c.limit << ", " << c.requested << " asked";
  }
};

class IdleSessionsWithinTest : public ::testing::TestWithParam<IdleFitCase> {};

TEST_P(IdleSessionsWithinTest, TheMostThatFitTheDescriptorLimit) {
  const IdleFitCase &c = GetParam();
  // The result is capped by the request as well as by the limit, so asking for 0 gives 0 however
  // high the limit is.
  const int fit = idleSessionsWithin(c.limit, c.requested);
  EXPECT_EQ(fit, c.expected);
  // Whatever it says fits does, and one more would not (unless all fit).
  if (fit > 0) {
    // For a limit of 1024 the answer is 160: 160 * 5 + 80 * 2 = 960, and 960 + 64 is exactly 1024.
    // A result of 0 is left out, as no session then has to fit.
    EXPECT_LE(idleDescriptors(fit) + 64, c.limit);
  }
  // Shows that the answer is not too low: at limit 1030, 161 sessions would take 967 + 64 = 1031.
  // When the full request fits, this is skipped, because the request set the cap and one more
  // might well fit.
  if (fit < c.requested) {
    EXPECT_GT(idleDescriptors(fit + 1) + 64, c.limit);
  }
}

// 64 descriptors are kept for the rest of the process; a session takes 5,
// every other one (the first included) 2 more for its control connection.
INSTANTIATE_TEST_SUITE_P(
    Limits, IdleSessionsWithinTest,
    ::testing::Values(IdleFitCase{20000, 1000, 1000},  // 6000 + 64
                      IdleFitCase{6064, 1000, 1000},   // exactly
                      IdleFitCase{6063, 1000, 999},    // 999: 5995 + 64
                      IdleFitCase{1024, 1000, 160},    // 160: 960 + 64
                      IdleFitCase{1030, 1000, 160},    // 161 would take 967
                      IdleFitCase{1031, 1000, 161},    //
                      IdleFitCase{70, 1000, 0},        // 1 takes 7
                      IdleFitCase{71, 1000, 1},        //
                      IdleFitCase{64, 1000, 0},        // nothing beyond
                      IdleFitCase{20000, 0, 0}));

TEST(BenchReportTest, JsonEscapesWhatItQuotes) {
  BenchReport r;
  // Holds a quote, a backslash and a newline, the characters that would end or invalidate a JSON
  // string if written raw. Getting the same text back from the parser shows that they were escaped
  // once, not dropped or doubled.
  const std::string resource = "we\"ird\\host\n:1";
  r.facts = {{"resource", resource}};
  r.notes = {"a \"quoted\" note"};
  std::string error;
  const auto doc = test::parseJson(r.json(), &error);
  ASSERT_TRUE(doc) << error << "\n" << r.json();
  EXPECT_EQ((*doc)["resource"].text, resource);
  EXPECT_EQ((*doc)["notes"].items.at(0).text, r.notes[0]);
}

}  // namespace
}  // namespace zt::tool
