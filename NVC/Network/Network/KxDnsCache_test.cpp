#include "KxDnsCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "FakeClock.h"
#include "KxOutsideWait.h"
#include "KxResolver.h"
#include "KxSemReadLock.h"
#include "KxStringKeyCache.h"
#include "Mutex.h"
#include "ReverseDnsCache.h"
#include "ScopedResolver.h"
#include "WaitFor.h"

// Reads the private state the caches do not publish.
class KxDnsCacheTestPeer {
 public:
  static unsigned Count(KxDnsCache& c) {
    KxSemReadLock<KxStripedRWMutex> guard(c.m_lock);
    return static_cast<unsigned>(c.m_slots.size());
  }
  static std::vector<std::pair<std::string, KxDnsCache::CacheEntry>> Contents(KxDnsCache& c) {
    KxSemReadLock<KxStripedRWMutex> guard(c.m_lock);
    std::vector<std::pair<std::string, KxDnsCache::CacheEntry>> out;
    for (const auto& kv : c.m_slots) {
      KxDnsCache::CacheEntry e(kv.second->all);
      e.m_created = kv.second->created;
      out.emplace_back(std::string(kv.first), e);
    }
    return out;
  }
  static void EnterWaiting(KxDnsCache& c, std::time_t at) { c.m_waitingList.Enter(at); }
  // Threads inside the cache's misses.
  static unsigned Waiting(KxDnsCache& c) {
    kstr::Lock<KxCriticalSection> guard(c.m_wlLock);
    return c.m_waitingList.CountOlderThan(0, kstr::Clock::Time() + 3600);
  }
  static unsigned Count(ReverseDnsCache& c) { return c.m_cache.GetCacheCount(); }
};

namespace {

using Cache = KxStringKeyCache<KxDnsCache::CacheEntry, KxDnsCache::CacheEntry::CallBack>;

KxDnsCache::CacheEntry Entry(const char* addr) {
  return KxDnsCache::CacheEntry(std::vector<KxInetAddress>{KxInetAddress(std::string(addr))});
}

TEST(KxCacheTest, EvictsLeastRecentlyUsed) {
  kxtest::FakeClock clock(1000);
  KxDnsCache timeout(1, 900);
  Cache cache(2);
  EXPECT_TRUE(cache.Insert("a", Entry("10.0.0.1")));
  EXPECT_TRUE(cache.Insert("b", Entry("10.0.0.2")));
  KxDnsCache::CacheEntry out;
  EXPECT_TRUE(cache.Find("a", out));
  EXPECT_EQ(out.m_addrs.at(0).ToString(), "10.0.0.1");
  EXPECT_TRUE(cache.Insert("c", Entry("10.0.0.3")));
  EXPECT_EQ(cache.GetCacheCount(), 2u);
  EXPECT_FALSE(cache.Find("b", out));
  EXPECT_TRUE(cache.Find("a", out));
  EXPECT_TRUE(cache.Find("c", out));
  // Overwriting a present key keeps the count and takes the new value.
  EXPECT_TRUE(cache.Insert("a", Entry("10.0.0.9")));
  EXPECT_EQ(cache.GetCacheCount(), 2u);
  EXPECT_TRUE(cache.Find("a", out));
  EXPECT_EQ(out.m_addrs.at(0).ToString(), "10.0.0.9");
  EXPECT_EQ(cache.GetHitNumber(), 4u);
  EXPECT_DOUBLE_EQ(cache.GetHitPercent(), 80.0);
  EXPECT_EQ(cache.GetCacheContents().size(), 2u);

  cache.Clear(true);
  EXPECT_EQ(cache.GetCacheCount(), 0u);
  EXPECT_EQ(cache.GetHitNumber(), 0u);
  EXPECT_DOUBLE_EQ(cache.GetHitPercent(), 0.0);
  EXPECT_EQ(cache.GetCacheSize(), 2u);
  EXPECT_FALSE(cache.Remove("a"));
}

TEST(KxCacheTest, EntryValidAtTheTimeoutAndGoneAfter) {
  kxtest::FakeClock clock(1000);
  KxDnsCache timeout(1, 60);
  Cache cache(10);
  cache.Insert("a", Entry("10.0.0.1"));
  KxDnsCache::CacheEntry out;
  clock.Set(1060);
  EXPECT_TRUE(cache.Find("a", out));
  clock.Set(1061);
  EXPECT_FALSE(cache.Find("a", out));
  EXPECT_EQ(cache.GetCacheCount(), 0u);  // removed by the Find that met it
  EXPECT_DOUBLE_EQ(cache.GetHitPercent(), 50.0);
}

TEST(KxCacheTest, SizeZeroKeepsNothing) {
  Cache cache(0);
  EXPECT_FALSE(cache.Insert("a", Entry("10.0.0.1")));
  KxDnsCache::CacheEntry out;
  EXPECT_FALSE(cache.Find("a", out));
  EXPECT_EQ(cache.GetCacheCount(), 0u);

  KxDnsCache dns(0, 900);
  EXPECT_EQ(dns.GetOneIP("localhost", true).ToString(), "127.0.0.1");
  EXPECT_EQ(KxDnsCacheTestPeer::Count(dns), 0u);
}

TEST(KxDnsCacheTest, NumericNamesAreAnsweredWithoutCaching) {
  KxDnsCache dns(10, 900);
  std::vector<KxInetAddress> out{KxInetAddress(std::string("1.1.1.1"))};
  dns.GetAllIPs("10.0.0.1", out, true);
  ASSERT_EQ(out.size(), 2u);  // appended
  EXPECT_EQ(out[1].ToString(), "10.0.0.1");
  dns.GetAllIPs("::1", out, true);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_TRUE(out[2].IsV4());
  EXPECT_TRUE(out[2].IsAnyAddress());
  EXPECT_EQ(dns.GetOneIP("::1", false).ToString(), "::1");
  EXPECT_EQ(KxDnsCacheTestPeer::Count(dns), 0u);
}

// Counts what the cache asks of DNS: a resolution for IPv4 only asks for A
// records (one query), one for every family for A and AAAA (two).
class CountingResolver : public KxResolver {
 public:
  CountingResolver() : m_previous(KxResolver::Install(this)) {}
  ~CountingResolver() override { KxResolver::Install(m_previous); }
  std::vector<KxInetAddress> Resolve(const std::string& name, bool v4Only) override {
    ++m_resolutions;
    m_queries += v4Only ? 1 : 2;
    std::vector<KxInetAddress> found;
    for (const KxInetAddress& a : m_names[name])
      if (!v4Only || a.IsV4()) found.push_back(a);
    return found;
  }
  int m_resolutions = 0, m_queries = 0;
  std::map<std::string, std::vector<KxInetAddress>> m_names;

 private:
  KxResolver* m_previous;
};

TEST(KxDnsCacheTest, UnresolvableNameCachesOneAnyAddress) {
  kxtest::FakeClock clock(5000);
  CountingResolver resolver;
  KxDnsCache dns(10, 30);
  std::vector<KxInetAddress> out{KxInetAddress(std::string("1.1.1.1"))};
  dns.GetAllIPs("no-such-host.invalid", out, false);
  ASSERT_EQ(out.size(), 1u);  // replaced, not appended
  EXPECT_TRUE(out[0].IsAnyAddress());
  auto contents = KxDnsCacheTestPeer::Contents(dns);
  ASSERT_EQ(contents.size(), 1u);
  EXPECT_EQ(contents[0].first, "no-such-host.invalid");
  EXPECT_EQ(contents[0].second.m_addrs.size(), 1u);
  EXPECT_EQ(contents[0].second.m_created, 5000);

  EXPECT_TRUE(dns.GetOneIP("no-such-host.invalid", false).IsAnyAddress());
  EXPECT_EQ(resolver.m_resolutions, 1);  // answered from the cache
  EXPECT_EQ(dns.GetBlockedCount(0), 0u);         // nobody left waiting

  dns.Clear();
  EXPECT_EQ(KxDnsCacheTestPeer::Count(dns), 0u);
}

// A lookup slower than the deadline gives up at it and is remembered as a
// failed one until its entry expires, so a decision that asks the name again
// (for another family) waits no second deadline; a thread that must not
// wait never asks the name server.
TEST(KxDnsCacheTest, DeadlineIsRememberedAndThreadsThatMustNotWait) {
  kxtest::FakeClock clock(1000);
  kxnettest::ScopedResolver names;
  names.Add("slow.test", {"10.0.0.7"});
  names.SetAnswerDelay(std::chrono::milliseconds(2000));
  KxDnsCache dns(10, 30);
  KxDnsCache::SetLookupDeadline(100);
  struct Reset {
    ~Reset() { KxDnsCache::SetLookupDeadline(0); }
  } reset;
  const auto start = std::chrono::steady_clock::now();
  for (bool v4Only : {true, false, true}) EXPECT_TRUE(dns.GetOneIP("slow.test", v4Only).IsAnyAddress());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_EQ(names.Lookups("slow.test"), 1u) << "the time-out is remembered";

  names.SetAnswerDelay(std::chrono::milliseconds(0));
  clock.Set(1031);  // the failed entry has expired
  {
    KxOutsideWait::Scope refuse(KxOutsideWait::Mode::kRefuse);
    EXPECT_TRUE(dns.GetOneIP("slow.test", true).IsAnyAddress());
  }
  {
    KxOutsideWait::Scope handOff(KxOutsideWait::Mode::kHandOff);
    EXPECT_THROW(dns.GetOneIP("slow.test", true), KxOutsideWait::HandOff);
  }
  EXPECT_EQ(names.Lookups("slow.test"), 1u) << "threads that must not wait did not ask";
  EXPECT_EQ(dns.GetOneIP("slow.test", true).ToString(), "10.0.0.7");
  EXPECT_EQ(names.Lookups("slow.test"), 2u);
  KxOutsideWait::Scope handOff(KxOutsideWait::Mode::kHandOff);
  EXPECT_EQ(dns.GetOneIP("slow.test", true).ToString(), "10.0.0.7") << "a hit never waits";
}

// Misses of a name whose lookup is in flight wait for that lookup: the name
// server is asked once and every asker gets its answer, whichever family it
// asked for.
TEST(KxDnsCacheTest, MissesOfANameInFlightShareItsLookup) {
  KxDnsCache dns(10, 30);
  std::vector<std::future<std::string>> answers;
  kxnettest::ScopedResolver names;  // first to go: releases the held name
  names.Add("busy.test", {"2001:db8::8", "10.0.0.8"});
  names.Hold("busy.test");
  for (int i = 0; i < 8; ++i) {
    const bool v4Only = i % 2 == 0;
    answers.push_back(std::async(std::launch::async, [&dns, v4Only] {
      std::vector<KxInetAddress> all;
      dns.GetAllIPs("busy.test", all, v4Only);
      std::string text;
      for (const KxInetAddress& a : all) text += a.ToString() + " ";
      return text;
    }));
  }
  ASSERT_TRUE(names.WaitForWaiting("busy.test", 1));
  ASSERT_TRUE(kxtest::WaitFor([&] { return KxDnsCacheTestPeer::Waiting(dns) == 8; }));
  names.Release("busy.test");
  for (int i = 0; i < 8; ++i) EXPECT_EQ(answers[i].get(), i % 2 == 0 ? "10.0.0.8 " : "2001:db8::8 10.0.0.8 ");
  EXPECT_EQ(names.Lookups("busy.test"), 1u);
  EXPECT_EQ(KxDnsCacheTestPeer::Waiting(dns), 0u);
}

// One request of the service asks a name for IPv4 only (destination, log
// record) and for every family (the URL's address). One resolution answers
// both until it expires: a failed one used to be replaced at each change of
// family, so 20 requests for a dead name made 41 resolutions (61 queries).
TEST(KxDnsCacheTest, OneResolutionAnswersBothFamiliesUntilItExpires) {
  kxtest::FakeClock clock(1000);
  CountingResolver resolver;
  resolver.m_names["dual.test"] = {KxInetAddress(std::string("2001:db8::1")), KxInetAddress(std::string("192.0.2.1"))};
  resolver.m_names["six.test"] = {KxInetAddress(std::string("2001:db8::6"))};
  KxDnsCache dns(10, 30);
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(dns.GetOneIP("dead.test", true).IsAnyAddress());
    EXPECT_TRUE(dns.GetOneIP("dead.test", false).IsAnyAddress());
    EXPECT_TRUE(dns.GetOneIP("dead.test", true).IsAnyAddress());
  }
  EXPECT_EQ(resolver.m_resolutions, 1);
  EXPECT_EQ(resolver.m_queries, 2);
  clock.Set(1030);
  EXPECT_TRUE(dns.GetOneIP("dead.test", true).IsAnyAddress());
  EXPECT_EQ(resolver.m_resolutions, 1) << "valid at the time-out";
  clock.Set(1031);
  EXPECT_TRUE(dns.GetOneIP("dead.test", false).IsAnyAddress());
  EXPECT_EQ(resolver.m_resolutions, 2) << "expired";

  // An IPv4-only question gets the IPv4 addresses of the answer, the any
  // address when it has none; the other question gets the whole answer.
  EXPECT_EQ(dns.GetOneIP("dual.test", true).ToString(), "192.0.2.1");
  EXPECT_EQ(dns.GetAllIPs("dual.test", false).size(), 2u);
  EXPECT_EQ(dns.GetOneIP("dual.test", false).ToString(), "2001:db8::1");
  EXPECT_EQ(dns.GetOneIP("six.test", false).ToString(), "2001:db8::6");
  const std::vector<KxInetAddress> none = dns.GetAllIPs("six.test", true);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_TRUE(none[0].IsAnyAddress());
  EXPECT_TRUE(none[0].IsV4());
  EXPECT_EQ(resolver.m_resolutions, 4);
}

// The bound drops the least recently used name, hits counting as uses: b
// was used before a, so b goes though a was placed first (a second-chance
// sweep in placement order would drop a).
TEST(KxDnsCacheTest, BoundDropsTheLeastRecentlyUsed) {
  kxtest::FakeClock clock(1000);
  CountingResolver resolver;
  for (const char* n : {"a.test", "b.test", "c.test"}) resolver.m_names[n] = {KxInetAddress(std::string("192.0.2.9"))};
  KxDnsCache dns(2, 900);
  struct Step {
    const char* name;
    int resolutions;  // after the step
  };
  const Step steps[] = {
      {"a.test", 1}, {"b.test", 2}, {"b.test", 2}, {"a.test", 2},
      {"c.test", 3},  // b goes
      {"a.test", 3}, {"c.test", 3}, {"b.test", 4},  // a goes
      {"c.test", 4}, {"a.test", 5},                 // b goes
      {"c.test", 5},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(dns.GetOneIP(step.name, false).ToString(), "192.0.2.9");
    EXPECT_EQ(resolver.m_resolutions, step.resolutions) << step.name;
    EXPECT_LE(KxDnsCacheTestPeer::Count(dns), 2u);
  }
}

// Answers from a fixed table, counting resolutions; safe to call from many
// threads.
class TableResolver : public KxResolver {
 public:
  TableResolver() : m_previous(KxResolver::Install(this)) {}
  ~TableResolver() override { KxResolver::Install(m_previous); }
  static std::string Name(int i) { return "h" + std::to_string(i) + ".test"; }
  static std::string Address(int i) { return "198.51.100." + std::to_string(i); }
  std::vector<KxInetAddress> Resolve(const std::string& name, bool v4Only) override {
    ++m_resolutions;
    if (name.rfind("dead", 0) == 0) return {};
    std::vector<KxInetAddress> found{KxInetAddress(Address(std::stoi(name.substr(1))))};
    if (!v4Only) found.insert(found.begin(), KxInetAddress(std::string("2001:db8::1")));
    return found;
  }
  std::atomic<int> m_resolutions{0};

 private:
  KxResolver* m_previous;
};

// Hits, misses, the bound, expiry and Clear at once (run under
// ThreadSanitizer): every answer is the name's own, the bound holds and
// nobody is left listed as resolving.
TEST(KxDnsCacheTest, ManyThreadsKeepTheContract) {
  kxtest::FakeClock clock(1000);
  TableResolver resolver;
  const unsigned kMax = 8;
  KxDnsCache dns(kMax, 5);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      std::vector<KxInetAddress> out;
      for (int i = 0; i < 1500; ++i) {
        // One hot name, twelve that overflow the bound, one unresolvable.
        const int n = i % 2 ? 0 : 1 + (i / 2 + t) % 13;
        const bool v4 = (i / 3 + t) % 2 == 0;
        if (n == 13) {
          if (!dns.GetOneIP("dead.test", v4).IsAnyAddress()) ++wrong;
          continue;
        }
        const std::string name = TableResolver::Name(n);
        dns.GetAllIPs(name, out, v4);
        const std::string first = v4 ? TableResolver::Address(n) : "2001:db8::1";
        if (out.size() != (v4 ? 1u : 2u) || out.front().ToString() != first ||
            out.back().ToString() != TableResolver::Address(n) ||
            dns.GetOneIP(name, v4).ToString() != first) {
          ++wrong;
        }
        if (t == 0 && i % 100 == 0) clock.Advance(KxTimePeriod(0, 0, 0, 3));
        if (t == 1 && i % 500 == 0) dns.Clear();
        if (t == 2 && i % 200 == 0) dns.GetBlockedCount(0);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(KxDnsCacheTestPeer::Count(dns), kMax);
  EXPECT_EQ(dns.GetBlockedCount(0), 0u);
  // The hot name stays: it is answered without resolving again.
  const int before = resolver.m_resolutions.load();
  dns.GetOneIP(TableResolver::Name(0), true);
  EXPECT_EQ(resolver.m_resolutions.load(), before);
}

TEST(KxDnsCacheTest, BlockedCountIsStrictlyOlder) {
  kxtest::FakeClock clock(100);
  KxDnsCache dns(10, 900);
  KxDnsCacheTestPeer::EnterWaiting(dns, 100);
  clock.Set(105);
  EXPECT_EQ(dns.GetBlockedCount(5), 0u);
  clock.Set(106);
  EXPECT_EQ(dns.GetBlockedCount(5), 1u);
  clock.Set(90);  // stepped back: nobody looks blocked
  EXPECT_EQ(dns.GetBlockedCount(5), 0u);
}

TEST(KxDnsCacheTest, ProcessWideRegistration) {
  KxDnsCache& first = KxDnsCache::Itself();
  EXPECT_EQ(&KxDnsCache::Create(5, 5), &first);
  {
    KxDnsCache mine(10, 900);
    mine.SetYourself();
    EXPECT_EQ(&KxDnsCache::Itself(), &mine);
  }
  // The owner destroyed its cache: the registration went with it.
  EXPECT_EQ(&KxDnsCache::Itself(), &first);

  ReverseDnsCache& fallback = ReverseDnsCache::Itself();
  {
    ReverseDnsCache mine;
    mine.SetYourself();
    EXPECT_EQ(&ReverseDnsCache::Itself(), &mine);
  }
  EXPECT_EQ(&ReverseDnsCache::Itself(), &fallback);
}

TEST(KxDnsCacheTest, ConcurrentLookups) {
  KxDnsCache dns(10, 900);
  const char* names[] = {"localhost", "a.invalid", "10.1.2.3"};
  // Warm the cache so the threads meet each other on the hit path rather
  // than in the system resolver.
  for (const char* n : names) dns.GetOneIP(n, true);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const char* name = names[(i + t) % 3];
        const KxInetAddress a = dns.GetOneIP(name, true);
        const bool ok = name[0] == 'l'   ? a.IsLoopback()
                        : name[0] == '1' ? a.ToString() == "10.1.2.3"
                                         : a.IsAnyAddress();
        if (!ok) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(KxDnsCacheTestPeer::Count(dns), 2u);
  EXPECT_EQ(dns.GetBlockedCount(0), 0u);
}

TEST(ReverseDnsCacheTest, LooksUpAndCaches) {
  ReverseDnsCache cache(10, 900);
  std::string out = "kept";
  EXPECT_FALSE(cache.GetHostname("not-an-address", out));
  EXPECT_EQ(out, "kept");
  EXPECT_EQ(KxDnsCacheTestPeer::Count(cache), 0u);

  EXPECT_TRUE(cache.GetHostname("127.0.0.1", out));
  EXPECT_EQ(out, "localhost");
  EXPECT_EQ(KxDnsCacheTestPeer::Count(cache), 1u);
  EXPECT_EQ(cache.GetHostname("127.0.0.1"), "localhost");
  EXPECT_EQ(KxDnsCacheTestPeer::Count(cache), 1u);
  EXPECT_EQ(cache.GetBlockedCount(0), 0u);
}

}  // namespace
