/*
 * Checks the relation between two contexts through a table of DN and scope pairs, then the scope
 * names, the custom filter switch and the exact printed text. The contexts are built in memory
 * from literal DNs, and each table row runs through Depends once.
 */
#include "KxDASContext.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

const DASScopeType N = SCOPE_NONE, O = SCOPE_ONELEVEL, S = SCOPE_SUBTREE;

TEST(KxDASContextTest, DependsTable) {
  struct Case {
    const char* name;
    const char* dn;
    DASScopeType user, group;
    const char* rootDn;
    DASScopeType rootUser, rootGroup;
    DASContextDependency expected;
  };
  // Scopes are given as user, then group, for both sides. The two "crossed" rows below dc=x differ
  // only in depth: at one level the user dependency survives, at two CheckCrossSet cancels it.
  const Case cases[] = {
      {"directly below", "ou=a,dc=x", S, S, "dc=x", S, S, DAS_CD_DEPENDS_ON_ROOT_FULL},
      {"directly above", "dc=x", S, S, "ou=a,dc=x", S, S, DAS_CD_ROOT_DEPENDS_ON_FULL},
      {"siblings", "ou=a,dc=x", S, S, "ou=b,dc=x", S, S, DAS_CD_NO_DEPENDENCY},
      {"siblings, other scopes", "ou=a,dc=x", O, N, "ou=b,dc=x", S, O, DAS_CD_NO_DEPENDENCY},
      {"same DN, user scope narrower", "dc=x", O, S, "dc=x", S, S, DAS_CD_DEPENDS_ON_ROOT_USER},
      {"same DN, crossed", "dc=x", S, O, "dc=x", O, S, DAS_CD_NO_DEPENDENCY},
      {"same DN, equal scopes", "DC=X", O, O, "dc=x", O, O, DAS_CD_ROOT_SAME},
      {"crossed two levels down", "ou=b,ou=a,dc=x", O, S, "dc=x", S, O, DAS_CD_NO_DEPENDENCY},
      {"crossed one level down", "ou=a,dc=x", O, S, "dc=x", S, O, DAS_CD_DEPENDS_ON_ROOT_USER},
      {"entry under one level", "cn=u,dc=x", N, N, "dc=x", O, N, DAS_CD_DEPENDS_ON_ROOT_USER},
      {"entry two levels under one level", "cn=u,ou=a,dc=x", N, N, "dc=x", O, N, DAS_CD_NO_DEPENDENCY},
      {"below a None/None root", "ou=a,dc=x", S, S, "dc=x", N, N, DAS_CD_NO_DEPENDENCY},
  };
  for (const Case& c : cases) {
    // The identifiers 1 and 2 differ on purpose-neutral grounds: Depends compares DNs and scopes
    // only.
    const KxDASContext self(c.dn, c.user, c.group, false, 1);
    const KxDASContext root(c.rootDn, c.rootUser, c.rootGroup, false, 2);
    EXPECT_EQ(c.expected, self.Depends(root)) << c.name;
  }
}

TEST(KxDASContextTest, ScopeNamesAndPrint) {
  // 9 stands for a value outside the named scopes and must take the default branch.
  EXPECT_EQ("None", KxDASContext::EScopeToString(static_cast<DASScopeType>(9)));
  EXPECT_EQ("OneLevel", KxDASContext::EScopeToString(O));
  EXPECT_EQ(SCOPE_NONE, KxDASContext::StringToEScope("subtree"));
  EXPECT_EQ(SCOPE_SUBTREE, KxDASContext::StringToEScope("SubTree"));
  KxDASContext context("ou=a,dc=x", O, S, true, 7);
  EXPECT_FALSE(context.UseCustomFilters());
  context.UseCustomFilters("(u=1)", "(g=1)");
  EXPECT_TRUE(context.UseCustomFilters());
  EXPECT_EQ("(g=1)", context.GroupFilter());
  std::ostringstream out;
  context.PrintSelf(out);
  // The whole text is compared, so tabs, spaces and line order count; "Level" shows the context
  // identifier 7.
  EXPECT_EQ(
      "    Context: ou=a,dc=x\n    User scope: OneLevel\n    Group scope: SubTree\n\tLevel: 7\n\tInclude group "
      "users: True\n",
      out.str());
}

}  // namespace
