#include "KxVisitHit.h"

#include <strings.h>

#include <map>
#include <set>

#include "KxCriticalSection.h"
#include "KxUrl.h"
#include "Mutex.h"

namespace {

struct ltvhmap {
  bool operator()(const std::string& a, const std::string& b) const { return strcasecmp(a.c_str(), b.c_str()) < 0; }
};

// All state in one function-local object: built on first use, so no
// static-initialisation order between libraries can bite.
struct State {
  time_t m_VisitDelay = 10;
  std::map<std::string, time_t, ltvhmap> m_LastHit;
  std::map<std::string, void*, ltvhmap> m_LastVisit;
  std::set<std::string, ltvhmap> m_ContainerFileExtensions;
  pfnKxVisitUpdateCallback_t m_pfnVisitUpdate = nullptr;
  KxCriticalSection s_lock;          // containers and delay; re-entered by nested calls
  KxCriticalSection s_callbackLock;  // the callback pointer and its calls
};

State& S() {
  static State state;
  return state;
}

const char* const kDefaultExtensions[] = {"adp", "asp",  "aspx", "asx",   "cfm", "cgi",  "dll",  "doc",
                                          "exe", "htm",  "html", "jsp",   "jhtml", "msnw", "nsf", "pdf",
                                          "php", "php3", "php4", "phtml", "pl",  "py",   "rxml", "shtml",
                                          "stm", "swf",  "text", "txt",   "xml", "xsl"};

// Caller holds s_lock.
void FillDefaultsIfEmpty() {
  if (S().m_ContainerFileExtensions.empty()) KxVisitHit::InitDefaultExtensions();
}

}  // namespace

int KxVisitHit::InitDefaultExtensions() {
  State& s = S();
  kstr::Lock<KxCriticalSection> lock(s.s_lock);
  s.m_VisitDelay = 10;
  for (const char* ext : kDefaultExtensions) s.m_ContainerFileExtensions.insert(ext);
  return 0;
}

bool KxVisitHit::CalcIsVisit(std::string& strUserKey, std::string& FullURL, time_t TimeStamp, unsigned long HitCount,
                             unsigned long HitBytes, void* UserData) {
  State& s = S();
  kstr::Lock<KxCriticalSection> lock(s.s_lock);
  bool visit;
  const auto last = s.m_LastHit.find(strUserKey);
  if (last == s.m_LastHit.end()) {
    visit = true;
  } else if (last->second <= TimeStamp && TimeStamp - last->second >= s.m_VisitDelay) {
    visit = true;
  } else {
    visit = IsUrlAContainer(FullURL);
  }
  s.m_LastHit[strUserKey] = TimeStamp;

  kstr::Lock<KxCriticalSection> callbackLock(s.s_callbackLock);
  if (visit && s.m_pfnVisitUpdate) {
    s.m_LastVisit[strUserKey] = UserData;
  } else if (s.m_pfnVisitUpdate) {
    const auto current = s.m_LastVisit.find(strUserKey);
    if (current != s.m_LastVisit.end()) s.m_pfnVisitUpdate(HitCount, HitBytes, current->second);
  }
  return visit;
}

bool KxVisitHit::IsUrlAContainer(const std::string& FullURL) {
  const KxUrl url(FullURL);  // parsing resolves nothing
  std::string name = url.getFilename();
  if (name.empty()) return true;
  const size_t cut = name.find_first_of("?;@");
  if (cut != std::string::npos) name.resize(cut);
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return true;
  const std::string ext = name.substr(dot + 1);
  if (ext.find('/') != std::string::npos) return true;  // the dot was in a directory name
  return FindExt(ext.c_str());
}

bool KxVisitHit::FindExt(const char* pszFileExtension) {
  if (pszFileExtension == nullptr) return false;
  State& s = S();
  kstr::Lock<KxCriticalSection> lock(s.s_lock);
  FillDefaultsIfEmpty();
  return s.m_ContainerFileExtensions.count(pszFileExtension) != 0;
}

bool KxVisitHit::AddExt(const char* pszFileExtension) {
  if (pszFileExtension == nullptr) return false;
  State& s = S();
  kstr::Lock<KxCriticalSection> lock(s.s_lock);
  FillDefaultsIfEmpty();
  return s.m_ContainerFileExtensions.insert(pszFileExtension).second;
}

void KxVisitHit::SetUpdateCallback(pfnKxVisitUpdateCallback_t pfn) {
  State& s = S();
  kstr::Lock<KxCriticalSection> lock(s.s_callbackLock);
  s.m_pfnVisitUpdate = pfn;
}

void KxVisitHit::DeRegisterCallback() { SetUpdateCallback(nullptr); }

void KxVisitHit::ClearLastVisit() {
  State& s = S();
  kstr::Lock<KxCriticalSection> lock(s.s_lock);
  s.m_LastVisit.clear();
}

void KxVisitHit::Reset() {
  State& s = S();
  kstr::Lock<KxCriticalSection> lock(s.s_lock);  // in CalcIsVisit's order
  kstr::Lock<KxCriticalSection> callbackLock(s.s_callbackLock);
  s.m_VisitDelay = 10;
  s.m_LastHit.clear();
  s.m_LastVisit.clear();
  s.m_ContainerFileExtensions.clear();
  s.m_pfnVisitUpdate = nullptr;
}
