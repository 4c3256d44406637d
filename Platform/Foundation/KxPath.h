#ifndef KXPATH_H
#define KXPATH_H

#include <string>

// A file-system path held as text. Converts implicitly from text so that
// calls taking a KxPath accept a string.
class KxPath {
 public:
  KxPath() = default;
  KxPath(const std::string& path) : m_path(path) {}
  KxPath(const char* path) : m_path(path ? path : "") {}

  const std::string& GetPath() const { return m_path; }
  const char* c_str() const { return m_path.c_str(); }
  bool empty() const { return m_path.empty(); }

  // The text after the last dot of the last path component, without the dot;
  // empty when that component has no dot.
  std::string GetExtension() const;

 private:
  std::string m_path;
};

// `dir / name`: one '/' between the two, none added when `dir` is empty or
// already ends with '/'.
KxPath operator/(const KxPath& dir, const KxPath& name);

#endif
