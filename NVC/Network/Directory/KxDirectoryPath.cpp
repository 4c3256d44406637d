/*
 * Splits a directory path into type, server, domain and end, or builds the path from those parts.
 * Both setPath and set finish with buildLowerPath, whose key drives equality and hashing, and both
 * run parseDomain to list the domain with its parents. Any new way of changing a part must refresh
 * the key and that list too.
 */
#include "KxDirectoryPath.h"

#include "KxWStringHasher.h"

namespace {

// The i == 0 test comes first so that s[i - 1] is never read before the start.
bool IsUnescapedQuote(const KxWString& s, size_t i) { return s[i] == L'"' && (i == 0 || s[i - 1] != L'\\'); }

size_t CountUnescapedQuotes(const KxWString& s, size_t from, size_t to) {
  size_t n = 0;
  for (size_t i = from; i < to; ++i)
    if (IsUnescapedQuote(s, i)) ++n;
  return n;
}

// Strips spaces only, so tabs stay; text of nothing but spaces becomes empty.
KxWString TrimSpaces(const KxWString& s) {
  const size_t b = s.find_first_not_of(L' ');
  if (b == KxWString::npos) return KxWString();
  const size_t e = s.find_last_not_of(L' ');
  return KxWString(s.substr(b, e - b + 1));
}

}  // namespace

size_t KxDirectoryPath::KxDirectoryPathHasher::operator()(const KxDirectoryPath& path) const {
  // Hashes the same key that operator== compares, so equal paths land in the same bucket.
  return KxWStringHasher()(path.m_lowerPath);
}

KxDirectoryPath::KxDirectoryPath(const KxWString& path) { setPath(path); }

KxDirectoryPath::KxDirectoryPath(const KxWString& DSType, const KxWString& server, const KxWString& domain,
                                 const KxWString& end) {
  set(DSType, server, domain, end);
}

KxDirectoryPath::KxDirectoryPath(const KxWString& DSType, const KxWString& domain, const KxWString& end) {
  set(DSType, KxWString(), domain, end);
}

KxDirectoryPath::~KxDirectoryPath() = default;

void KxDirectoryPath::clearParts() {
  m_path.clear();
  m_lowerPath.clear();
  m_DSType.clear();
  m_server.clear();
  m_domain.clear();
  m_end.clear();
  m_domains.clear();
}

void KxDirectoryPath::buildLowerPath() {
  // Built in place: a path set again reuses the buffers it had.
  m_lowerPath.assign(m_DSType).append(L"://").append(m_domain);
  if (!m_end.empty()) m_lowerPath.append(L"/").append(m_end);
  m_pathI18n.Assign(m_lowerPath).ToLower().GetString(m_lowerPath);
}

void KxDirectoryPath::setPath(const KxWString& path) {
  // parse leaves parts it does not find untouched, so old values must be cleared first.
  clearParts();
  if (path.empty()) return;
  m_path = path;
  parse(m_path);
  buildLowerPath();
}

void KxDirectoryPath::parse(const KxWString& path) {
  const size_t sep = path.find(L"://");
  if (sep == KxWString::npos) {
    m_DSType = path;
    return;
  }
  m_DSType.assign(path, 0, sep);
  size_t pos = sep + 3;
  if (m_DSType == L"LDAP") {
    if (pos >= path.size()) return;
    const size_t space = path.find(L' ', pos);
    if (space != KxWString::npos) {
      m_server.assign(path, pos, space - pos);
      pos = space + 1;
    }
  }
  if (pos >= path.size()) return;
  const size_t slash = path.find(L'/', pos);
  m_domain.assign(path, pos, slash == KxWString::npos ? KxWString::npos : slash - pos);
  parseDomain(m_domain);
  // A slash with nothing after it leaves the end empty.
  if (slash != KxWString::npos && slash + 1 < path.size()) m_end.assign(path, slash + 1);
}

void KxDirectoryPath::set(const KxWString& DSType, const KxWString& server, const KxWString& domain,
                          const KxWString& end) {
  m_DSType = DSType;
  m_server = server;
  m_domain = domain;
  m_end = end;
  parseDomain(m_domain);
  m_path = DSType + L"://";
  if (!server.empty()) m_path += server + L" ";
  m_path += domain;
  if (!end.empty()) m_path += L"/" + end;
  buildLowerPath();
}

void KxDirectoryPath::parseDomain(const KxWString& domain) {
  m_domains.clear();
  if (domain.empty()) return;

  std::vector<KxWString> parts;
  // start marks where the current component begins and searchFrom where to look for its closing
  // comma; they differ only after a quoted comma was skipped.
  size_t start = 0, searchFrom = 0;
  for (;;) {
    const size_t comma = domain.find(L',', searchFrom);
    if (comma == KxWString::npos) {
      parts.push_back(TrimSpaces(domain.substr(start)));
      break;
    }
    // An odd number of quotes before the comma means it lies inside a quoted value. In
    // CN="x,y",DC=z the comma at 5 follows one quote, so the search resumes at 8 and the first
    // component is CN="x,y". Without a closing quote the comma splits as usual.
    if (CountUnescapedQuotes(domain, start, comma) % 2 == 1) {
      // Inside a quoted value: run on past its closing quote, if it has one.
      size_t q = comma + 1;
      while (q < domain.size() && !IsUnescapedQuote(domain, q)) ++q;
      if (q < domain.size()) {
        searchFrom = q + 1;
        continue;
      }
    }
    parts.push_back(TrimSpaces(domain.substr(start, comma - start)));
    start = searchFrom = comma + 1;
  }

  std::vector<KxWString> kept;
  for (auto& p : parts)
    if (!p.empty()) kept.push_back(std::move(p));
  // Joins each suffix of the kept components: "a, b,,c" keeps a, b and c and yields "a,b,c", "b,c"
  // and "c".
  for (size_t i = 0; i < kept.size(); ++i) {
    KxWString joined = kept[i];
    for (size_t j = i + 1; j < kept.size(); ++j) joined += L"," + kept[j];
    m_domains.push_back(std::move(joined));
  }
}
