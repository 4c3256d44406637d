/*
 * Checks that cause chains are copied deeply with their types kept, and pins the exact text of
 * Print and ExceptionDescriptor.
 */
#include "BasicException.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>

namespace {

// Builds outer -> InvalidState -> SysException, so the copy has to clone two levels.
TEST(BasicException, CauseChainSurvivesCopyAndClone) {
  kstr::owning_ptr<kstr::BasicException> inner(new kstr::SysException("open", ENOENT));
  kstr::owning_ptr<kstr::BasicException> middle(new kstr::InvalidState("Load", "no file"));
  middle->SetCause(std::move(inner));
  kstr::BasicException outer(std::move(middle));

  kstr::BasicException copy(outer);
  ASSERT_NE(copy.GetCause(), nullptr);
  ASSERT_NE(copy.GetCause(), outer.GetCause());  // deep copy, not shared
  EXPECT_EQ(copy.GetCause()->GetMessage(), "Load: no file");
  ASSERT_NE(copy.GetCause()->GetCause(), nullptr);
  // Only the start is compared, since the rest is the system's own text; ENOENT is 2 on Linux.
  EXPECT_NE(copy.GetCause()->GetCause()->GetMessage().find("open failed: 2"), std::string::npos);

  kstr::owning_ptr<kstr::BasicException> clone = outer.GetCause()->Clone();
  // A clone made through the base pointer must still be an InvalidState, not a sliced
  // BasicException.
  EXPECT_NE(dynamic_cast<kstr::InvalidState*>(clone.get()), nullptr);
  EXPECT_STREQ(clone->what(), "Load: no file");
}

TEST(BasicException, PrintWithAndWithoutCauses) {
  kstr::owning_ptr<kstr::BasicException> cause(new kstr::AssertionFailure("x > 0"));
  kstr::InvalidState e("Run", "stopped");
  e.SetCause(std::move(cause));
  std::ostringstream brief, full;
  e.Print(brief, false);
  e.Print(full, true);
  EXPECT_EQ(brief.str(), "Run: stopped");
  EXPECT_EQ(full.str(), "Run: stopped\n  caused by: Assertion failed: x > 0");
}

TEST(BasicException, DescriptorNamesTheType) {
  std::ostringstream os;
  os << kstr::ExceptionDescriptor(kstr::SysException("dlsym(x)", EINVAL));
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(os.str().rfind("kstr::SysException: dlsym(x) failed: ", 0), 0u) << os.str();
}

}  // namespace
