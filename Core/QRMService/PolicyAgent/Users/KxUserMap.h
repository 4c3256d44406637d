#ifndef KXUSERMAP_H
#define KXUSERMAP_H

#include <ctime>
#include <string>
#include <unordered_map>

#include "KxCriticalSection.h"
#include "KxInetAddress.h"
#include "KxInspectable.h"
#include "KxLogger.h"
#include "KxStripedRWMutex.h"
#include "KxSmartPointer.h"
#include <cstdint>
#include "KxWString.h"

class KxTrace;
class KxDecode;

// The process-wide map from a client address (port ignored) to the user
// identified there by manual authentication, with an expiry time. Entries are
// immutable and shared by count, so a reader's copy stays valid while a
// writer replaces it. Expired entries stay until replaced or removed.
// Trace "User Map", inspection "FilteringService.UserMap". Thread-safe.
class KxUserMap : public kstr::diag::KxInspectable {
 public:
  struct userAuth_t {
    KxWString name;
    std::uint32_t duration = 0;  // seconds given when stored
    time_t timeout = 0;     // absolute expiry; valid while later than now
    // Account overrides: the secret that proves a request to cancel comes
    // from the browser that logged on; 0 = none, so nobody may cancel.
    std::uint64_t cancelKey = 0;
  };
  typedef KxSmartPointer<userAuth_t, DefaultReaper<userAuth_t>> userAuthRef_t;
  typedef std::unordered_map<KxInetAddress, userAuthRef_t, hash_KxInetAddress, eq_no_port_KxInetAddress> userMap_t;

  // The user map, made on first use; lives to the end of the process.
  static KxUserMap& Itself();

  KxUserMap(const char* logger_name, const char* tracer_name);
  ~KxUserMap() override;
  KxUserMap(const KxUserMap&) = delete;
  KxUserMap& operator=(const KxUserMap&) = delete;

  void HandleInspection(kstr::diag::KxInspector& inspector) override;
  // The name of a valid entry, else "". Never deletes.
  virtual KxWString operator[](const KxInetAddress& ip);
  // True with `s` set when the entry is valid allowing `additionalTime` more
  // seconds; a miss empties `s`, an expired entry leaves it.
  virtual bool Get(const KxInetAddress& ip, KxWString& s, unsigned int additionalTime);
  // The whole record of a valid entry (no extra time); else false and
  // `userAuthInfo` untouched.
  virtual bool GetUserAuth(const KxInetAddress& ip, userAuth_t& userAuthInfo);
  // Stores `lname` for the ini's ManualAuthTimeout from now.
  virtual void Set(const KxInetAddress& ip, const KxWString& lname);
  // Stores the record unless the stored one expires no earlier or the new
  // one has expired; an address without entry takes it in any case.
  virtual void SetUserAuth(const KxInetAddress& ip, const userAuth_t& userAuthInfo);
  virtual std::string getClassLongName() const { return "User Map"; }
  virtual std::string getClassShortName() const { return "UserMap"; }

  // True when there was an entry.
  bool Remove(const KxInetAddress& ip);
  void trace(const char* input, const char* filename, int linenum);

  // Tests: drops every entry and makes the trace and inspection
  // registrations again (after the platform's registries were emptied).
  void ResetForTests();

 protected:
  bool Retrieve(const KxInetAddress& ip, KxWString& s, unsigned int additionalTime, bool removeTimedOut);
  void Store(const KxInetAddress& ip, const KxWString& lname, std::uint32_t duration, time_t timeout,
             std::uint64_t cancelKey = 0);

 private:
  void RegisterMe();
  void DeRegisterMe();
  bool Tracing() const;
  void WarnNoTrace() const;
  std::string Narrow(const KxWString& name) const;

  userMap_t m_map;
  mutable KxStripedRWMutex m_lock{KxLockLevel::kUserMap, "KxUserMap::m_lock"};
  KxTrace* m_trace = nullptr;
  KxDecode* m_decode = nullptr;
  kstr::diag::KxLogger m_logger;
  std::string m_loggerName;
  std::string m_tracerName;
};

// The account-override map: durations chosen by the caller, and an expired
// entry is deleted by the Get that meets it. Trace "Override User Map",
// inspection "FilteringService.OverrideUserMap".
class KxOverrideUserMap : public KxUserMap {
 public:
  static KxOverrideUserMap& Itself();

  KxOverrideUserMap(const char* logger_name, const char* trace_name) : KxUserMap(logger_name, trace_name) {}

  bool Get(const KxInetAddress& ip, KxWString& s, unsigned int additionalTime) override;
  using KxUserMap::Set;
  void Set(const KxInetAddress& ip, const KxWString& lname, const std::uint32_t& duration, const time_t& timeout,
           std::uint64_t cancelKey = 0) {
    Store(ip, lname, duration, timeout, cancelKey);
  }
  std::string getClassLongName() const override { return "Override User Map"; }
  std::string getClassShortName() const override { return "OverrideUserMap"; }
};

#endif
