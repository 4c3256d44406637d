/*
 * Checks catalog parsing and lookup on strings, then the loader on real files in a temporary
 * directory. The parser tests need no files, while the loader test also covers the names it must
 * refuse.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "BasicException.h"
#include "MessageCatalog.h"
#include "MessageCatalogLoader.h"
#include "TempCwd.h"

namespace kstr {
namespace framework {
namespace {

TEST(MessageCatalogTest, LooksUpBySectionAndId) {
  MessageCatalog c = MessageCatalog::Parse(
      "<?xml version=\"1.0\"?>\n<catalog><section id=\"A\"><message id=\"x\">Hello &amp; bye</message>"
      "<message id=\"y\"></message></section><section id=\"B\"><message id=\"x\">other</message></section>"
      "</catalog>");
  ASSERT_NE(nullptr, c.Lookup("A", "x"));
  EXPECT_EQ("Hello & bye", *c.Lookup("A", "x"));
  // An empty message is still stored: Lookup gives a pointer to an empty string, not null.
  EXPECT_EQ("", *c.Lookup("A", "y"));
  EXPECT_EQ("other", *c.Lookup("B", "x"));
  EXPECT_EQ(nullptr, c.Lookup("B", "y"));
  EXPECT_EQ(3u, c.Size());
}

TEST(MessageCatalogTest, RefusesBadInput) {
  // The first two entries fail in expat itself; the others are well-formed and are stopped by the
  // checks in CatalogParser.
  const char* bad[] = {
      "",
      "<catalog><section id=\"A\"><message id=\"x\">t</message>",                       // unclosed
      "<catalog><message id=\"x\">t</message></catalog>",                              // no section
      "<catalog><section><message id=\"x\">t</message></section></catalog>",           // section id
      "<catalog><section id=\"A\"><message>t</message></section></catalog>",           // message id
      "<catalog><section id=\"A\"><message id=\"x\"/><message id=\"x\"/></section></catalog>",
      "<catalog><section id=\"A\"><message id=\"x\"><b/></message></section></catalog>",
  };
  for (const char* xml : bad) EXPECT_THROW(MessageCatalog::Parse(xml), std::runtime_error) << xml;
}

TEST(MessageCatalogLoaderTest, LoadsOncePerFile) {
  kxtest::TempCwd dir;
  kxtest::WriteFile("cat.xml", "<catalog><section id=\"S\"><message id=\"m\">t</message></section></catalog>");
  const MessageCatalog* a = MessageCatalogLoader::Load("xml:cat.xml?global");
  // Both spellings have one canonical path and the query is not part of the key, so the pointer is
  // the same.
  EXPECT_EQ(a, MessageCatalogLoader::Load("xml:./cat.xml"));
  EXPECT_EQ("t", *a->Lookup("S", "m"));
  EXPECT_THROW(MessageCatalogLoader::Load("xml:missing.xml?global"), SysException);
  EXPECT_THROW(MessageCatalogLoader::Load("ini:cat.xml"), std::invalid_argument);
  EXPECT_THROW(MessageCatalogLoader::Load("xml:cat.xml?local"), std::invalid_argument);
}

}  // namespace
}  // namespace framework
}  // namespace kstr
