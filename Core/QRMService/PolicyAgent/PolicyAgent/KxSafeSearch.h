#ifndef KXSAFESEARCH_H
#define KXSAFESEARCH_H

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "KxCriticalSection.h"
#include "KxInetAddress.h"
#include "KxUrl.h"

// The policy agent's safe-search rewriter: for a URL of a search engine the
// master database lists, the query is rewritten so that it carries the
// engine's safe-search parameters with their required values.
//
// Threading: m_lock guards the three tables (SetConfig copies and swaps,
// GetKeyValuePairs reads); UpdateUrl works on its own copies and on the
// caller's URL. The switch is an atomic flag, read without the lock.
class KxSafeSearch {
 public:
  typedef std::unordered_multimap<KxInetAddress, std::uint32_t, hash_KxInetAddress, eq_KxInetAddress> IpMap_t;
  typedef std::unordered_multimap<std::string, std::uint32_t> DomainMap_t;
  // Engine index to (parameter name, value); the value "NULL" stands for the
  // service's configured custom value of that index.
  typedef std::unordered_map<std::uint32_t, std::pair<std::string, std::string>> KeyMap_t;

  enum Result_t { CHANGED = 0, NOT_CHANGED = 1 };
  struct KeyValuePair_t {
    std::string key;
    std::string value;
    bool found = false;
  };
  typedef std::vector<KeyValuePair_t> KeyValuePairs_t;

  KxSafeSearch() = default;
  KxSafeSearch(const KxSafeSearch&) = delete;
  KxSafeSearch& operator=(const KxSafeSearch&) = delete;

  void SetActive(bool active) { m_active.store(active); }
  bool IsActive() const { return m_active.load(); }

  // Copies the tables over the rewriter's own under m_lock.
  void SetConfig(const IpMap_t& ipMap, const DomainMap_t& domainMap, const KeyMap_t& keyMap);
  void GetConfig(IpMap_t& ipMap, DomainMap_t& domainMap, KeyMap_t& keyMap) const;
  unsigned GetConfigCount() const;

  // Appends the parameters to enforce for the URL's engine (its host's
  // indices, else its address's); true when `pairs` is not empty.
  bool GetKeyValuePairs(const KxUrl& url, KeyValuePairs_t& pairs) const;
  // Rewrites the query of the URL's escaped text in place; NOT_CHANGED when
  // the switch is off, the URL has no '?', its engine is not listed, or
  // every parameter already has its value.
  Result_t UpdateUrl(KxUrl& url) const;

 private:
  std::atomic<bool> m_active{true};
  IpMap_t m_ipMap;
  DomainMap_t m_domainMap;
  KeyMap_t m_keyMap;
  mutable KxCriticalSection m_lock;
  unsigned m_configCount = 0;
};

// Keeps the rewriter's switch equal to the broker setting
// "QRMServer/Global/Policy/SafeSearch/Enabled": read at construction and on
// every change of global settings (type 78).
class KxSafeSearchUpdater {
 public:
  explicit KxSafeSearchUpdater(KxSafeSearch& safeSearch);
  ~KxSafeSearchUpdater();
  KxSafeSearchUpdater(const KxSafeSearchUpdater&) = delete;
  KxSafeSearchUpdater& operator=(const KxSafeSearchUpdater&) = delete;

  // A broker error (a value that is not a boolean included) goes to the
  // broker agent; the switch keeps its value. Without the setting the switch
  // is left as it is.
  void LoadSafeSearchEnabled();

 private:
  KxSafeSearch& m_safeSearch;
};

#endif
