// Body decoders: one golden row per class, then every truncation and every
// oversized length word of the same messages.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DALTTestMessages.h"
#include "KxDALTDecode.h"
#include "ScopedTimeZone.h"

namespace {

using dalttest::Body;
using dalttest::Bytes;
using dalttest::Decode;
using dalttest::Message;
using dalttest::Record;

const std::uint32_t k10_0_0_1 = 0x0A000001;
const std::uint32_t k192_168_0_1 = 0xC0A80001;

// One message with the exact body text it must give. The direction is 0 for a request and 1 for a
// response, and it selects the decoder together with the message type.
struct Row {
  const char* name;
  std::string message;
  int direction;
  std::string body;
};

// These rows serve two tests: GoldenBodies compares their text, and the truncation test cuts and
// damages the same messages. A new row is therefore covered by both.
std::vector<Row> GoldenRows() {
  std::vector<Row> rows;
  const std::string req131 =
      Message(131, Bytes().u16(1).u16(0).u32(k10_0_0_1).u32(k192_168_0_1).str("").str("u"));
  // An empty text still has its length word and still prints its label; the user name after it
  // shows that the decoder moved on by exactly two bytes.
  rows.push_back({"131 request, empty URL", req131, 0,
                  "\nService Type = 1\nSource Address = 10.0.0.1\nDestination Address = 192.168.0.1\nURL = \n"
                  "Username = u\n"});
  // The words after the service type and after the destination address are read over and do not
  // appear in the text.
  rows.push_back({"129 request", Message(129, Bytes().u16(2).u16(0).u32(k10_0_0_1).u32(1).u16(0).str("a.com/x")), 0,
                  "\nService Type = 2\nSource Address = 10.0.0.1\nDestination Address = 0.0.0.1\nURL = a.com/x\n"});
  // The code 9 has no name, so its value stays blank. The text is 8 bytes long but ends in print
  // at its zero byte, and the explicit length 8 is what keeps that byte in the test string.
  rows.push_back({"129 response, unknown lookup code",
                  Message(129, Bytes().u16(9).u16(1029).u16(0).str(std::string("msg\0junk", 8))), 1,
                  "\nLookup Code = \nLookup Desc Code = BLOCK_ALL\nLookup Message = msg\n"});
  rows.push_back({"131 response", Message(131, Bytes().u16(1).u16(1025).u16(7).str("hi").str("k")), 1,
                  "\nLookup Code = DALT_URL_BLOCKED\nLookup Desc Code = CATEGORY_BLOCKED\nCategory Number = 7\n"
                  "Lookup Message = hi\nKeyword = k\n"});
  const std::string resp138 =
      Message(138, Bytes().u16(1).u16(1025).u16(7).str("hi").str("k").u16(3).u16(4).u16(0).u16(9).u16(0).u16(60));
  // The layout of the 131 response followed by cache fields. The 9 between the entry type and the
  // time is not printed, so a time taken from the wrong place would not read 60.
  rows.push_back({"138 response", resp138, 1,
                  "\nLookup Code = DALT_URL_BLOCKED\nLookup Desc Code = CATEGORY_BLOCKED\nCategory Number = 7\n"
                  "Lookup Message = hi\nKeyword = k\nCache Command = 3\nCache Entry Type = 4\nCache Time = 60\n\n"});
  // The number 77, the method, the version and the headers are passed over; the URL and the user
  // name come out right only if each of those lengths is honoured.
  rows.push_back({"162 request",
                  Message(162, Bytes().u32(0).u32(k10_0_0_1).u32(k192_168_0_1).u32(77).str("GET").str("HTTP/1.1")
                                   .str("a.com").str("bob").str("Host: a.com")),
                  0, "\nSource Address = 10.0.0.1\nDestination Address = 192.168.0.1\nURL = a.com\nUser Name = bob\n"});
  // The printed order is not the wire order here: the block message precedes the keyword in the
  // body and follows it in the text.
  rows.push_back({"163 response",
                  Message(163, Bytes().u16(0).u16(1).u16(2).u16(3).u16(4).u16(5).u16(6).u16(5).u16(0).u16(1040).u16(0)
                                   .str("blocked").str("kw")),
                  1,
                  "\nLookup Code = DALT_URL_OK\nLookup Desc Code = CONFIRM_USER_NOT_BLOCKED\nCategory Number = 0\n"
                  "Protocol ID = 5\nKeyword = kw\nBlock Message = blocked\n"});
  // The part the 168 and 169 requests share. Each row appends to a copy of it: 168 adds the three
  // counts before its categories, 169 goes straight on to the category count.
  const Bytes dynamicHead =
      Bytes().u32(0).u32(k10_0_0_1).u32(k192_168_0_1).u32(5).str("GET").str("HTTP/1.1").str("a.com").u16(443).str("bob")
          .str("H: v");
  const std::string dynamicLines =
      "\nSource Address = 10.0.0.1\nDestination Address = 192.168.0.1\nMethod = GET\nVersion = HTTP/1.1\n"
      "URL = a.com\nDestination Port = 443\nUser Name = bob\nHTTP Headers = H: v\n";
  rows.push_back({"168 request", Message(168, Bytes(dynamicHead).u32(1000).u32(2000).u32(30).u16(2).u16(5).u16(70)), 0,
                  dynamicLines + "Bytes Sent = 1000\nBytes Received = 2000\nDuration = 30\n\nDynamic Categories:\n5\n70\n\n"});
  // A count of 0 still prints the heading and the closing blank line.
  rows.push_back({"169 request", Message(169, Bytes(dynamicHead).u16(0)), 0, dynamicLines + "Dynamic Categories:\n\n"});
  // The same order of fields as KxDALTDynamicHttpLookup::WriteResponse. The protocol is printed
  // signed, so 0xFFFF gives -1, and the four raw bytes at the end are 1 * 256 + 44 = 300.
  rows.push_back({"169 response",
                  Message(169, Bytes().u16(2).u16(3).u16(4).u16(0xFFFF).u16(6).u16(1026).u16(12).str("bm").str("k1")
                                   .str("u1").raw(std::string("\x00\x00\x01\x2C", 4))),
                  1,
                  "\nLookup Code = DALT_SITE_OK\nLookup Result Type = 3\nLogging Code= 4\nProtocol ID = -1\n"
                  "URL Attributes = 6\nLookup Desc Code = CATEGORY_NOT_BLOCKED\nCategory Number = 12\n"
                  "Block Message = bm\nKeyword = k1\nUser Name = u1\nLookup Time = 300\n\n"});
  // Categories in this list print as signed numbers, 0x8001 being 32769 - 65536 = -32767. The 134
  // messages print the same word unsigned, as 32769.
  rows.push_back({"133 response", Message(133, Bytes().u16(2).u16(0x8001).u16(3)), 1,
                  "\nCategory Numbers:\n-32767\n3\n"});
  rows.push_back({"134 request", Message(134, Bytes().u16(0x8001)), 0, "\nCategory Number = 32769\n"});
  // The description is the last thing written and has no newline after it.
  rows.push_back({"134 response", Message(134, Bytes().u16(0x8001).str("News")), 1,
                  "\nCategory Number = 32769\nDescription = News"});
  rows.push_back({"135 request", Message(135, Bytes().u32(k192_168_0_1).str("a.com")), 0,
                  "\nDestination Address = 192.168.0.1\nURL = a.com\n"});
  rows.push_back({"135 response", Message(135, Bytes().u16(64).u16(0)), 1, "\nCategory Number = 64\n"});
  // URLs of different lengths, the last one empty: the place of each entry follows from the
  // lengths before it, so one wrong step would spoil the ids that come later.
  rows.push_back({"179 request",
                  Message(179, Bytes().u16(3).u16(11).u32(k10_0_0_1).str("a.io").u16(12).u32(k192_168_0_1)
                                   .str("longer.example.com/p").u16(13).u32(1).str("")),
                  0,
                  "\nNumber of URLs = 3\nID: 11\ndestination address: 10.0.0.1\nURL = a.io\n"
                  "ID: 12\ndestination address: 192.168.0.1\nURL = longer.example.com/p\n"
                  "ID: 13\ndestination address: 0.0.0.1\nURL = \n"});
  // Each entry is an id, a count, that many categories and one more word that is not printed. The
  // first entry has no categories, so only its extra word separates it from the id 2.
  rows.push_back({"179 response", Message(179, Bytes().u16(2).u16(1).u16(0).u16(0).u16(2).u16(2).u16(5).u16(9).u16(0)),
                  1,
                  "\nNumber of URLs: 2\n\nID: 1\nNumber of Categories: 0\nCategories:\n"
                  "ID: 2\nNumber of Categories: 2\nCategories:\n5\n9\n\n"});
  rows.push_back({"128 response", Message(128, Bytes().u16(3)), 1, "\nStatus Code = 3\n"});
  rows.push_back({"132 request",
                  Message(132, Bytes().u32(1234).u16(1).u16(0).u32(k10_0_0_1).u32(k192_168_0_1).u16(1).u16(1025)
                                   .u16(16).u16(0).u32(100).u32(200).u32(3).str("a.com").str("bob").str("")),
                  0,
                  "\nTime = 1234\nService Type = 1\nSource Address = 10.0.0.1\nDestination Address = 192.168.0.1\n"
                  "Lookup Code = DALT_URL_BLOCKED\nLookup Description = CATEGORY_BLOCKED\nCategory Number = 16\n"
                  "Bytes Sent = 100\nBytes = 200\nDuration = 3\nURL = a.com\nUsername = bob\nKeyword = \n"});
  // Version 0x0400: a pad byte follows the odd-length URL and user name;
  // the keyword must still be "kw".
  rows.push_back({"132 request, padded",
                  Message(132,
                          Bytes().u32(1).u16(1).u16(0).u32(1).u32(2).u16(9).u16(1).u16(2).u16(0).u32(0).u32(0).u32(0)
                              .str("abc").u8(0).str("joe").u8(0).str("kw"),
                          0x0400),
                  0,
                  "\nTime = 1\nService Type = 1\nSource Address = 0.0.0.1\nDestination Address = 0.0.0.2\n"
                  "Lookup Code = \nLookup Description = \nCategory Number = 2\nBytes Sent = 0\nBytes = 0\n"
                  "Duration = 0\nURL = abc\nUsername = joe\nKeyword = kw\n"});
  // 0x0010 and 0x0050 appear as category 16 and port 80.
  rows.push_back({"164 request",
                  Message(164, Bytes().u32(99).u32(k10_0_0_1).u32(k192_168_0_1).u16(1).u16(0).u16(1026).u16(0x0010)
                                   .u16(0x0050).u16(6).u16(17).u16(0).u32(10).u32(20).u32(30).str("u").str("me").str("k")),
                  0,
                  "\nTime = 99\nSource Address = 10.0.0.1\nDestination Address = 192.168.0.1\nLookup Code = DALT_URL_OK\n"
                  "Lookup Description = CATEGORY_NOT_BLOCKED\nCategory Number = 16\n\nPort = 80\nProtocol ID = 6\n"
                  "Transport Type = 17\nBytes Sent = 10\nBytes = 20\nDuration = 30\nURL = u\nUsername = me\nKeyword = k\n"});
  // Builds a 171 request. The leading bits say which optional fields follow the common part, so
  // the caller has to pass `optional` to match them. 0x100000005 is 4294967296 + 5 and shows that
  // the byte counts keep 64 bits; the text "skipped" must not be printed.
  auto dynamicLog = [](std::uint16_t bits, const Bytes& optional) {
    return Message(171, Bytes().u16(bits).u32(0x01020304).u32(500).u16(1026).u32(k10_0_0_1).u32(k192_168_0_1)
                            .str("a.com").u16(80).str("HTTP").str("GET").str("text/html").u16(7).str("skipped").u8(6)
                            .u8(0).u64(0x100000005ULL).u64(2).u32(3).u32(4).str("pol").u32(9).str("bob")
                            .raw(optional));
  };
  const std::string dynamicLogLines =
      "\nTime = 500\nSource Server Address = 1.2.3.4\nSource Address = 10.0.0.1\nDestination Address = 192.168.0.1\n"
      "Lookup Description = CATEGORY_NOT_BLOCKED\nURL = a.com\nPort = 80\nProtocol = HTTP\nMethod = GET\n"
      "ContentType = text/html\nCategory Number = 7\nCategory Reason = 6\nNetwork Direction = Inbound\n"
      "Bytes Sent = 4294967301\nBytes Received= 2\nDuration = 3\n\nPolicyName = pol\nRole ID = 9\n\nUsername = bob";
  // Only the Hybrid bit is set, which brings no optional fields: the text ends after the user
  // name.
  rows.push_back({"171 request, hybrid", dynamicLog(0x8000, Bytes()), 0,
                  "Contains Data Types:  Hybrid \n" + dynamicLogLines + "\n"});
  // 0x0005 is 0x0001 and 0x0004 together, so both names are listed and the fields of both parts
  // follow in one body.
  rows.push_back({"171 request, block and content stripping",
                  dynamicLog(0x0005, Bytes().u32(0).str("kw").str("app").u32(0).u16(3)), 0,
                  "Contains Data Types:  Block   Content Stripping \n" + dynamicLogLines +
                      "\nKeyword = kw\nApplicationType = app\nContentStrippingBits = 3\n\n"});
  // The transaction attributes are printed in hex, 255 as ff.
  rows.push_back({"171 request, analytics",
                  dynamicLog(0x0002, Bytes().u32(0).u16(1).u16(2).u16(3).u32(4).str("why").u32(255).str("f.exe")
                                         .str("exe")),
                  0,
                  "Contains Data Types:  Analytics \n" + dynamicLogLines +
                      "\nStatic Category = 1\nAnalytic Duration = 4\nAnalytic ID = 2\nDynamic Category = 3\n"
                      "Reason Code = 4\nReason = why\nTransaction Attributes = ff\nFile Name = f.exe\nFile Type = exe\n"});
  return rows;
}

class KxDALTDecoders : public ::testing::Test {
 protected:
  // Needed by the truncation test as well as by the golden rows, since both present messages whose
  // records carry a time.
  kxtest::ScopedTimeZone m_utc{"UTC"};
};

TEST_F(KxDALTDecoders, GoldenBodies) {
  // A row that differs does not end the loop, so one run reports each row that fails, by name.
  for (const Row& row : GoldenRows()) EXPECT_EQ(Body(row.message, row.direction), row.body) << row.name;
}

// Checks the bytes the helpers build, so that a helper and a decoder sharing one mistake cannot
// pass the golden rows together.
TEST_F(KxDALTDecoders, FieldOffsetsOfTheSpecifiedLayouts) {
  const std::string req131 =
      Message(131, Bytes().u16(1).u16(0).u32(k10_0_0_1).u32(k192_168_0_1).str("").str("u"));
  // Header 12, service type and the word after it 4, addresses 8, empty URL 2: the user name's
  // length word starts at 26, with the name right behind it.
  EXPECT_EQ(req131.substr(26, 3), std::string("\x00\x01u", 3));
  const std::string resp138 =
      Message(138, Bytes().u16(1).u16(1025).u16(7).str("hi").str("k").u16(3).u16(4).u16(0).u16(9).u16(0).u16(60));
  // The texts "hi" and "k" take 4 and 3 bytes from offset 18, so the cache command lands on the
  // odd offset 25, with no padding. The cache time follows ten bytes later.
  EXPECT_EQ(resp138.substr(25, 2), std::string("\x00\x03", 2));
  EXPECT_EQ(resp138.substr(35, 2), std::string("\x00\x3C", 2));
}

// Every prefix of every golden message, and every body word set to 0xFFFF:
// each gives a whole presentation or a failed decode, never a read past the
// traced bytes (AddressSanitizer watches the exact-size copies).
TEST_F(KxDALTDecoders, TruncatedAndOversizedMessagesStayInBounds) {
  for (const Row& row : GoldenRows()) {
    for (size_t n = 0; n < row.message.size(); ++n) {
      // The record holds just n bytes while the message's own length word still states the full
      // length, so the decoder has to go by what is there.
      std::string text = Decode(Record(row.message.substr(0, n), row.direction));
      ASSERT_NE(text.find("Time = "), std::string::npos) << row.name << " cut at " << n;
      const bool failed = text.find("ERROR: Could Not Decode Message (Exception Thrown)\n") != std::string::npos;
      const bool whole = text.find("Message Length = ") != std::string::npos;
      // Exactly one of the two must hold: a failed decode that also printed a header block, or a
      // text with neither, is an error.
      EXPECT_TRUE(failed != whole) << row.name << " cut at " << n;
      // Twelve bytes are the message header; a shorter message cannot give a header block.
      if (n < 12) {
        EXPECT_TRUE(failed) << row.name << " cut at " << n;
      }
    }
    // Starts behind the header, which stays intact, and moves by one byte, so length words at odd
    // offsets are hit as well as those at even ones.
    for (size_t at = 12; at + 1 < row.message.size(); ++at) {
      std::string message = row.message;
      // As a length or a count this is 65535, far more than the message holds. In a plain number
      // it does no harm, which is why either outcome is accepted below.
      message[at] = message[at + 1] = '\xFF';
      std::string text = Decode(Record(message, row.direction));
      EXPECT_NE(text.find("Time = "), std::string::npos) << row.name << " word at " << at;
    }
  }
}

TEST_F(KxDALTDecoders, LongUrlIsPresentedWhole) {
  // Long enough to show a decoder that copies texts through a small buffer of fixed size.
  const std::string url(10000, 'u');
  std::string body = Body(Message(135, Bytes().u32(1).str(url)), 0);
  EXPECT_EQ(body, "\nDestination Address = 0.0.0.1\nURL = " + url + "\n");
}

}  // namespace
