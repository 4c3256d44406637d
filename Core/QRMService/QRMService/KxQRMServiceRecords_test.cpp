/*
 * Checks that records survive a trip through a stream, that GetSize equals the bytes written, and
 * that damaged input is refused. RoundTrip does the writing and reading for the first two, while
 * the refusal test builds its bad streams by hand.
 */
#include "KxQRMServiceRecords.h"

#include <gtest/gtest.h>

#include "KxCommException.h"
#include "KxCommStream.h"

namespace {

// Sets every field away from its default, with values at the edges of their types: 65535 fills the
// 16-bit category, and the negative numbers show that signs survive.
KxFSDynamicHttpV8Result SampleV8() {
  KxFSDynamicHttpV8Result r;
  r.v6result.m_lookupCode = 1;
  r.v6result.m_disposition = 2;
  r.v6result.m_category = 65535;
  r.v6result.m_blockMessage = L"blocked \u00e9";
  r.v6result.m_keyword = L"kw";
  r.v6result.m_detail = L"detail";
  r.v6result.m_user = L"DOMAIN\\user";
  r.v6result.m_roleId = 0xFFFFFFFF;
  r.cloudAppResult.m_cloudAppId = -1;
  r.cloudAppResult.m_cloudAppName = L"app";
  r.cloudAppResult.m_cloudAppRiskLevel = -3;
  r.cloudAppResult.m_cloudAppTypeId = 4;
  r.cloudAppResult.m_cloudAppTypeName = L"type";
  r.cloudAppResult.m_cloudAppIsSanctionedApp = true;
  return r;
}

// The check for no bytes left shows that reading consumed exactly what writing produced, which
// equal records alone would not prove.
template <class T>
T RoundTrip(const T& in, uint32_t* written = nullptr) {
  KxCommStream s;
  s << in;
  if (written) *written = static_cast<uint32_t>(s.Buffer().size());
  T out;
  s >> out;
  EXPECT_EQ(s.BytesLeft(), 0u);
  return out;
}

TEST(KxQRMServiceRecordsTest, RecordsTravelFieldByFieldAndSizesMatchTheBytes) {
  KxFSDynamicHttpV8Result v8 = SampleV8();
  uint32_t written = 0;
  EXPECT_EQ(RoundTrip(v8, &written), v8);
  EXPECT_EQ(written, GetSize(v8));
  EXPECT_EQ(GetSize(v8), GetSize(v8.v6result) + GetSize(v8.cloudAppResult));

  KxFSDynamicHttpV6Request req;
  req.m_serviceType = 9;
  req.m_sourceAddress = KxInetAddress("10.1.2.3", 0);
  req.m_destAddress = KxInetAddress("2001:db8::1", 443);
  req.m_url = L"http://example.com/";
  EXPECT_EQ(RoundTrip(req, &written), req);
  EXPECT_EQ(written, GetSize(req));

  KxFSPortResult port;
  port.m_cacheTime = 77;
  EXPECT_EQ(GetSize(port), 3 * 2u + 4u);  // three u16 and one u32
  KxFSURLCLoudAppLookupResponse app;
  EXPECT_EQ(GetSize(app), 4u + 4u + 2u + 2u + 4u + 1u);  // empty texts are their counts alone

  // A field that differs makes the records differ.
  KxFSHttpLogRequest a, b;
  b.m_keyword = L"x";
  EXPECT_NE(a, b);
  b = a;
  b.m_duration = 1;
  EXPECT_NE(a, b);
  EXPECT_EQ(RoundTrip(b), b);
}

TEST(KxQRMServiceRecordsTest, CategoryListsCarryExactlyTheCountRead) {
  KxFSURLCategoryLookupResponse empty;
  KxCommStream s;
  s << empty;
  EXPECT_EQ(s.Buffer().size(), 4u);
  EXPECT_EQ(GetSize(empty), 4u);
  // Starts with three numbers so that an empty result proves the old contents were replaced.
  KxFSURLCategoryLookupResponse into = {1, 2, 3};
  s >> into;
  EXPECT_TRUE(into.empty());

  KxFSURLCategoryLookupResponse two = {7, 0xFFFFFFFF};
  EXPECT_EQ(GetSize(two), 12u);
  EXPECT_EQ(RoundTrip(two), two);
}

TEST(KxQRMServiceRecordsTest, CountLargerThanTheBytesLeftIsRefusedBeforeResizing) {
  KxCommStream s;
  // At 4 bytes each these numbers need 0x100000000 bytes, which wraps to 0 in 32 bits, so a check
  // that multiplied in 32 bits would let the count through.
  s << uint32_t(0x40000000) << uint32_t(1);  // claims a billion numbers, holds one
  KxFSURLCategoryLookupResponse v = {5};
  try {
    s >> v;
    FAIL() << "no exception";
  } catch (const KxCommException& e) {
    EXPECT_EQ(e.GetCode(), ERR_COMMF_INVALID_MESSAGE);
  }
  EXPECT_EQ(v, KxFSURLCategoryLookupResponse{5});

  KxCommStream truncated;
  KxFSHttpResult r;
  r.m_detail = L"detail";
  truncated << r;
  // One byte short cuts into m_detail, the last field, after the earlier ones have been read.
  KxCommStream cut(truncated.Buffer().data(), truncated.Buffer().size() - 1);
  KxFSHttpResult out;
  EXPECT_THROW(cut >> out, KxCommException);
}

}  // namespace
