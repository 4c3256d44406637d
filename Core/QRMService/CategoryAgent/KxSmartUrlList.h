#ifndef KXSMARTURLLIST_H
#define KXSMARTURLLIST_H

#include <cstring>
#include <functional>
#include <map>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "KxLogger.h"
#include "KxRegEx.h"
#include "KxUrl.h"

// Byte-wise text comparators for the index's text keys.
struct stringLt {
  bool operator()(const char* a, const char* b) const { return std::strcmp(a, b) < 0; }
};
struct stringEq {
  bool operator()(const char* a, const char* b) const { return std::strcmp(a, b) == 0; }
};
struct stringHash {
  std::size_t operator()(const char* s) const { return std::hash<std::string_view>()(std::string_view(s)); }
};
// Paths are ordered with ASCII case folded, the same comparison the walk
// uses, so that its early stop stays valid for mixed-case paths.
struct pathLt {
  bool operator()(const char* a, const char* b) const {
    for (;; ++a, ++b) {
      unsigned char x = Fold(*a), y = Fold(*b);
      if (x != y) return x < y;
      if (!x) return false;
    }
  }
  static unsigned char Fold(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u - 'A' + 'a') : u;
  }
};

// An index of URLs by scheme, host (with parent-domain fallback), port (with
// any-port fallback) and case-insensitive path prefix, plus an ordered list
// of expressions, each entry carrying a value T. Owns nothing: its text keys
// point into the stored KxUrl objects and its expressions are the caller's;
// they must outlive the list. Not synchronised: the owner guards it.
template <class T>
class KxSmartUrlList {
 public:
  typedef std::map<const char*, T, pathLt> PathMap_t;
  typedef std::unordered_map<int, PathMap_t> PortMap_t;
  typedef std::unordered_map<const char*, PortMap_t, stringHash, stringEq> HostMap_t;
  typedef std::unordered_map<const char*, HostMap_t, stringHash, stringEq> SchemeMap_t;
  typedef std::vector<std::pair<const KxRegEx*, T>> RegexList_t;

  virtual ~KxSmartUrlList() {}

  virtual void Clear() {
    m_urls.clear();
    m_regexs.clear();
  }

  virtual void AddUrl(const KxUrl* url, const T& value, bool replace) {
    PathMap_t& paths = m_urls[url->getProtocol().c_str()][url->getHostname().c_str()][url->getPort()];
    auto it = paths.find(url->getFilename().c_str());
    if (it == paths.end()) {
      paths.emplace(url->getFilename().c_str(), value);
    } else if (ShouldOverride(it->second, value, replace)) {
      it->second = value;
    }
  }

  virtual void AddRegex(const KxRegEx* regex, const T& value, bool replace) {
    const std::string text = regex->Original();
    for (auto& entry : m_regexs) {
      if (EqualNoCase(entry.first->Original(), text)) {
        if (ShouldOverride(entry.second, value, replace)) entry.second = value;
        return;
      }
    }
    m_regexs.emplace_back(regex, value);
  }

  virtual bool Find(const KxUrl& url, T& value, const kstr::diag::KxLogger* logger = nullptr) const {
    return FindUrl(url, value, logger) || FindRegex(url, value, logger);
  }

  virtual void swap(KxSmartUrlList& other) {
    m_urls.swap(other.m_urls);
    m_regexs.swap(other.m_regexs);
  }

  virtual bool FindUrl(const KxUrl& url, T& value, const kstr::diag::KxLogger* logger = nullptr) const {
    auto scheme = m_urls.find(url.getProtocol().c_str());
    if (scheme == m_urls.end()) return false;
    int port = url.getPort();
    if (port < 1) port = KxUrl::getDefaultPort(static_cast<unsigned short>(url.getServiceType()));
    const char* host = url.getHostname().c_str();
    const char* request = url.getFilename().c_str();
    for (;;) {
      auto h = scheme->second.find(host);
      if (h != scheme->second.end()) {
        auto p = h->second.find(port);
        if (p == h->second.end()) p = h->second.find(-1);
        if (p != h->second.end()) {
          const T* found = nullptr;
          for (const auto& [stored, v] : p->second) {
            int c = CompareFilename(stored, request);
            if (c == 0) {
              found = &v;
              if (logger && logger->isEnabled(kstr::diag::LV_DEBUG)) {
                DIAG_LOG(*logger, kstr::diag::LV_DEBUG,
                         "Found URL match " << scheme->first << "://" << h->first << "/" << stored << " for request "
                                            << url.getUnescapedUrl());
              }
            } else if (c > 0) {
              break;
            }
          }
          if (found) {
            value = *found;
            return true;
          }
        }
      }
      const char* dot = std::strchr(host, '.');
      if (!dot) return false;
      host = dot + 1;
    }
  }

  virtual bool FindRegex(const KxUrl& url, T& value, const kstr::diag::KxLogger* logger = nullptr) const {
    for (const auto& [regex, v] : m_regexs) {
      if (regex->Search(url.getUnescapedUrl())) {
        if (logger) DIAG_LOG(*logger, kstr::diag::LV_DEBUG, "RegEx entry match: " << regex->Original());
        value = v;
        return true;
      }
    }
    return false;
  }

  // Compares the stored path's length of both texts with ASCII case folded;
  // 0 when the request path begins with the stored one.
  virtual int CompareFilename(const char* stored, const char* request) const {
    for (; *stored; ++stored, ++request) {
      unsigned char a = pathLt::Fold(*stored), b = pathLt::Fold(*request);
      if (a != b) return a < b ? -1 : 1;
    }
    return 0;
  }

  virtual bool ShouldOverride(const T&, const T&, bool) const { return true; }

  bool Empty() const { return m_urls.empty() && m_regexs.empty(); }

 private:
  static bool EqualNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (pathLt::Fold(a[i]) != pathLt::Fold(b[i])) return false;
    }
    return true;
  }

  SchemeMap_t m_urls;
  RegexList_t m_regexs;
};

#endif
