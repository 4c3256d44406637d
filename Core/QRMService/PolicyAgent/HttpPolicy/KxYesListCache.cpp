/*
 * Reads the yes-list mode from the policy service and passes it on to KxUrlList, again whenever a
 * callback reports a change or a new connection.
 */
#include "KxYesListCache.h"

#include "KxUrlList.h"

namespace {
const KxWString KX_PS_YES_LIST_MODE = L"/QRMServer/Global/Policy/YesListMode";
}  // namespace

KxYesListCache::KxYesListCache()
    : m_changedCallback(this, &KxYesListCache::ValueChanged),
      m_connectionCallback(this, &KxYesListCache::ConnectionChanged) {
  // Registering before the first read means that a change made during that read still brings a
  // notice.
  m_proxy->RegisterCallback(CONNECTION_CALLBACK, &m_connectionCallback);
  m_proxy->RegisterCallback(KX_PS_YES_LIST_MODE, &m_changedCallback);
  Load();
}

KxYesListCache::~KxYesListCache() {
  try {
    m_proxy->DeregisterCallback(KX_PS_YES_LIST_MODE, &m_changedCallback);
    m_proxy->DeregisterCallback(CONNECTION_CALLBACK, &m_connectionCallback);
  } catch (...) {
    // The service is gone: nothing is left registered with it.
  }
}

void KxYesListCache::ValueChanged(KxCallback*) { Load(); }

void KxYesListCache::ConnectionChanged(KxRemoteObject::KxConnectionStatus status) {
  // Other states are ignored, so the last mode stays while disconnected.
  if (status == KxRemoteObject::CONNECTED) Load();
}

void KxYesListCache::Load() {
  KxWString value;
  const KxErrorCode code = m_proxy->GetValue(KX_PS_YES_LIST_MODE, value);
  KxUrlList::SetMatchMode(code == 0 && value == L"1" ? KxUrlList::COMPARE_LOOSE : KxUrlList::COMPARE_STRICT);
}
