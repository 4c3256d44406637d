/*
 * Tests how category responses, bandwidth usage and file types turn into a disposition, and how
 * the two fixed strategies fill one. The fixture puts a scripted bandwidth service behind the
 * process-wide proxy, and its Decide helper runs a lookup on a fresh disposition. A table covers
 * the choice between categories, and further tests cover thresholds, a failed usage query, unknown
 * file types and log texts.
 */
#include "KxCategorySet.h"

#include <gtest/gtest.h>

#include <vector>

#include "KxAlwaysBlock.h"
#include "KxCommException.h"
#include "KxHttpPolicyTestSupport.h"
#include "KxNeverBlock.h"
#include "KxUrl.h"
#include "LogCapture.h"

namespace {

using namespace KxPolicyDefs;
using kstr::diag::LV_DEBUG;
using kstr::diag::LV_INFO;

// Keyword blocking is on by default here, so a test of ignored keywords must pass false. The
// network threshold comes before the protocol one, as in the constructor.
KxBlockResponse R(KxBlockingMode mode, KxBandwidthMode bandwidth = KxPolicyDefs::NONE, KxByte network = 0, KxByte protocol = 0,
                  bool keywords = true, KxFileSet_t files = KxFileSet_t()) {
  return KxBlockResponse(mode, bandwidth, network, protocol, keywords, files);
}

// Categories built this way have no readable name, so debug lines show "----" for them.
cKXCategory Cat(std::uint16_t number, std::uint16_t reason = cKXCategory::CAT_NONE) {
  cKXCategory c(number, 0, nullptr, 0, 65535);
  c.setReason(reason);
  return c;
}

// Counts the categories it is asked about.
class CountingSet : public KxCategorySet {
 public:
  CountingSet() : KxCategorySet(L"counting") {}
  bool CheckCategoryAndResponse(const cKXCategory& category, const KxBlockResponse& response,
                                KxDisposition& disposition) const override {
    // Counting before delegating to the real check shows how early the search stopped without
    // changing its result.
    ++m_checked;
    return KxCategorySet::CheckCategoryAndResponse(category, response, disposition);
  }
  // Mutable because the overridden check is const.
  mutable int m_checked = 0;
};

class CategorySetTest : public ::testing::Test {
 protected:
  // The proxy outlives each test, so it is closed on both sides to keep it from staying bound to
  // another test's service. Members are built before this body and destroyed after the
  // destructor's, so the fake service exists during both calls.
  CategorySetTest() { KxCategorySet::CloseBandwidthService(); }
  ~CategorySetTest() override { KxCategorySet::CloseBandwidthService(); }

  KxDisposition Decide(const KxCategorySet& set, const std::vector<cKXCategory>& cats, int fileType = -1) {
    KxDisposition d;
    d.SetFileType(static_cast<std::int16_t>(fileType));
    set.GetDisposition(cats, m_url, d);
    return d;
  }

  kxtest::PolicyWorld m_world;
  // Declared before m_service, which holds its address and must be destroyed first.
  kxtest::ScriptedBandwidth m_bandwidth;
  kxtest::FakeService<KxBandwidthServiceBase> m_service{&m_bandwidth};
  KxUrl m_url{"http://h.example/"};
};

TEST_F(CategorySetTest, FixedStrategies) {
  KxDisposition d;
  d.SetKeyword("kw");
  d.SetBlockCategory(Cat(99));
  KxAlwaysBlock(L"a").GetDisposition({}, m_url, d);
  EXPECT_TRUE(d.GetBlockRequest());
  EXPECT_EQ(KxDisposition::ALWAYS_BLOCKED, d.GetLoggingDisposition());
  EXPECT_EQ(99, d.GetBlockCategory().getNumber());
  EXPECT_TRUE(d.GetBlockResponse().KeywordsBlocked());
  // The same disposition is used again: the front category 10 replaces 99, and the keyword set at
  // the start must survive both strategies.
  KxNeverBlock(L"n").GetDisposition({Cat(10), Cat(20)}, m_url, d);
  EXPECT_FALSE(d.GetBlockRequest());
  EXPECT_EQ(KxDisposition::NEVER_BLOCKED, d.GetLoggingDisposition());
  EXPECT_EQ(10, d.GetBlockCategory().getNumber());
  EXPECT_FALSE(d.GetBlockResponse().KeywordsBlocked());
  EXPECT_EQ("kw", d.GetKeyword());
}

// Each row gives categories in request order with their responses, then the expected outcome and
// the number of categories checked. A row can pass and still expect mode BLOCK, as the keyword row
// does, because a pass keeps the front category's response. The row with file type 3 stops after
// one check, since the hit turns PERMIT into BLOCK.
TEST_F(CategorySetTest, DecidingCategoryTable) {
  KxFileSet_t type3;
  type3.set(3);
  struct {
    const char* what;
    std::vector<std::pair<cKXCategory, KxBlockResponse>> cats;
    int fileType;
    bool block;
    KxDisposition::eDisposition code;
    std::uint16_t category;
    KxBlockingMode mode;
    int checked;
  } cases[] = {
      {"permit then block; the third is never examined",
       {{Cat(1), R(PERMIT)}, {Cat(2), R(BLOCK)}, {Cat(3), R(BLOCK)}}, -1, true, KxDisposition::CATEGORY_BLOCKED, 2,
       BLOCK, 2},
      {"continue then quota", {{Cat(1), R(CONTINUE)}, {Cat(2), R(QUOTA)}}, -1, true,
       KxDisposition::QUOTA_USER_BLOCKED, 2, QUOTA, 2},
      {"quota then quota: the earlier", {{Cat(1), R(QUOTA)}, {Cat(2), R(QUOTA)}}, -1, true,
       KxDisposition::QUOTA_USER_BLOCKED, 1, QUOTA, 2},
      {"permit then permit", {{Cat(1), R(PERMIT)}, {Cat(2), R(PERMIT)}}, -1, false,
       KxDisposition::CATEGORY_NOT_BLOCKED, 1, PERMIT, 2},
      {"continue then permit", {{Cat(1), R(CONTINUE)}, {Cat(2), R(PERMIT)}}, -1, true,
       KxDisposition::CONTINUE_USER_BLOCKED, 1, CONTINUE, 2},
      {"keyword under BLOCK without the keyword flag",
       {{Cat(1, cKXCategory::CAT_KEYWORD), R(BLOCK, KxPolicyDefs::NONE, 0, 0, false)}}, -1, false,
       KxDisposition::KEYWORD_NOT_BLOCKED, 1, BLOCK, 1},
      {"permit holding the request's file type", {{Cat(1), R(PERMIT, KxPolicyDefs::NONE, 0, 0, true, type3)}, {Cat(2), R(BLOCK)}},
       3, true, KxDisposition::FILE_TYPE_BLOCKED, 1, BLOCK, 1},
      {"custom deny", {{Cat(1, cKXCategory::CAT_CUSTOM_URL_FILTERED), R(DEFER)}}, -1, true,
       KxDisposition::CATEGORY_BLOCKED_CUSTOM_DENY, 1, DEFER, 1},
      {"file-type id 40 blocks nothing", {{Cat(1), R(PERMIT, KxPolicyDefs::NONE, 0, 0, true, KxFileSet_t().set())}}, 40, false,
       KxDisposition::FILE_TYPE_NOT_BLOCKED, 1, PERMIT, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new set for each row, so that neither responses nor the count carry over.
    CountingSet set;
    std::vector<cKXCategory> cats;
    for (const auto& [cat, response] : c.cats) {
      // Responses are stored by number, so categories within a row need different numbers.
      set.SetBlockResponse(cat.getNumber(), response);
      cats.push_back(cat);
    }
    const KxDisposition d = Decide(set, cats, c.fileType);
    EXPECT_EQ(c.block, d.GetBlockRequest());
    EXPECT_EQ(c.code, d.GetLoggingDisposition());
    EXPECT_EQ(c.category, d.GetBlockCategory().getNumber());
    EXPECT_EQ(c.mode, d.GetBlockResponse().BlockingMode());
    EXPECT_EQ(c.checked, set.m_checked);
  }
  // A category without a response permits; no categories change nothing
  // but the flag and code.
  KxCategorySet set(L"s");
  EXPECT_EQ(KxDisposition::CATEGORY_NOT_BLOCKED, Decide(set, {Cat(7)}).GetLoggingDisposition());
  KxDisposition d;
  // Values set beforehand show that an empty category list leaves category and response untouched.
  d.SetBlockCategory(Cat(55));
  d.SetBlockResponse(R(QUOTA));
  set.GetDisposition({}, m_url, d);
  EXPECT_FALSE(d.GetBlockRequest());
  EXPECT_EQ(KxDisposition::FILTERED_AND_PASSED, d.GetLoggingDisposition());
  EXPECT_EQ(55, d.GetBlockCategory().getNumber());
  EXPECT_EQ(QUOTA, d.GetBlockResponse().BlockingMode());
}

TEST_F(CategorySetTest, BandwidthThresholdsAndFailures) {
  // The id comes from the agent because the code under test looks up its HTTP entry with the same
  // value.
  const KxInt16 http = m_world.Agent().getData().GetHTTPProtocolId();
  KxCategorySet set(L"bw");
  set.SetBlockResponse(1, R(PERMIT, NETWORK, 50, 0));
  set.SetBlockResponse(2, R(PERMIT, PROTOCOL, 0, 20));
  KxBandwidthUsage_wt usage;
  // Exactly at the threshold of 50, which must still pass; 51 below is the first value that
  // blocks.
  usage.totalBandwidth = 50;
  m_bandwidth.Set(usage);
  KxDisposition d = Decide(set, {Cat(1)});
  EXPECT_FALSE(d.GetBlockRequest());
  EXPECT_EQ(50, d.GetNetworkBandwidth());
  usage.totalBandwidth = 51;
  m_bandwidth.Set(usage);
  d = Decide(set, {Cat(1)});
  EXPECT_TRUE(d.GetBlockRequest());
  EXPECT_EQ(KxDisposition::NETWORK_BANDWIDTH_BLOCKED, d.GetLoggingDisposition());
  // The stored response says PERMIT; going over the limit turns it into BLOCK.
  EXPECT_EQ(BLOCK, d.GetBlockResponse().BlockingMode());

  // Usage of 90 belongs to another protocol id, so it must be ignored and HTTP usage reported as
  // 0.
  usage.protocolBandwidth = {{static_cast<std::int32_t>(http + 1), 90}};
  m_bandwidth.Set(usage);
  d = Decide(set, {Cat(2)});
  EXPECT_FALSE(d.GetBlockRequest());
  EXPECT_EQ(0, d.GetProtocolBandwidth());
  // 21 is just over the protocol threshold of 20. The network total is still 51, but category 2
  // has no network limit.
  usage.protocolBandwidth.push_back({http, 21});
  m_bandwidth.Set(usage);
  d = Decide(set, {Cat(2)});
  EXPECT_EQ(KxDisposition::PROTOCOL_BANDWIDTH_BLOCKED, d.GetLoggingDisposition());
  EXPECT_EQ(21, d.GetProtocolBandwidth());

  // A failed query is never usage 0.
  m_bandwidth.Set(usage, 0x00970005);
  try {
    Decide(set, {Cat(1)});
    // Reached only if the lookup returns normally, which would mean the failure was swallowed.
    FAIL() << "no exception";
  } catch (const KxCommException& e) {
    EXPECT_EQ(0x00970005u, static_cast<unsigned>(e.GetCode()));
  }
}

TEST_F(CategorySetTest, UnknownTrueFileTypesAndCategoryNames) {
  KxCategorySet set(L"tft");
  KxFileSet_t all;
  all.set();
  set.SetBlockResponse(5, R(PERMIT, KxPolicyDefs::NONE, 0, 0, true, all));
  {
    // At this level the skipped type is logged but the debug lines are not. The block ends this
    // capture before the debug one starts.
    kxtest::LogCapture log("FilteringService.Policies.Lookup", LV_INFO);
    KxDisposition d;
    // No declared file type, so the check goes on to the true file type codes. The response blocks
    // all 32 ids, so 31000 passes only because it maps to none of them.
    d.SetFileType(-1);
    d.SetTFTCodes({31000});
    set.GetDisposition({Cat(5)}, m_url, d);
    EXPECT_FALSE(d.GetBlockRequest());
    EXPECT_TRUE(log.Contains("Skipping unknown file type id: 31000"));
    EXPECT_FALSE(log.Contains("Checking category"));
    // Some response blocks file types and the outcome allows scanning.
    EXPECT_TRUE(d.GetTrueFileTypeScanning());
  }
  kxtest::LogCapture debug("FilteringService.Policies.Lookup", LV_DEBUG);
  KxDisposition d;
  d.SetFileType(-1);
  set.GetDisposition({Cat(5)}, m_url, d);
  EXPECT_TRUE(debug.Contains("KxCategorySet::FindBestCategory: Checking category - ----(id: 5)"));
  // Nothing blocks, so this line comes from the end of the search, and 4 is the PERMIT of the
  // stored response.
  EXPECT_TRUE(debug.Contains("KxCategorySet::FindBestCategory: Final category - ----(id: 5), the result is: 4"));
}

}  // namespace
