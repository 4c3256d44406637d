/*
 * Checks the cut of long texts, the two ways of reading them, the empty result for a missing
 * source or message, and the printed form.
 */
#include "cKXException.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

TEST(cKXExceptionTest, TextsAreCutTo254AndCopiedOut) {
  const std::string longMessage(300, 'm');
  cKXException e("Src::Fn()", longMessage.c_str(), nullptr, 42);
  EXPECT_EQ(std::string(e.getMessage()), longMessage.substr(0, 254));
  EXPECT_STREQ(e.getSource(nullptr), "Src::Fn()");
  EXPECT_STREQ(e.getDebugMessage(), "");  // none given
  EXPECT_EQ(e.getKXMsg(), 42);

  char buffer[255];
  // Compares pointers, not characters: the return value is the member array even when a buffer is
  // filled.
  EXPECT_EQ(e.getSource(buffer), e.getSource());  // the exception's own text comes back
  EXPECT_STREQ(buffer, "Src::Fn()");
}

TEST(cKXExceptionTest, MissingSourceOrMessageKeepsEverythingEmpty) {
  for (auto* e : {new cKXException(nullptr, "m", "d", 7), new cKXException("s", nullptr, "d", 7)}) {
    EXPECT_STREQ(e->getMessage(), "");
    EXPECT_STREQ(e->getSource(), "");
    EXPECT_STREQ(e->getDebugMessage(), "");
    EXPECT_EQ(e->getKXMsg(), 0);
    delete e;
  }
}

TEST(cKXExceptionTest, PrintErrorWritesThreeLines) {
  cKXException e("S", "M", "D", 1);
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  ASSERT_NE(out, nullptr);
  e.printError(out);
  e.printError(nullptr);  // tolerated
  // Closing flushes the memory stream, so text and size are final only from here on; the buffer is
  // then the test's to free.
  std::fclose(out);
  EXPECT_EQ(std::string(text, size), "Exception Source S\nException Message M\nException Debug Message D\n");
  free(text);
}

}  // namespace
