/*
 * Checks how block responses are merged and how a disposition starts, resets, copies and answers
 * its derived questions. The merge cases run through a table in both directions, more and less
 * restrictive, and are then repeated through the list form, which has to agree with merging step
 * by step. The disposition cases set the response, the code and the block flag independently and
 * read back the user options and true-file-type support. All comparisons of responses rest on
 * their equality operator, which gets a check of its own.
 */
#include "KxDisposition.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace KxPolicyDefs;

// Each id is used as a position in the set, so it must lie in the set's range; the cast would turn
// a negative id into a huge position.
KxFileSet_t Files(std::initializer_list<int> ids) {
  KxFileSet_t set;
  for (int id : ids) set.set(static_cast<std::size_t>(id));
  return set;
}

// With only a mode given, the thresholds are 0, meaning unset, and no bandwidth, keyword or file
// blocking is on. DispR(PERMIT) is therefore the neutral response that other cases compare with.
KxBlockResponse DispR(KxBlockingMode mode, KxBandwidthMode bandwidth = KxPolicyDefs::NONE, KxByte network = 0, KxByte protocol = 0,
                  bool keywords = false, KxFileSet_t files = KxFileSet_t()) {
  return KxBlockResponse(mode, bandwidth, network, protocol, keywords, files);
}

TEST(KxBlockResponseTest, CombineBothWays) {
  const KxBlockResponse block = DispR(BLOCK, KxPolicyDefs::NONE, 0, 0, true, Files({4}));
  const KxBlockResponse permit = DispR(PERMIT);
  const KxBlockResponse block2 = DispR(BLOCK, PROTOCOL, 7, 9, false, Files({1}));
  // With `more` set, modes and set thresholds take the smaller value while keywords, files and
  // bandwidth modes are united. Without it, they take the larger value and the intersection. The
  // two thresholds are compared separately: 30/50 with 50/30 gives 30/30. The exception is BLOCK
  // in the less restrictive direction, where the other response is taken whole instead of field by
  // field.
  struct {
    const char* what;
    KxBlockResponse a, b;
    bool more;
    KxBlockResponse expected;
  } cases[] = {
      {"most: smaller mode", DispR(CONTINUE), DispR(QUOTA), true, DispR(QUOTA)},
      {"most: 0 is unset", DispR(PERMIT, BOTH, 0, 0), DispR(PERMIT, KxPolicyDefs::NONE, 50, 50), true, DispR(PERMIT, BOTH, 50, 50)},
      {"most: smaller set threshold", DispR(PERMIT, KxPolicyDefs::NONE, 30, 50), DispR(PERMIT, KxPolicyDefs::NONE, 50, 30), true,
       DispR(PERMIT, KxPolicyDefs::NONE, 30, 30)},
      {"most: unions", DispR(PERMIT, PROTOCOL, 0, 0, false, Files({1})), DispR(PERMIT, NETWORK, 0, 0, true, Files({2})),
       true, DispR(PERMIT, BOTH, 0, 0, true, Files({1, 2}))},
      {"least: larger mode", DispR(CONTINUE), DispR(QUOTA), false, DispR(CONTINUE)},
      {"least: larger threshold", DispR(PERMIT, KxPolicyDefs::NONE, 30, 0), DispR(PERMIT, KxPolicyDefs::NONE, 50, 20), false, DispR(PERMIT, KxPolicyDefs::NONE, 50, 20)},
      {"least: intersections", DispR(PERMIT, PROTOCOL, 0, 0, true, Files({1, 2})),
       DispR(PERMIT, BOTH, 0, 0, false, Files({2, 3})), false, DispR(PERMIT, PROTOCOL, 0, 0, false, Files({2}))},
      {"least: BLOCK gives way whole", block, permit, false, permit},
      {"least: BLOCK gives way whole, other order", permit, block, false, permit},
      {"least: two BLOCKs give the second", block, block2, false, block2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Combine changes its left operand, so the case is copied to leave the table untouched.
    KxBlockResponse combined = c.a;
    combined.Combine(c.b, c.more);
    EXPECT_TRUE(combined == c.expected);
  }
  // An empty list gives a plain PERMIT even in the more restrictive direction, and a list of one
  // comes back unchanged, BLOCK included.
  EXPECT_TRUE(KxBlockResponse::CombineBlockResponses({}, true) == DispR(PERMIT));
  EXPECT_TRUE(KxBlockResponse::CombineBlockResponses({block2}, false) == block2);
  // By the rules above the network threshold goes 40, 30, 30, since the 0 in the third response is
  // unset. The protocol threshold ends at 5, and NETWORK with PROTOCOL gives BOTH.
  KxBlockResponse stepwise = DispR(CONTINUE, KxPolicyDefs::NONE, 40);
  stepwise.Combine(DispR(QUOTA, NETWORK, 30), true);
  stepwise.Combine(DispR(DEFER, PROTOCOL, 0, 5), true);
  EXPECT_TRUE(KxBlockResponse::CombineBlockResponses({DispR(CONTINUE, KxPolicyDefs::NONE, 40), DispR(QUOTA, NETWORK, 30),
                                                      DispR(DEFER, PROTOCOL, 0, 5)},
                                                     true) == stepwise);
  // SetupNeverBlock must leave the bandwidth mode alone, so bandwidth limits outlast it.
  KxBlockResponse never = DispR(BLOCK, BOTH, 1, 2, true);
  never.SetupNeverBlock();
  EXPECT_EQ(BOTH, never.BandwidthMode());
  // Equality has to see a difference in one threshold; otherwise the table above could pass with
  // wrong thresholds.
  EXPECT_FALSE(DispR(PERMIT, KxPolicyDefs::NONE, 1) == DispR(PERMIT, KxPolicyDefs::NONE, 2));
}

TEST(KxDispositionTest, StartsNeutralAndResets) {
  KxDisposition d;
  EXPECT_FALSE(d.GetBlockRequest());
  EXPECT_EQ(KxDisposition::FILTERED_AND_PASSED, d.GetLoggingDisposition());
  EXPECT_TRUE(d.GetBlockResponse() == DispR(PERMIT));
  EXPECT_EQ(-1, d.GetCloudAppId());
  EXPECT_EQ(0, d.m_urlAttributes.GetAllDALTUrlAttributes());
  EXPECT_TRUE(d.GetTFTCodes().empty());
  EXPECT_EQ(65535, d.GetBlockCategory().getReputation());

  // Sets fields of several kinds, so that the reset below is seen to clear the application's
  // details while its id stays.
  d.SetCloudAppId(42);
  d.SetCloudAppName("app");
  d.SetCloudAppRiskLevel(3);
  d.SetBlockRequest(true);
  d.SetTFTCodes({7});
  d.ResetButKeepCloudAppId();
  EXPECT_EQ(42, d.GetCloudAppId());
  EXPECT_EQ("", d.GetCloudAppName());
  EXPECT_EQ(0, d.GetCloudAppRiskLevel());
  EXPECT_FALSE(d.GetBlockRequest());
  EXPECT_TRUE(d.GetTFTCodes().empty());
  // The plain reset drops the id as well, back to -1.
  d.Reset();
  EXPECT_EQ(-1, d.GetCloudAppId());

  // The two flags share one attribute word. Together they read 0x0003, so setting the second must
  // not clear the first.
  d.SetRecommendRealTimeContentScan(true);
  d.SetTrueFileTypeScanning(true);
  EXPECT_EQ(0x0003, d.m_urlAttributes.GetAllDALTUrlAttributes());

  // Growing the copy's list to three must leave the source at two, which shows that the list is
  // not shared.
  KxDisposition source;
  source.SetTFTCodes({1, 2});
  KxDisposition copy(source);
  copy.m_tftCodes.push_back(3);
  EXPECT_EQ(2u, source.GetTFTCodes().size());
  EXPECT_EQ(1281, KxDisposition::CATEGORY_BLOCKED + KxDisposition::s_DISPOSITION_TO_REALTIME_DISPOSITION_CONVERSION_VALUE);
}

TEST(KxDispositionTest, UserOptionsAndTrueFileTypeSupport) {
  // A CONTINUE response turns on both continue and postpone, DEFER only postpone, and QUOTA only
  // quota. The bandwidth and file-type rows use such modes and still expect nothing, because the
  // code rules the options out. Pairs that differ only in `block` show the flag deciding
  // true-file-type support.
  struct {
    KxBlockingMode mode;
    KxDisposition::eDisposition code;
    bool block;
    bool continueOn, postponeOn, quotaOn, tft;
  } cases[] = {
      {CONTINUE, KxDisposition::NETWORK_BANDWIDTH_BLOCKED, true, false, false, false, false},
      {CONTINUE, KxDisposition::CONTINUE_USER_BLOCKED, true, true, true, false, true},
      {DEFER, KxDisposition::CATEGORY_BLOCKED, true, false, true, false, false},
      {QUOTA, KxDisposition::FILE_TYPE_BLOCKED, true, false, false, false, false},
      {QUOTA, KxDisposition::QUOTA_USER_BLOCKED, true, false, false, true, true},
      {BLOCK, KxDisposition::CATEGORY_BLOCKED_CUSTOM_DENY, true, false, false, false, true},
      {BLOCK, KxDisposition::CATEGORY_BLOCKED_CUSTOM_DENY, false, false, false, false, false},
      {PERMIT, KxDisposition::CATEGORY_NOT_BLOCKED, false, false, false, false, true},
      {PERMIT, KxDisposition::CATEGORY_NOT_BLOCKED, true, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    KxDisposition d;
    d.SetBlockResponse(DispR(c.mode));
    d.SetLoggingDisposition(c.code);
    d.SetBlockRequest(c.block);
    EXPECT_EQ(c.continueOn, d.GetContinueEnabled());
    EXPECT_EQ(c.postponeOn, d.GetPostponeEnabled());
    EXPECT_EQ(c.quotaOn, d.GetQuotaEnabled());
    EXPECT_EQ(c.tft, d.DispositionSupportsTFT());
  }
}

}  // namespace
