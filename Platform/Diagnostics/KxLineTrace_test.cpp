/*
 * Checks the line trace from outside: records go in through its public calls, and a dump is split
 * back into headers and texts to see what was kept. The tests cover the enable, stop and disable
 * states, header contents, the three full-buffer modes, wrapping, and concurrent writers. The
 * splitting relies on each header's messageSize, so a damaged or partial record would also upset
 * the ones behind it.
 */
#include "KxLineTrace.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "FakeClock.h"
#include "KxDataHeader.h"

namespace {

struct Record {
  KxDataHeader header;
  std::string bytes;
};

// Splits a dump made with the default 24-byte header.
std::vector<Record> Records(const KxLineTrace& trace) {
  // As large as the trace's buffer, so every record held fits in the dump.
  std::vector<char> dump(trace.getBufferSize());
  unsigned long n = trace.dumpTrace(dump.data(), dump.size());
  std::vector<Record> out;
  for (unsigned long at = 0; at < n;) {
    Record r;
    // Copied out because a header may start at any byte offset, not only at one aligned for
    // KxDataHeader. Texts of 4 and 2 bytes put headers at 0 and 28 and end the dump at 54.
    std::memcpy(&r.header, dump.data() + at, sizeof r.header);
    at += sizeof r.header;
    r.bytes.assign(dump.data() + at, r.header.messageSize);
    at += r.header.messageSize;
    out.push_back(r);
  }
  return out;
}

std::vector<std::string> Texts(const KxLineTrace& trace) {
  std::vector<std::string> out;
  for (const Record& r : Records(trace)) out.push_back(r.bytes);
  return out;
}

TEST(KxLineTrace, DisabledRecordsNothingAndModeChangesOnlyWhileDisabled) {
  KxLineTrace trace(1000);
  EXPECT_FALSE(trace.isTraceEnabled());
  EXPECT_EQ(trace.DataTrace("x %d", 1), eKX_TRACE_DISABLED);
  EXPECT_EQ(trace.dataTrace("abc", 3, 0), eKX_TRACE_DISABLED);
  EXPECT_EQ(trace.getBufferLimit(), 0u);

  EXPECT_EQ(trace.setTraceMode(eKX_FILL_AND_STOP), eKX_SUCCESS);
  trace.enableTrace();
  EXPECT_EQ(trace.setTraceMode(eKX_CONTINUOUS), eKX_TRACE_ENABLED);
  EXPECT_EQ(trace.getTraceMode(), eKX_FILL_AND_STOP);
  EXPECT_EQ(trace.setBufferSize(10), eKX_TRACE_ENABLED);
  EXPECT_EQ(trace.getBufferSize(), 1000u);

  trace.disableTrace();
  EXPECT_EQ(trace.getTransferSize(), 1000u);
  // The refused size leaves the buffer as it was; only the next call replaces it and moves the
  // transfer size along.
  EXPECT_EQ(trace.setBufferSize(0), eKX_INVALID_BUFFER_SIZE);
  EXPECT_EQ(trace.setBufferSize(500), eKX_SUCCESS);
  EXPECT_EQ(trace.getTransferSize(), 500u);
}

TEST(KxLineTrace, RecordHeaderCarriesClockTimeAndSize) {
  // The second argument is in nanoseconds: 7000999 must come out as millitm 7, the remaining 999
  // being cut off.
  kxtest::FakeClock clock(1700000000, 7 * 1000000 + 999);
  KxLineTrace trace(1000);
  trace.enableTrace();
  EXPECT_EQ(trace.DataTrace("n=%d", 42), eKX_SUCCESS);
  // The explicit length 5 keeps the zero byte inside the string; without it the constructor itself
  // would stop at "ab".
  EXPECT_EQ(trace.dataTraceStr(std::string("ab\0cd", 5), 1), eKX_SUCCESS);  // up to the zero byte
  auto records = Records(trace);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].bytes, "n=42");
  EXPECT_EQ(records[0].header.timeStamp.time, 1700000000);
  EXPECT_EQ(records[0].header.timeStamp.millitm, 7);
  EXPECT_EQ(records[1].bytes, "ab");
  EXPECT_EQ(trace.getBufferLimit(), 2 * sizeof(KxDataHeader) + 6);
}

// Buffer of 100 bytes: records of 24 + 16 = 40 bytes, two fit.
TEST(KxLineTrace, FullBufferByMode) {
  struct Case {
    KxTraceMode mode;
    std::vector<std::string> kept;
    KxLineStatus third;
  };
  const std::string a(16, 'a'), b(16, 'b'), c(16, 'c');
  // The third record needs 40 bytes and only 20 are free. Fill-and-stop refuses it, continuous
  // drops both earlier ones, and overwrite drops just a.
  for (const Case& tc : {Case{eKX_FILL_AND_STOP, {a, b}, eKX_TRACE_INACTIVE}, Case{eKX_CONTINUOUS, {c}, eKX_SUCCESS},
                         Case{eKX_OVERWRITE, {b, c}, eKX_SUCCESS}}) {
    KxLineTrace trace(100);
    trace.setTraceMode(tc.mode);
    trace.enableTrace();
    EXPECT_EQ(trace.dataTrace(a.data(), a.size(), 0), eKX_SUCCESS);
    EXPECT_EQ(trace.dataTrace(b.data(), b.size(), 0), eKX_SUCCESS);
    EXPECT_EQ(trace.dataTrace(c.data(), c.size(), 0), tc.third) << tc.mode;
    EXPECT_EQ(Texts(trace), tc.kept) << tc.mode;
    EXPECT_EQ(trace.isTraceEnabled(), tc.mode != eKX_FILL_AND_STOP);
  }
}

TEST(KxLineTrace, OverwriteKeepsNewestWholeRecordsAcrossTheWrap) {
  KxLineTrace trace(200);
  trace.enableTrace();
  std::vector<std::string> sent;
  for (int i = 0; i < 40; ++i) {
    // Length repeats after 23 texts and letter after 26, so no two of the 40 are equal and the
    // comparison below pins down exactly which ones stayed.
    std::string text(5 + i % 23, static_cast<char>('A' + i % 26));
    ASSERT_EQ(trace.dataTrace(text.data(), text.size(), 0), eKX_SUCCESS);
    sent.push_back(text);
  }
  auto kept = Texts(trace);
  ASSERT_FALSE(kept.empty());
  std::vector<std::string> newest(sent.end() - kept.size(), sent.end());
  EXPECT_EQ(kept, newest);

  // A dump into a smaller buffer holds the oldest whole records that fit.
  std::vector<char> small(60);
  // The four newest texts stay, in records of 42, 43, 44 and 45 bytes; 60 bytes hold only the
  // first, so n is 42.
  unsigned long n = trace.dumpTrace(small.data(), small.size());
  unsigned long want = 0;
  for (const std::string& k : kept) {
    if (want + sizeof(KxDataHeader) + k.size() > small.size()) break;
    want += sizeof(KxDataHeader) + k.size();
  }
  EXPECT_EQ(n, want);
  // 190 bytes plus the 24-byte header make 214, more than the 200 the buffer has even when empty.
  EXPECT_EQ(trace.dataTrace(std::string(190, 'x').data(), 190, 0), eKX_SOURCE_BUFFER_EXCEEDS_TRACE_BUFFER_SIZE);
}

TEST(KxLineTrace, StopAndClear) {
  KxLineTrace trace(1000);
  trace.enableTrace();
  trace.dataTrace("a", 1, 0);
  trace.stopTrace();
  EXPECT_FALSE(trace.isTraceEnabled());
  EXPECT_EQ(trace.dataTrace("b", 1, 0), eKX_TRACE_INACTIVE);
  trace.enableTrace();
  trace.dataTrace("c", 1, 0);
  // "b" is missing because it came while stopped; "a" shows that stopping and enabling again keep
  // earlier records.
  EXPECT_EQ(Texts(trace), (std::vector<std::string>{"a", "c"}));
  trace.clearTrace();
  EXPECT_TRUE(Texts(trace).empty());
}

// Eight writers at once into an overwriting buffer: every record that stays
// is whole (its bytes are the ones one writer sent).
TEST(KxLineTrace, ConcurrentWritersLeaveWholeRecords) {
  KxLineTrace trace(4096);
  trace.enableTrace();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&trace, t] {
      for (int i = 0; i < 500; ++i) {
        // One letter per writer, so a record mixed from two writers would show two different
        // letters.
        std::string text(10 + (i + t) % 50, static_cast<char>('a' + t));
        trace.dataTrace(text.data(), text.size(), t);
      }
    });
  }
  // Joined before reading, so that the dump and getBufferLimit describe the same state.
  for (auto& th : threads) th.join();
  auto records = Records(trace);
  ASSERT_FALSE(records.empty());
  unsigned long total = 0;
  for (const Record& r : records) {
    total += sizeof(KxDataHeader) + r.bytes.size();
    EXPECT_EQ(r.bytes.find_first_not_of(r.bytes[0]), std::string::npos);
  }
  // The sizes read from the headers must add up to the bytes in use, leaving nothing between or
  // after the records.
  EXPECT_EQ(total, trace.getBufferLimit());
}

}  // namespace
