#ifndef KXDIRECTORYPATH_H
#define KXDIRECTORYPATH_H

#include <cstddef>
#include <vector>

#include "KxIString.h"
#include "KxWString.h"

// A directory identity written as a path:
//   type "://" [server " "] domain ["/" end]
// where a server part exists only for the type LDAP (case-sensitive). Keeps
// the parts, a lower-case comparison key (type, domain and end, without the
// server) and the domain with each of its parents. A plain value; one thread
// at a time. Nothing here throws beyond allocation.
class KxDirectoryPath {
 public:
  // Hash of the comparison key, for maps keyed by path (with std::equal_to).
  struct KxDirectoryPathHasher {
    size_t operator()(const KxDirectoryPath& path) const;
  };

  explicit KxDirectoryPath(const KxWString& path);
  KxDirectoryPath(const KxWString& DSType, const KxWString& server, const KxWString& domain, const KxWString& end);
  KxDirectoryPath(const KxWString& DSType, const KxWString& domain, const KxWString& end);
  KxDirectoryPath(const KxDirectoryPath&) = default;
  KxDirectoryPath& operator=(const KxDirectoryPath&) = default;
  virtual ~KxDirectoryPath();

  // Replaces every part by the parse of `path`; empty text empties them all.
  void setPath(const KxWString& path);
  // Replaces every part; the text is built from them (the server is written
  // whatever the type, an empty end adds no "/").
  virtual void set(const KxWString& DSType, const KxWString& server, const KxWString& domain, const KxWString& end);

  virtual const KxWString& getPath() const { return m_path; }
  virtual const KxWString& getDSType() const { return m_DSType; }
  virtual const KxWString& getServerName() const { return m_server; }
  virtual const KxWString& getDomain() const { return m_domain; }
  // The domain trimmed, then each parent: "a,b,c" gives "a,b,c", "b,c", "c".
  virtual const std::vector<KxWString>& getDomains() const { return m_domains; }
  virtual const KxWString& getEnd() const { return m_end; }
  const KxWString& getLowerPath() const { return m_lowerPath; }

  // Equal comparison keys: server and letter case do not count.
  bool operator==(const KxDirectoryPath& other) const { return m_lowerPath == other.m_lowerPath; }
  bool operator!=(const KxDirectoryPath& other) const { return !(*this == other); }

  void parse(const KxWString& path);
  // Fills the domain list. Commas inside double quotes (a quote after a
  // backslash does not count) do not split; components are trimmed of
  // spaces and empty ones dropped.
  void parseDomain(const KxWString& domain);

 private:
  void clearParts();
  void buildLowerPath();

  KxWString m_path;
  KxWString m_lowerPath;
  KxWString m_DSType;
  KxWString m_server;
  KxWString m_domain;
  KxWString m_end;
  std::vector<KxWString> m_domains;
  KxIString m_pathI18n{"ASCII"};  // lower-casing work area
};

#endif
