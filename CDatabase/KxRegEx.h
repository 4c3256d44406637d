/* A POSIX-style regular-expression interface over PCRE2 (8-bit). A compiled
 * record and its match data serve one execution at a time. */
#ifndef KXREGEX_H
#define KXREGEX_H

#include "KxTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  KX_REG_NOMATCH = -1,
  KX_REG_NOERROR = 0,
  KX_REG_ASSERT = 1,
  KX_REG_BADBR = 2,
  KX_REG_BADPAT = 3,
  KX_REG_BADRPT = 4,
  KX_REG_EBRACE = 5,
  KX_REG_EBRACK = 6,
  KX_REG_ECOLLATE = 7,
  KX_REG_ECTYPE = 8,
  KX_REG_EESCAPE = 9,
  KX_REG_EMPTY = 10,
  KX_REG_EPAREN = 11,
  KX_REG_ERANGE = 12,
  KX_REG_ESIZE = 13,
  KX_REG_ESPACE = 14,
  KX_REG_ESUBREG = 15,
  KX_REG_INVARG = 16
};

/* eflags bit: search only pmatch[0].rm_so to rm_eo of the text. */
#define KX_REG_STARTEND 0x80

typedef struct kx_regmatch {
  int32_t rm_so;
  int32_t rm_eo;
} kx_regmatch_t;

typedef struct kx_regex {
  void* re_pcre2_code;
  void* re_match_data;
  kx_regmatch_t* regs;
  unsigned re_nsub;
  unsigned re_erroffset;
  int32_t re_cflags;
} kx_regex_t;

/* cflags are PCRE2 compile options. 0, or a KX_REG_ code. */
int kx_regcomp(kx_regex_t* preg, const char* pattern, int cflags);
/* 0 on a match (registers filled up to nmatch; unset groups -1), else -1. */
int kx_regexec(kx_regex_t* preg, const char* string, size_t nmatch, kx_regmatch_t* pmatch, int eflags);
/* The message length plus one. */
size_t kx_regerror(int errcode, const kx_regex_t* preg, char* buffer, size_t size);
void kx_regfree(kx_regex_t* preg);
void kx_re_free_pattern(kx_regex_t* preg);
void kx_re_free_registers(kx_regmatch_t* regs);
void kx_re_clean_registers(kx_regmatch_t* regs, int num);
/* The translation of a PCRE2 compile error number. */
int kx_regex_translate_error(int pcre2Error);

#ifdef __cplusplus
}
#endif

#endif
