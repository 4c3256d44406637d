/*
 * Runs a traced stream over an in-memory string and compares the records left in a RecordingTrace
 * with the messages read and written. The device takes input from the same string it appends
 * output to, so one buffer shows both sides. Device and trace are declared before the stream
 * because its destructor may still write to both.
 */
#include "KxBStreamTrace.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "KxStringDevice.h"
#include "KxTrace.h"

namespace {

class RecordingTrace : public KxTrace {
 public:
  bool isTraceEnabled() const override { return enabled; }
  KxLineStatus dataTraceStr(const std::string& text, int direction) override {
    return dataTrace(text.c_str(), text.size(), direction);
  }
  KxLineStatus dataTrace(const char* buffer, unsigned long n, int direction) override {
    // The explicit length keeps NUL bytes such as the leading one in "\x00\x02"; the copy lets the
    // record outlive the caller's buffer.
    records.emplace_back(direction, std::string(buffer, n));
    return eKX_SUCCESS;
  }
  bool enabled = true;
  std::vector<std::pair<int, std::string>> records;
};

TEST(KxBStreamTrace, CopiesReceivedAndSentBytesWithDirection) {
  std::string buf = std::string("\x00\x02", 2);
  KxStringDevice dev(buf);
  RecordingTrace trace;
  KxBStreamTrace s(dev, &trace);
  std::uint16_t len;
  s >> len;
  s << std::uint16_t{0x0102} << "ok";
  s.Flush();
  // The first write after the read closes the received record, and Flush closes the sent one,
  // which joins both writes.
  ASSERT_EQ(trace.records.size(), 2u);
  EXPECT_EQ(trace.records[0], std::make_pair(0, std::string("\x00\x02", 2)));
  EXPECT_EQ(trace.records[1], std::make_pair(1, std::string("\x01\x02ok")));
}

// Two pipelined requests arrive in one device chunk; each is read, then
// answered: one record per message, in order, whatever the chunks were.
TEST(KxBStreamTrace, OneRecordPerMessageAndDirection) {
  std::string buf = "req1req2";
  KxStringDevice dev(buf);
  RecordingTrace trace;
  {
    KxBStreamTrace s(dev, &trace);
    std::string text;
    s.ReadString(text, 4);
    s << "re" << "p1";
    s.Flush();
    s.ReadString(text, 4);
    s << "rep2";  // not flushed: the destructor hands it on
  }
  std::vector<std::pair<int, std::string>> want = {{0, "req1"}, {1, "rep1"}, {0, "req2"}, {1, "rep2"}};
  EXPECT_EQ(trace.records, want);
}

TEST(KxBStreamTrace, LargeReplyIsOneRecord) {
  std::string buf;
  KxStringDevice dev(buf);
  RecordingTrace trace;
  KxBStreamTrace s(dev, &trace);
  const std::string big(40000, 'x');  // larger than the stream's buffer
  s << std::uint16_t{7};
  s.WriteString(big);
  s.Flush();
  ASSERT_EQ(trace.records.size(), 1u);
  // The two extra bytes are the uint16_t written before the string, so 40002 bytes form one
  // record.
  EXPECT_EQ(trace.records[0].second.size(), big.size() + 2);
  EXPECT_EQ(buf, trace.records[0].second);
}

TEST(KxBStreamTrace, DisabledOrMissingTraceRecordsNothing) {
  std::string buf = "abc";
  KxStringDevice dev(buf);
  RecordingTrace trace;
  trace.enabled = false;
  KxBStreamTrace s(dev, &trace);
  std::string text;
  s.ReadString(text, 3);
  s << "x";
  s.Flush();
  EXPECT_TRUE(trace.records.empty());

  // A second stream on the same device: its "y" lands after the "x" the first one flushed, so
  // output still flows without a trace.
  KxBStreamTrace untraced(dev, nullptr);
  untraced << "y";
  untraced.Flush();
  EXPECT_EQ(buf, "abcxy");
}

TEST(KxTrace, NullTraceIsDisabled) {
  KxTrace t;
  EXPECT_FALSE(t.isTraceEnabled());
  EXPECT_EQ(t.dataTraceStr("x", 0), eKX_TRACE_DISABLED);
  EXPECT_EQ(t.dataTrace("x", 1, 0), eKX_TRACE_DISABLED);
}

}  // namespace
