/*
 * Tests the plain, dynamic and sandbox log requests together: their defaults, their list of
 * extended records and what conversion or copying keeps. Records are set directly or read from
 * byte strings, then checked by type, order and identity. Several checks go through a base
 * reference, to show that the derived request's own values are the ones used.
 */
#include "KxLogRequest.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/numeric/conversion/cast.hpp>

#include <string>
#include <vector>

#include "KxBStream.h"
#include "KxDynamicLogRequest.h"
#include "KxExtendedBlockLog.h"
#include "KxExtendedCloudApplicationLog.h"
#include "KxSandBoxLogRequest.h"
#include "KxStringDevice.h"

namespace {

// Builds a generic record with the given type and raw data; nothing is decoded, and the object
// stays a plain KxExtendedLog even for eBlock.
boost::shared_ptr<KxExtendedLog> Record(KxExtendedLog::EXTENDED_DATA_TYPES type, const std::string& data = "") {
  auto r = boost::make_shared<KxExtendedLog>();
  r->SetDataType(type);
  r->GetTheData() = data;
  return r;
}

// Lists the type numbers in list order, so one comparison checks both content and order.
std::vector<unsigned> Types(const KxDynamicLogRequest& request) {
  std::vector<unsigned> types;
  for (const auto& r : request.GetExtendedLogRecords()) types.push_back(r->GetDataType());
  return types;
}

TEST(KxLogRequest, Defaults) {
  KxLogRequest plain;
  KxDynamicLogRequest dynamic;
  KxSandBoxLogRequest sandbox;
  EXPECT_EQ(KxLogRequest::VERSION0, plain.GetLogVersion());
  EXPECT_EQ(KxLogRequest::VERSION6, dynamic.GetLogVersion());
  EXPECT_EQ(KxLogRequest::VERSION8, sandbox.GetLogVersion());
  EXPECT_EQ(KxDynamicLogRequest::eOutbound, dynamic.m_networkDirection);
  EXPECT_EQ(-1, dynamic.m_cloudAppData.m_appId);
  EXPECT_EQ(KxExtendedLog::eCloudApp, dynamic.m_cloudAppData.GetDataType());
  const KxLogRequest& base = sandbox;
  EXPECT_TRUE(base.getSourceAddress().IsAnyAddress());
  EXPECT_TRUE(sandbox.getProxyAdddress().IsAnyAddress());
  EXPECT_EQ("", plain.GetProtocolUTF8());
  // The accented letter is two bytes in UTF-8 and one wide character, so a bytewise copy would
  // fail here.
  plain.SetProtocol(std::string("FTP \xC3\xA9"));
  EXPECT_EQ(L"FTP \u00e9", plain.GetProtocol());
  EXPECT_EQ("FTP \xC3\xA9", plain.GetProtocolUTF8());
}

TEST(KxLogRequest, KeywordIsAsciiOnlyBelow0x80) {
  const struct {
    const char* keyword;
    // 7F and 80 lie on either side of the limit, and the empty keyword counts as ASCII.
    bool ascii;
  } cases[] = {{"", true}, {"plain words\x7F", true}, {"caf\xC3\xA9", false}, {"\x80", false}, {"a\xFF", false}};
  KxLogRequest request;
  for (const auto& c : cases) {
    request.setKeyword(c.keyword);
    EXPECT_EQ(c.ascii, request.isKeyWordAscii()) << c.keyword;
  }
}

TEST(KxLogRequest, SetExtendedLogRecordReplacesTheFirstOfItsTypeAtTheBack) {
  KxDynamicLogRequest request;
  request.SetExtendedLogRecord(Record(KxExtendedLog::eBlock));
  request.SetExtendedLogRecord(Record(KxExtendedLog::eRefererUrl));
  request.SetExtendedLogRecord(Record(KxExtendedLog::eCloudApp));
  request.SetExtendedLogRecord(Record(KxExtendedLog::eRefererUrl, "new"));
  // The types were 1, 6, 8; the second record of type 6 removes the first and goes to the end,
  // which gives 1, 8, 6.
  EXPECT_EQ((std::vector<unsigned>{1, 8, 6}), Types(request));
  EXPECT_EQ("new", request.GetExtendedLogRecords().back()->GetTheData());

  // Two records of type 1 (as read from a partner): only the first goes.
  std::string frames("\x00\x01\x00\x05" "A" "\x00\x01\x00\x05" "B", 10);
  KxStringDevice device(frames);
  KxBStream stream(device);
  KxDynamicLogRequest twice;
  // The pair has to come from a stream, since setting a second record of type 1 would replace the
  // first.
  twice.ReadExtendedLogRecordsNoDecode(2, stream);
  twice.SetExtendedLogRecord(Record(KxExtendedLog::eBlock, "C"));
  std::string kept;
  for (const auto& r : twice.GetExtendedLogRecords()) kept += r->GetTheData();
  // "A" was removed, "B" stayed and "C" joined at the end.
  EXPECT_EQ("BC", kept);
}

TEST(KxLogRequest, ReadingExtendedRecords) {
  // Raw read: count 0 empties; frames kept with their raw data whatever type.
  std::string bytes("\x00\x09\x00\x02" "\x00\x01\x00\x09\x00\x03" "abc" "\x00\x08\x00\x06\x00\x07", 19);
  // The 19 bytes are three frames: type 9 with no data (4 bytes), a block record (9) and a cloud
  // record with 2 data bytes (6).
  KxDynamicLogRequest request;
  // Gives the read with count 0 something to remove.
  request.SetExtendedLogRecord(Record(KxExtendedLog::eBlock));
  {
    std::string none;
    KxStringDevice device(none);
    KxBStream stream(device);
    request.ReadExtendedLogRecordsNoDecode(0, stream);
    EXPECT_EQ(0u, request.GetNumExtendedRecords());
  }
  {
    std::string copy = bytes;
    KxStringDevice device(copy);
    KxBStream stream(device);
    request.ReadExtendedLogRecordsNoDecode(3, stream);
    EXPECT_EQ((std::vector<unsigned>{9, 1, 8}), Types(request));
    EXPECT_EQ(typeid(KxExtendedLog), typeid(*request.GetExtendedLogRecords()[1]));
  }
  // Decoding read: kinds by type; a type without a kind stays generic with
  // its data; a frame cut short is still listed.
  {
    std::string copy = bytes;
    KxStringDevice device(copy);
    KxBStream stream(device);
    // Asks for one record more than the bytes hold; the fourth finds the stream at its end and is
    // listed all the same.
    request.ReadExtendedLogRecords(4, stream);
    const auto records = request.GetExtendedLogRecords();
    ASSERT_EQ(4u, records.size());
    EXPECT_EQ(typeid(KxExtendedLog), typeid(*records[0]));
    EXPECT_EQ("abc", dynamic_cast<const KxExtendedBlockLog&>(*records[1]).m_keyword);
    // Two bytes cannot fill the four-byte id, so it stays at -1.
    EXPECT_EQ(-1, dynamic_cast<const KxExtendedCloudApplicationLog&>(*records[2]).m_appId) << "2 bytes of data";
  }
}

TEST(KxLogRequest, ConversionToADynamicRequest) {
  KxDynamicLogRequest dynamic;
  dynamic.m_durationMilliSeconds = 1500;
  dynamic.m_policyName = "p";
  dynamic.setUrl("http://a/");
  dynamic.SetExtendedLogRecord(Record(KxExtendedLog::eBlock));
  // Through this reference the conversion sees only a KxLogRequest, yet the checks expect the
  // dynamic fields to come across too.
  const KxLogRequest& asBase = dynamic;
  KxDynamicLogRequest copy(asBase);
  EXPECT_EQ(1500u, copy.m_durationMilliSeconds) << "keeps its own, not the base duration 0";
  EXPECT_EQ("p", copy.m_policyName);
  EXPECT_EQ("http://a/", copy.getUrl());
  ASSERT_EQ(1u, copy.GetNumExtendedRecords());
  // The same pointer on both sides: the list is copied, the records are not.
  EXPECT_EQ(dynamic.GetExtendedLogRecords()[0].get(), copy.GetExtendedLogRecords()[0].get()) << "shared";

  KxLogRequest plain;
  plain.setDuration(2);
  plain.setBytesSent(7);
  plain.setKeyword("k");
  KxDynamicLogRequest fromPlain(plain);
  // Whole seconds become milliseconds, 2 to 2000.
  EXPECT_EQ(2000u, fromPlain.m_durationMilliSeconds);
  EXPECT_EQ(7u, fromPlain.m_bytesSent64);
  EXPECT_EQ("k", fromPlain.getKeyword());
  plain.setDuration(5000000);
  // 5,000,000 seconds are 5,000,000,000 ms, above the 32-bit maximum of 4,294,967,295, so the
  // result is capped there.
  EXPECT_EQ(0xFFFFFFFFu, KxDynamicLogRequest(plain).m_durationMilliSeconds);
  plain.setDuration(-1);
  EXPECT_THROW(KxDynamicLogRequest{plain}, boost::numeric::negative_overflow);
  // This is 2^32, so the seconds alone exceed 32 bits and the conversion throws; the 5,000,000
  // above fit, and only their milliseconds were capped.
  plain.setDuration(4294967296LL);
  EXPECT_THROW(KxDynamicLogRequest{plain}, boost::numeric::positive_overflow);

  // A sandbox request gives its own addresses, through the base too.
  KxSandBoxLogRequest sandbox;
  sandbox.setSourceAddress(KxInetAddress("10.1.1.1"));
  sandbox.setDestAddress(KxInetAddress("10.2.2.2"));
  const KxLogRequest& sandboxBase = sandbox;
  EXPECT_EQ(KxInetAddress("10.1.1.1"), sandboxBase.getSourceAddress());
  EXPECT_EQ(KxInetAddress("10.2.2.2"), KxDynamicLogRequest(sandbox).getDestAddress());
}

// Copying a sandbox request copies the pointer to its threat record. Data read through the copy
// therefore appears in the original as well.
TEST(KxLogRequest, SandboxCopiesShareTheirThreatRecord) {
  KxSandBoxLogRequest sandbox;
  EXPECT_EQ(0, sandbox.getExtendFlag());
  sandbox.SetExtendedThreatInfoLog(boost::make_shared<KxExtendedThreatInfoLog>());
  EXPECT_EQ(1, sandbox.getExtendFlag());
  KxSandBoxLogRequest copy(sandbox);
  EXPECT_EQ(sandbox.GetExtendedThreatInfoLog().get(), copy.GetExtendedThreatInfoLog().get());

  // Severity 3, the text "a" with its count of 1, and an empty URL.
  std::string bytes("\x00\x03\x00\x01" "a" "\x00\x00", 7);
  KxStringDevice device(bytes);
  KxBStream stream(device);
  copy.ReadExtendedThreatInfoLog(stream);
  EXPECT_EQ(3, sandbox.GetExtendedThreatInfoLog()->m_severity);
  EXPECT_EQ("a", sandbox.GetExtendedThreatInfoLog()->m_analyAssess);
}

}  // namespace
