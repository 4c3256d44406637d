/*
 * Checks the code table in both directions, the iconv names that go with it, and the fallback of
 * the locale set-up. The mapping tests start from marker values, so a failed lookup that writes
 * its output shows up. The locale test changes the process environment and locale, and puts LC_ALL
 * back at its end.
 */
#include "KxI18nDefs.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <clocale>
#include <string>

namespace {

TEST(KxI18nDefs, CodesAndNumbersMapBothWays) {
  for (int v = 0; v < KxLanguages::MaxValue; ++v) {
    std::string code;
    ASSERT_TRUE(KxI18nDefs::LanguageEnumFromVal(v, code)) << v;
    int back = -1;
    EXPECT_TRUE(KxI18nDefs::LanguageValFromEnum(code, back)) << code;
    EXPECT_EQ(v, back);
  }
  struct Case {
    const char* name;
    int value;  // -1: not a language
  } cases[] = {{"en", 0}, {"de", 1}, {"ja", 2}, {"zh_CN", 5}, {"ZH_cn", 5}, {"Other", 7}, {"pt_BR", 9},
               {"zh_TW", 30}, {"pt", 31}, {"", -1}, {"zh-CN", -1}, {"e", -1}, {"english", -1}, {"en ", -1}};
  for (const Case& c : cases) {
    // "en " must give false and leave 99 in place, while "ZH_cn" must turn it into 5.
    int value = 99;
    EXPECT_EQ(c.value >= 0, KxI18nDefs::LanguageValFromEnum(c.name, value)) << c.name;
    EXPECT_EQ(c.value >= 0 ? c.value : 99, value) << c.name;
  }
  KxLanguages::Type type = KxLanguages::en;
  EXPECT_TRUE(KxI18nDefs::LanguageValFromEnum("ko", type));
  EXPECT_EQ(KxLanguages::ko, type);
  // The explicit length keeps the zero byte in the string, which a plain C string would lose.
  EXPECT_FALSE(KxI18nDefs::LanguageValFromEnum(std::string("en\0x", 4), type));

  std::string name = "kept";
  EXPECT_FALSE(KxI18nDefs::LanguageEnumFromVal(KxLanguages::MaxValue, name));
  EXPECT_FALSE(KxI18nDefs::LanguageEnumFromVal(-1, name));
  EXPECT_EQ("kept", name);
}

TEST(KxLanguages, EveryEncodingIsKnownToIconv) {
  // Runs one step past both ends of the list, so the encoding for an unknown number must also be a
  // name iconv opens.
  for (int v = -1; v <= KxLanguages::MaxValue; ++v) {
    const char* encoding = KxLanguages::GetEncoding(v);
    iconv_t cd = ::iconv_open("UTF-8", encoding);
    EXPECT_NE(reinterpret_cast<iconv_t>(-1), cd) << v << " " << encoding;
    if (cd != reinterpret_cast<iconv_t>(-1)) ::iconv_close(cd);
  }
  EXPECT_STREQ("SJIS", KxLanguages::GetEncoding(KxLanguages::ja));
  EXPECT_STREQ("UTF-8", KxLanguages::GetEncoding(KxLanguages::MaxValue));
}

TEST(KxI18nDefs, InitToSystemLocaleFallsBackWhenTheEnvironmentNamesNoLocale) {
  const char* old = std::getenv("LC_ALL");
  // Copied at once, because the setenv below may invalidate the pointer from getenv.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("LC_ALL", "xx_NOWHERE.UTF-8", 1);
  EXPECT_FALSE(KxI18nDefs::InitToSystemLocale());
  EXPECT_STREQ("C.UTF-8", std::setlocale(LC_ALL, nullptr));
  ::setenv("LC_ALL", "C", 1);
  EXPECT_TRUE(KxI18nDefs::InitToSystemLocale());
  EXPECT_STREQ("C", std::setlocale(LC_ALL, nullptr));
  if (old != nullptr) {
    ::setenv("LC_ALL", saved.c_str(), 1);
  } else {
    ::unsetenv("LC_ALL");
  }
  std::setlocale(LC_ALL, "C");
}

}  // namespace
