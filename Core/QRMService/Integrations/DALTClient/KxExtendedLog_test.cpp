/*
 * Pins the byte layout of the extended records and the way they fail. Fields are encoded, framed
 * into a string and compared as hex, or read back as a generic record and converted to their kind
 * again. Further tests feed in short, odd and oversized input, to show which bytes and fields
 * survive and where the next frame starts.
 */
#include "KxExtendedLog.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "KxBStream.h"
#include "KxExtendedAdvanceMalwareLog.h"
#include "KxExtendedAnalyticLog.h"
#include "KxExtendedBlockLog.h"
#include "KxExtendedCloudApplicationLog.h"
#include "KxExtendedContentStrippingLog.h"
#include "KxExtendedLoginNameLog.h"
#include "KxExtendedRefererUrlLog.h"
#include "KxExtendedSIEMLog.h"
#include "KxExtendedThreatInfoLog.h"
#include "KxLogString.h"
#include "KxStringDevice.h"
#include "LogCapture.h"

namespace {

// Gives each byte as two lower-case digits with a space between bytes, so AB CD reads "ab cd". The
// loop takes unsigned chars because a negative value would index before the digit table.
std::string LogHex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Frames the data the record holds now, so a test that sets fields calls Encode first.
// WriteSteam's result is dropped: a record too long to frame shows up as an empty string.
std::string Frame(const KxExtendedLog& record) {
  std::string bytes;
  KxStringDevice device(bytes);
  KxBStream stream(device);
  record.WriteSteam(stream);
  return bytes;
}

// Returns the generic record, undecoded, as a receiver has it before conversion to a kind.
// `result` passes on what ReadSteam returned, for tests of frames cut short.
KxExtendedLog ReadFrame(const std::string& bytes, int* result = nullptr) {
  std::string copy = bytes;
  KxStringDevice device(copy);
  KxBStream stream(device);
  KxExtendedLog record;
  const int r = record.ReadSteam(stream);
  if (result) *result = r;
  return record;
}

// Compares against literal bytes, because a field order or width changed in both Encode and Decode
// would still pass a round trip.
TEST(KxExtendedLog, GoldenBytes) {
  struct Case {
    const char* name;
    std::function<std::string()> bytes;
    const char* hex;
  };
  const Case cases[] = {
      {"block frame",
       [] {
         // The data is a count of 3 and three letters, 5 bytes; with the 4 header bytes the length
         // field is 9.
         KxExtendedBlockLog r;
         r.m_keyword = "abc";
         r.Encode();
         return Frame(r);
       },
       "00 01 00 09 00 03 61 62 63"},
      {"content stripping frame",
       [] {
         KxExtendedContentStrippingLog r;
         r.m_contentStrip = 5;
         r.Encode();
         return Frame(r);
       },
       "00 03 00 06 00 05"},
      {"cloud application data",
       [] {
         // The id takes four bytes, the risk level 3 and type 2 take two each, and the empty type
         // name is just a zero count.
         KxExtendedCloudApplicationLog r(7, "App", 3, 2, "");
         r.Encode();
         return r.GetTheData();
       },
       "00 00 00 07 00 03 41 70 70 00 03 00 02 00 00"},
      {"analytic data without dynamic categories",
       [] {
         // Category, reason and attributes take two, one and four bytes; with no dynamic
         // categories the data ends in two zero bytes.
         KxExtendedAnalyticLog r;
         r.m_staticCategory = 0x0102;
         r.m_staticCategoryReason = 3;
         r.m_transactionAttributes = 0x04050607;
         r.Encode();
         return r.GetTheData();
       },
       "01 02 03 04 05 06 07 00 00"},
      {"SIEM data: the proxy port after the address",
       [] {
         // Ten bytes of small numbers come first, then the IPv4 address in its 16-byte mapped form
         // (ff ff 0a 00 00 01 at the end), then port 0b b8. The forwarded-for text is empty and
         // leaves only its zero count.
         KxExtendedSIEMLog r;
         r.m_protocolVersion = 1;
         r.m_serverStatusCode = 2;
         r.m_proxyStatusCode = 3;
         r.m_clientSourcePort = 4;
         r.m_clientDestinationPort = 5;
         r.m_proxySourcePort = 0x0BB8;
         r.m_proxySourceIp = KxInetAddress("10.0.0.1");
         r.m_userAgent = "UA";
         r.Encode();
         return r.GetTheData();
       },
       "00 01 00 02 00 03 00 04 00 05 00 00 00 00 00 00 00 00 00 00 ff ff 0a 00 00 01 0b b8 00 02 55 41 00 00"},
      {"advanced malware data",
       [] {
         // Each byte has its own value, so a swapped byte or field would show.
         KxExtendedAdvanceMalwareLog r;
         r.m_VQPExternalIncidentId = 0x0102030405060708ull;
         r.m_VQPTimeStamp = 0x090A0B0C;
         r.Encode();
         return r.GetTheData();
       },
       "01 02 03 04 05 06 07 08 09 0a 0b 0c"},
      {"unknown type 9 written again identically",
       [] { return Frame(ReadFrame(std::string("\x00\x09\x00\x06\xAB\xCD", 6))); }, "00 09 00 06 ab cd"},
      {"threat information",
       [] {
         // No type or length precedes these fields: the six bytes are severity 2 and the zero
         // counts of two empty strings.
         std::string bytes;
         KxStringDevice device(bytes);
         KxBStream stream(device);
         KxExtendedThreatInfoLog r;
         r.m_severity = 2;
         EXPECT_EQ(1, r.WriteStream(stream));
         return bytes;
       },
       "00 02 00 00 00 00"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.hex, LogHex(c.bytes())) << c.name;
}

// Takes fields through Encode, a frame, a generic record and the converting constructor, which
// decodes them again.
TEST(KxExtendedLog, KindsDecodeWhatTheyEncode) {
  KxExtendedAnalyticLog analytic;
  analytic.m_staticCategory = 9;
  KxExtendedAnalyticLog::DynamicCatData entry;
  entry.m_analyticId = 1;
  entry.m_scanAttributes = 2;
  entry.m_direction = 1;
  entry.m_category = 77;
  entry.m_reasonCode = 5;
  entry.m_reasonString = "why";
  analytic.m_dynamicCategories = {entry, entry};
  // Only the category differs between the two entries, which shows that both are read, and in
  // order.
  analytic.m_dynamicCategories[1].m_category = 78;
  analytic.Encode();
  KxExtendedAnalyticLog decoded(ReadFrame(Frame(analytic)));
  ASSERT_EQ(2u, decoded.m_dynamicCategories.size());
  EXPECT_EQ(77, decoded.m_dynamicCategories[0].m_category);
  EXPECT_EQ(78, decoded.m_dynamicCategories[1].m_category);
  EXPECT_EQ("why", decoded.m_dynamicCategories[1].m_reasonString);

  KxExtendedSIEMLog siem;
  siem.m_proxySourceIp = KxInetAddress("2001:db8::5");
  siem.m_proxySourcePort = 8080;
  siem.m_xForwardFor = "1.2.3.4";
  siem.Encode();
  KxExtendedSIEMLog siemBack(ReadFrame(Frame(siem)));
  EXPECT_EQ(KxInetAddress("2001:db8::5"), siemBack.m_proxySourceIp);
  EXPECT_EQ(8080, siemBack.m_proxySourcePort);
  EXPECT_EQ("1.2.3.4", siemBack.m_xForwardFor);

  KxExtendedCloudApplicationLog app(-5, "N", -1, -2, "T");
  // Negative numbers check that the sign survives the trip through the bytes.
  app.Encode();
  KxExtendedCloudApplicationLog appBack(ReadFrame(Frame(app)));
  EXPECT_EQ(-5, appBack.m_appId);
  EXPECT_EQ(-1, appBack.m_riskLevel);
  EXPECT_EQ(-2, appBack.m_typeId);
  EXPECT_EQ("T", appBack.m_typeName);

  // Data that ends early: fields read so far kept, cloud id back to -1.
  KxExtendedLog shortApp;
  KxExtendedLog::EXTENDED_DATA_TYPES type = KxExtendedLog::eCloudApp;
  shortApp.SetDataType(type);
  shortApp.GetTheData() = std::string("\x00\x07", 2);
  EXPECT_EQ(-1, KxExtendedCloudApplicationLog(shortApp).m_appId);
  // The frame itself is complete: length 7 is the header and 3 data bytes. The shortage lies
  // inside the data, where the string claims 5 bytes and one follows, so it is Decode that reports
  // 0.
  KxExtendedLog shortBlock = ReadFrame(std::string("\x00\x01\x00\x07\x00\x05\x61", 7));
  KxExtendedBlockLog block(shortBlock);
  EXPECT_EQ(0, block.Decode());
}

// Type 0 belongs to none of these kinds, so each constructor throws before it decodes. The helper
// turns the thrown C string into text, and a constructor that does not throw yields "nothing
// thrown" and fails the comparison.
TEST(KxExtendedLog, ConversionOfTheWrongTypeThrowsItsText) {
  const KxExtendedLog generic;  // type 0
  auto text = [](const std::function<void()>& convert) -> std::string {
    try {
      convert();
    } catch (const char* thrown) {
      return thrown;
    }
    return "nothing thrown";
  };
  EXPECT_EQ("Invalid KxExtendedBlockLog Record Type", text([&] { KxExtendedBlockLog r(generic); }));
  // The space before "Log" is part of the expected text.
  EXPECT_EQ("Invalid KxExtendedAnalytic Log Record Type", text([&] { KxExtendedAnalyticLog r(generic); }));
  EXPECT_EQ("Invalid KxExtendedContentStrippingLog Record Type",
            text([&] { KxExtendedContentStrippingLog r(generic); }));
  EXPECT_EQ("Invalid KxExtendedSIEMLog Record Type", text([&] { KxExtendedSIEMLog r(generic); }));
  EXPECT_EQ("Invalid KxExtendedAdvanceMalwareLog Record Type", text([&] { KxExtendedAdvanceMalwareLog r(generic); }));
  EXPECT_EQ("Invalid KxExtendedRefererUrlLog Record Type", text([&] { KxExtendedRefererUrlLog r(generic); }));
  EXPECT_EQ("Invalid KxExtendedLoginNameLog Record Type", text([&] { KxExtendedLoginNameLog r(generic); }));
  EXPECT_EQ("Invalid KxExtendedCloudApplicationLog Record Type",
            text([&] { KxExtendedCloudApplicationLog r(generic); }));
}

TEST(KxExtendedLog, ShortAndOddFramesKeepTheStreamInStep) {
  // Length 2 (below the frame's own header) reads no data; the next frame
  // is still found. Length 4 carries no data.
  std::string bytes("\x00\x09\x00\x02" "\x00\x06\x00\x04" "\x00\x01\x00\x05\x42", 13);
  KxStringDevice device(bytes);
  KxBStream stream(device);
  // The three frames take 4, 4 and 5 bytes, all 13 of the input, so `d` finds the stream at its
  // end.
  KxExtendedLog a, b, c, d;
  EXPECT_EQ(2, a.ReadSteam(stream));
  EXPECT_TRUE(a.GetTheData().empty());
  EXPECT_EQ(4, b.ReadSteam(stream));
  EXPECT_EQ(6u, b.GetDataType());
  EXPECT_TRUE(b.GetTheData().empty());
  EXPECT_EQ(5, c.ReadSteam(stream));
  EXPECT_EQ("B", c.GetTheData());
  // A frame cut short: 0, with the type and the bytes that arrived.
  int result = -1;
  // Length 0x0A promises 6 data bytes, but only 2 follow.
  KxExtendedLog cut = ReadFrame(std::string("\x00\x02\x00\x0A\x01\x02", 6), &result);
  EXPECT_EQ(0, result);
  EXPECT_EQ(KxExtendedLog::eAnalytic, cut.GetDataType());
  EXPECT_EQ(std::string("\x01\x02", 2), cut.GetTheData());
  EXPECT_EQ(0, d.ReadSteam(stream)) << "nothing left";
}

TEST(KxExtendedLog, LengthsNeverWrap) {
  kxtest::LogCapture log("FilteringService.LogAgent");
  // A text past 65,535 bytes is cut before the character that would be split.
  std::string keyword(65534, 'k');
  keyword += "\xC3\xA9";  // é straddles the limit
  keyword += std::string(100, 'x');
  KxExtendedBlockLog block;
  block.m_keyword = keyword;
  block.Encode();
  // The cast picks the converting constructor; without it the copy constructor would copy the
  // keyword and the encoded data would go untested.
  KxExtendedBlockLog back(static_cast<const KxExtendedLog&>(block));
  EXPECT_EQ(std::string(65534, 'k'), back.m_keyword);
  EXPECT_TRUE(log.Contains("cut to 65534 bytes"));
  // Data too long for a frame's 16-bit length is not framed.
  EXPECT_EQ("", Frame(block));
  EXPECT_TRUE(log.Contains("too long to frame"));
  EXPECT_EQ(65535u, KxLogString::WireLength(std::string(70000, 'a')));
  EXPECT_EQ(65535u, KxLogString::WireLength(std::string(70000, '\x80'))) << "not UTF-8: cut at the limit";
}

}  // namespace
