/*
 * Checks that nested ScopedSingleton objects each put back the value they found, null replacements
 * included, even if the slot was reassigned in between.
 */
#include "ScopedSingleton.h"

#include <gtest/gtest.h>

#include "KxSingleton.h"

namespace {

class Agent {
 public:
  KX_SINGLETON_SLOT(Agent)
  static Agent* itself() { return Slot(); }
  static void setYourself(Agent* a) { Slot() = a; }
};

TEST(ScopedSingletonTest, SwapsTheSlotAndRestoresIt) {
  Agent real, fake1, fake2;
  Agent::setYourself(&real);
  {
    kxtest::ScopedSingleton<Agent> outer(&fake1);
    EXPECT_EQ(Agent::itself(), &fake1);
    {
      kxtest::ScopedSingleton<Agent> inner(nullptr);
      EXPECT_EQ(Agent::itself(), nullptr);
      Agent::setYourself(&fake2);  // code under test may reset it meanwhile
    }
    EXPECT_EQ(Agent::itself(), &fake1);
  }
  EXPECT_EQ(Agent::itself(), &real);
  // The agents are locals, so the slot must not keep pointing at one.
  Agent::setYourself(nullptr);
}

}  // namespace
