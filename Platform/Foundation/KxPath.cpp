/*
 * Finds a path's extension and joins two paths by working on the text alone, without asking the
 * file system.
 */
#include "KxPath.h"

std::string KxPath::GetExtension() const {
  std::string::size_type slash = m_path.rfind('/');
  std::string::size_type start = slash == std::string::npos ? 0 : slash + 1;
  std::string::size_type dot = m_path.rfind('.');
  // In "a.d/file" the dot is at 1 but the last component starts at 4.
  if (dot == std::string::npos || dot < start) return std::string();
  return m_path.substr(dot + 1);
}

KxPath operator/(const KxPath& dir, const KxPath& name) {
  const std::string& d = dir.GetPath();
  if (d.empty() || d.back() == '/') return KxPath(d + name.GetPath());
  return KxPath(d + "/" + name.GetPath());
}
