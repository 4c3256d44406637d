#ifndef KXINDEXFILEREGISTRY_H
#define KXINDEXFILEREGISTRY_H

#include <string>

// Which live database objects use which final index files as their own, so
// that a retiring object does not delete files its successor reuses.
// Process-wide; thread-safe.
class KxIndexFileRegistry {
 public:
  // `holder` uses `path` (once per pair).
  static void Use(const std::string& path, const void* holder);
  // Forgets every path of `holder`.
  static void Release(const void* holder);
  // True when an object other than `holder` uses `path`.
  static bool UsedByOther(const std::string& path, const void* holder);
};

#endif
