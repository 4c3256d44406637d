#include <gtest/gtest.h>

#include "KxServiceAppStatus.h"

namespace {

class Status : public KxServiceAppStatus {
 public:
  Status() : KxServiceAppStatus("Arbiter") {}
};

TEST(KxServiceAppStatusTest, FileNamesFollowTheProgramName) {
  Status s;
  EXPECT_EQ("kxappmain_test", KxServiceAppStatus::GetImageName());
  EXPECT_EQ("Arbiter", s.GetServiceName());
  EXPECT_EQ("./status/kxappmain_test_errorstatus.json", s.GetStatusFileName());
  EXPECT_EQ("./status/kxappmain_test_status.json", s.GetInternalStatusFileName());
  EXPECT_EQ("/var/run/valdermoor/kxappmain_test.pid", s.GetLockFileName());
}

}  // namespace
