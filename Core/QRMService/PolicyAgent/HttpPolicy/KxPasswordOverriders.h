#ifndef KXPASSWORDOVERRIDERS_H
#define KXPASSWORDOVERRIDERS_H

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "KxAddressRanges.h"
#include "KxInetAddress.h"
#include "KxRWMutex.h"
#include "KxUTF8String.h"
#include "KxUser.h"
#include "KxWString.h"
#include "KxWStringHasher.h"
#include "Password.h"

// The clients (addresses, ranges, users, groups) that may lift a block with
// a password, their passwords, and how long a granted override lasts; read
// from the broker's client rules and reloaded on broker changes (types 67,
// 68 and 78).
//
// Passwords are held in masked kstr::Password holders, never in clear, and
// compared in constant time (only the length shows). The first password
// loaded for a key wins; empty ones are not stored.
//
// Threads: queries on request and block-page threads under the read lock;
// loads on the constructing and broker notification threads under the
// broker view lock, writing only for the exchange. Lock order: view lock,
// then m_rwLock. Failed loads keep the previous state and log nothing here
// beyond KxBrokerAgent::HandleException.
class KxPasswordOverriders {
 public:
  struct RangePassword {
    KxInetAddress lowIP;
    KxInetAddress highIP;
    kstr::Password password;
  };
  typedef std::unordered_map<KxWString, kstr::Password, KxWStringHasher> userMap_t;
  typedef userMap_t groupMap_t;
  typedef std::unordered_map<KxInetAddress, kstr::Password, hash_KxInetAddress, eq_KxInetAddress> ipMap_t;
  typedef KxAddressRanges<RangePassword> rangeMap_t;

  // Loads passwords and settings and registers for broker changes. The flag
  // has no effect.
  explicit KxPasswordOverriders(bool unused);
  virtual ~KxPasswordOverriders();
  KxPasswordOverriders(const KxPasswordOverriders&) = delete;
  KxPasswordOverriders& operator=(const KxPasswordOverriders&) = delete;

  // Whether any entry applies: address, range, user, then the user's groups.
  virtual bool IsOverrideEnabled(const KxInetAddress& address, const KxUser& user);
  // Whether `entered` equals, byte for byte, the password of an entry that
  // applies to the client.
  virtual bool AttemptPasswordOverride(const KxInetAddress& address, const KxUser& user, const KxUTF8String& entered);
  // Override length in seconds (60 until the setting is read).
  virtual std::uint64_t GetOverriderTimeout();
  // Index of the first stored range holding the address, or -1. No lock:
  // callers hold the read lock.
  int Find(const KxInetAddress& address);
  // The clear text of a holder.
  std::string GetPassword(const kstr::Password& holder) const;

  void LoadPasswords();
  void LoadSettings();

 protected:
  // Tests: loads nothing and watches no broker.
  struct NoLoad {};
  explicit KxPasswordOverriders(NoLoad) : m_loaded(false) {}

 private:
  // Runs the four steps; `accept` says whether an existing entry's password
  // ends the check (IsOverrideEnabled: always).
  template <class Accept>
  bool Check(const KxInetAddress& address, const KxUser& user, Accept accept);

  KxRWMutex m_rwLock;
  userMap_t m_users;
  groupMap_t m_groups;
  ipMap_t m_ips;
  rangeMap_t m_ranges;
  std::atomic<bool> m_overrideEnabled{false};
  std::uint64_t m_overriderTimeout = 60;
  bool m_loaded = true;
};

#endif
