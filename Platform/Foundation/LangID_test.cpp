/*
 * Pins the exact tags LangID produces from its three sources: product language numbers, pairs of
 * ISO codes and free-form tags. Most checks are tables of input and expected tag, and the failing
 * input is printed with the mismatch.
 */
#include "LangID.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using kstr::LangID;

TEST(LangID, TagOfEveryProductLanguage) {
  // The index is the product language number, so the order matters: "zh-TW" stands at index 30,
  // the number used at the end of this test. A new language needs its tag at the matching index.
  const char* expected[KxLanguages::MaxValue] = {
      "en-US", "de", "ja", "fr", "it", "zh-CN", "es", "und", "ko", "pt-BR", "ru",    "no", "da", "nl", "sv", "tr",
      "ar",    "hr", "fi", "el", "hu", "pl",    "ro", "th",  "cs", "ur",    "vi",    "sk", "he", "ca", "zh-TW", "pt"};
  std::set<std::string> seen;
  for (int v = 0; v < KxLanguages::MaxValue; ++v) {
    EXPECT_EQ(expected[v], LangID::FromKestrion(v).GetIETFTag()) << v;
    seen.insert(LangID::FromKestrion(v).GetIETFTag());
  }
  // Also catches a listed language that loses its code: it would become "und", collide with Other
  // and make the set one smaller.
  EXPECT_EQ(static_cast<std::size_t>(KxLanguages::MaxValue), seen.size());  // one tag per language
  EXPECT_EQ("und", LangID::FromKestrion(KxLanguages::MaxValue).GetIETFTag());
  EXPECT_EQ("und", LangID::FromKestrion(-1).GetIETFTag());
  EXPECT_EQ(LangID::FromKestrion(KxLanguages::zh_TW), LangID::FromKestrion(30));
}

TEST(LangID, EnglishIsEnglishOfTheUnitedStates) {
  const LangID english(LangID::ISO_639_Code("en"), LangID::ISO_3166_Code("US"));
  EXPECT_EQ("en-US", english.GetIETFTag());
  EXPECT_EQ(english, LangID::FromKestrion(KxLanguages::DEFAULT));
}

TEST(LangID, FromIsoCodes) {
  struct Case {
    const char* language;
    const char* country;
    const char* tag;
  } cases[] = {
      {"en", "US", "en-US"}, {"EN", "us", "en-US"}, {"de", "", "de"},     {"deu", "DE", "deu-DE"},
      {"es", "419", "es-419"}, {"", "US", "und-US"}, {"e1", "", "und"},   {"english", "US", "und-US"},
      {"fr", "FRA", "fr"},   {"fr", "F-", "fr"},    {"ja", "J", "ja"},     {"zh", "tw", "zh-TW"},
  };
  // The table includes rejected codes: "e1" and "english" turn into "und", while "FRA", "F-" and
  // "J" are dropped and leave the bare language.
  for (const Case& c : cases) {
    EXPECT_EQ(c.tag, LangID(LangID::ISO_639_Code(c.language), LangID::ISO_3166_Code(c.country)).GetIETFTag())
        << c.language << "/" << c.country;
  }
}

TEST(LangID, FromTagCanonicalCase) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "en"},           {"DE", "de"},         {"pt_br", "pt-BR"},       {"zh-hant-tw", "zh-Hant-TW"},
      {"EN-us", "en-US"},   {"es-419", "es-419"}, {"en-x-Private", "en-x-private"},
      {"sr-latn", "sr-Latn"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.out, LangID(c.in).GetIETFTag()) << c.in;
  EXPECT_EQ("en", LangID().GetIETFTag());
  EXPECT_LT(LangID("de"), LangID("en"));
  // Equality is exact; a bare language doesn't equal its regional form.
  EXPECT_NE(LangID("en"), LangID("en-US"));
}

}  // namespace
