#ifndef KXMUTEX_H
#define KXMUTEX_H

#include <string>

#include "KxCriticalSection.h"

// A named lock. Re-entrant, like the platform's other mutexes: the owning
// thread may lock it again and must unlock it as often. The name is for
// diagnostics only. Guard with kstr::Lock<KxMutex> or std::lock_guard.
class KxMutex : public KxCriticalSection {
 public:
  explicit KxMutex(std::string name = std::string()) : m_name(std::move(name)) {}

  const std::string& GetName() const { return m_name; }

 private:
  std::string m_name;
};

#endif
