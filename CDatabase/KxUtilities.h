/* Small helpers shared by every module of the library: comparisons, binary
 * search, time and sleep, byte order, numeric hosts, name resolution, case
 * conversion, the string hash and the thread id. None takes a lock. */
#ifndef KXUTILITIES_H
#define KXUTILITIES_H

#include <sys/time.h>

#include "KxTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

int KxPtrCompare(const void* a, const void* b);
int KxStrPtrCompare(const void* a, const void* b);
int KxStrCompare(const char* a, const char* b);
int KxStrCaseCompare(const char* a, const char* b);

typedef int (*KxBinarySearchCompare)(const void* key, const void* element);
void* KxBinarySearch(const void* key, const void* base, uint32_t count, size_t size, KxBinarySearchCompare compare);
/* The index found, or `count` when none matches. */
uint32_t KxBinarySearchEx(const void* key, const void* base, uint32_t count, size_t size,
                          KxBinarySearchCompare compare);

void KxGetTimeOfDay(struct timeval* tv);
void KxTimeReset(struct timeval* tv);
double KxGetTimeDiffMls(const struct timeval* start, const struct timeval* end);
void KxSleep(uint32_t milliseconds);

void KxSafeStringCopy(char* destination, const char* source, uint32_t destinationSize, uint32_t sourceLength);
char* KxStrToLower(char* s);
char* KxStrToUpper(char* s);
char* KxToLower(char* s);

uint64_t KxCENToHLL(uint64_t value);
uint64_t KxCEHToNLL(uint64_t value);

int CheckFormat(const char* text, uint32_t length, uint32_t* value);
int CheckForNumeric(const char* text, uint32_t length, uint32_t* address);
int CheckForNumeric6(const char* text, uint32_t length, KxCEIPAddress* address);

uint32_t GetHostByNameSafely(const char* host, int retry);
int GetHostByNameSafely6(const char* host, KxCEIPAddress* address, int retry);

uint32_t KxGetUsedMemory(uint32_t* peak);

uint32_t KxStringHash(const void* bytes, uint32_t length);
uint32_t KxStringHashEx(const void* bytes, uint32_t length, uint32_t modulus);
uint32_t KxGetThreadID(void);

/* Copies allocated with KxMallocO (the pool when set) or KxMallocHeapO. */
char* KxStrDup(const char* s);
char* KxStrDupHeap(const char* s);

#ifdef __cplusplus
}
#endif

#endif
