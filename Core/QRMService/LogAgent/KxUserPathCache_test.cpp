/*
 * Checks the user path cache against a scripted user service and a settable clock: how long an
 * answer is kept, which path is dropped when the cache is full, and that failed lookups leave
 * nothing behind. Each test builds its own cache and tells hits from misses by the service's call
 * count.
 */
#include "KxUserPathCache.h"

#include <gtest/gtest.h>

#include "FakeClock.h"
#include "FakeService.h"
#include "ScriptedUserService.h"

namespace {

class UserPathCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_users.Add(L"LDAP://srv/cn=A", L"Ann Able", L"ann");
    m_users.Add(L"LDAP://srv/cn=B", L"Bob Baker", L"bob");
    m_users.Add(L"LDAP://srv/cn=C", L"Cy Cole", L"cy");
    m_users.Add(L"", L"Nobody", L"none");
  }
  // Asks the cache; the login name, or "error <code>".
  std::wstring Login(KxUserPathCache& cache, const wchar_t* path) {
    // Both outputs start non-empty, so the check below shows that a failed lookup clears them
    // instead of leaving them alone.
    KxWString full = L"stale", login = L"stale";
    const KxErrorCode result = cache.GetUserLoginAndFullName(path, full, login);
    if (result != 0) {
      EXPECT_TRUE(full.empty() && login.empty());
      return L"error " + std::to_wstring(result);
    }
    return login;
  }

  kxtest::FakeClock m_clock{1800000000};
  kxtest::ScriptedUserService m_users;
  kxtest::FakeService<KxUserServiceBase> m_service{&m_users};
};

TEST_F(UserPathCacheTest, AnswersAreKeptForTheTimeOut) {
  KxUserPathCache cache(10, 60);
  EXPECT_EQ(L"ann", Login(cache, L"LDAP://srv/cn=A"));
  // 60 seconds after the first answer is still within the time-out; at 61 the service is asked
  // again.
  m_clock.Set(1800000060);
  EXPECT_EQ(L"ann", Login(cache, L"LDAP://srv/cn=A"));
  EXPECT_EQ(1, m_users.Calls()) << "the second lookup within the time-out is a hit";
  m_clock.Set(1800000061);
  m_users.Add(L"LDAP://srv/cn=A", L"Ann Able", L"ann2");
  EXPECT_EQ(L"ann2", Login(cache, L"LDAP://srv/cn=A"));
  EXPECT_EQ(2, m_users.Calls());
  EXPECT_EQ(L"ann2", Login(cache, L"LDAP://srv/cn=A"));
  EXPECT_EQ(2, m_users.Calls()) << "the fresh answer was stored";

  EXPECT_EQ(L"none", Login(cache, L"")) << "an empty path goes to the service like any other";
  EXPECT_EQ(3, m_users.Calls());
}

TEST_F(UserPathCacheTest, TheLeastRecentlyUsedPathGoesFirst) {
  KxUserPathCache cache(2, 3600);
  Login(cache, L"LDAP://srv/cn=A");
  Login(cache, L"LDAP://srv/cn=B");
  // Asking for A again makes B the least recently used, so C, the third path in a cache of two,
  // displaces B. By order of insertion A would have gone.
  Login(cache, L"LDAP://srv/cn=A");
  Login(cache, L"LDAP://srv/cn=C");
  EXPECT_EQ(3, m_users.Calls());
  Login(cache, L"LDAP://srv/cn=A");
  EXPECT_EQ(3, m_users.Calls()) << "A stayed";
  Login(cache, L"LDAP://srv/cn=B");
  EXPECT_EQ(4, m_users.Calls()) << "B was pushed out";
}

TEST_F(UserPathCacheTest, FailuresAreNotKept) {
  KxUserPathCache cache;
  EXPECT_EQ(10000u, cache.GetCacheMaxSize());
  EXPECT_EQ(3600u, cache.GetCacheTimeout());
  m_users.SetResult(5);
  EXPECT_EQ(L"error 5", Login(cache, L"LDAP://srv/cn=A"));
  // The clock has not moved, so a stored failure would still answer "error 5" here.
  m_users.SetResult(0);
  EXPECT_EQ(L"ann", Login(cache, L"LDAP://srv/cn=A"));
  EXPECT_EQ(2, m_users.Calls());
  m_users.SetThrow(true);
  KxWString full, login;
  EXPECT_THROW(cache.GetUserLoginAndFullName(L"LDAP://srv/cn=B", full, login), std::runtime_error);
}

}  // namespace
