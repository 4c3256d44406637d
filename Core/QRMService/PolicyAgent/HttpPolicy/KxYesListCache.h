#ifndef KXYESLISTCACHE_H
#define KXYESLISTCACHE_H

#include "KxMethodCallback.h"
#include "KxPolicyServiceBase.h"
#include "KxRemoteObject.h"
#include "KxSmartProxy.h"

// Keeps the URL lists' process-wide match mode in line with the yes-list
// mode setting: loose for the exact text "1", strict for anything else or a
// failed read. Reads at construction, on every change notice of the key and
// on every CONNECTED event. KxCommException of the messaging framework
// passes to the caller (constructor or the delivering framework thread).
class KxYesListCache {
 public:
  KxYesListCache();
  ~KxYesListCache();
  KxYesListCache(const KxYesListCache&) = delete;
  KxYesListCache& operator=(const KxYesListCache&) = delete;

  void ValueChanged(KxCallback* callback);
  void ConnectionChanged(KxRemoteObject::KxConnectionStatus status);
  void Load();

 private:
  KxSmartProxy<KxPolicyServiceBase> m_proxy;
  KxMethodCallback<KxYesListCache> m_changedCallback;
  KxMethodConnectionCallback<KxYesListCache> m_connectionCallback;
};

#endif
