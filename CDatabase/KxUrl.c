#include "KxUrl.h"

#include <string.h>
#include <strings.h>

#include "KxMemory.h"
#include "KxTrace.h"
#include "KxUtilities.h"

static int IsDigit(char c) { return c >= '0' && c <= '9'; }
static int IsAlnum(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
static char Lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c + ('a' - 'A')) : c; }

static int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

KxUrl* KxUrlInit(KxUrl* self, uint32_t ipAddress, KxDBProtocolType protocol) {
  if (self == NULL) {
    KX_TRACE_ERROR("KxUrlInit: Null pointer passed");
    return NULL;
  }
  self->ipAddress = ipAddress;
  self->protocol = protocol;
  self->pHostname = self->pFilename = self->pFullUrl = NULL;
  return self;
}

KxUrl6* KxUrl6Init(KxUrl6* self, uint32_t addressSize, const uint32_t* words, int byteOrder,
                   KxDBProtocolType protocol) {
  if (self == NULL) {
    KX_TRACE_ERROR("KxUrl6Init: Null pointer passed");
    return NULL;
  }
  memset(self, 0, sizeof *self);
  KxCEIPAddressInit(&self->ipAddress, addressSize, words, byteOrder);
  self->protocol = protocol;
  return self;
}

void KxUrl6Copy(KxUrl6* destination, const KxUrl* source) {
  if (destination == NULL || source == NULL) return;
  KxUrl6Init(destination, 1, &source->ipAddress, KX_HOST_BYTE_ORDER, source->protocol);
  destination->pHostname = source->pHostname;
  destination->pFilename = source->pFilename;
  destination->pFullUrl = source->pFullUrl;
}

void KxUrlInternalCopyFor(KxUrl6* destination, const KxUrl6* source, const KxCEIPAddress* address,
                          KxDBProtocolType protocol) {
  if (destination == NULL || source == NULL) return;
  KxUrl6Init(destination, 0, NULL, KX_HOST_BYTE_ORDER, protocol);
  // The record's words are already in host order: take the address as it is.
  if (address != NULL) destination->ipAddress = *address;
  destination->pHostname = source->pHostname;
  destination->hostnameLen = source->hostnameLen;
  destination->pFilename = source->pFilename;
  destination->filenameLen = source->filenameLen;
  destination->pFullUrl = source->pFullUrl;
  destination->fullurlLen = source->fullurlLen;
}

static uint32_t Measure(const char* text, uint32_t length) {
  if (text == NULL) return 0;
  return length != 0 ? length : (uint32_t)strlen(text);
}

void KxUrlInitInternal(KxUrl6* self) {
  if (self == NULL) return;
  self->hostnameLen = Measure(self->pHostname, self->hostnameLen);
  self->filenameLen = Measure(self->pFilename, self->filenameLen);
  self->fullurlLen = Measure(self->pFullUrl, self->fullurlLen);
}

void KxUrlDestroyInternal(KxUrl6* self) {
  if (self == NULL) return;
  self->pHostname = self->pFilename = self->pFullUrl = NULL;
  self->hostnameLen = self->filenameLen = self->fullurlLen = 0;
}

void KxUrlDestroy(KxUrl* self) { (void)self; }
void KxUrl6Destroy(KxUrl6* self) { (void)self; }

uint32_t KxUrlInternalUnescape(char* text, uint32_t length) {
  if (text == NULL) return length;
  for (uint32_t i = 0; i < length; ++i) {
    int hi, lo;
    if (text[i] == '%' && i + 2 < length && (hi = HexValue(text[i + 1])) >= 0 &&
        (lo = HexValue(text[i + 2])) >= 0) {
      text[i] = Lower((char)(hi * 16 + lo));
      // The whole remaining text moves, also past `length` (a prefix may be unescaped alone).
      memmove(text + i + 1, text + i + 3, strlen(text + i + 3) + 1);
      length -= 2;
    } else if (text[i] == '+') {
      text[i] = ' ';
    } else {
      text[i] = Lower(text[i]);
    }
  }
  return length;
}

void KxUrlInternalLowerCase(char* text, uint32_t length) {
  if (text == NULL) return;
  for (uint32_t i = 0; i < length; ++i) text[i] = Lower(text[i]);
}

/* Position of the ':' that starts a port, or -1. */
static int64_t FindPortColon(const char* host, uint32_t length) {
  if (host == NULL || length == 0) return -1;
  char last = host[length - 1];
  if (last == ':' || !(last == '/' || IsDigit(last))) return -1;
  uint32_t run = 0;
  for (int64_t i = (int64_t)length - 1; i >= 0; --i) {
    char c = host[i];
    if (c == ':') return i;
    if (!(c == '/' || IsDigit(c)) || ++run > 6) return -1;
  }
  return -1;
}

uint32_t KxUrlInternalStripPortNumber(char* host, uint32_t length) {
  int64_t colon = FindPortColon(host, length);
  if (colon < 0) return length;
  host[colon] = '\0';
  return (uint32_t)colon;
}

/* Removes `count` characters at `at`, terminator included in the move. */
static void RemoveAt(char* text, int32_t* length, int32_t at, int32_t count) {
  memmove(text + at, text + at + count, (size_t)(*length - at - count));
  *length -= count;
  text[*length] = '\0';
}

int32_t KxUrlInternalCleanFilename_2(char* p, int32_t length) {
  if (p == NULL || length <= 0) return length;
  int32_t i = 0;
  while (length > i) {
    if (i == 0) {
      if (p[0] == '/') {
        if (length == 1) return length;
        RemoveAt(p, &length, 0, 1);
      } else if (length >= 2 && p[0] == '.' && p[1] == '/') {
        RemoveAt(p, &length, 0, 2);
      } else {
        i = 1;
      }
      continue;
    }
    if (p[i] != '/' || length <= 1) {
      ++i;
      continue;
    }
    if (i + 1 < length && p[i + 1] == '/') {
      if (p[i - 1] == ':') ++i;
      else RemoveAt(p, &length, i, 1);
    } else if (length == 2) {
      return length;
    } else if (i + 2 < length && p[i + 1] == '.' && p[i + 2] == '/') {
      RemoveAt(p, &length, i + 1, 2);
    } else if (i + 3 < length && p[i + 1] == '.' && p[i + 2] == '.' && p[i + 3] == '/') {
      int parentIsDotDot = (i == 2 && p[0] == '.' && p[1] == '.') ||
                           (i >= 3 && p[i - 3] == '/' && p[i - 2] == '.' && p[i - 1] == '.');
      if (parentIsDotDot) {
        ++i;
        continue;
      }
      int32_t slash = i - 1;
      while (slash >= 0 && p[slash] != '/') --slash;
      if (slash >= 0) {
        RemoveAt(p, &length, slash + 1, i + 4 - (slash + 1));
        i = slash;
      } else {
        RemoveAt(p, &length, 0, i + 4);
        i = 0;
      }
    } else {
      ++i;
    }
  }
  return length;
}

uint32_t KxUrlInternalResetHostname(char* host, uint32_t length, const char* newHost) {
  if (host == NULL || newHost == NULL) return length;
  char* at = memchr(host, '@', length);
  size_t start = at != NULL ? (size_t)(at - host) + 1 : 0;
  size_t n = strlen(newHost);
  memmove(host + start, newHost, n + 1);
  return (uint32_t)(start + n);
}

static const struct {
  const char* name;
  KxDBProtocolType protocol;
} kSchemes[] = {{"http", KXDB_PROTOCOL_HTTP},     {"https", KXDB_PROTOCOL_HTTPS},
                {"ftp", KXDB_PROTOCOL_FTP},       {"gopher", KXDB_PROTOCOL_GOPHER},
                {"realaudio", KXDB_PROTOCOL_REAL_AUDIO}, {"news", KXDB_PROTOCOL_NEWS},
                {"irc", KXDB_PROTOCOL_IRC},       {"telnet", KXDB_PROTOCOL_TELNET}};

KxDBProtocolType KxUrlGetProtocolNumber(const char* scheme) {
  if (scheme != NULL)
    for (size_t i = 0; i < sizeof kSchemes / sizeof kSchemes[0]; ++i)
      if (strcasecmp(scheme, kSchemes[i].name) == 0) return kSchemes[i].protocol;
  return KXDB_PROTOCOL_OTHER;
}

KxDBProtocolType KxUrlDetectUrlProtocol(const char* text) {
  if (text != NULL)
    for (size_t i = 0; i < sizeof kSchemes / sizeof kSchemes[0]; ++i) {
      size_t n = strlen(kSchemes[i].name);
      if (strncasecmp(text, kSchemes[i].name, n) == 0 && strncmp(text + n, "://", 3) == 0)
        return kSchemes[i].protocol;
    }
  return KXDB_PROTOCOL_OTHER;
}

uint16_t KxUrlGetDefaultPort(KxDBProtocolType protocol) {
  switch (protocol) {
    case KXDB_PROTOCOL_FTP: return KX_PORT_FTP;
    case KXDB_PROTOCOL_HTTP: return KX_PORT_HTTP;
    case KXDB_PROTOCOL_GOPHER: return KX_PORT_GOPHER;
    case KXDB_PROTOCOL_IRC: return KX_PORT_IRC;
    case KXDB_PROTOCOL_NEWS: return KX_PORT_NNTP;
    case KXDB_PROTOCOL_TELNET: return KX_PORT_TELNET;
    case KXDB_PROTOCOL_REAL_AUDIO: return KX_PORT_RA;
    case KXDB_PROTOCOL_HTTPS: return KX_PORT_HTTPS;
    default: return KX_PORT_UNKNOWN;
  }
}

static void NormalizeHost(KxUrl6* url, KxCEIPAddress* address) {
  char* host = url->pHostname;
  uint32_t length = KxUrlInternalUnescape(host, url->hostnameLen);
  int bracketed = 0;
  if (length > 0 && host[0] == '[') {
    memmove(host, host + 1, length); /* terminator included */
    --length;
    bracketed = 1;
  }
  while (length > 0 && !IsAlnum(host[length - 1])) host[--length] = '\0';
  int64_t colon = FindPortColon(host, length);
  if (colon >= 0 && (!bracketed || (colon > 0 && host[colon - 1] == ']'))) {
    host[colon] = '\0';
    length = (uint32_t)colon;
  }
  if (length > 0 && host[length - 1] == ']') host[--length] = '\0';

  KxCEIPAddress numeric;
  memset(&numeric, 0, sizeof numeric);
  if (length > 0 && CheckForNumeric6(host, length, &numeric) == 0) {
    *address = numeric;
    char canonical[48];
    KxCEIPAddressToString(&numeric, canonical, sizeof canonical, 1);
    if (strlen(canonical) != length || memcmp(canonical, host, length) != 0)
      length = KxUrlInternalResetHostname(host, length, canonical);
  } else {
    memset(address, 0, sizeof *address);
  }
  url->hostnameLen = length;
}

KX_ERROR_CODE KxUrlInternalNormalize(KxUrl6* url, KxCEIPAddress* address) {
  if (url == NULL || address == NULL) {
    KX_TRACE_ERROR("KxUrlInternalNormalize: Null pointer passed.");
    return KX_ERROR_NULL_POINTER;
  }
  memset(address, 0, sizeof *address);
  if (url->hostnameLen != 0) NormalizeHost(url, address);

  // The full URL gets the unescaped path; the record keeps it escaped.
  // Most paths fit on the stack: no allocation per lookup.
  char small[512];
  char* path = NULL;
  int32_t pathLength = 0;
  if (url->filenameLen != 0) {
    path = url->filenameLen < sizeof small ? small : KxMallocHeapO(url->filenameLen + 1);
    if (path != NULL) {
      memcpy(path, url->pFilename, url->filenameLen);
      path[url->filenameLen] = '\0';
      pathLength = (int32_t)KxUrlInternalUnescape(path, url->filenameLen);
      pathLength = KxUrlInternalCleanFilename_2(path, pathLength);
    }
    KxUrlInternalLowerCase(url->pFilename, url->filenameLen);
    url->filenameLen = (uint32_t)KxUrlInternalCleanFilename_2(url->pFilename, (int32_t)url->filenameLen);
  }

  char* full = url->pFullUrl;
  if (full != NULL) {
    uint32_t prefix = url->fullurlLen < 18 ? url->fullurlLen : 18;
    KxUrlInternalUnescape(full, prefix);
    size_t at = 0;
    if (KxUrlDetectUrlProtocol(full) != KXDB_PROTOCOL_OTHER) at = (size_t)(strstr(full, "://") - full) + 3;
    if (url->hostnameLen != 0) {
      memcpy(full + at, url->pHostname, url->hostnameLen);
      at += url->hostnameLen;
    }
    if (pathLength > 0) {
      if (url->hostnameLen != 0 && path[0] != '/') full[at++] = '/';
      memcpy(full + at, path, (size_t)pathLength);
      at += (size_t)pathLength;
    }
    full[at] = '\0';
    url->fullurlLen = (uint32_t)at;
  }
  if (path != small) KxFreeHeapO(path);
  return KX_ERROR_SUCCESS;
}
