/*
 * Holds the low-level helpers for comparing, searching, timing, host addresses, hashing and
 * copying strings. Numeric hosts pass through CheckFormat first, which settles plain numbers and
 * refuses unusable text; what remains is tried as a dotted address and, in the six variant, as
 * IPv6. Names go to the system resolver, with one optional retry after its settings are reloaded.
 * The clock, the sleep and the IPv4 name lookup each ask for a test hook first and, when one is
 * set, leave the work to it.
 */
#include "KxUtilities.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <resolv.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "KxCEIPAddress.h"
#include "KxMemory.h"
#include "KxTestHooks.h"
#include "KxTrace.h"

KX_URLDB_API const uint32_t c_endian = 66;
KX_URLDB_API const uint32_t* const c_endianPtr = &c_endian;

/* Here 1 means the same pointer and 0 different ones, the reverse of the string comparisons below.
   Two nulls give -1, not a match. */
int KxPtrCompare(const void* a, const void* b) {
  if (a == NULL && b == NULL) return -1;
  if (a == NULL) return -2;
  if (b == NULL) return -3;
  return a == b ? 1 : 0;
}

/* Answers 0 both for two nulls and for two real pointers, so callers must still test one of them
   before reading the text. Null sorts before any string. */
int KxStrPtrCompare(const void* a, const void* b) {
  if (a == NULL && b != NULL) return -1;
  if (a != NULL && b == NULL) return 1;
  return 0;
}

int KxStrCompare(const char* a, const char* b) {
  int r = KxStrPtrCompare(a, b);
  if (r != 0 || a == NULL) return r;
  return strcmp(a, b);
}

int KxStrCaseCompare(const char* a, const char* b) {
  int r = KxStrPtrCompare(a, b);
  if (r != 0 || a == NULL) return r;
  return strcasecmp(a, b);
}

uint32_t KxBinarySearchEx(const void* key, const void* base, uint32_t count, size_t size,
                          KxBinarySearchCompare compare) {
  /* Signed 64-bit bounds let high reach -1, for an empty array or a key below the first element,
     and keep low + high from overflowing. The array must be sorted as compare orders it; among
     duplicates, whichever is probed first wins. */
  int64_t low = 0, high = (int64_t)count - 1;
  while (low <= high) {
    int64_t mid = (low + high) / 2;
    int c = compare(key, (const char*)base + (size_t)mid * size);
    if (c == 0) return (uint32_t)mid;
    if (c > 0)
      low = mid + 1;
    else
      high = mid - 1;
  }
  return count;
}

void* KxBinarySearch(const void* key, const void* base, uint32_t count, size_t size, KxBinarySearchCompare compare) {
  uint32_t i = KxBinarySearchEx(key, base, count, size, compare);
  return i == count ? NULL : (char*)base + (size_t)i * size;
}

void KxGetTimeOfDay(struct timeval* tv) {
  KxTimeOfDayHook hook = KxTestGetTimeOfDayHook();
  if (hook != NULL) {
    hook(tv);
    return;
  }
  gettimeofday(tv, NULL);
}

void KxTimeReset(struct timeval* tv) {
  tv->tv_sec = 0;
  tv->tv_usec = 0;
}

/* Works in microseconds and divides at the end; the result is negative when end lies before start. */
double KxGetTimeDiffMls(const struct timeval* start, const struct timeval* end) {
  double s = (double)start->tv_sec * 1e6 + (double)start->tv_usec;
  double e = (double)end->tv_sec * 1e6 + (double)end->tv_usec;
  return (e - s) / 1000.0;
}

void KxSleep(uint32_t milliseconds) {
  KxSleepHook hook = KxTestGetSleepHook();
  if (hook != NULL) {
    hook(milliseconds);
    return;
  }
  /* Splits the time because tv_nsec must stay below one billion: 1500 ms becomes 1 s and 500000000
     ns. */
  struct timespec ts = {(time_t)(milliseconds / 1000), (long)(milliseconds % 1000) * 1000000L};
  nanosleep(&ts, NULL);
}

void KxSafeStringCopy(char* destination, const char* source, uint32_t destinationSize, uint32_t sourceLength) {
  uint16_t size = (uint16_t)destinationSize, length = (uint16_t)sourceLength;
  uint16_t n = size > length ? length : (uint16_t)(size - 1);
  strncpy(destination, source, n);
  destination[n] = '\0';
}

char* KxStrToLower(char* s) {
  if (s == NULL) return s;
  /* The cast matters: tolower is undefined for negative values other than EOF, which a signed char
     above 127 would give. */
  for (char* p = s; *p; ++p) *p = (char)tolower((unsigned char)*p);
  return s;
}

char* KxStrToUpper(char* s) {
  if (s == NULL) return s;
  for (char* p = s; *p; ++p) *p = (char)toupper((unsigned char)*p);
  return s;
}

/* Changes only A-Z, whatever the locale, so bytes of multibyte text stay as they are, unlike in
   KxStrToLower. */
char* KxToLower(char* s) {
  if (s == NULL) return s;
  for (char* p = s; *p; ++p)
    if (*p >= 'A' && *p <= 'Z') *p = (char)(*p + ('a' - 'A'));
  return s;
}

/* Swapping is its own inverse, so the same routine serves both directions; a big-endian host gets
   the value back unchanged. */
static uint64_t Swap64(uint64_t v) {
  if (*(const uint8_t*)c_endianPtr != 66) return v;
  return __builtin_bswap64(v);
}

uint64_t KxCENToHLL(uint64_t value) { return Swap64(value); }
uint64_t KxCEHToNLL(uint64_t value) { return Swap64(value); }

/* An empty range counts as all digits, so callers must rule out zero length themselves. */
static int IsAllDigits(const char* text, uint32_t length, int hex) {
  for (uint32_t i = 0; i < length; ++i) {
    if (!(hex ? isxdigit((unsigned char)text[i]) : isdigit((unsigned char)text[i]))) return 0;
  }
  return 1;
}

/* Answers 0 for a non-zero plain number, 1 for text that needs another parser, and -1 for unusable
   input: null, empty or with a byte above 127. Decimal zero gives -1 while hexadecimal zero gives
   1. Base 10 is forced, so "010" is ten, not octal eight. */
int CheckFormat(const char* text, uint32_t length, uint32_t* value) {
  if (text == NULL || value == NULL || length == 0) return -1;
  for (uint32_t i = 0; i < length && text[i] != '\0'; ++i) {
    if ((unsigned char)text[i] & 0x80) return -1;
  }
  if (strnlen(text, length) == length && IsAllDigits(text, length, 0)) {
    *value = (uint32_t)strtoul(text, NULL, 10);
    return *value != 0 ? 0 : -1;
  }
  /* At least three characters are needed so that a bare "0x" is not taken for a number. */
  if (length >= 3 && strnlen(text, length) == length && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') &&
      IsAllDigits(text + 2, length - 2, 1)) {
    *value = (uint32_t)strtoul(text, NULL, 16);
    return *value != 0 ? 0 : 1;
  }
  return 1;
}

/* inet_addr wants a terminated text; the caller's may be a slice. */
static int CopySlice(const char* text, uint32_t length, char* out, size_t outSize) {
  if (length >= outSize) return 0;
  memcpy(out, text, length);
  out[length] = '\0';
  return 1;
}

int CheckForNumeric(const char* text, uint32_t length, uint32_t* address) {
  int r = CheckFormat(text, length, address);
  if (r != 1) return r;
  char buf[64];
  if (!CopySlice(text, length, buf, sizeof buf)) return -1;
  in_addr_t a = inet_addr(buf);
  if (a == INADDR_NONE) return -1;
  *address = ntohl(a);
  return 0;
}

int CheckForNumeric6(const char* text, uint32_t length, KxCEIPAddress* address) {
  if (address == NULL) return -1;
  uint32_t v = 0;
  int r = CheckFormat(text, length, &v);
  if (r == -1) return -1;
  if (r == 0) {
    KxCEIPAddressAssign(address, 1, &v, KX_HOST_BYTE_ORDER);
    return 0;
  }
  /* The bound of 64 bytes leaves room for the longest IPv6 text; longer input cannot be a numeric
     address and fails here. */
  char buf[64];
  if (!CopySlice(text, length, buf, sizeof buf)) return -1;
  in_addr_t a = inet_addr(buf);
  if (a != INADDR_NONE) {
    uint32_t h = ntohl(a);
    KxCEIPAddressAssign(address, 1, &h, KX_HOST_BYTE_ORDER);
    return 0;
  }
  struct in6_addr a6;
  /* IPv6 comes last because inet_addr also takes short forms such as "10.1", which inet_pton would
     refuse. */
  if (inet_pton(AF_INET6, buf, &a6) == 1) {
    uint32_t words[4];
    memcpy(words, &a6, 16);
    KxCEIPAddressAssign(address, 4, words, KX_NETWORK_BYTE_ORDER);
    return 0;
  }
  return -1;
}

/* Returns the first IPv4 address in host order, or 0xFFFFFFFF on failure. The test hook replaces
   the retry as well. */
uint32_t GetHostByNameSafely(const char* host, int retry) {
  if (host == NULL) return 0xFFFFFFFFu;
  KxHostByNameHook hook = KxTestGetHostByNameHook();
  if (hook != NULL) return hook(host);
  char work[16384];
  struct hostent entry, *result = NULL;
  int herr = 0;
  int rc = gethostbyname_r(host, &entry, work, sizeof work, &result, &herr);
  /* Both tests are needed: gethostbyname_r can return 0 and still leave result null when the name
     is not found. */
  if ((rc != 0 || result == NULL) && retry) {
    KxTraceDebug("GetHostByNameSafely: gethostbyname_r() returned %d. Call res_init()", rc);
    if (res_init() != 0) {
      KX_TRACE_ERROR("GetHostByNameSafely: res_init() failed. errno = %d", errno);
      return 0xFFFFFFFFu;
    }
    result = NULL;
    rc = gethostbyname_r(host, &entry, work, sizeof work, &result, &herr);
  }
  if (rc == 0 && result != NULL && result->h_addrtype == AF_INET && result->h_length == 4 &&
      result->h_addr_list[0] != NULL) {
    uint32_t a;
    /* The address lies inside the work buffer on this stack, so it is copied out before returning. */
    memcpy(&a, result->h_addr_list[0], 4);
    return ntohl(a);
  }
  return 0xFFFFFFFFu;
}

int GetHostByNameSafely6(const char* host, KxCEIPAddress* address, int retry) {
  if (host == NULL || address == NULL) return 0;
  struct addrinfo hints, *list = NULL;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  /* Fixing the socket type keeps getaddrinfo from listing the same address once per type. */
  hints.ai_socktype = SOCK_STREAM;
  int rc = getaddrinfo(host, NULL, &hints, &list);
  if (rc != 0 && retry) {
    KxTraceDebug("GetHostByNameSafely: getaddrinfo() returned %d. Call res_init()", rc);
    if (res_init() != 0) {
      KX_TRACE_ERROR("GetHostByNameSafely: res_init() failed. errno = %d", errno);
      return 0;
    }
    list = NULL;
    rc = getaddrinfo(host, NULL, &hints, &list);
  }
  int found = 0;
  /* Takes the first address of either family that can be assigned, in the resolver's order. After
     a failed call the loop is skipped. */
  for (struct addrinfo* ai = rc == 0 ? list : NULL; ai != NULL && !found; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      uint32_t w;
      memcpy(&w, &((struct sockaddr_in*)ai->ai_addr)->sin_addr, 4);
      found = KxCEIPAddressAssign(address, 1, &w, KX_NETWORK_BYTE_ORDER) != NULL;
    } else if (ai->ai_family == AF_INET6) {
      uint32_t w[4];
      memcpy(w, &((struct sockaddr_in6*)ai->ai_addr)->sin6_addr, 16);
      found = KxCEIPAddressAssign(address, 4, w, KX_NETWORK_BYTE_ORDER) != NULL;
    }
  }
  if (list != NULL) freeaddrinfo(list);
  return found;
}

uint32_t KxGetUsedMemory(uint32_t* peak) {
  char name[64], line[1025];
  snprintf(name, sizeof name, "/proc/%d/stat", (int)getpid());
  FILE* f = fopen(name, "r");
  if (f == NULL) return 0;
  char* got = fgets(line, sizeof line, f);
  fclose(f);
  if (got == NULL) return 0;
  /* The command name in parentheses may itself hold spaces or brackets, so parsing starts after
     the last closing one. */
  const char* p = strrchr(line, ')');
  if (p == NULL) return 0;
  char state;
  int i1, i2, i3, i4, i5, l1, l2, l3, l4;
  unsigned u[15];
  int n = sscanf(p + 1, " %c %d %d %d %d %d %u %u %u %u %u %u %u %u %u %d %d %d %d %u %u %u ", &state, &i1, &i2,
                 &i3, &i4, &i5, &u[0], &u[1], &u[2], &u[3], &u[4], &u[5], &u[6], &u[7], &u[8], &l1, &l2, &l3, &l4,
                 &u[9], &u[10], &u[11]);
  if (n != 22) return 0;
  /* The last field read is the resident size in pages, counted here as 4 KB each: 25600 pages give
     100 MB. Widening first keeps the product from overflowing. */
  uint32_t mb = (uint32_t)((uint64_t)u[11] * 4 / 1024);
  if (peak != NULL && mb > *peak) *peak = mb;
  return mb;
}

/* Wraps modulo 2^32 by design of unsigned arithmetic. For "ab", 97 * 65599 + 98 gives 6363201. */
uint32_t KxStringHash(const void* bytes, uint32_t length) {
  const unsigned char* p = (const unsigned char*)bytes;
  uint32_t h = 0;
  for (uint32_t i = 0; i < length; ++i) h = h * 65599u + p[i];
  return h;
}

/* The modulus must not be zero. Clearing the top bit changes the remainder, so both steps must
   stay together for the same bucket to be found. */
uint32_t KxStringHashEx(const void* bytes, uint32_t length, uint32_t modulus) {
  return (KxStringHash(bytes, length) & 0x7FFFFFFFu) % modulus;
}

uint32_t KxGetThreadID(void) { return (uint32_t)(uintptr_t)pthread_self(); }

/* Null comes back both for null input and for a failed allocation. */
char* KxStrDup(const char* s) {
  if (s == NULL) return NULL;
  size_t n = strlen(s) + 1;
  char* copy = (char*)KxMallocO(n);
  if (copy != NULL) memcpy(copy, s, n);
  return copy;
}

char* KxStrDupHeap(const char* s) {
  if (s == NULL) return NULL;
  size_t n = strlen(s) + 1;
  char* copy = (char*)KxMallocHeapO(n);
  if (copy != NULL) memcpy(copy, s, n);
  return copy;
}
