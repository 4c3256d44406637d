#include "KxCategoryHits.h"

#include <gtest/gtest.h>

#include "InspectionProbe.h"
#include "KxIString.h"
#include "KxQRMSvrIniParameters.h"
#include "ResetPlatform.h"

namespace {

std::string Text(KxCategoryHits& hits) {
  KxWString w;
  hits.GetString(w);
  std::string out;
  KxIString::WideToUTF8(w, out);
  return out;
}

cKXCategory Cat(KX_CATEGORY_NUMBER n) { return cKXCategory(n, 0, nullptr, 0, 65535); }

TEST(CategoryHits, CountsFormatsAndResets) {
  kxtest::ResetPlatform();
  KxCategoryHits hits;
  EXPECT_EQ(Text(hits), "lang=0,total=0");
  EXPECT_EQ(hits.Get(7), 0u);
  EXPECT_EQ(Text(hits), "lang=0,total=0") << "Get makes no entry";
  hits.Add(std::vector<cKXCategory>{});
  hits.Add({Cat(64), Cat(2), Cat(2)});
  hits.Add(2);
  EXPECT_EQ(Text(hits), "lang=0,total=4,2=3,64=1");
  EXPECT_EQ(hits.GetTotal(), 4u);
  EXPECT_EQ(hits.Get(2), 3u);
  const auto values = kxtest::Inspect("FilteringService.Categories.CategoryHits");
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0], (std::pair<std::string, std::string>{"totalHits", "4"}));
  EXPECT_EQ(values[1], (std::pair<std::string, std::string>{"categoryHitMap", "lang=0,total=4,2=3,64=1"}));
  hits.Reset();
  EXPECT_EQ(Text(hits), "lang=0,total=0");
  EXPECT_EQ(hits.Get(2), 0u);
  KxQRMSvrIniParameters::setKestrionLanguage(3);
  EXPECT_EQ(Text(hits), "lang=3,total=0");
  KxQRMSvrIniParameters::restoreDefaults();
}

}  // namespace
