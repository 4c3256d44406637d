#include "KxVisitHit.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "ResetPlatform.h"

namespace {

struct Seen {
  unsigned long count = 0, bytes = 0;
  void* data = nullptr;
  int calls = 0;
};
Seen g_seen;

void Record(unsigned long count, unsigned long bytes, void* data) {
  g_seen.count = count;
  g_seen.bytes = bytes;
  g_seen.data = data;
  ++g_seen.calls;
}

kxtest::ResetHook g_reset("KxVisitHit", [] { KxVisitHit::Reset(); });

class KxVisitHitTest : public ::testing::Test {
 protected:
  void SetUp() override { kxtest::ResetPlatform(); }
};

bool Visit(const char* user, const char* url, time_t t, void* data = nullptr, unsigned long count = 1,
           unsigned long bytes = 100) {
  std::string key = user, u = url;
  return KxVisitHit::CalcIsVisit(key, u, t, count, bytes, data);
}

TEST_F(KxVisitHitTest, VisitSequence) {
  g_seen = Seen();
  KxVisitHit::SetUpdateCallback(Record);
  int first = 0, third = 0;
  EXPECT_TRUE(Visit("seq", "http://h/img.gif", 100, &first));
  EXPECT_FALSE(Visit("seq", "http://h/a.gif", 105, nullptr, 3, 4096));
  EXPECT_EQ(g_seen.calls, 1);
  EXPECT_EQ(g_seen.count, 3u);
  EXPECT_EQ(g_seen.bytes, 4096u);
  EXPECT_EQ(g_seen.data, &first);
  EXPECT_TRUE(Visit("seq", "http://h/page.HTML", 106, &third));  // container, any case
  EXPECT_TRUE(Visit("SEQ", "http://h/x.gif", 116));               // 10 s after 106; same user
  EXPECT_FALSE(Visit("Seq", "http://h/y.gif", 110));              // earlier than the last: container test alone
  EXPECT_EQ(g_seen.calls, 2);
  KxVisitHit::DeRegisterCallback();
}

TEST_F(KxVisitHitTest, VisitWithoutCallbackKeepsThePreviousVisit) {
  g_seen = Seen();
  int a = 0, b = 0;
  KxVisitHit::SetUpdateCallback(Record);
  EXPECT_TRUE(Visit("keep", "http://h/index.htm", 100, &a));
  KxVisitHit::DeRegisterCallback();
  EXPECT_TRUE(Visit("keep", "http://h/other.htm", 101, &b));  // nothing recorded
  KxVisitHit::SetUpdateCallback(Record);
  EXPECT_FALSE(Visit("keep", "http://h/i.png", 102));
  EXPECT_EQ(g_seen.data, &a);
  KxVisitHit::ClearLastVisit();
  EXPECT_FALSE(Visit("keep", "http://h/j.png", 103));
  EXPECT_EQ(g_seen.calls, 1);  // no visit left to add the hit to
  KxVisitHit::DeRegisterCallback();
}

TEST_F(KxVisitHitTest, Containers) {
  const std::pair<const char*, bool> cases[] = {
      {"http://h/dir.old/file", true}, {"http://h/path/", true},           {"http://h/", true},
      {"http://h/script.js?x=1.html", false}, {"http://h/a.gif", false},   {"http://h/a.PHP;jsessionid=1", true},
      {"http://h/noext", true},        {"intranet/page.gif", true},        {"http://h/a.asp@x.gif", true},
  };
  for (const auto& c : cases) EXPECT_EQ(KxVisitHit::IsUrlAContainer(c.first), c.second) << c.first;

  EXPECT_FALSE(KxVisitHit::FindExt("webp"));
  EXPECT_TRUE(KxVisitHit::AddExt("WEBP"));
  EXPECT_TRUE(KxVisitHit::IsUrlAContainer("http://h/a.webp"));
  EXPECT_FALSE(KxVisitHit::AddExt("webp"));
  EXPECT_TRUE(KxVisitHit::FindExt("Html"));
  EXPECT_EQ(KxVisitHit::InitDefaultExtensions(), 0);
  EXPECT_TRUE(KxVisitHit::FindExt("webp"));  // kept
}

TEST_F(KxVisitHitTest, ManyThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      const std::string user = "mt" + std::to_string(t);
      for (int i = 0; i < 200; ++i) Visit(user.c_str(), i % 5 ? "http://h/a.gif" : "http://h/p.html", 1000 + i);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(Visit("mt0", "http://h/a.gif", 5000));
}

}  // namespace
