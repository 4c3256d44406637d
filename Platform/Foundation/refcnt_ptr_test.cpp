/*
 * Follows refcnt_ptr from adopting a new object to deleting it, with a destructor that counts
 * deletions.
 */
#include <gtest/gtest.h>

#include "RefCounted.h"
#include "refcnt_ptr.h"

namespace {
int g_deleted = 0;
struct Thing : kstr::RefCounted<> {
  ~Thing() override { ++g_deleted; }
};
}  // namespace

TEST(refcnt_ptr, FirstHolderAdoptsCopiesCountLastReleaseDeletes) {
  g_deleted = 0;
  {
    kstr::refcnt_ptr<Thing> a(new Thing);
    EXPECT_EQ(1u, a->GetRefCount());
    kstr::refcnt_ptr<Thing> b = a;
    EXPECT_EQ(2u, a->GetRefCount());
    // The object already has holders, so addRef must be true; adopting it here would release one
    // reference too many.
    kstr::refcnt_ptr<Thing> c(a.get(), true);
    EXPECT_EQ(3u, a->GetRefCount());
    b.reset();
    c = nullptr;
    EXPECT_EQ(1u, a->GetRefCount());
    EXPECT_EQ(0, g_deleted);
  }
  EXPECT_EQ(1, g_deleted);
}
