#include "KxInetAddress.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <unordered_set>
#include <vector>

#include "KxNetworkException.h"
#include "MurmurHash3.h"

namespace {

KxInetAddress A(const char* text, uint16_t port = 0) { return KxInetAddress(std::string(text), port); }

// The first two fields go into the constructor and the rest are what must come out. `port` is the
// effective port after text and default are combined, so "::1" with default 99 expects 99.
struct ParseCase {
  const char* text;
  uint16_t defaultPort;
  bool v4;
  const char* address;  // InetNtoa text
  uint16_t port;
};

TEST(KxInetAddressTest, ParsesTextForms) {
  const ParseCase cases[] = {
      {"10.0.0.1:8080", 0, true, "10.0.0.1", 8080},
      {"[::1]:8080", 0, false, "::1", 8080},
      {"::1", 99, false, "::1", 99},
      {"10.0.0.1", 99, true, "10.0.0.1", 99},
      {"10.0.0.1:0", 99, true, "10.0.0.1", 99},           // text port 0 takes the default
      {"10.0.0.1:80abc", 0, true, "10.0.0.1", 80},        // digits up to the first non-digit
      {"10.0.0.1:65537", 0, true, "10.0.0.1", 1},         // low 16 bits
      {"[fe80::1]", 5, false, "fe80::1", 5},              // brackets without port
      {"x[2001:db8::2]:443", 0, false, "2001:db8::2", 443},  // text before '[' ignored
      {"::ffff:10.0.0.1", 0, false, "::ffff:10.0.0.1", 0},   // text form keeps the mapped IPv6
      {"::", 0, false, "::", 0},
      {"10.1", 0, true, "10.0.0.1", 0},                   // classic short form
      {"0x7f.1", 0, true, "127.0.0.1", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    KxInetAddress a(std::string(c.text), c.defaultPort);
    EXPECT_EQ(a.IsV4(), c.v4);
    // A zero port makes ToString drop both the port and the IPv6 brackets, so one address column
    // serves all the rows. The port is checked on `a`, which keeps it.
    KxInetAddress plain = a;
    plain.SetPort(0);
    EXPECT_EQ(plain.ToString(), c.address);
    EXPECT_EQ(a.GetPort(), c.port);
  }
}

// A colon without digits, text between ']' and ':', or a missing ']' keeps the text from being
// split into address and port. The whole text is then treated as a host name, which is why the
// message quotes it in full.
TEST(KxInetAddressTest, UnsplittableTextIsResolvedWholeAndFails) {
  for (const char* text : {"10.0.0.1:", "[::1]x:80", "[::1", "bad name.invalid"}) {
    SCOPED_TRACE(text);
    KxInetAddress a(std::string("10.9.9.9"), 7);
    try {
      // Assignment from a C string parses with default port 0. The old value, port 7 included,
      // must survive a throw, so parsing has to finish before any member is written.
      a = text;
      FAIL() << "no throw";
    } catch (const KxNetworkException& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Can not resolve hostname: ") + text);
    }
    EXPECT_EQ(a.ToString(), "10.9.9.9:7");  // unchanged by the failure
  }
}

TEST(KxInetAddressTest, PromoteToV6AndLocalhost) {
  KxInetAddress a(std::string("10.0.0.1:80"), 0, true);
  EXPECT_FALSE(a.IsV4());
  EXPECT_EQ(a.ToString(), "[::ffff:10.0.0.1]:80");
  KxInetAddress lo(std::string("localhost"), 81);
  EXPECT_TRUE(lo.IsV4());
  EXPECT_EQ(lo.ToString(), "127.0.0.1:81");
}

TEST(KxInetAddressTest, CheckForNumericFoldsToIPv4) {
  KxInetAddress a;
  // Unlike the text constructor, which keeps the mapped form as IPv6, this entry folds it to IPv4.
  ASSERT_TRUE(KxInetAddress::CheckForNumeric("::ffff:10.0.0.1", a));
  EXPECT_TRUE(a.IsV4());
  EXPECT_EQ(a.ToString(), "10.0.0.1");
  ASSERT_TRUE(KxInetAddress::CheckForNumeric("::", a));
  EXPECT_TRUE(a.IsV4());
  EXPECT_TRUE(a.IsAnyAddress());
  ASSERT_TRUE(KxInetAddress::CheckForNumeric("::1", a));
  EXPECT_FALSE(a.IsV4());  // ::1 is not folded
  KxInetAddress untouched(std::string("1.2.3.4"));
  EXPECT_FALSE(KxInetAddress::CheckForNumeric("255.255.255.255", untouched));
  EXPECT_FALSE(KxInetAddress::CheckForNumeric("localhost", untouched));
  EXPECT_EQ(untouched.ToString(), "1.2.3.4");

  KxInetAddress v4;
  // A mapped address satisfies an IPv4-only request because the numeric path folds it first;
  // 2001:db8::1 below has no IPv4 form and is refused.
  KxInetAddress::GetOneAddress("::ffff:10.0.0.1", v4, true);
  EXPECT_TRUE(v4.IsV4());
  KxInetAddress v6;
  try {
    KxInetAddress::GetOneAddress("2001:db8::1", v6, true);
    FAIL();
  } catch (const KxNetworkException& e) {
    EXPECT_STREQ(e.what(), "Requested IPv4 but name is IPv6: 2001:db8::1");
  }
  EXPECT_EQ(v6.ToString(), "2001:db8::1");  // parsed address already stored
}

TEST(KxInetAddressTest, ToStringForms) {
  EXPECT_EQ(A("::1").ToString(), "::1");
  EXPECT_EQ(A("::1", 443).ToString(), "[::1]:443");
  EXPECT_EQ(A("10.1.2.3").ToString(), "10.1.2.3");
  EXPECT_EQ(A("10.1.2.3", 8080).ToString(), "10.1.2.3:8080");
  std::ostringstream os;
  os << A("fe80::1", 8080);
  EXPECT_EQ(os.str(), "[fe80::1]:8080");
  // Extraction ends at white space, so " rest" must not reach the parser, where it would spoil the
  // port or the address.
  std::istringstream is("192.168.1.2:99 rest");
  KxInetAddress r;
  is >> r;
  EXPECT_EQ(r.ToString(), "192.168.1.2:99");
}

TEST(KxInetAddressTest, IPv4TextMatchesInetNtop) {
  // Every digit count in every position, and the extremes.
  const std::uint32_t addresses[] = {0x00000000u, 0xffffffffu, 0x0a000001u, 0x01090a63u,
                                     0x64c7ff00u, 0xc0a8000au, 0x7f000001u, 0x09630a64u};
  for (const std::uint32_t host : addresses) {
    // in_addr holds network order while the two-integer constructor below takes host order, so the
    // swap belongs on this side alone.
    const in_addr raw{htonl(host)};
    char expected[INET_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET, &raw, expected, sizeof expected), nullptr);
    SCOPED_TRACE(expected);
    EXPECT_EQ(KxInetAddress(host, 0).ToString(), expected);
    EXPECT_EQ(KxInetAddress(host, 8080).ToString(), std::string(expected) + ":8080");
    // The overload taking a string must replace its content. Starting with text longer than the
    // result exposes both appending and a leftover tail.
    std::string reused = "a text longer than any address, to be replaced";
    EXPECT_EQ(KxInetAddress(host, 0).ToString(reused), expected);
  }
}

TEST(KxInetAddressTest, EqualityAcrossFamilies) {
  EXPECT_TRUE(A("127.0.0.1", 80) == A("::1", 80));
  EXPECT_TRUE(A("10.0.0.1", 80) == A("::ffff:10.0.0.1", 80));
  EXPECT_TRUE(A("0.0.0.0") == A("::"));
  EXPECT_FALSE(A("127.0.0.1") == A("::ffff:127.0.0.1"));
  EXPECT_FALSE(A("10.0.0.1", 80) == A("10.0.0.1", 81));
  EXPECT_TRUE(KxInetAddress::EqualNoPort(A("10.0.0.1", 80), A("10.0.0.1", 81)));
  EXPECT_TRUE(KxInetAddress::EqualNoPort(A("10.0.0.1", 80), A("::ffff:10.0.0.1", 1)));
  EXPECT_TRUE(eq_no_port_KxInetAddress()(A("::1", 1), A("127.0.0.1", 2)));
  EXPECT_FALSE(KxInetAddress::EqualNoPort(A("10.0.0.1"), A("10.0.0.2")));
}

// The order must be a strict weak order over both families together, agreeing
// with ==: checked exhaustively over a mixed set.
TEST(KxInetAddressTest, OrderIsStrictWeakAndConsistentWithEquality) {
  // The set mixes equal pairs from both families, one address with three different ports, and the
  // mapped loopback that equals nothing else. Add a value here when the order gains a special
  // case: the loops then test it against all pairs and triples.
  std::vector<KxInetAddress> v = {A("10.0.0.1"),       A("127.0.0.1"),     A("::1"),
                                  A("::ffff:10.0.0.1"), A("0.0.0.0"),       A("::"),
                                  A("10.0.0.1", 80),   A("10.0.0.1", 81),  A("2001:db8::1"),
                                  A("255.255.255.254"), A("::ffff:127.0.0.1"), A("192.168.0.1")};
  for (const auto& a : v) {
    EXPECT_FALSE(a < a);
    for (const auto& b : v) {
      // This is how an ordered map decides that two keys are the same. If it disagreed with `==`,
      // the map would merge different addresses or store one twice.
      const bool equivalent = !(a < b) && !(b < a);
      EXPECT_EQ(equivalent, a == b) << a << " " << b;
      if (a < b) {
        EXPECT_FALSE(b < a);
      }
      EXPECT_EQ(a >= b, !(a < b));
      EXPECT_EQ(a <= b, a < b || a == b);
      EXPECT_EQ(a > b, !(a <= b));
      for (const auto& c : v) {
        if (a < b && b < c) {
          EXPECT_TRUE(a < c) << a << " " << b << " " << c;
        }
      }
    }
  }
  // IPv4 keeps numeric order; ::1 sorts where 127.0.0.1 does.
  EXPECT_TRUE(A("10.0.0.1") < A("127.0.0.1"));
  EXPECT_TRUE(A("10.0.0.1") < A("::1") && A("::1") < A("192.168.0.1"));
  EXPECT_TRUE(A("::") < A("10.0.0.1"));
  std::map<KxInetAddress, int> m;
  // The second assignment finds the first key, because the mapped form with the same port is
  // equivalent, and overwrites its value instead of adding an entry.
  m[A("10.0.0.1", 80)] = 1;
  m[A("::ffff:10.0.0.1", 80)] = 2;
  EXPECT_EQ(m.size(), 1u);
  EXPECT_TRUE(A("10.0.0.5").IsInRange(A("10.0.0.1"), A("10.0.0.9")));
  EXPECT_FALSE(KxInetAddress::IsInRange(A("10.0.0.10"), A("10.0.0.1"), A("10.0.0.9")));
}

struct ClassCase {
  const char* text;
  bool loopback, linkLocal, multicast, anycast, any, priv, mapped;
};

TEST(KxInetAddressTest, Classification) {
  const ClassCase cases[] = {
      // text                         loop   link   mcast  anyc   any    priv   mapped
      {"127.0.0.1",                    true,  true,  false, false, false, false, false},
      {"127.0.0.2",                    false, false, false, false, false, false, false},
      {"::1",                          true,  true,  false, false, false, false, false},
      {"169.254.3.4",                  false, true,  false, false, false, false, false},
      {"fe80::1",                      false, true,  false, false, false, false, false},
      {"224.0.0.1",                    false, false, true,  false, false, false, false},
      {"ff02::1",                      false, false, true,  false, false, false, false},
      {"0.0.0.0",                      false, false, false, false, true,  false, false},
      {"::",                           false, false, false, false, true,  false, false},
      {"10.1.1.1",                     false, false, false, false, false, true,  false},
      {"172.31.0.1",                   false, false, false, false, false, true,  false},
      {"172.32.0.1",                   false, false, false, false, false, false, false},
      {"192.168.9.9",                  false, false, false, false, false, true,  false},
      {"fd00::5",                      false, false, false, false, false, true,  false},
      {"::ffff:10.1.1.1",              false, false, false, false, false, false, true},
      {"::ffff:127.0.0.1",             false, false, false, false, false, false, true},
      {"2001:db8::",                   false, false, false, true,  false, false, false},
      {"2001:db8::ffff:ffff:ffff:ff80", false, false, false, true,  false, false, false},
      {"2001:db8::ffff:ffff:ffff:ff7f", false, false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const KxInetAddress a = A(c.text);
    EXPECT_EQ(a.IsLoopback(), c.loopback);
    EXPECT_EQ(a.IsLinkLocal(), c.linkLocal);
    EXPECT_EQ(a.IsMulticast(), c.multicast);
    EXPECT_EQ(a.IsAnycast(), c.anycast);
    EXPECT_EQ(a.IsAnyAddress(), c.any);
    EXPECT_EQ(a.IsPrivate(), c.priv);
    EXPECT_EQ(a.IsV6Mapped(), c.mapped);
  }
}

// SMHasher's verification: hash keys {}, {0}, {0,1}, ... with seed 256 - n,
// then hash the concatenated results with seed 0.
uint32_t Verification(void (*hash)(const void*, int, uint32_t, void*), int hashBytes) {
  std::vector<uint8_t> key(256), hashes(256 * hashBytes);
  for (int i = 0; i < 256; ++i) {
    key[i] = static_cast<uint8_t>(i);
    // The length is `i`, so pass 0 hashes nothing and pass 3 hashes bytes 0, 1, 2. The byte just
    // stored is first read in the next pass.
    hash(key.data(), i, 256 - i, &hashes[i * hashBytes]);
  }
  std::vector<uint8_t> final(hashBytes);
  hash(hashes.data(), 256 * hashBytes, 0, final.data());
  // Takes the first four result bytes as a little-endian number, whatever the hash width: e3 7e f5
  // b0 becomes 0xB0F57EE3. The cast keeps the top byte from being shifted into the sign bit of an
  // int.
  return final[0] | (final[1] << 8) | (final[2] << 16) | (uint32_t(final[3]) << 24);
}

TEST(KxInetAddressTest, MurmurHash3MatchesPublishedValues) {
  EXPECT_EQ(Verification(MurmurHash3_x86_32, 4), 0xB0F57EE3u);
  EXPECT_EQ(Verification(MurmurHash3_x86_128, 16), 0xB3ECE62Au);
  EXPECT_EQ(Verification(MurmurHash3_x64_128, 16), 0x6384BA69u);
  struct {
    const char* key;
    uint32_t seed, expect;
  } vectors[] = {{"", 0, 0}, {"", 1, 0x514E28B7}, {"", 0xffffffff, 0x81F16F39},
                 {"aaaa", 0x9747b28c, 0x5A97808A}, {"Hello, world!", 0x9747b28c, 0x24884CBA},
                 {"The quick brown fox jumps over the lazy dog", 0x9747b28c, 0x2FA826CD}};
  for (const auto& v : vectors) {
    uint32_t h;
    MurmurHash3_x86_32(v.key, static_cast<int>(strlen(v.key)), v.seed, &h);
    EXPECT_EQ(h, v.expect) << v.key;
  }
}

// The seed has to match the one KxInetAddress::Hash uses, since results are compared directly.
uint32_t Murmur(const void* p, int len) {
  uint32_t h;
  MurmurHash3_x86_32(p, len, 0xdeadbeef, &h);
  return h;
}

TEST(KxInetAddressTest, HashAgreesWithEqualityAndIgnoresPort) {
  // Bytes in network order, as the address is stored, so the expected hash covers the same memory
  // on any host.
  const uint8_t v4[4] = {10, 0, 0, 1};
  EXPECT_EQ(A("10.0.0.1", 80).Hash(), Murmur(v4, 4));
  EXPECT_EQ(A("10.0.0.1", 80).Hash(), A("10.0.0.1", 81).Hash());
  in6_addr v6;
  inet_pton(AF_INET6, "2001:db8::1", &v6);
  EXPECT_EQ(A("2001:db8::1").Hash(), Murmur(v6.s6_addr, 16));
  // IPv6 forms of IPv4 addresses hash as those addresses.
  EXPECT_EQ(A("::ffff:10.0.0.1").Hash(), A("10.0.0.1").Hash());
  // Both must hash the four bytes 127, 0, 0, 1. Hashing ::1 over its 16 bytes would usually put
  // equal keys in different buckets.
  EXPECT_EQ(A("::1").Hash(), A("127.0.0.1").Hash());
  EXPECT_EQ(A("::").Hash(), A("0.0.0.0").Hash());

  std::unordered_set<KxInetAddress, hash_KxInetAddress, eq_KxInetAddress> set;
  set.insert(A("10.0.0.1", 80));
  // The lookup needs matching hash and equality. The ports agree on purpose: eq_KxInetAddress
  // compares them although the hash does not.
  EXPECT_EQ(set.count(A("::ffff:10.0.0.1", 80)), 1u);
}

TEST(KxInetAddressTest, Conversions) {
  KxInetAddress out;
  A("::ffff:10.0.0.1", 5).GetV4Address(out);
  EXPECT_EQ(out.ToString(), "10.0.0.1:5");
  for (const char* t : {"::", "::1", "2001:db8::1"}) {
    EXPECT_THROW(A(t).GetV4Address(out), KxNetworkException) << t;
  }
  // Loopback becomes ::1 rather than a mapped address, so it cannot be turned back with
  // GetV4Address, which throws for ::1 above.
  A("127.0.0.1", 5).GetV6Address(out);
  EXPECT_EQ(out.ToString(), "[::1]:5");

  EXPECT_EQ(A("1.2.3.4").GetIpAddress(false), 0x01020304u);
  EXPECT_EQ(A("1.2.3.4").GetIpAddress(true), htonl(0x01020304u));
  try {
    A("::1").GetIpAddress(false);
    FAIL();
  } catch (const KxNetworkException& e) {
    EXPECT_STREQ(e.what(), "Can not convert IPv6 address to unsigned int for address: ::1");
  }
  uint32_t words[4] = {0, 0, 0, 0};
  A("1.2.3.4").GetIpAddress(words, 0, false);  // IPv4 writes one word whatever the length
  EXPECT_EQ(words[0], 0x01020304u);
  // An IPv6 address needs room for four words; a shorter length throws instead of writing part of
  // the address.
  EXPECT_THROW(A("::1").GetIpAddress(words, 1, false), KxNetworkException);
  A("2001:db8::7").GetIpAddress(words, 4, false);
  EXPECT_EQ(words[0], 0x20010db8u);
  EXPECT_EQ(words[3], 7u);

  // Reuses the words written just above. Demotion is requested but has no effect, as 2001:db8::7
  // is neither mapped nor zero.
  KxInetAddress back(words, 4, 9, false, true);
  EXPECT_EQ(back.ToString(), "[2001:db8::7]:9");
  // Most significant word first: 0x0000ffff marks the mapped prefix and 0x0a000001 is 10.0.0.1.
  // The last flag alone decides whether IPv4 or IPv6 comes out.
  uint32_t mapped[4] = {0, 0, 0x0000ffff, 0x0a000001};
  EXPECT_EQ(KxInetAddress(mapped, 4, 9, false, true).ToString(), "10.0.0.1:9");
  EXPECT_EQ(KxInetAddress(mapped, 4, 9, false, false).ToString(), "[::ffff:10.0.0.1]:9");

  sockaddr_in si{};
  A("10.0.0.2", 443).GetAddr(si);
  EXPECT_EQ(si.sin_family, AF_INET);
  EXPECT_EQ(ntohs(si.sin_port), 443);
  // The port in `si` is already in network order and is copied as stored; swapping it again would
  // turn 443 into another port.
  KxInetAddress fromSock(&si, sizeof si);
  EXPECT_EQ(fromSock.ToString(), "10.0.0.2:443");
  EXPECT_THROW(A("::1").GetAddr(si), KxNetworkException);
  EXPECT_EQ(A("1.1.1.1").GetSize(), 16u);
  EXPECT_EQ(A("::1").GetSize(), 28u);
}

TEST(KxInetAddressTest, GetAllAddressesFillsTheCallersArray) {
  KxInetAddress mine[2];
  // The function takes the pointer by reference and an array cannot bind to that, hence the
  // separate variable. It must still point at `mine` afterwards, which shows nothing was
  // allocated.
  KxInetAddress* p = mine;
  int count = 2;
  KxInetAddress::GetAllAddresses("10.0.0.3", p, count, false);
  EXPECT_EQ(p, mine);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(mine[0].ToString(), "10.0.0.3");

  KxInetAddress* allocated = nullptr;
  count = 0;
  KxInetAddress::GetAllAddresses("10.0.0.4", allocated, count, false);
  // Takes ownership before the ASSERT, which returns from the test on failure and would otherwise
  // leak the array.
  std::unique_ptr<KxInetAddress[]> owner(allocated);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(allocated[0].ToString(), "10.0.0.4");

  KxInetAddress* none = nullptr;
  count = 0;
  // An IPv6 literal has no answer for an IPv4-only request. The count of 0 and the null pointer
  // mean there is nothing to free.
  KxInetAddress::GetAllAddresses("::1", none, count, true);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(none, nullptr);

  KxInetAddress* resolved = nullptr;
  count = 0;
  KxInetAddress::GetAllAddresses("localhost", resolved, count, true);
  std::unique_ptr<KxInetAddress[]> owner2(resolved);
  // The resolver may list localhost more than once, so just a minimum count is required before
  // reading the first entry.
  ASSERT_GE(count, 1);
  EXPECT_EQ(resolved[0].ToString(), "127.0.0.1");

  KxInetAddress* failed = nullptr;
  count = 0;
  // Failure is reported through the count, not by an exception. The .invalid domain is reserved
  // and is not supposed to resolve.
  KxInetAddress::GetHostByName("nothing.invalid", failed, count, false);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(failed, nullptr);
}

TEST(KxInetAddressTest, ReverseLookup) {
  std::string name;
  KxInetAddress::GetHostname("127.0.0.1", name);
  EXPECT_EQ(name, "localhost");
  // Text that is not an address comes back unchanged, replacing the "localhost" left in `name` by
  // the first call.
  KxInetAddress::GetHostname("not-numeric", name);
  EXPECT_EQ(name, "not-numeric");
}

}  // namespace
