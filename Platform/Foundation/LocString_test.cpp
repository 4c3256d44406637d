#include <gtest/gtest.h>

#include "LocString.h"
#include "Password.h"

TEST(LocString, GetFallsBackToEnglishThenFirstAndCompares) {
  kstr::LocString s;
  EXPECT_EQ("", s.Get());
  s.Set(kstr::LangID("DE"), "Hallo");
  EXPECT_EQ("Hallo", s.Get(kstr::LangID("fr")));
  s.Set(kstr::LangID(), "Hello");
  EXPECT_EQ("Hello", s.Get(kstr::LangID("fr")));
  EXPECT_EQ("Hallo", s.Get(kstr::LangID("de")));
  kstr::LocString t(kstr::LangID("en"), "Hello");
  EXPECT_NE(0, s.Compare(t));
  t.Set(kstr::LangID("de"), "Hallo");
  EXPECT_EQ(0, s.Compare(t));
}

TEST(Password, AppendCopyCompare) {
  kstr::Password p;
  for (char c : std::string(100, 'x')) p.append(static_cast<unsigned char>(c));
  EXPECT_EQ(100u, p.size());
  kstr::Password q = p;
  EXPECT_EQ(p, q);
  q.append('y');
  EXPECT_NE(p, q);
  q.clear();
  EXPECT_TRUE(q.empty());
}
