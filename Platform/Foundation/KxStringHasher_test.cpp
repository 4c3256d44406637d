/*
 * Checks the narrow and wide string hashers, first inside hash maps and then by comparing their
 * results directly.
 */
#include "KxStringHasher.h"

#include <gtest/gtest.h>

#include <unordered_map>
#include <unordered_set>

#include "KxString.h"
#include "KxWString.h"
#include "KxWStringHasher.h"

namespace {

TEST(KxStringHasherTest, UsableAsMapHashersWithAPrime) {
  // The hasher is passed in because the map would otherwise default-construct one, without this
  // prime; 16 is the initial bucket count.
  std::unordered_map<std::string, int, KxStringHasher> narrow(16, KxStringHasher(1073741827));
  narrow["host.example"] = 1;
  narrow[KxString("other")] = 2;
  EXPECT_EQ(narrow.at("host.example"), 1);
  EXPECT_EQ(narrow.count("Host.example"), 0u);

  std::unordered_map<KxWString, int, KxWStringHasher> wide(16, KxWStringHasher(1073741827));
  wide[KxWString(L"ldap://dom/group")] = 7;
  EXPECT_EQ(wide.at(KxWString(L"ldap://dom/group")), 7);
  EXPECT_EQ(wide.count(KxWString(L"LDAP://dom/group")), 0u);
}

TEST(KxStringHasherTest, SpreadsAndDependsOnPrime) {
  const KxWStringHasher a;
  const KxWStringHasher b(1073741827);
  // A literal and a string object with equal text must hash alike, or a key stored from one could
  // not be found by the other.
  EXPECT_EQ(a(L"text"), a(KxWString(L"text")));
  EXPECT_NE(a(L"text"), b(L"text"));
  EXPECT_EQ(KxStringHasher()("text"), KxStringHasher()(KxString("text")));

  // Short similar keys must not collide (a weak hash would merge them).
  std::unordered_set<std::size_t> seen;
  // The set drops repeats, so a single collision among the keys 0 to 999 would leave fewer than
  // 1000 entries.
  for (int i = 0; i < 1000; ++i) seen.insert(b(std::to_wstring(i)));
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
