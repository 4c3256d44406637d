/*
 * Drives decoding and encoding through byte strings with known results. kUtf8Cases serves both
 * directions: its bytes are decoded through the static call and through an object, and the valid
 * rows are encoded back. The other tests cover iconv sets, encoding names, unknown names, the
 * choice between the Japanese encodings and lower-casing.
 */
#include "KxIString.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "KxException.h"
#include "KxUTF8String.h"

namespace {

// valid says whether bytes is well-formed; only such rows are encoded back, as U+FFFD does not
// keep what it replaced. In "surrogate", ED must be followed by 80 to 9F, so ED, A0 and 80 count
// as three bad parts and give three U+FFFD.
struct Utf8Case {
  const char* name;
  std::string bytes;
  std::wstring wide;
  bool valid;
};

// Invalid parts follow the "maximal subpart" rule: one U+FFFD for each
// longest prefix of a sequence that could still have been valid.
const Utf8Case kUtf8Cases[] = {
    {"empty", "", L"", true},
    {"ascii", "Hello, world", L"Hello, world", true},
    {"two byte", "caf\xC3\xA9", L"caf\u00E9", true},
    {"two byte after ASCII", "A\xC3\xA9", L"A\u00E9", true},
    {"three byte", "\xE2\x82\xAC" "1", L"\u20AC1", true},
    {"four byte", "\xF0\x9F\x98\x80!", L"\U0001F600!", true},
    {"max scalar", "\xF4\x8F\xBF\xBF", L"\U0010FFFF", true},
    {"lone continuation", "a\x80z", L"a\uFFFDz", false},
    {"two continuations", "\xBF\xBF", L"\uFFFD\uFFFD", false},
    {"truncated three", "\xE2\x82" "A", L"\uFFFDA", false},
    {"truncated at end", "ab\xF0\x9F\x98", L"ab\uFFFD", false},
    {"overlong two", "\xC0\xAF", L"\uFFFD\uFFFD", false},
    {"overlong three", "\xE0\x80\xAF", L"\uFFFD\uFFFD\uFFFD", false},
    {"overlong four", "\xF0\x80\x80\xAF", L"\uFFFD\uFFFD\uFFFD\uFFFD", false},
    {"surrogate", "\xED\xA0\x80x", L"\uFFFD\uFFFD\uFFFDx", false},
    {"above max", "\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD", false},
    {"never valid byte", "\xFF" "a\xFE", L"\uFFFDa\uFFFD", false},
    {"lead then ascii", "\xC3" "A", L"\uFFFDA", false},
};

TEST(KxIStringTest, Utf8ToWideTable) {
  for (const auto& c : kUtf8Cases) {
    SCOPED_TRACE(c.name);
    // Old contents show that the call replaces its output instead of adding to it.
    KxWString out(L"previous");
    KxIString::UTF8ToWide(c.bytes.c_str(), out);
    EXPECT_EQ(out, c.wide);
    KxIString s(c.bytes, "UTF8");
    KxWString wide;
    EXPECT_EQ(s.GetString(wide), c.wide);
    EXPECT_EQ(KxIString::IsUTF8(c.bytes), c.valid);
    if (c.valid) {
      std::string back;
      EXPECT_EQ(s.GetString(back, "UTF8"), c.bytes);
      back = "previous text, longer than any case";  // replaced, not appended to
      KxIString::WideToUTF8(KxWString(c.wide), back);
      EXPECT_EQ(back, c.bytes);
    }
  }
}

TEST(KxIStringTest, WideToUtf8ReplacesNonScalarValues) {
  const KxWString bad{static_cast<wchar_t>(0xD800), L'a', static_cast<wchar_t>(0x110000)};
  // The literal is split before 'a' because the hex escape would take it as one more digit.
  EXPECT_EQ(makeString(bad), "\xEF\xBF\xBD" "a\xEF\xBF\xBD");
  EXPECT_EQ(makeWideString("\xC3\xA9t\xC3\xA9"), KxWString(L"\u00E9t\u00E9"));
}

TEST(KxIStringTest, NullPointerGivesEmptyText) {
  KxWString out(L"x");
  KxIString::UTF8ToWide(static_cast<const char*>(nullptr), out);
  EXPECT_TRUE(out.empty());
}

TEST(KxIStringTest, CodePagesThroughIconv) {
  KxIString latin("caf\xE9", "iso-8859-1");
  KxWString wide;
  EXPECT_EQ(latin.GetString(wide), KxWString(L"caf\u00E9"));
  std::string utf8;
  EXPECT_EQ(latin.GetString(utf8, "UTF8"), "caf\xC3\xA9");
  // Default encoding is the one it was built with.
  std::string back;
  EXPECT_EQ(latin.GetString(back), "caf\xE9");

  // Bytes outside ASCII become U+FFFD; characters ASCII lacks become '?'.
  KxIString ascii("ASCII");
  ascii.Assign("a\xE9z", "ASCII");
  // In ASCII 0xE9 is no character, so it alone is replaced and decoding goes on at 'z'.
  EXPECT_EQ(ascii.GetString(wide), KxWString(L"a\uFFFDz"));
  ascii.Assign(KxWString(L"x\u20ACy\U0001F600"));
  EXPECT_EQ(ascii.GetString(back), "x?y?");
  // The object still holds the euro sign and the emoji, not the '?' written above; ISO-8859-1
  // lacks both as well.
  EXPECT_EQ(ascii.GetString(back, "iso-8859-1"), "x?y?");

  KxIString sjis("\x93\xFA\x96\x7B", "SJIS");  // "Japan" in kanji
  EXPECT_EQ(sjis.GetString(wide), KxWString(L"\u65E5\u672C"));
  // The text is Unicode in between, so bytes read as SJIS can be written as EUC-JP.
  EXPECT_EQ(sjis.GetString(back, "EUC-JP"), "\xC6\xFC\xCB\xDC");
}

TEST(KxIStringTest, Utf8AssignReplacesTheTextBefore) {
  // UTF-8 decodes into the kept buffer: nothing of a longer text stays.
  KxIString s("ASCII");
  s.Assign("a much longer name, CN=someone,DC=corp", "UTF8");
  // C3 A9 is one character, 't' the next, and the final C3 lacks its second byte, so the text has
  // three characters.
  s.Assign("\xC3\xA9t\xC3", "UTF8");
  EXPECT_EQ(s.Wide(), KxWString(L"\u00E9t\uFFFD"));
  s.Assign("", "utf-8");
  EXPECT_TRUE(s.empty());
}

TEST(KxIStringTest, UnknownEncodingThrows) {
  KxIString s;
  EXPECT_THROW(s.Assign("abc", "NO-SUCH-SET"), KxException);
  // The failed Assign leaves the object usable; with text set, the encoder meets the unknown name
  // in turn.
  s.Assign(KxWString(L"abc"));
  std::string out;
  EXPECT_THROW(s.GetString(out, "NO-SUCH-SET"), KxException);
}

TEST(KxIStringTest, ToLowerClearAndEmpty) {
  KxIString s("\xC3\x89T\xC3\x89 \xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91 ABC", "UTF8");
  std::string out;
  // Letters beyond ASCII are mapped too, and their lead byte can change: CE A3 becomes CF 83.
  EXPECT_EQ(s.ToLower().GetString(out, "UTF8"), "\xC3\xA9t\xC3\xA9 \xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1 abc");
  EXPECT_FALSE(s.IsEmpty());
  s.Clear();
  EXPECT_TRUE(s.IsEmpty());
  EXPECT_EQ(s.GetString(out, "UTF8"), "");
}

TEST(KxIStringTest, EncodingNamesAsPagesWriteThem) {
  const std::vector<std::pair<std::string, std::string>> names{
      {"utf8", "UTF-8"},          {"\"Shift_JIS\"", "SJIS"}, {"x-sjis", "SJIS"},  {"eucjp", "EUC-JP"},
      {"EUC-JP", "EUC-JP"},       {"latin1", "ISO-8859-1"},  {"iso-8859-1", "ISO-8859-1"},
      {" KOI8-R ", "KOI8-R"},
  };
  for (const auto& [name, iconvName] : names) EXPECT_EQ(KxIString::IconvName(name), iconvName) << name;
  std::string out;
  EXPECT_EQ(KxIString("\x93\xFA\x96\x7B", "Shift_JIS").GetString(out, "utf8"), "\xE6\x97\xA5\xE6\x9C\xAC");
  EXPECT_EQ(KxIString("caf\xC3\xA9", "UTF8").GetString(out, "latin1"), "caf\xE9");
}

TEST(KxIStringTest, JapaneseBytesPickTheirEncoding) {
  const KxWString nihon = L"\u65E5\u672C";
  KxIString s;
  // These four bytes are 0xA1 or above and form two EUC-JP pairs. The same object is reused below,
  // so a later call must replace the detected name.
  EXPECT_EQ(s.AssignJapanese("\xC6\xFC\xCB\xDC").Wide(), nihon);
  EXPECT_EQ(s.GetAutoDetectedEncoding(), "EUC-JP");
  EXPECT_EQ(s.AssignJapanese("\x93\xFA\x96\x7B").Wide(), nihon);
  EXPECT_EQ(s.GetAutoDetectedEncoding(), "SJIS");
  EXPECT_EQ(s.AssignJapanese("plain").GetAutoDetectedEncoding(), "EUC-JP");
}

TEST(KxIStringTest, ExtendedUtf8) {
  EXPECT_FALSE(KxIString::IsExtendedUTF8InString("abc"));
  EXPECT_TRUE(KxIString::IsExtendedUTF8InString("caf\xC3\xA9"));
  // E9 opens a three-byte sequence that never comes, so the bytes are not UTF-8 although one is
  // beyond ASCII.
  EXPECT_FALSE(KxIString::IsExtendedUTF8InString("caf\xE9"));
  EXPECT_FALSE(KxIString::IsExtendedUTF8InString(""));
}

}  // namespace
