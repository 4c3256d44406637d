/* Wraps PCRE2 compiling, matching and error text in the POSIX calling style. A pattern is compiled
   into the caller's record together with a match-data block sized for its groups; matching reuses
   that block and copies its offsets into the caller's registers. Both objects belong to the record
   until it is freed. The code unit width has to be defined before pcre2.h is included, because it
   selects the 8-bit functions. */
#define PCRE2_CODE_UNIT_WIDTH 8
#include "KxRegEx.h"

#include <pcre2.h>
#include <stdio.h>
#include <string.h>

#include "KxMemory.h"

/* Several PCRE2 numbers fold into one code, so the exact cause is lost: 101 and 137 both give
   KX_REG_EESCAPE. Unlisted numbers become KX_REG_BADPAT. */
int kx_regex_translate_error(int e) {
  switch (e) {
    case 100: return 0;
    case 101: case 102: case 103: case 137: return KX_REG_EESCAPE;
    case 104: case 105: return KX_REG_BADBR;
    case 106: return KX_REG_EBRACK;
    case 107: case 130: return KX_REG_ECTYPE;
    case 108: return KX_REG_ERANGE;
    case 109: return KX_REG_BADRPT;
    case 110: case 123: return KX_REG_ASSERT;
    case 114: case 118: case 122: return KX_REG_EPAREN;
    case 115: return KX_REG_ESUBREG;
    case 116: case 117: case 132: case 156: return KX_REG_INVARG;
    case 119: case 120: return KX_REG_ESIZE;
    case 121: return KX_REG_ESPACE;
    default: return KX_REG_BADPAT;
  }
}

/* The record is written only after both PCRE2 objects exist, so a failed compile leaves it as it
   was. Objects already in it are overwritten, not freed. */
int kx_regcomp(kx_regex_t* preg, const char* pattern, int cflags) {
  if (preg == NULL || pattern == NULL) return KX_REG_INVARG;
  int errnum = 0;
  PCRE2_SIZE erroff = 0;
  pcre2_code* code =
      pcre2_compile((PCRE2_SPTR)pattern, PCRE2_ZERO_TERMINATED, (uint32_t)cflags, &errnum, &erroff, NULL);
  if (code == NULL) return kx_regex_translate_error(errnum);
  uint32_t groups = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups);
  /* Pair 0 is the whole match, so a pattern with 2 groups needs 3 pairs. */
  pcre2_match_data* md = pcre2_match_data_create(groups + 1, NULL);
  if (md == NULL) {
    pcre2_code_free(code);
    return KX_REG_ESPACE;
  }
  preg->re_pcre2_code = code;
  preg->re_match_data = md;
  preg->re_nsub = groups;
  return KX_REG_NOERROR;
}

int kx_regexec(kx_regex_t* preg, const char* string, size_t nmatch, kx_regmatch_t* pmatch, int eflags) {
  if (preg == NULL || string == NULL || preg->re_pcre2_code == NULL) return -1;
  preg->re_erroffset = ~0u;
  PCRE2_SPTR subject = (PCRE2_SPTR)string;
  PCRE2_SIZE length = strlen(string);
  if (eflags & KX_REG_STARTEND) {
    /* The range is read from pmatch[0], which a match then overwrites, so the caller sets it again
       before each such call. */
    if (pmatch == NULL || pmatch[0].rm_so < 0 || pmatch[0].rm_eo < pmatch[0].rm_so ||
        (size_t)pmatch[0].rm_eo > length)
      return -1;
    subject += pmatch[0].rm_so;
    length = (PCRE2_SIZE)(pmatch[0].rm_eo - pmatch[0].rm_so);
  }
  /* Our own bit means something else to PCRE2. */
  uint32_t options = (uint32_t)eflags & ~(uint32_t)KX_REG_STARTEND;
  pcre2_match_data* md = (pcre2_match_data*)preg->re_match_data;
  int rc = pcre2_match((pcre2_code*)preg->re_pcre2_code, subject, length, 0, options, md, NULL);
  /* No match and a PCRE2 failure are both negative here, and the caller cannot tell them apart. */
  if (rc < 0) return -1;
  if (nmatch > 0 && pmatch != NULL) {
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    size_t pairs = pcre2_get_ovector_count(md);
    if (pairs > nmatch) pairs = nmatch;
    /* Registers beyond the pattern's own pairs keep their old values: 2 groups with nmatch 10 fill
       entries 0 to 2. */
    for (size_t i = 0; i < pairs; ++i) {
      int unset = ov[2 * i] == PCRE2_UNSET;
      pmatch[i].rm_so = unset ? -1 : (int32_t)ov[2 * i];
      pmatch[i].rm_eo = unset ? -1 : (int32_t)ov[2 * i + 1];
    }
  }
  return 0;
}

static const char* const kMessages[] = {"internal error",
                                        "invalid repeat counts in {}",
                                        "pattern error",
                                        "? * + invalid",
                                        "unbalanced {}",
                                        "unbalanced []",
                                        "collation error - not relevant",
                                        "bad class",
                                        "bad escape sequence",
                                        "empty expression",
                                        "unbalanced ()",
                                        "bad range inside []",
                                        "expression too big",
                                        "failed to get memory",
                                        "bad back reference",
                                        "bad argument",
                                        "match failed"};

/* A null buffer or a size of 0 only asks for the length; a short buffer gets a cut, terminated
   text. "pattern error" returns 14. */
size_t kx_regerror(int errcode, const kx_regex_t* preg, char* buffer, size_t size) {
  /* Codes start at 1 and the table at 0, so code 3 reads entry 2. */
  const char* text = errcode >= 1 && errcode <= 17 ? kMessages[errcode - 1] : "unknown error code";
  char message[128];
  if (preg != NULL && (uint32_t)preg->re_erroffset != 0xFFFFFFFFu)
    snprintf(message, sizeof message, "%s at offset %-6d", text, (int)preg->re_erroffset);
  else
    snprintf(message, sizeof message, "%s", text);
  if (buffer != NULL && size > 0) snprintf(buffer, size, "%s", message);
  return strlen(message) + 1;
}

void kx_regfree(kx_regex_t* preg) {
  if (preg == NULL) return;
  pcre2_match_data_free((pcre2_match_data*)preg->re_match_data);
  pcre2_code_free((pcre2_code*)preg->re_pcre2_code);
  /* Clearing both pointers makes a later kx_regexec return -1 and a second free harmless. */
  preg->re_match_data = NULL;
  preg->re_pcre2_code = NULL;
}

void kx_re_free_pattern(kx_regex_t* preg) {
  if (preg == NULL) return;
  kx_regfree(preg);
  KxFreeO(preg);
}

void kx_re_free_registers(kx_regmatch_t* regs) { KxFreeO(regs); }

void kx_re_clean_registers(kx_regmatch_t* regs, int num) {
  if (regs == NULL) return;
  /* The bound is inclusive, so regs must hold num + 1 entries. */
  for (int i = 0; i <= num; ++i) regs[i].rm_so = regs[i].rm_eo = -1;
}
