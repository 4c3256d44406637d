#ifndef KXPOLICYSETDATA_H
#define KXPOLICYSETDATA_H

#include "KxRWMutex.h"

// The live policy set: so far only the global blocking-mode switch that the
// quota sessions read. Members are read under the read lock of m_lock.
class KxPolicySetData {
 public:
  KxPolicySetData() = default;
  KxPolicySetData(const KxPolicySetData&) = delete;
  KxPolicySetData& operator=(const KxPolicySetData&) = delete;
  virtual ~KxPolicySetData() = default;

  // True: the more restrictive of several group settings applies.
  bool GetUseMoreRestrictiveBlocking() const;
  // Tests: under the write lock.
  void SetUseMoreRestrictiveBlockingForTests(bool on);

  mutable KxRWMutex m_lock;
  bool m_useMoreRestrictiveBlocking = false;
};

#endif
