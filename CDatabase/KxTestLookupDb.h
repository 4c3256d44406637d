// Test support: a master database that exercises every source of the lookup
// chain, and a URL record built from a URL text.
#ifndef KXTESTLOOKUPDB_H
#define KXTESTLOOKUPDB_H

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "KxCategorySections.h"
#include "KxEmbeddedUrlSection.h"
#include "KxMasterDbBuilder.h"
#include "KxMtuSection.h"
#include "KxPermittedSitesSection.h"
#include "KxRegexListSection.h"
#include "KxSafeSearchSection.h"
#include "liburldb.h"

namespace kxurldbtest {

struct CategorySpec {
  uint16_t priority = 10, hierarchy = 0, disposition = 1025;
};

// Category list (290, 294, 311) for the numbers 1 to 200: priority 10 and
// hierarchy 0 unless `special` says otherwise; 153 has priority 7 and
// disposition 1026. Category 120 has no description in language 0.
inline void AddCategoryList(kxdbgen::KxMasterDbBuilder& b, std::map<uint16_t, CategorySpec> special = {}) {
  // emplace keeps an entry that is already there, so a caller's own 153 wins over this default.
  special.emplace(153, CategorySpec{7, 0, 1026});
  std::vector<kxdbgen::CategoryEntry> entries;
  std::vector<kxdbgen::CategoryPriority> priorities;
  std::vector<kxdbgen::CategoryAttribute> attributes;
  for (uint16_t n = 1; n <= 200; ++n) {
    // The count test comes first because operator[] would add an entry for each number it does not
    // find.
    CategorySpec s = special.count(n) ? special[n] : CategorySpec{};
    kxdbgen::CategoryEntry e{n, 0, s.disposition, {}};
    if (n != 120) e.descriptions.push_back({0, "Category " + std::to_string(n), "About " + std::to_string(n)});
    else e.descriptions.push_back({7, "Kategorie", "Nur Deutsch"});
    entries.push_back(e);
    priorities.push_back({n, s.priority});
    // A number whose hierarchy is 0 gets no attribute row, and when no number has a row section
    // 311 is left out altogether.
    if (s.hierarchy != 0) attributes.push_back({n, 2, s.hierarchy});
  }
  b.AddSection(290, kxdbgen::EncodeCategoryEntriesSection(entries));
  b.AddSection(294, kxdbgen::EncodeCategoryPrioritiesSection(priorities));
  if (!attributes.empty()) b.AddSection(311, kxdbgen::EncodeCategoryAttributesSection(attributes));
}

// The site carries a single protocol entry; fields not set here keep the builder's defaults.
inline kxdbgen::Site SiteOf(std::vector<std::string> hosts, std::vector<uint16_t> categories,
                            std::vector<kxdbgen::Filename> paths = {}) {
  kxdbgen::Site s;
  s.hostnames = std::move(hosts);
  kxdbgen::Protocol http;
  http.categories = std::move(categories);
  http.filenames = std::move(paths);
  s.protocols = {http};
  return s;
}

// A URL record over texts it owns; `Same` tells whether a lookup left the
// record and its texts as they were.
class TestUrl {
 public:
  explicit TestUrl(const std::string& full, uint32_t ipv4 = 0) { Set(full, ipv4); }
  // Takes the parts as given, without parsing, so host, path and full text need not agree with
  // each other.
  TestUrl(const std::string& host, const std::string& path, const std::string& full, int32_t protocol) {
    m_host = host;
    m_path = path;
    m_full = full;
    Fill(protocol, 0);
  }
  void Set(const std::string& full, uint32_t ipv4) {
    std::string rest = full;
    int32_t protocol = 2;
    size_t sep = full.find("://");
    if (sep != std::string::npos) {
      std::string scheme = full.substr(0, sep);
      protocol = scheme == "ftp" ? 1 : scheme == "https" ? 130 : 2;
      rest = full.substr(sep + 3);
    }
    // The path loses its leading slash, so "a.example/" and "a.example" both give an empty path
    // and differ only in the full text. A port stays part of the host.
    size_t slash = rest.find('/');
    m_host = rest.substr(0, slash);
    m_path = slash == std::string::npos ? "" : rest.substr(slash + 1);
    m_full = full;
    Fill(protocol, ipv4);
  }
  // Lets a test write &url where a lookup wants the record; std::addressof is needed for the
  // address of the TestUrl itself.
  KxUrl6_* operator&() { return &m_url; }
  // The record holds only pointers to its texts, so the byte comparison shows changed pointers,
  // lengths and fields, and the string comparisons show texts altered in place.
  bool Same() const {
    return memcmp(&m_url, &m_copy, sizeof m_url) == 0 && m_host == m_hostText && m_path == m_pathText &&
           m_full == m_fullText;
  }

 private:
  // The record points into m_host, m_path and m_full, so these need their final values before this
  // runs; assigning to them later could move their buffers.
  void Fill(int32_t protocol, uint32_t ipv4) {
    m_url = {};
    m_url.ipAddress.ipSize = 1;
    m_url.ipAddress.ipAddress.u6_addr32[0] = ipv4;
    m_url.protocol = protocol;
    m_url.pHostname = m_host.data();
    m_url.hostnameLen = uint32_t(m_host.size());
    m_url.pFilename = m_path.data();
    m_url.filenameLen = uint32_t(m_path.size());
    m_url.pFullUrl = m_full.data();
    m_url.fullurlLen = uint32_t(m_full.size());
    // The snapshot comes after the last field is set, since Same compares against it.
    m_copy = m_url;
    m_hostText = m_host;
    m_pathText = m_path;
    m_fullText = m_full;
  }
  std::string m_host, m_path, m_full, m_hostText, m_pathText, m_fullText;
  KxUrl6_ m_url{}, m_copy{};
};

}  // namespace kxurldbtest

#endif
