/*
 * Tests the criterion parser from the bottom up: stream reads and error locations, then ports,
 * addresses, tags, flags and patterns, and finally whole documents through Parse and Save. Most
 * tests are tables that run a text through a reader and compare either the rewritten text or an
 * error code. Text supplies a stream with its client and context, Written turns an element back
 * into text, and Failure and Code reduce an exception to its type and position. Expected columns
 * are 1-based, so changing an input string usually means counting them again.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "Criterion.h"

using namespace kstr::PolicyBroker::ProtocolParser;
using kstr::refcnt_ptr;
using PE = ParsingException;

namespace {

// Collects warnings instead of acting on them, so a test can check their number, type and place
// after parsing.
class Client : public ParsingClient {
 public:
  explicit Client(bool compat = true) : m_compat(compat) {}
  void OnWarning(const ParsingException& w) const override { m_warnings.push_back(w); }
  bool PreParserCompatibility() const override { return m_compat; }
  bool m_compat;
  // Mutable because OnWarning is const in the interface.
  mutable std::vector<ParsingException> m_warnings;
};

// A stream over `text` for the life of the object.
struct Text {
  // The order of the members matters: context and str point into text, and context is given
  // client, so both must be constructed first. The constructor copies its argument, so a temporary
  // string may be passed.
  explicit Text(const std::string& t, bool compat = true, int version = 0)
      : text(t), client(compat), context(text.data(), client), str(text.data(), text.data() + text.size(), context) {
    str.SetVersion(version);
  }
  std::string Rest() const { return std::string(str.begin(), str.end()); }
  std::string text;
  Client client;
  ParsingContext context;
  InputStream str;
};

std::string Printed(const PE& e) {
  std::ostringstream os;
  os << e;
  return os.str();
}

std::string Str(const std::vector<unsigned char>& v) { return std::string(v.begin(), v.end()); }

template <class T>
std::string Written(const T& element) {
  // Starts from an empty buffer, so the result is exactly what SaveTo wrote.
  std::vector<unsigned char> out;
  OutputStream os(out);
  element.SaveTo(os);
  return Str(out);
}

// "type@line,col" of an error, the type in hexadecimal.
std::string Code(const PE& e) {
  std::ostringstream os;
  os << std::hex << e.GetType() << std::dec << "@" << e.GetLocation().Line() << "," << e.GetLocation().LinePosition();
  return os.str();
}

// Runs `read` on `text`: "" when it succeeds, else "type@line,col".
std::string Failure(const std::string& text, const std::function<void(InputStream&)>& read, bool compat = true,
                    int version = 0) {
  Text t(text, compat, version);
  try {
    read(t.str);
  } catch (const PE& e) {
    // Only ParsingException becomes a code; another exception type leaves this function and fails
    // the test.
    return Code(e);
  }
  return "";
}

std::vector<unsigned char> Bytes(const std::string& s) { return std::vector<unsigned char>(s.begin(), s.end()); }

}  // namespace

TEST(ProtocolParserStreamTest, LinesAndLocations) {
  Text crlf("ab\r\ncd\ref\n  \nx");
  EXPECT_EQ("ab", crlf.str.ReadLine().str());
  InputStream cd = crlf.str.ReadLine();
  EXPECT_EQ("cd", cd.str());
  EXPECT_EQ(2u, cd.Location().Line());
  EXPECT_EQ(5u, cd.Location().CharPosition()) << "CR LF is one line end, but two characters";
  InputStream ef = crlf.str.ReadLine();
  EXPECT_EQ("ef", ef.str()) << "a lone CR ends a line";
  EXPECT_EQ(3u, ef.Location().Line());
  EXPECT_EQ(1u, ef.Location().LinePosition());
  EXPECT_EQ(" ", crlf.str.ReadLine().str()) << "a blank line keeps one blank";
  EXPECT_EQ("x", crlf.str.ReadLine().str());
  EXPECT_TRUE(crlf.str.Eof());

  Text first("abc");
  const InputLocation at = first.str.Location();
  EXPECT_EQ(1u, at.Line());
  EXPECT_EQ(1u, at.LinePosition());
  EXPECT_EQ(1u, at.CharPosition());
}

TEST(ProtocolParserStreamTest, FieldReadsTable) {
  struct Case {
    const char* text;
    std::function<std::string(InputStream&)> read;
    const char* result;
    const char* rest;
  };
  static const char* const kKeywords[] = {" or ", " and "};
  auto field = [](InputStream& s) { return s.ReadField().str(); };
  auto comma = [](InputStream& s) { return s.ReadField(",").str(); };
  auto list = [](InputStream& s) { return s.ReadComplexField('[', ']').str(); };
  auto keyword = [](InputStream& s) { return s.ReadField(std::begin(kKeywords), std::end(kKeywords)).str(); };
  auto range = [](InputStream& s) {
    auto r = s.ReadRange();
    // HasContext tells a missing second part from an empty one.
    return r.first.str() + "|" + (r.second.HasContext() ? r.second.str() : "<none>");
  };
  // Both the field and what is left in the stream are checked, because the next read starts there.
  // "[[1]]" stops at the first ']', so brackets do not nest. "x and y or z" is cut at " and "
  // though " or " comes first in kKeywords: the earliest match in the text wins, and its leading
  // blank is consumed.
  const Case cases[] = {
      {" abc  def", field, "abc", "def"},
      {"a , b", comma, "a", " b"},
      {"[ 1, 2 ]x", list, "1, 2", "x"},
      {"80,443", list, "80,443", ""},
      {"[[1]]", list, "[1", "]"},
      {"7", range, "7|<none>", ""},
      {"7 - 9", range, "7|9", ""},
      {"x and y or z", keyword, "x", "and y or z"},
      {"X OR y", keyword, "X", "OR y"},
      {"no keyword here ", keyword, "no keyword here", ""},
  };
  for (const Case& c : cases) {
    Text t(c.text);
    EXPECT_EQ(c.result, c.read(t.str)) << c.text;
    EXPECT_EQ(c.rest, t.Rest()) << c.text;
  }
}

TEST(ProtocolParserStreamTest, ErrorsTable) {
  struct Case {
    const char* text;
    std::function<void(InputStream&)> read;
    const char* failure;
  };
  auto comma = [](InputStream& s) { s.ReadField(","); };
  auto list = [](InputStream& s) { s.ReadComplexField('[', ']'); };
  auto range = [](InputStream& s) { s.ReadRange(); };
  auto port = [](InputStream& s) {
    unsigned short v = 7;
    ReadInteger(s, v, 10);
  };
  auto nothing = [](InputStream& s) { s.EnsureNothingLeft(); };
  // A failed number is reported where the read began, so "  abc" gives column 1, while
  // EnsureNothingLeft skips the blank and reports the x at column 2. 65535 is the largest value
  // that fits the unsigned short target.
  const Case cases[] = {
      {",b", comma, "2@1,1"},       {"[1, 2", list, "3@1,2"},   {"-9", range, "4@1,1"},
      {"7-", range, "2@1,3"},       {"  abc", port, "4003@1,1"}, {"70000", port, "4003@1,1"},
      {"65535", port, ""},          {"   ", nothing, ""},       {" x", nothing, "1@1,2"},
      {"", port, "2@1,1"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.failure, Failure(c.text, c.read)) << c.text;

  Text t("abc");
  unsigned short target = 7;
  EXPECT_THROW(ReadInteger(t.str, target, 10), PE);
  EXPECT_EQ(7, target) << "a failed read leaves the target alone";
  Text other("x");
  // A checkpoint is tied to the stream it came from, and Reset refuses one taken from another
  // text.
  EXPECT_THROW(t.str.Reset(InputStream::Checkpoint(other.str)), std::logic_error);
  Text empty("  ");
  EXPECT_THROW(empty.str.LeadingChar(), std::logic_error);
}

TEST(ProtocolParserStreamTest, PrintedForms) {
  // InputLocation takes character, line and column in that order, but only line and column are
  // printed: (30, 2, 17) appears as (2,17).
  EXPECT_EQ("(1,5) : error ERR0003: Syntax error: opened bracket is not matched by a closing one\n",
            Printed(PE(PE::NoClosingBracket, InputLocation(5, 1, 5))));
  EXPECT_EQ("(2,17) : error ERR4003: Semantic error: field content is incorrect/invalid\n",
            Printed(PE(PE::BadFieldContent, InputLocation(30, 2, 17))));
  // 0xC001 masked with 0xC000 leaves Reserved2, a category without a printed name, and no
  // description matches the type either.
  EXPECT_EQ("(1,1) : error ERRC001: Unknown error category: <no error description found>\n",
            Printed(PE(static_cast<PE::Type>(0xC001), InputLocation())));
}

TEST(ProtocolParserElementsTest, PortListsTable) {
  struct Case {
    const char* text;
    const char* written;  // or the failure "type@line,col"
    std::size_t count;
  };
  // One entry, bracketed or not, is written bare, and two or more get brackets. A comma before the
  // closing bracket is accepted, but an empty entry between two commas is a missing field.
  const Case cases[] = {
      {"80", "80", 1},
      {"[80]", "80", 1},
      {"80,443", "[80, 443]", 2},
      {"[80, 1000-2000]", "[80, 1000-2000]", 2},
      {"[any]", "any", 0},
      {"ANY", "any", 0},
      {"any", "any", 0},
      {"[80, ]", "80", 1},
      {"[any, 80]", "1@1,7", 0},
      {"[]", "4001@1,1", 0},
      {"[80,,90]", "2@1,5", 0},
      {"[90-80]", "4003@1,2", 0},
      {"[80 90]", "1@1,5", 0},
      {"[80-90 95]", "80-90", 1},
      {"[80-70000]", "4003@1,5", 0},
  };
  // The one expected column covers both outcomes: text that parses when an error was expected is
  // compared with the error code and fails, and the reverse fails too.
  for (const Case& c : cases) {
    Text t(c.text);
    try {
      PortList ports(t.str);
      EXPECT_EQ(c.written, Written(ports)) << c.text;
      EXPECT_EQ(c.count, ports.size()) << c.text;
    } catch (const PE& e) {
      EXPECT_EQ(c.written, Code(e)) << c.text;
    }
  }
}

TEST(ProtocolParserElementsTest, AddressListsTable) {
  struct Case {
    const char* text;
    int version;
    const char* written;
  };
  const Case cases[] = {
      {"Int_Net", 4, "int_net"},
      {"[10.0.0.1, int_net]", 4, "10.0.0.1"},
      {"[::1]", 3, "ext_net"},
      {"10.0.0.0/8", 4, "ext_net"},
      {"[0.0.0.0, ::1-::2]", 4, "int_net"},
      {"10.0.0.1-10.0.0.1", 4, "10.0.0.1"},
      {"10.0.0.1-10.0.0.255", 4, "10.0.0.1-10.0.0.255"},
      {"::1", 4, "::1"},
      {"::1-::1", 4, "::1-::1"},
      {"[10.0.0.1, 10.0.0.5-10.0.0.9, ::1]", 4, "[10.0.0.1, 10.0.0.5-10.0.0.9, ::1]"},
      {"any", 4, "any"},
  };
  for (const Case& c : cases) {
    Text t(c.text, true, c.version);
    AddressList list(t.str, false);
    EXPECT_EQ(c.written, Written(list)) << c.text;
  }

  Text whole("0.0.0.0-255.255.255.255", true, 4);
  AddressList all(whole.str, false);
  ASSERT_EQ(1u, all.size());
  // The count is 4294967295 - 0 + 1, one more than 32 bits can hold.
  EXPECT_EQ(4294967296u, all.begin()->Count());
  EXPECT_EQ("0.0.0.0-255.255.255.255", Written(all));

  EXPECT_EQ("4003@1,2", Failure("[::zz]", [](InputStream& s) { AddressList l(s, false); }, true, 4));
  EXPECT_EQ("4001@1,1", Failure("[]", [](InputStream& s) { AddressList l(s, false); }, true, 4));

  Text named("[localhost]", true, 4);
  AddressList resolved(named.str, true);
  EXPECT_GT(resolved.size() + resolved.sizeV6(), 0u);
  for (auto it = resolved.begin(); it != resolved.end(); ++it) EXPECT_EQ(0x7F000001u, it->First());
  Text unresolved("[localhost]", true, 4);
  AddressList dropped(unresolved.str, false);
  EXPECT_EQ("any", Written(dropped));
}

TEST(ProtocolParserElementsTest, Tags) {
  const TagBase tag(5, 3, 2);
  // Id 5 uses the layout with 10-bit indexes: 5 shifted by 20 bits, 3 shifted by 10, plus 2, gives
  // 0x500C02.
  EXPECT_EQ(0x500C02u, tag.GetValue());
  Text t(Written(tag));
  const TagBase read(t.str);
  EXPECT_EQ(0x500C02u, read.GetValue());
  // The text carries only the value, so the id reads back as 0 and the 8-bit layout applies: the
  // criterion index is the byte 0x0C, or 12, not 3.
  EXPECT_EQ(12u, read.GetCriterionIdx());
  EXPECT_EQ(2u, read.GetPatternsIdx());
  try {
    // 40000 lies above 32767, so the indexes have 8 bits and 256 is one too many. The message is
    // checked because a bad id throws the same exception type.
    TagBase(40000, 256, 0);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ("criterion index is out of range", e.what());
  }
  EXPECT_THROW(TagBase(70000, 0, 0), std::invalid_argument);
  EXPECT_THROW(TagBase(5, 0, 1024), std::invalid_argument);
}

TEST(ProtocolParserPatternsTest, FlagsTable) {
  struct Case {
    const char* text;
    const char* written;  // "" for no conditions, else the text or the failure
  };
  // Flag names are case sensitive while "any" is not. The empty list is reported behind its
  // closing bracket, at column 3.
  const Case cases[] = {
      {"[syn !ack, fin]", "[syn !ack, fin]"},
      {"syn", "[syn]"},
      {"SYN", "4003@1,1"},
      {"[! syn]", "4003@1,3"},
      {"[any]", ""},
      {"Any", ""},
      {"[]", "4001@1,3"},
      {"[syn,,ack]", "2@1,6"},
  };
  for (const Case& c : cases) {
    Text t(c.text);
    try {
      TCPFlagConditions flags(t.str);
      // Written would throw std::logic_error for an empty collection, so size() is tested first.
      EXPECT_EQ(c.written, flags.size() ? Written(flags) : std::string()) << c.text;
    } catch (const PE& e) {
      EXPECT_EQ(c.written, Code(e)) << c.text;
    }
  }
}

TEST(ProtocolParserPatternsTest, CompatibilityModeCollection) {
  // The first signature holds a blank, which compatibility mode keeps: it runs up to " and " and
  // is stored escaped.
  const std::string line = "c02 packetData[0-3]=abc def and streamData[0-10]#xyz packetCount=4";
  Text t(line);
  Patterns p(t.str);
  ASSERT_EQ(2u, p.size());
  EXPECT_EQ(4u, p.GetMaxPacketCount());
  // The iterator yields a pointer to an OR group, whose own iterator yields a pointer to a
  // Pattern; the two leading stars undo the inner iterator and that pointer.
  const Pattern& first = **(*p.begin())->begin();
  EXPECT_EQ(Pattern::PacketData, first.GetType());
  ASSERT_EQ(1u, first.size());
  EXPECT_EQ("0x61626320646566", first.begin()->GetValue());
  EXPECT_EQ("abc def", first.begin()->Unescape());
  const Pattern& second = **(*(p.begin() + 1))->begin();
  EXPECT_TRUE(second.IsNegated());
  EXPECT_EQ(10u, second.GetRange().Last());
  ASSERT_EQ(1u, t.client.m_warnings.size());
  EXPECT_EQ(PE::SpaceInSignature, t.client.m_warnings[0].GetType());
  EXPECT_EQ(24u, t.client.m_warnings[0].GetLocation().LinePosition()) << "at the blank";
  EXPECT_EQ("c02 packetData[0-3]=0x61626320646566 and streamData[0-10]#xyz packetCount=4", Written(p));

  // Without compatibility mode the signature ends at the blank, so "def" at column 25 is taken for
  // a connecting word and rejected.
  EXPECT_EQ("4003@1,25", Failure(line, [](InputStream& s) { Patterns q(s); }, false));
}

TEST(ProtocolParserPatternsTest, GroupsAndHeaderPatterns) {
  Text t("5 (packet[0-9]=a or packet[0-9]=b) and header[0-0]=<Host x y>");
  Patterns p(t.str);
  ASSERT_EQ(2u, p.size());
  EXPECT_EQ(2u, (*p.begin())->size());
  const Pattern& header = **(*(p.begin() + 1))->begin();
  EXPECT_EQ(Pattern::HTTPHeader, header.GetType());
  ASSERT_EQ(2u, header.size());
  EXPECT_EQ("Host", header.begin()->GetValue());
  // The second header signature takes everything up to '>', so "x y" is one signature and is
  // escaped to 78 20 79.
  EXPECT_EQ("0x782079", (header.begin() + 1)->GetValue());
  EXPECT_EQ("5 (packet[0-9]=a or packet[0-9]=b) and header[0-0]=<Host 0x782079>", Written(p));

  Text strict("5 (packet[0-9]=a or packet[0-9]=b) and header[0-0]=<Host x>", false);
  Patterns q(strict.str);
  // Outside compatibility mode a signature runs to the next blank, so it takes the closing
  // parenthesis with it: 62 29.
  EXPECT_EQ("0x6229", ((*q.begin())->begin() + 1)->get()->begin()->GetValue()) << "\"b)\" escaped";

  Text abc("1 header[0-0]=<a b c>");
  Patterns r(abc.str);
  const Pattern& h = **(*r.begin())->begin();
  ASSERT_EQ(2u, h.size());
  EXPECT_EQ("a", h.begin()->GetValue());
  EXPECT_EQ("0x622063", (h.begin() + 1)->GetValue());

  // The same three words that make two signatures in a header pattern make three here. The blanks
  // around '=' are accepted and not written back.
  Text three("1 packet[0-9]=<a b c> packetCount = 7");
  Patterns s(three.str);
  EXPECT_EQ(3u, (**(*s.begin())->begin()).size());
  EXPECT_EQ(7u, s.GetMaxPacketCount());
  EXPECT_EQ("1 packet[0-9]=<a b c> packetCount=7", Written(s));

  Text open("1 packet[0-9]=<a b");
  Patterns u(open.str);
  EXPECT_EQ(2u, (**(*u.begin())->begin()).size()) << "a missing '>' ends the list at the line's end";

  Text e9(std::string("1 packet[0-9]=a\xE9"), false);
  Patterns v(e9.str);
  // A byte above 0x7F checks that escaping works on unsigned values: E9 must give the digits e9.
  EXPECT_EQ("0x61e9", (**(*v.begin())->begin()).begin()->GetValue());
}

TEST(ProtocolParserPatternsTest, PatternErrorsAndUnescape) {
  Text upper("1 Packet[0-9]=a");
  EXPECT_EQ("1 packet[0-9]=a", Written(Patterns(upper.str)));
  auto read = [](InputStream& s) { Patterns p(s); };
  EXPECT_EQ("4003@1,3", Failure("1 udp[0-9]=a", read));
  EXPECT_EQ("4003@1,10", Failure("1 packet[9-5]=a", read));
  // Compares just the first character of the code, so the column of the error is not fixed by this
  // test.
  EXPECT_EQ("4", Failure("1 packet[5]=a", read).substr(0, 1));
  EXPECT_EQ("4003@1,14", Failure("1 packet[0-9]a", read));
  // Run without compatibility mode, where the signature ends after "a"; with it, " xor " is no
  // signature end and the whole remainder would become one signature.
  EXPECT_EQ("4003@1,17", Failure("1 packet[0-9]=a xor packet[0-1]=b", read, false));
  EXPECT_EQ("2@1,2", Failure("1", read));

  EXPECT_EQ("ABC", Signature("0x414243").Unescape());
  EXPECT_EQ(std::string("\x41\x42\x04", 3), Signature("0x41424").Unescape());
  // Two characters are too few for IsEscaped, so "0x" is plain text and comes back unchanged.
  EXPECT_EQ("0x", Signature("0x").Unescape());
  EXPECT_THROW(Signature("0xZZ").Unescape(), std::invalid_argument);
  EXPECT_THROW(Signature(""), std::invalid_argument);

  Pattern header(Pattern::HTTPHeader, false, DataRange(0, 0));
  header.Add(Signature("Host"));
  // The second signature of a header pattern may hold blanks, so only the third Add fails, on the
  // limit of two.
  header.Add(Signature("a b"));
  EXPECT_THROW(header.Add(Signature("c")), std::invalid_argument);
  Pattern packet(Pattern::PacketAll, false, DataRange(0, 0));
  EXPECT_THROW(packet.Add(Signature("a b")), std::invalid_argument);
  EXPECT_THROW(Written(Pattern(Pattern::PacketAll, false, DataRange(0, 0))), std::logic_error);
}

TEST(ProtocolParserCriterionTest, DocumentsTable) {
  Client client;
  struct Case {
    const char* text;
    const char* failure;
  };
  const Case cases[] = {
      {"", "(1,1) : error ERR0002: Syntax error: expected field is missing\n"},
      {"5 1 X", "(1,1) : error ERR4002: Semantic error: unsupported version\n"},
      {"x 1 X", "(1,1) : error ERR4003: Semantic error: field content is incorrect/invalid\n"},
      {"4 1 X", "(1,6) : error ERR0002: Syntax error: expected field is missing\n"},
      {"3 1 X", "(1,6) : error ERR0002: Syntax error: expected field is missing\n"},
      {"3 1 X\n500000 any any => any any", "(2,16) : error ERR4003: Semantic error: field content is incorrect/invalid\n"},
      {"3 1 X\n1 any any -> any any\n2 packet[0-1]=a\n\n",
       "(4,1) : error ERR0002: Syntax error: expected field is missing\n"},
  };
  for (const Case& c : cases) {
    try {
      Parse(Bytes(c.text), client, false);
      ADD_FAILURE() << c.text;
    } catch (const PE& e) {
      EXPECT_EQ(c.failure, Printed(e)) << c.text;
    }
  }

  // Under version 3 the trailing 7 is not taken as the user, which stays 0, and it is missing from
  // the saved text. The CR LF is saved as a plain line feed.
  refcnt_ptr<Criterion> v3 = Parse(Bytes("3 10 X 7\r\n1 any any -> any any\n"), client, false);
  EXPECT_EQ(0, v3->GetWhichUser());
  EXPECT_EQ(0u, v3->GetPatterns().size());
  EXPECT_EQ("3 10 X\n1 any any -> any any", [&] {
    std::vector<unsigned char> out;
    Save(*v3, out);
    return Str(out);
  }());
}

TEST(ProtocolParserCriterionTest, SampleDocumentRoundTrip) {
  Client client;
  const std::string sample =
      "4 50 X 1\n500000 [10.0.0.0-10.0.0.255] any -> any [80, 8080] [syn !ack]\n500001 header[0-0]=<Host x> "
      "packetCount=3";
  refcnt_ptr<Criterion> c = Parse(Bytes(sample), client, false);
  EXPECT_EQ(4, c->GetGenerationVersion());
  EXPECT_EQ(50, c->GetConfidenceLevel());
  EXPECT_EQ("X", c->GetDependentProtocol());
  EXPECT_EQ(1, c->GetWhichUser());
  EXPECT_EQ(0x500000u, c->GetTag().GetValue());
  EXPECT_FALSE(c->IsBidirectional());
  EXPECT_EQ(256u, c->GetSources().GetAddresses().begin()->Count());
  EXPECT_EQ(2u, c->GetDestinations().GetPorts().size());
  EXPECT_EQ(1u, c->GetTCPFlags().size());
  // Saving twice behind a prefix shows that Save appends to the buffer and does not clear it.
  std::vector<unsigned char> out = Bytes("prefix:");
  Save(*c, out);
  Save(*c, out);
  // Differs from the sample only in the source address: a single range loses its brackets.
  const std::string expected =
      "4 50 X 1\n500000 10.0.0.0-10.0.0.255 any -> any [80, 8080] [syn !ack]\n500001 header[0-0]=<Host x> "
      "packetCount=3";
  EXPECT_EQ("prefix:" + expected + expected, Str(out));

  refcnt_ptr<Criterion> again = Parse(Bytes(sample + "\n"), client, false);
  EXPECT_EQ(1u, again->GetPatterns().size()) << "one final line feed is accepted";

  refcnt_ptr<Criterion> built(new Criterion(
      Criterion::Tag(5, 1), -3, 9, true, "Y",
      refcnt_ptr<Location>(new Location(refcnt_ptr<AddressList>(new AddressList), refcnt_ptr<PortList>(new PortList))),
      refcnt_ptr<Location>(new Location(refcnt_ptr<AddressList>(new AddressList), refcnt_ptr<PortList>(new PortList))),
      refcnt_ptr<TCPFlagConditions>(new TCPFlagConditions), refcnt_ptr<PatternsGroup>(new PatternsGroup)));
  std::vector<unsigned char> text;
  Save(*built, text);
  // The tag is 5 shifted by 20 bits plus 1 shifted by 10, 0x500400. The 9 passed to the
  // constructor does not appear in version 3 text, and the empty flags and patterns, whose own
  // SaveTo would throw, add nothing.
  EXPECT_EQ("3 -3 Y\n500400 any any <-> any any", Str(text));
}
