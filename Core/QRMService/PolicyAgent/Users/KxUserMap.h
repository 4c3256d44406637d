#ifndef KXUSERMAP_H
#define KXUSERMAP_H

#include <map>
#include <mutex>

#include "KxInetAddress.h"
#include "KxWString.h"

// The process-wide address-to-user map (least form: set and read by
// address). Thread-safe.
class KxUserMap {
 public:
  static KxUserMap* Itself();

  KxUserMap() {}
  virtual ~KxUserMap() {}
  KxUserMap(const KxUserMap&) = delete;
  KxUserMap& operator=(const KxUserMap&) = delete;

  // The user recorded for the address, empty when none.
  KxWString operator[](const KxInetAddress& address) const;
  void Set(const KxInetAddress& address, const KxWString& user);
  void Clear();

 private:
  mutable std::mutex m_mutex;
  std::map<KxInetAddress, KxWString> m_users;
};

// The users of account overrides, by address.
class KxOverrideUserMap : public KxUserMap {
 public:
  static KxOverrideUserMap* Itself();
};

#endif
