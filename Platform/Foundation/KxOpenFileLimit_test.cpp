/*
 * Sets the process's soft limit on open files to half the hard one, then checks that raising it
 * reaches the hard limit and that a second raise changes nothing.
 */
#include "KxOpenFileLimit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace {

TEST(KxOpenFileLimitTest, RaisesTheSoftLimitToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max == RLIM_INFINITY || before.rlim_max < 64) GTEST_SKIP() << "no finite hard limit to raise to";
  rlimit lowered = before;
  lowered.rlim_cur = before.rlim_max / 2;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(KxOpenFileLimit::Soft(), lowered.rlim_cur);
  EXPECT_EQ(KxOpenFileLimit::RaiseToHard(), before.rlim_max);
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(KxOpenFileLimit::RaiseToHard(), before.rlim_max) << "already raised";
  // The limit belongs to the whole process, so later tests would otherwise inherit the raised one.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

}  // namespace
