#include "KxUrlMask.h"

#include <string.h>

static int IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
static int IsDigit(char c) { return c >= '0' && c <= '9'; }
static int AuthorityPassword(const char* text, const char* authority, size_t* keep, size_t* resume);

int KxUrlPasswordSpan(const char* text, size_t* keep, size_t* resume) {
  if (text == NULL) return 0;
  const char* sep = strstr(text, "://");
  if (sep == NULL || sep == text || !IsAlpha(text[0])) return 0;
  for (const char* c = text + 1; c < sep; ++c)
    if (!IsAlpha(*c) && !IsDigit(*c) && *c != '+' && *c != '-' && *c != '.') return 0;
  return AuthorityPassword(text, sep + 3, keep, resume);
}

int KxHostPasswordSpan(const char* text, size_t* keep, size_t* resume) {
  return text != NULL && AuthorityPassword(text, text, keep, resume);
}

static int AuthorityPassword(const char* text, const char* authority, size_t* keep, size_t* resume) {
  const char* end = authority + strcspn(authority, "/?#");
  const char* at = NULL;
  for (const char* c = authority; c < end; ++c)
    if (*c == '@') at = c;
  if (at == NULL) return 0;
  const char* colon = memchr(authority, ':', (size_t)(at - authority));
  if (colon == NULL) return 0;
  if (keep != NULL) *keep = (size_t)(colon - text) + 1;
  if (resume != NULL) *resume = (size_t)(at - text);
  return 1;
}

static KxMaskedUrl Mask(const char* text, int (*span)(const char*, size_t*, size_t*)) {
  KxMaskedUrl m = {0, text != NULL ? text : "", "", ""};
  size_t keep = 0, resume = 0;
  if (span(text, &keep, &resume)) {
    m.headLength = (int)keep;
    m.stars = "****";
    m.tail = text + resume;
  } else {
    size_t n = strlen(m.head);
    m.headLength = n > 0x7FFFFFFF ? 0x7FFFFFFF : (int)n;
  }
  return m;
}

KxMaskedUrl KxUrlMaskPassword(const char* text) { return Mask(text, KxUrlPasswordSpan); }
KxMaskedUrl KxHostMaskPassword(const char* text) { return Mask(text, KxHostPasswordSpan); }
