#ifndef KXVISITHIT_H
#define KXVISITHIT_H

#include <ctime>
#include <string>

// Receives the counts of a hit and the data of the visit it belongs to.
typedef void (*pfnKxVisitUpdateCallback_t)(unsigned long hitCount, unsigned long hitBytes, void* visitData);

// Classifies a stream of logged requests, per user, into visits (a first
// request, one after a pause of m_VisitDelay seconds, or one for a page-like
// resource) and hits (everything else: embedded objects). Process-wide state;
// any thread may call any operation. User keys and extensions match without
// regard to case. The per-user maps are never pruned.
class KxVisitHit {
 public:
  // Decides whether this request starts a visit and records it. With a
  // callback registered, a visit stores `UserData` as the user's current
  // visit, and a hit is reported through the callback with that visit's data.
  static bool CalcIsVisit(std::string& strUserKey, std::string& FullURL, time_t TimeStamp, unsigned long HitCount,
                          unsigned long HitBytes, void* UserData);
  // Page-like: no file name, no extension, or a container extension.
  static bool IsUrlAContainer(const std::string& FullURL);
  static bool FindExt(const char* pszFileExtension);
  // False when the extension was already known.
  static bool AddExt(const char* pszFileExtension);
  // Delay back to 10 s; the default extensions added to those present.
  static int InitDefaultExtensions();
  // The callback runs under the class's locks: these wait for a running one.
  static void SetUpdateCallback(pfnKxVisitUpdateCallback_t pfn);
  static void DeRegisterCallback();
  // Forgets the current visits (the last-request times stay).
  static void ClearLastVisit();
  // Back to the state of a fresh process: no users, no callback, the
  // default extensions and delay. For tests, between cases.
  static void Reset();
};

#endif
