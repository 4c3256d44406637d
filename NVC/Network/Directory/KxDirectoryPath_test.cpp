/*
 * Checks how a path string is split into type, server, domain and end, and how a lower-case key
 * and a list of enclosing domains are derived from it. Tables drive the first two tests; the
 * others compare and hash paths, build them from parts and assign new paths to an existing object.
 * User, group and workstation objects serve as concrete paths, since their parts come from the
 * same base class.
 */
#include "KxDirectoryPath.h"

#include <gtest/gtest.h>

#include <unordered_map>

#include "KxGroup.h"
#include "KxUser.h"
#include "KxWorkstation.h"

namespace {

using Domains = std::vector<KxWString>;

// One input path and the value expected from each getter; `key` is the lower-case path, which
// leaves out the server.
struct PathCase {
  const wchar_t* path;
  const wchar_t *type, *server, *domain, *end, *key;
  Domains domains;
};

TEST(KxDirectoryPathTest, ParsesPaths) {
  // With LDAP the text before the first space is the server, while with WinNT a space stays in the
  // domain, as in "CORP A". The domain runs to the first "/", so "CORP A/j/x" ends in "j/x".
  const PathCase cases[] = {
      {L"LDAP://dc1 dc=corp,dc=com/cn=Jane", L"LDAP", L"dc1", L"dc=corp,dc=com", L"cn=Jane",
       L"ldap://dc=corp,dc=com/cn=jane", {L"dc=corp,dc=com", L"dc=com"}},
      {L"LDAP://dc=corp,dc=com/cn=Jane", L"LDAP", L"", L"dc=corp,dc=com", L"cn=Jane",
       L"ldap://dc=corp,dc=com/cn=jane", {L"dc=corp,dc=com", L"dc=com"}},
      // No server, but a space in the end: everything up to the space is the server.
      {L"LDAP://dc=corp,dc=com/cn=Jane Doe", L"LDAP", L"dc=corp,dc=com/cn=Jane", L"Doe", L"", L"ldap://doe",
       {L"Doe"}},
      {L"WinNT://CORP/jdoe", L"WinNT", L"", L"CORP", L"jdoe", L"winnt://corp/jdoe", {L"CORP"}},
      {L"WinNT://ÄRGER/Øle", L"WinNT", L"", L"ÄRGER", L"Øle", L"winnt://ärger/øle", {L"ÄRGER"}},
      {L"WinNT://CORP A/j/x", L"WinNT", L"", L"CORP A", L"j/x", L"winnt://corp a/j/x", {L"CORP A"}},
      {L"plain", L"plain", L"", L"", L"", L"plain://", {}},
      {L"LDAP://", L"LDAP", L"", L"", L"", L"ldap://", {}},
      {L"WinNT://CORP/", L"WinNT", L"", L"CORP", L"", L"winnt://corp", {L"CORP"}},
      {L"LDAP://s dc=corp, dc=example ,dc=com", L"LDAP", L"s", L"dc=corp, dc=example ,dc=com", L"",
       L"ldap://dc=corp, dc=example ,dc=com", {L"dc=corp,dc=example,dc=com", L"dc=example,dc=com", L"dc=com"}},
  };
  const auto expect = [](const KxDirectoryPath& p, const PathCase& c) {
    EXPECT_EQ(p.getPath(), c.path);
    EXPECT_EQ(p.getDSType(), c.type);
    EXPECT_EQ(p.getServerName(), c.server);
    EXPECT_EQ(p.getDomain(), c.domain);
    EXPECT_EQ(p.getEnd(), c.end);
    EXPECT_EQ(p.getLowerPath(), c.key);
    EXPECT_EQ(p.getDomains(), c.domains);
  };
  // One object set to each path in turn, both ways round, shows nothing of
  // the path before (a kept parse is reused for every log record).
  KxUser reused{KxWString(L"LDAP://dc9 dc=old,dc=example/cn=Previous Person")};
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      // With ten cases, pass 1 starts at index 9 and runs down to 0, so each neighbouring pair
      // also meets in the opposite order, such as a full path after an empty one.
      const PathCase& c = cases[pass == 0 ? i : std::size(cases) - 1 - i];
      SCOPED_TRACE(KxWString(c.path));
      expect(KxDirectoryPath{KxWString(c.path)}, c);
      reused.setPath(c.path);
      expect(reused, c);
    }
  }
}

TEST(KxDirectoryPathTest, DomainComponents) {
  // Each expected entry is the domain from one component to its end. Blank components vanish and
  // spaces around components go, so " a , ,b " gives "a,b" and "b".
  struct {
    const wchar_t* domain;
    Domains domains;
  } cases[] = {
      {L"ou=\"Sales, East\",dc=corp", {L"ou=\"Sales, East\",dc=corp", L"dc=corp"}},
      {L"ou=a\\\",dc=corp", {L"ou=a\\\",dc=corp", L"dc=corp"}},  // escaped quote opens nothing
      {L"ou=\"open,dc=corp", {L"ou=\"open,dc=corp", L"dc=corp"}},  // no closing quote: comma splits
      {L"a,,b", {L"a,b", L"b"}},
      {L" a , ,b ", {L"a,b", L"b"}},
      {L"single", {L"single"}},
      {L"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(KxWString(c.domain));
    // A path without "://" has no domains, as the "plain" case shows, so the list checked here
    // comes from parseDomain alone.
    KxDirectoryPath p{KxWString(L"x")};
    p.parseDomain(c.domain);
    EXPECT_EQ(p.getDomains(), c.domains);
  }
}

TEST(KxDirectoryPathTest, EqualityAndHashIgnoreServerAndCase) {
  KxUser a{KxWString(L"LDAP://dc1 DC=Corp,dc=com/CN=Jane")};
  KxUser b{KxWString(L"LDAP://dc2 dc=corp,dc=com/cn=jane")};
  KxUser c{KxWString(L"LDAP://dc1 dc=corp,dc=com/cn=john")};
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == c);
  KxDirectoryPath::KxDirectoryPathHasher h;
  EXPECT_EQ(h(a), h(b));
  std::unordered_map<KxDirectoryPath, int, KxDirectoryPath::KxDirectoryPathHasher> m;
  m[a] = 1;
  // Finds the entry made for `a`, since both keys hash and compare alike, so the map keeps one
  // element.
  m[b] = 2;
  EXPECT_EQ(m.size(), 1u);
  // The getters keep the case as given; only the comparison key is lowered.
  EXPECT_EQ(a.getUsername(), L"CN=Jane");
  EXPECT_EQ(a.getDomain(), L"DC=Corp,dc=com");
}

TEST(KxDirectoryPathTest, SetAndReplace) {
  KxGroup g(L"LDAP", L"dc1", L"dc=corp,dc=com", L"cn=Staff");
  EXPECT_EQ(g.getPath(), L"LDAP://dc1 dc=corp,dc=com/cn=Staff");
  EXPECT_EQ(g.getLowerPath(), L"ldap://dc=corp,dc=com/cn=staff");
  EXPECT_EQ(g.getDomains(), (Domains{L"dc=corp,dc=com", L"dc=com"}));

  KxWorkstation w(L"WinNT", L"CORP", L"");
  EXPECT_EQ(w.getPath(), L"WinNT://CORP");  // no trailing "/"
  KxWorkstation ws(L"WinNT", L"srv", L"CORP", L"pc1");
  EXPECT_EQ(ws.getPath(), L"WinNT://srv CORP/pc1");  // server written whatever the type

  g.setPath(L"WinNT://CORP");
  EXPECT_EQ(g.getServerName(), L"");
  EXPECT_EQ(g.getEnd(), L"");
  EXPECT_EQ(g.getDomains(), Domains{L"CORP"});
  g.setPath(L"");
  EXPECT_EQ(g.getPath(), L"");
  EXPECT_EQ(g.getDSType(), L"");
  EXPECT_EQ(g.getLowerPath(), L"");
  EXPECT_TRUE(g.getDomains().empty());
}

}  // namespace
