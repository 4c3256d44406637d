/*
 * Checks the string hashes and the expression layer built on PCRE2: compile errors, error texts
 * and match registers. The tests share no state; each zeroes its own expression before use.
 */
#include "KxRegEx.h"

#include <gtest/gtest.h>

#include <cstring>

// Must come before the PCRE2 header, which uses it to map the generic names to the 8-bit
// functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace {

TEST(KxLookup3, PublishedValues) {
  EXPECT_EQ(0x6645E251u, KxStringBobHash("", 0));
  // With no input the hash skips its mixing and returns the start value.
  EXPECT_EQ(0xdeadbeefu, hashword(nullptr, 0, 0));
  const char* text = "Four score and seven years ago";
  // Both variables carry seeds in and results out, so they are set again before every call.
  uint32_t c = 0, b = 0;
  hashlittle2(text, 30, &c, &b);
  EXPECT_EQ(0x17770551u, c);
  EXPECT_EQ(0xce7226e6u, b);
  c = 0;
  b = 1;
  hashlittle2(text, 30, &c, &b);
  EXPECT_EQ(0xe3607caeu, c);
  EXPECT_EQ(0xbd371de4u, b);
  c = 1;
  b = 0;
  hashlittle2(text, 30, &c, &b);
  EXPECT_EQ(0xcd628161u, c);
  c = 0;
  b = 0xdeadbeef;
  hashlittle2("", 0, &c, &b);
  EXPECT_EQ(0xbd5b7ddeu, c);
  // The string hash is the same function with its own start value, at any alignment.
  char shifted[40];
  std::memcpy(shifted + 1, text, 30);
  EXPECT_EQ(KxStringBobHash(text, 30), KxStringBobHash(shifted + 1, 30));
  uint32_t words[3] = {1, 2, 3}, pc = 0, pb = 0;
  hashword2(words, 3, &pc, &pb);
  EXPECT_EQ(hashword(words, 3, 0), pc);
}

TEST(KxRegEx, CompileErrorsTranslateFromPcre2) {
  kx_regex_t re{};
  EXPECT_EQ(KX_REG_EPAREN, kx_regcomp(&re, "(", 2));
  // The table is keyed by PCRE2's compile error numbers; this one must not move.
  int err = 0;
  PCRE2_SIZE off = 0;
  EXPECT_EQ(nullptr, pcre2_compile((PCRE2_SPTR) "(", PCRE2_ZERO_TERMINATED, 0, &err, &off, nullptr));
  EXPECT_EQ(114, err);
  EXPECT_EQ(KX_REG_EBRACK, kx_regcomp(&re, "[a", 2));
  // A number without an entry in the table falls back to the general bad pattern code.
  EXPECT_EQ(KX_REG_BADPAT, kx_regex_translate_error(99));
}

TEST(KxRegEx, ErrorTexts) {
  kx_regex_t re{};
  re.re_erroffset = ~0u;
  char buffer[64];
  // The result counts the terminator: 13 characters and one. An offset of all ones means no
  // position, so none is printed.
  EXPECT_EQ(14u, kx_regerror(11, &re, buffer, sizeof buffer));
  EXPECT_STREQ("unbalanced ()", buffer);
  for (int code : {0, 18}) {
    kx_regerror(code, nullptr, buffer, sizeof buffer);
    EXPECT_STREQ("unknown error code", buffer);
  }
  re.re_erroffset = 3;
  kx_regerror(6, &re, buffer, sizeof buffer);
  // The offset is padded to six columns.
  EXPECT_STREQ("unbalanced [] at offset 3     ", buffer);
}

TEST(KxRegEx, MatchesFillRegisters) {
  kx_regex_t re{};
  ASSERT_EQ(0, kx_regcomp(&re, "b(x)?(c)", 2));
  EXPECT_EQ(2u, re.re_nsub);
  kx_regmatch_t regs[4];
  kx_re_clean_registers(regs, 3);
  // Clearing with 3 covers indexes 0 to 3, so the marker is set afterwards.
  regs[3].rm_so = 77;
  EXPECT_EQ(0, kx_regexec(&re, "abcd", 4, regs, 0));
  EXPECT_EQ(1, regs[0].rm_so);
  EXPECT_EQ(3, regs[0].rm_eo);
  // The optional group took no part in the match, which is reported as -1.
  EXPECT_EQ(-1, regs[1].rm_so);
  EXPECT_EQ(-1, regs[1].rm_eo);
  EXPECT_EQ(2, regs[2].rm_so);
  EXPECT_EQ(77, regs[3].rm_so);  // beyond the groups: untouched
  EXPECT_EQ(~0u, re.re_erroffset);
  EXPECT_EQ(-1, kx_regexec(&re, "abd", 0, nullptr, 0));
  // Searching a slice: offsets count from the slice.
  regs[0].rm_so = 2;
  regs[0].rm_eo = 6;
  EXPECT_EQ(0, kx_regexec(&re, "xxabcd", 3, regs, KX_REG_STARTEND));
  // The slice 2 to 6 is "abcd", so "b" is at 1, not at 3.
  EXPECT_EQ(1, regs[0].rm_so);
  // The text would match, but without registers there is no range to search.
  EXPECT_EQ(-1, kx_regexec(&re, "abc", 1, nullptr, KX_REG_STARTEND));
  kx_regfree(&re);

  kx_regmatch_t two[2] = {{5, 5}, {6, 6}};
  kx_re_clean_registers(two, 0);
  EXPECT_EQ(-1, two[0].rm_so);
  EXPECT_EQ(6, two[1].rm_so);
}

}  // namespace
