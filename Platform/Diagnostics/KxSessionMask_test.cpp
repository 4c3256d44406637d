/*
 * Checks session masking first directly on texts, then through KxLineTrace, whose dumped records
 * must no longer hold the numbers. Both parts also check that masking keeps the length of the
 * text.
 */
#include "KxSessionMask.h"

#include <gtest/gtest.h>

#include <string>

#include "KxLineTrace.h"

namespace {

TEST(KxSessionMaskTest, MasksEverySessionValueAndNothingElse) {
  struct Row {
    std::string in, out;
  };
  // Covers the two forms in which a value appears. After "kx-session=" the stars run up to a
  // blank, '&', '#', quote or control byte, so 20 digits become 20 stars. After a quoted field
  // name the mask skips to value= and its opening quote, so "9001" becomes "****". A name followed
  // by neither form changes nothing.
  const Row rows[] = {
      {"GET /cgi-bin/blockpage.cgi?kx-session=1234 HTTP/1.0", "GET /cgi-bin/blockpage.cgi?kx-session=**** HTTP/1.0"},
      {"Location: http://h:15871/cgi-bin/blockpage.cgi?kx-session=18446744073709551615\r\n",
       "Location: http://h:15871/cgi-bin/blockpage.cgi?kx-session=********************\r\n"},
      {"a?KX-Session=77&x=1&kx-session=8#f", "a?KX-Session=**&x=1&kx-session=*#f"},
      {"<a href=\"/m.cgi?kx-session=42\">", "<a href=\"/m.cgi?kx-session=**\">"},
      {"<input type=\"hidden\" name=\"kx-session\" value=\"9001\">",
       "<input type=\"hidden\" name=\"kx-session\" value=\"****\">"},
      {"name='kx-session' value='5'", "name='kx-session' value='*'"},
      {"Referer: http://x/b.cgi?kx-session=31\r\nHost: y", "Referer: http://x/b.cgi?kx-session=**\r\nHost: y"},
      {"the kx-session parameter", "the kx-session parameter"},
      {"kx-session=", "kx-session="},
      {"no session here 1234", "no session here 1234"},
  };
  for (const Row& row : rows) {
    std::string text = row.in;
    EXPECT_EQ(KxSessionMask::Apply(text.data(), text.size()), row.in != row.out) << row.in;
    EXPECT_EQ(text, row.out);
    // Find looks for the name alone, so it is true even for rows where Apply has no value to mask.
    EXPECT_EQ(KxSessionMask::Find(row.in.data(), row.in.size()), row.in.find("no session") == std::string::npos)
        << row.in;
  }
}

TEST(KxSessionMaskTest, LineTraceRecordsKeepNoSessionNumber) {
  KxLineTrace trace(4096);
  trace.enableTrace();
  // The explicit length keeps the leading NUL byte, and the appended NUL ends the session value.
  const std::string binary = std::string("\x00\x2a", 2) + "http://h/cgi-bin/blockpage.cgi?kx-session=555" + '\0';
  ASSERT_EQ(trace.dataTrace(binary.data(), binary.size(), 1), eKX_SUCCESS);
  ASSERT_EQ(trace.dataTraceStr("line kx-session=666 end", 0), eKX_SUCCESS);
  std::string dump(trace.getBufferLimit(), '\0');
  // Cuts the buffer to the count dumpTrace returns, so the searches see only dumped bytes.
  dump.resize(trace.dumpTrace(dump.data(), dump.size()));
  EXPECT_EQ(dump.find("555"), std::string::npos);
  EXPECT_EQ(dump.find("666"), std::string::npos);
  // Finding the NUL right after three stars shows that "555" was overwritten in place.
  EXPECT_NE(dump.find("kx-session=***" + std::string(1, '\0')), std::string::npos) << "the record keeps its length";
  EXPECT_NE(dump.find("line kx-session=*** end"), std::string::npos);
}

}  // namespace
