/*
 * Checks the text the decoder makes of whole trace dumps. Some tests build records by hand with
 * the dalttest helpers and compare the header block, the raw bytes, the order of the messages and
 * the reported output size. The TraceRoad tests instead pass requests through a traced stream,
 * dump the trace and decode that dump, so the side that writes the record layout and the side that
 * reads it are held to each other.
 */
#include "KxDALTDecode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "DALTTestMessages.h"
#include "FakeClock.h"
#include "KxBStreamTrace.h"
#include "KxDALTHeader.h"
#include "KxDALTTrace.h"
#include "KxStringDevice.h"
#include "ScopedTimeZone.h"

namespace {

using dalttest::Bytes;
using dalttest::Decode;
using dalttest::Message;
using dalttest::Record;

// Opens the text of each record, so counting it counts the records presented.
const std::string kRule = std::string(41, '-') + "\n";

class KxDALTDecodeTest : public ::testing::Test {
 protected:
  // The expected texts hold calendar times: 1700000000 must print as 22:13:20 on Nov 14 whatever
  // the zone of the machine.
  kxtest::ScopedTimeZone m_utc{"UTC"};
};

// The search resumes one character further on, so overlapping matches would count twice. kRule
// cannot overlap itself, since its newline comes only at the end.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The length 29 is the 12-byte header plus 17 bytes of body: 2 + 2 + 4 + 4 + 2 for the numbers and
// 2 + 1 for the text with its length word. Milliseconds print without leading zeros, so 7 gives
// ".7".
TEST_F(KxDALTDecodeTest, HeaderBlock) {
  EXPECT_EQ(Decode(Record(Message(129, Bytes().u16(1).u16(0).u32(1).u32(2).u16(0).str("a"), 0x0001, 42, 1), 0,
                          1700000000, 7),
                   KxDALTDecode::HEADER_ONLY),
            kRule +
                "Time = Tue Nov 14 22:13:20.7 2023\nMessage Length = 29\nProtocol Version = 0x0001\nBit Map = 0x1\n"
                "Message ID = 42\nMessage Type = URL Lookup Request\n");

  struct Case {
    const char* name;
    std::string record;
    const char* present;
    const char* absent;
  };
  // Whether a code is accepted depends on the direction: 141 is an error as a request (0) and has
  // a name as a response (1). An accepted code without a name, 144, leaves two spaces before
  // "Response".
  const Case cases[] = {
      {"error response", Record(Message(0x8002, "", 0x0400, 5, 1), 1), "\nERROR CODE = INVALID_REQUEST_HEADER\n",
       "Message Type"},
      {"141 request", Record(Message(141, ""), 0), "\nMessage ID = 1\nERROR: Invalid Request\n", "Message Type"},
      {"141 response", Record(Message(141, Bytes().u16(7)), 1), "\nMessage Type = Server Status Ex Response\n",
       "ERROR"},
      {"140 request", Record(Message(140, Bytes().u16(7)), 0), "\nMessage Type = IP Categories List Request\n",
       "ERROR"},
      {"140 response", Record(Message(140, Bytes().u16(7)), 1), "\nMessage Type = IP Categories List Response\n",
       "ERROR"},
      {"unnamed 144 response", Record(Message(144, ""), 1), "\nMessage Type =  Response\n", "ERROR"},
      {"code below 128", Record(Message(5, ""), 0), "\nERROR: Invalid Request\n", "Message Type"},
      {"code 181", Record(Message(181, ""), 0), "\nERROR: Invalid Request\n", "Message Type"},
  };
  for (const Case& tc : cases) {
    std::string text = Decode(tc.record);
    EXPECT_NE(text.find(tc.present), std::string::npos) << tc.name << "\n" << text;
    EXPECT_EQ(text.find(tc.absent), std::string::npos) << tc.name << "\n" << text;
    // None of these has a body decoder: the full text is the header block.
    EXPECT_EQ(text, Decode(tc.record, KxDALTDecode::HEADER_ONLY)) << tc.name;
  }
}

TEST_F(KxDALTDecodeTest, RawDataAndFailedDecodes) {
  // Twelve header bytes and eight body bytes make 20, the 0x0014 that opens the dump. The hex
  // breaks after 16 bytes, so the last four stand on a line of their own.
  const std::string twenty = Message(140, std::string(8, '\xAB'));
  std::string text = Decode(Record(twenty, 0), KxDALTDecode::HEADER_ONLY | KxDALTDecode::DISPLAY_RAW_DATA);
  EXPECT_NE(text.find("\n\nRaw Data:\n00140401008C000000000001ABABABAB\nABABABAB\n"), std::string::npos) << text;

  // Too short for a type word; cut short by the block; a body that the
  // decoder cannot finish. Each is shown with its bytes.
  const std::string cut = Message(129, Bytes().u16(1).u16(0).u32(1)).substr(0, 18);
  struct Case {
    const char* name;
    std::string block;
    std::string hex;
  };
  // The second record claims 100 bytes where 8 follow. The third holds 18 bytes of a message whose
  // own length word still says 20, so its source address breaks off after two bytes.
  const Case cases[] = {
      {"five bytes", Record("ABCDE", 0), "4142434445\n"},
      {"past the block", Record("ABCDEFGH", 0, 1700000000, 0, 100), "4142434445464748\n"},
      {"body cut", Record(cut, 0), "00140401008100000000000100010000\n0000\n"},
  };
  for (const Case& tc : cases) {
    text = Decode(tc.block);
    EXPECT_EQ(text, kRule + "Time = Tue Nov 14 22:13:20.0 2023\nERROR: Could Not Decode Message (Exception Thrown)\n"
                                "\nRaw Data:\n" + tc.hex)
        << tc.name;
  }
}

TEST_F(KxDALTDecodeTest, EmptyBlockAndTrailingBytes) {
  KxDALTDecode decoder;
  std::ostringstream out;
  EXPECT_EQ(decoder.decode("", 0, out, KxDALTDecode::DEFAULT), 0);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(decoder.getOutputSize(KxDALTDecode::DEFAULT), 1);
  // A time stamp beyond the calendar (a damaged dump) still prints.
  EXPECT_NE(Decode(Record(Message(128, ""), 0, INT64_MAX, 3)).find("Time = 9223372036854775807.3\n"),
            std::string::npos);
  // Fewer than 32 bytes after the last record are not a record.
  std::string block = Record(Message(128, ""), 0) + std::string(31, 'x');
  // The 31 trailing bytes are one short of a record header, so they add neither a message nor an
  // error.
  EXPECT_EQ(Count(Decode(block), kRule), 1u);
}

TEST_F(KxDALTDecodeTest, OrderAndOutputSize) {
  // Trace order: times 300, 100, 200 with ids 1, 3, 2.
  const std::string block = Record(Message(140, "", 0x0401, 1), 0, 300) + Record(Message(140, "", 0x0401, 3), 0, 100) +
                            Record(Message(140, "", 0x0401, 2), 0, 200);
  // Collects the ids in printed order. The label is 13 characters long and one character is taken
  // after it, so the ids must be single digits.
  auto ids = [](const std::string& text) {
    std::string order;
    for (size_t at = text.find("Message ID = "); at != std::string::npos; at = text.find("Message ID = ", at + 1)) {
      order += text[at + 13];
    }
    return order;
  };
  EXPECT_EQ(ids(Decode(block)), "132");
  EXPECT_EQ(ids(Decode(block, KxDALTDecode::MATCHED_BY_ID)), "123");
  // Earliest first, whatever the flag is called: the times 100, 200 and 300 belong to the ids 3, 2
  // and 1.
  EXPECT_EQ(ids(Decode(block, KxDALTDecode::SORTED_DESCENDING)), "321");
  EXPECT_EQ(ids(Decode(block, KxDALTDecode::SORTED_DESCENDING | KxDALTDecode::MATCHED_BY_ID)), "321");

  KxDALTDecode decoder;
  decoder.parse(block.data(), block.size());
  // The formats are full text, header only, raw data, and the last two together. One parse serves
  // the whole loop because present keeps the messages.
  for (int format : {0, 1, 8, 9}) {
    std::ostringstream out;
    decoder.present(out, format);
    EXPECT_EQ(decoder.getOutputSize(format), static_cast<int>(out.str().size()) + 1) << format;
  }
  decoder.clear();
  EXPECT_EQ(decoder.getOutputSize(0), 1);
}

// The server's road: a request read and answered through a traced stream,
// the trace dumped and decoded.
class TraceRoad : public KxDALTDecodeTest {
 protected:
  // Tracing has to be on before a test opens its stream, or the dump would hold no records.
  TraceRoad() { m_trace.enableTrace(); }

  // Reads one request and answers it with the body 00 40 00 00.
  static void Serve(KxBStream& stream) {
    // The length word comes off the stream first, because readRequestHeader takes it as an
    // argument.
    std::uint16_t length;
    stream >> length;
    KxDALTHeader header;
    ASSERT_EQ(header.readRequestHeader(stream, length), KxDALTHeader::DALT_NO_ERROR);
    std::string body;
    // The body must be consumed to its end: a second Serve on the same stream starts reading where
    // this one stops.
    stream.ReadString(body, header.getRequestBodyLength());
    header.writeResponseHeader(stream, KxDALTHeader::DALT_NO_ERROR, 4);
    // The four bytes announced above. A 135 response reads them as category 64 and a word that is
    // not printed, a 134 response as category 64 and a description of length 0.
    stream << std::uint16_t{64} << std::uint16_t{0};
    stream.Flush();
  }

  std::string DumpAndDecode() {
    std::vector<char> dump(m_trace.getTransferSize());
    // Only the n bytes dumpTrace reports are decoded, not the whole buffer.
    unsigned long n = m_trace.dumpTrace(dump.data(), dump.size());
    std::ostringstream out;
    EXPECT_EQ(m_decoder.decode(dump.data(), n, out, KxDALTDecode::DEFAULT), 0);
    return out.str();
  }

  // Declared ahead of the trace, so it is in place before the trace exists and outlives it. The
  // second value is in nanoseconds: 5000000 gives the 5 ms the tests expect.
  kxtest::FakeClock m_clock{1700000000, 5000000};
  KxDALTTrace m_trace{KX_DEFAULT_BYTE_SIZE};
  KxDALTDecode m_decoder;
};

TEST_F(TraceRoad, RequestThenResponse) {
  std::string wire = Message(135, Bytes().u32(0xC0A80001).str("a.com"), 0x0401, 77);
  KxStringDevice device(wire);
  {
    KxBStreamTrace stream(device, &m_trace);
    Serve(stream);
  }
  std::string text = DumpAndDecode();
  EXPECT_EQ(Count(text, kRule), 2u);
  size_t request = text.find("Message Type = URL Category Request\n");
  size_t response = text.find("Message Type = URL Category Response\n");
  // A missing line stops the test here, since the order check below means nothing for npos.
  ASSERT_NE(request, std::string::npos) << text;
  ASSERT_NE(response, std::string::npos) << text;
  EXPECT_LT(request, response);
  EXPECT_NE(text.find("\nDestination Address = 192.168.0.1\nURL = a.com\n"), std::string::npos);
  EXPECT_NE(text.find("\nCategory Number = 64\n"), std::string::npos);
  EXPECT_NE(text.find("Time = Tue Nov 14 22:13:20.5 2023\n"), std::string::npos);
}

TEST_F(TraceRoad, PipelinedRequestsGiveOneRecordEach) {
  std::string wire = Message(134, Bytes().u16(3), 0x0401, 1) + Message(134, Bytes().u16(4), 0x0401, 2);
  KxStringDevice device(wire);  // both requests come in the stream's first chunk
  {
    KxBStreamTrace stream(device, &m_trace);
    Serve(stream);
    Serve(stream);
  }
  std::string text = DumpAndDecode();
  std::vector<std::string> lines;
  for (size_t at = text.find("Message Type = "); at != std::string::npos; at = text.find("Message Type = ", at + 1)) {
    lines.push_back(text.substr(at, text.find('\n', at) - at));
  }
  const std::vector<std::string> want = {
      "Message Type = Category Description Request", "Message Type = Category Description Response",
      "Message Type = Category Description Request", "Message Type = Category Description Response"};
  EXPECT_EQ(lines, want);
  // A record holding both requests, or a piece of one, would show up as an error or as a missing
  // line.
  EXPECT_EQ(Count(text, "ERROR"), 0u) << text;
  EXPECT_LT(text.find("Category Number = 3\n"), text.find("Category Number = 4\n"));
}

TEST_F(TraceRoad, RecordHeaderLayout) {
  m_trace.dataTrace("abcdef", 6, 1);
  std::vector<char> dump(64);
  // 38 is the 32-byte record header plus the 6 bytes of data.
  ASSERT_EQ(m_trace.dumpTrace(dump.data(), dump.size()), 38u);
  std::int64_t seconds;
  std::uint16_t millis;
  std::uint32_t size;
  std::int32_t direction;
  // The record header is in the byte order of the host, unlike the messages, which put the high
  // byte first. It is copied out because a char buffer need not be aligned for these types.
  std::memcpy(&seconds, dump.data(), 8);
  std::memcpy(&millis, dump.data() + 8, 2);
  std::memcpy(&size, dump.data() + 16, 4);
  std::memcpy(&direction, dump.data() + 24, 4);
  EXPECT_EQ(seconds, 1700000000);
  EXPECT_EQ(millis, 5);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(direction, 1);
  EXPECT_EQ(std::string(dump.data() + 32, 6), "abcdef");
}

}  // namespace
