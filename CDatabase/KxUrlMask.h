/* Where a URL's password lies, so that traces can print "****" in its place.
 * The rule: "scheme://user:password@host..." where the scheme is a letter
 * followed by letters, digits, '+', '-' or '.', and the user information
 * ends at the last '@' before the first '/', '?' or '#' of the authority. */
#ifndef KXURLMASK_H
#define KXURLMASK_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when `text` carries a password: *keep is the length up to and including
 * the ':' before it, *resume the position of the '@' after it. 0 otherwise
 * (also for null). */
int KxUrlPasswordSpan(const char* text, size_t* keep, size_t* resume);

/* The pieces of a masked URL for a trace format "%.*s%s%s":
 * m.headLength, m.head, m.stars, m.tail. */
typedef struct KxMaskedUrl_ {
  int headLength;
  const char* head;
  const char* stars;
  const char* tail;
} KxMaskedUrl;
#define KX_MASKED_URL_FORMAT "%.*s%s%s"
#define KX_MASKED_URL_ARGS(m) (m).headLength, (m).head, (m).stars, (m).tail
KxMaskedUrl KxUrlMaskPassword(const char* text);
/* The same rule for a host field that may start with "user:password@". */
int KxHostPasswordSpan(const char* text, size_t* keep, size_t* resume);
KxMaskedUrl KxHostMaskPassword(const char* text);

#ifdef __cplusplus
}
#endif

#endif
