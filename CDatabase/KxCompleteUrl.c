/*
 * Cuts a URL text into separately allocated parts and lets the embedded m_smallUrl borrow the host
 * and path. KxUrlSetCompleteUrl copies the text, then the parser first sets flags and placeholders
 * and only afterwards copies the parts they mark out. The steps depend on each other: the scheme
 * must be located before the host start is known, and the first slash before host and path can be
 * told apart. A part that is absent or could not be allocated stays null.
 */
#include "KxCompleteUrl.h"

#include <string.h>

#include "KxMemory.h"
#include "KxTrace.h"

enum { kMaxSegments = 64 };

static int IsAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

static char* CopyRange(const char* start, size_t length) {
  char* copy = KxMallocO(length + 1);
  if (copy == NULL) return NULL;
  memcpy(copy, start, length);
  copy[length] = '\0';
  return copy;
}

/* Cuts trailing characters that are not letters or digits, never the first. */
static void TrimTrailing(char* text) {
  // The first character is never cut, so "a.com.." becomes "a.com" while "-" stays "-".
  size_t n = strlen(text);
  while (n > 1 && !IsAlnum(text[n - 1])) text[--n] = '\0';
}

static const char* HostStart(const KxCompleteUrl* self) {
  // The 3 steps over "://". Without a scheme the host starts at the very beginning of the text.
  return self->m_protocolSegment ? self->m_protocolPlaceholder + 3 : self->m_fullUrl;
}

void KxUrlInitCompleteUrl(KxCompleteUrl* self, const char* text) {
  if (self == NULL) return;
  // Zeroed pointers let KxUrlDestroyCompleteUrl run even when the text is null or a later copy
  // fails.
  memset(self, 0, sizeof *self);
  KxUrl6Init(&self->m_smallUrl, 0, NULL, KX_HOST_BYTE_ORDER, KXDB_PROTOCOL_OTHER);
  KxUrlSetCompleteUrl(self, text);
}

int KxUrlSetCompleteUrl(KxCompleteUrl* self, const char* text) {
  if (self == NULL || text == NULL) return 0;
  self->m_fullUrl = CopyRange(text, strlen(text));
  if (self->m_fullUrl == NULL) return 0;
  self->m_smallUrl.pFullUrl = self->m_fullUrl;
  int found = KxUrlParseCompleteUrl(self);
  // m_protocol is null here when only white space stood before "://" or its copy failed; both
  // count as HTTP.
  self->m_smallUrl.protocol =
      self->m_protocol != NULL ? KxUrlGetProtocolNumber(self->m_protocol) : KXDB_PROTOCOL_HTTP;
  if (self->m_port == 0) self->m_port = KxUrlGetDefaultPort(self->m_smallUrl.protocol);
  return found;
}

int KxUrlParseCompleteUrl(KxCompleteUrl* self) {
  KxUrlIsFormattingGood(self);
  KxUrlDetermineMajorSegments(self);
  KxUrlGetSegments(self);
  // Read after the segments are taken, since KxUrlGetFilenameSegment clears its flag when nothing
  // follows the slash.
  return self->m_hostnameSegment || self->m_filenameSegment;
}

void KxUrlGetSegments(KxCompleteUrl* self) {
  KxUrlGetProtocolSegment(self);
  KxUrlGetHostnameSegment(self);
  KxUrlGetFilenameSegment(self);
}

void KxUrlIsFormattingGood(KxCompleteUrl* self) {
  self->m_protocolPlaceholder = strstr(self->m_fullUrl, "://");
  // A text that begins with "://" has no scheme name, so it is treated as having no scheme.
  self->m_protocolSegment = self->m_protocolPlaceholder != NULL && self->m_protocolPlaceholder != self->m_fullUrl;
}

void KxUrlDetermineMajorSegments(KxCompleteUrl* self) {
  const char* start = HostStart(self);
  self->m_filenameSegment = 0;
  self->m_anchorSegment = 0;
  if (*start == '\0') {
    self->m_hostnameSegment = 0;
    return;
  }
  self->m_hostnameSegment = 1;
  self->m_hostnamePlaceholder = strchr(start, '/');
  if (self->m_hostnamePlaceholder != NULL && strlen(start) >= 2) {
    self->m_filenameSegment = 1;
    self->m_anchorPlaceholder = strchr(self->m_hostnamePlaceholder, '#');
    self->m_anchorSegment = self->m_anchorPlaceholder != NULL;
  }
}

void KxUrlGetProtocolSegment(KxCompleteUrl* self) {
  if (!self->m_protocolSegment) {
    self->m_protocol = CopyRange("http", 4);
    return;
  }
  const char* s = self->m_fullUrl;
  while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
  if (s >= self->m_protocolPlaceholder) return;
  self->m_protocol = CopyRange(s, (size_t)(self->m_protocolPlaceholder - s));
  if (self->m_protocol != NULL) KxUrlInternalLowerCase(self->m_protocol, (uint32_t)strlen(self->m_protocol));
}

void KxUrlGetHostnameSegment(KxCompleteUrl* self) {
  if (!self->m_hostnameSegment) return;
  const char* start = HostStart(self);
  size_t length = self->m_filenameSegment ? (size_t)(self->m_hostnamePlaceholder - start) : strlen(start);
  if (length == 0) return;
  self->m_hostname = CopyRange(start, length);
  if (self->m_hostname == NULL) return;
  // User info and port must leave the host before it is trimmed and lowered: the password keeps
  // its case this way, and the trimming works on the end of the name, not of the port.
  KxUrlDetermineMinorSegments(self);
  TrimTrailing(self->m_hostname);
  char* lower = CopyRange(self->m_hostname, strlen(self->m_hostname));
  if (lower == NULL) return;
  KxUrlInternalLowerCase(lower, (uint32_t)strlen(lower));
  KxFreeO(self->m_hostname);
  self->m_hostname = lower;
  self->m_smallUrl.pHostname = lower;
}

void KxUrlDetermineMinorSegments(KxCompleteUrl* self) {
  // Placeholders point into m_fullUrl: m_hostname is replaced later.
  char* host = self->m_hostname;
  char* inFull = (char*)HostStart(self);
  // User info goes first, because its own colon would otherwise be taken for the port's. For
  // "user:pw@host:8080" the '@' is at 7, host shrinks to "host:8080" and inFull moves on by 8; the
  // colon at 4 then yields "8080" and a placeholder on the same colon in the full text.
  char* at = strchr(host, '@');
  if (at == host) {
    // A leading '@' is dropped without recording user info. The count strlen(host) takes in the
    // terminator, and memmove is needed as the ranges overlap.
    memmove(host, host + 1, strlen(host));
    ++inFull;
  } else if (at != NULL) {
    self->m_userinfoSegment = 1;
    self->m_userinfoPlaceholder = inFull + (at - host);
    inFull += at - host + 1;
    self->m_userinfo = CopyRange(host, (size_t)(at - host));
    memmove(host, at + 1, strlen(at + 1) + 1);
  }
  char* colon = strchr(host, ':');
  self->m_portSegment = colon != NULL;
  if (colon != NULL) {
    self->m_portPlaceholder = inFull + (colon - host);
    self->m_portPosition = CopyRange(colon + 1, strlen(colon + 1));
    *colon = '\0';
  }
  if (self->m_userinfo != NULL) KxUrlGetPasswordSegment(self);
  KxUrlGetPortNumber(self);
}

void KxUrlGetPasswordSegment(KxCompleteUrl* self) {
  char* colon = strchr(self->m_userinfo, ':');
  if (colon == NULL) return;
  self->m_passwordSegment = 1;
  // This placeholder points into m_userinfo, unlike the others, and to the terminator once the
  // colon is cut. Only the first colon splits: "u:a:b" gives "u" and "a:b".
  self->m_passwordPlaceholder = colon;
  self->m_password = CopyRange(colon + 1, strlen(colon + 1));
  *colon = '\0';
}

void KxUrlGetPortNumber(KxCompleteUrl* self) {
  if (!self->m_portSegment || self->m_portPosition == NULL || self->m_portPosition[0] == '\0') {
    self->m_port = KX_PORT_HTTP;
    return;
  }
  TrimTrailing(self->m_portPosition);
  uint32_t value = 0;
  // Reading stops at the first character that is not a digit, so "80x" gives 80.
  for (const char* p = self->m_portPosition; *p >= '0' && *p <= '9'; ++p) value = value * 10 + (uint32_t)(*p - '0');
  self->m_port = (uint16_t)value;
}

void KxUrlGetFilenameSegment(KxCompleteUrl* self) {
  if (!self->m_filenameSegment) return;
  const char* path = self->m_hostnamePlaceholder + 1;
  if (*path == '\0') {
    self->m_filenameSegment = 0;
    return;
  }
  // The stored path has no leading slash. The anchor is cut off before cleaning, and the extension
  // is taken last, from the cleaned path.
  self->m_filename = CopyRange(path, strlen(path));
  if (self->m_filename == NULL) return;
  self->m_smallUrl.pFilename = self->m_filename;
  if (self->m_anchorSegment) KxUrlGetAnchorSegment(self);
  const char* f = self->m_filename;
  if (f[0] != '\0' && (f[0] == '/' || strstr(f, "./") != NULL || strstr(f, "//") != NULL)) KxUrlCleanFilename(self);

  char* copy = CopyRange(self->m_filename, strlen(self->m_filename));
  if (copy == NULL) return;
  // An anchor sign with nothing behind it is still in the path at this point, so it is cut here as
  // well. "a/b.PHP?x=1" ends up with the extension "php".
  char* cut = strrchr(copy, '#');
  if (cut != NULL) *cut = '\0';
  cut = strchr(copy, '?');
  if (cut != NULL) *cut = '\0';
  char* dot = strrchr(copy, '.');
  const char* extension = dot != NULL ? dot + 1 : "";
  // The last dot may belong to a directory: "v1.2/readme" would give "2/readme", so a slash means
  // no extension.
  if (strchr(extension, '/') != NULL) extension = "";
  self->m_extension = CopyRange(extension, strlen(extension));
  if (self->m_extension != NULL) KxUrlInternalLowerCase(self->m_extension, (uint32_t)strlen(self->m_extension));
  KxFreeO(copy);
}

void KxUrlGetAnchorSegment(KxCompleteUrl* self) {
  char* hash = strchr(self->m_filename, '#');
  if (hash == NULL || hash[1] == '\0') return;
  self->m_anchor = CopyRange(hash + 1, strlen(hash + 1));
  *hash = '\0';
}

// Collects slices of the old path and joins them in a new string, so the old one may be freed only
// after the join. "a/./b/../c?x=/../y" keeps a, skips the dot, drops b again for "..", and takes
// "c?x=/../y" whole, giving "a/c?x=/../y".
void KxUrlCleanFilename(KxCompleteUrl* self) {
  const char* path = self->m_filename;
  size_t total = strlen(path);
  const char* query = strchr(path, '?');
  // The segment holding the query starts after the last '/' before the '?'
  // and is kept whole, with any '/' inside the query.
  size_t plainEnd = total;
  if (query != NULL) {
    plainEnd = (size_t)(query - path);
    while (plainEnd > 0 && path[plainEnd - 1] != '/') --plainEnd;
  }
  struct {
    const char* start;
    size_t length;
  } kept[kMaxSegments + 1];
  size_t count = 0;
  for (size_t i = 0; i < plainEnd;) {
    size_t j = i;
    while (j < plainEnd && path[j] != '/') ++j;
    const char* s = path + i;
    size_t n = j - i;
    i = j + 1;
    if (n == 0 || (n == 1 && s[0] == '.')) continue;
    int dotDot = n == 2 && s[0] == '.' && s[1] == '.';
    // A ".." with nothing to cancel is kept, and one behind a kept ".." too, so "../../a" stays as
    // it is.
    if (dotDot && count > 0 && !(kept[count - 1].length == 2 && memcmp(kept[count - 1].start, "..", 2) == 0)) {
      --count;
      continue;
    }
    if (count == kMaxSegments) return;
    kept[count].start = s;
    kept[count++].length = n;
  }
  if (query != NULL) {
    if (count == kMaxSegments) return;
    kept[count].start = path + plainEnd;
    kept[count++].length = total - plainEnd;
  }
  char* result = KxMallocO(total + 2);
  if (result == NULL) {
    KX_TRACE_ERROR("KxUrlCleanFilename: Failed to allocate memory for directory string.");
    return;
  }
  size_t at = 0;
  for (size_t k = 0; k < count; ++k) {
    if (k > 0) result[at++] = '/';
    memcpy(result + at, kept[k].start, kept[k].length);
    at += kept[k].length;
  }
  // The join drops a trailing slash, so it is put back: "a//b/" becomes "a/b/".
  if (query == NULL && at > 0 && path[total - 1] == '/') result[at++] = '/';
  result[at] = '\0';
  KxFreeO(self->m_filename);
  self->m_filename = result;
  self->m_smallUrl.pFilename = result;
}

void KxUrlDestroyCompleteUrl(KxCompleteUrl* self) {
  if (self == NULL) return;
  char* owned[] = {self->m_hostname,  self->m_filename, self->m_fullUrl,  self->m_protocol, self->m_extension,
                   self->m_portPosition, self->m_userinfo, self->m_password, self->m_anchor};
  for (size_t i = 0; i < sizeof owned / sizeof owned[0]; ++i)
    if (owned[i] != NULL) KxFreeO(owned[i]);
}
