/*
 * Checks which text LocString::Get picks when the requested language is absent or stored under a
 * different regional form, and that comparison depends on content alone.
 */
#include <gtest/gtest.h>

#include "LocString.h"

TEST(LocString, GetFallsBackToEnglishThenFirstAndCompares) {
  kstr::LocString s;
  EXPECT_EQ("", s.Get());
  s.Set(kstr::LangID("DE"), "Hallo");
  // Neither French nor English is stored yet, so the first text is returned.
  EXPECT_EQ("Hallo", s.Get(kstr::LangID("fr")));
  s.Set(kstr::LangID(), "Hello");
  EXPECT_EQ("Hello", s.Get(kstr::LangID("fr")));
  EXPECT_EQ("Hallo", s.Get(kstr::LangID("de")));
  kstr::LocString t(kstr::LangID("en"), "Hello");
  EXPECT_NE(0, s.Compare(t));
  t.Set(kstr::LangID("de"), "Hallo");
  // The texts were added in opposite orders, but the map sorts them by tag.
  EXPECT_EQ(0, s.Compare(t));
}

TEST(LocString, RegionTagsAndBareTagsFindEachOther) {
  kstr::LocString s;
  s.Set(kstr::LangID::FromKestrion(KxLanguages::en), "Hello");  // stored as "en-US"
  s.Set(kstr::LangID("pt-BR"), "Ola");
  EXPECT_EQ("Hello", s.Get(kstr::LangID("en")));
  EXPECT_EQ("Hello", s.Get(kstr::LangID("fr")));  // English is the fallback
  EXPECT_EQ("Ola", s.Get(kstr::LangID("pt")));
  EXPECT_EQ("Hello", s.Get());
}
