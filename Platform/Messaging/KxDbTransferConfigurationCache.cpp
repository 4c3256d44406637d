/*
 * Keeps one transfer's progress values behind the cache's lock and routes download notifications
 * to a server's callback. Each accessor locks for its own value only, so two calls in a row may
 * see different moments. Keyed caches enter a process-wide registry at construction and leave it
 * at destruction; delivery looks them up there.
 */
#include "KxDbTransferConfigurationCache.h"

#include <map>
#include <mutex>

#include "KxRawData.h"
#include "KxTypedData.h"
#include "Mutex.h"

typedef kstr::Lock<KxCriticalSection> Guard;

namespace {
// Keyed caches by server id. Its mutex also serialises deliveries, apart
// from the cache's own lock, which the receiver may take again.
struct Registry {
  std::mutex mutex;
  std::map<KxWString, KxDbTransferConfigurationCache*> caches;
};
Registry& Caches() {
  // Allocated once and not freed, so a cache destroyed during static destruction still finds a
  // valid mutex and map.
  static Registry* r = new Registry();
  return *r;
}
}  // namespace

KxDbTransferConfigurationCache::KxDbTransferConfigurationCache(const KxWString& key, KxCallback* callback)
    : m_key(key), m_callback(callback), m_keyed(true) {
  std::lock_guard<std::mutex> g(Caches().mutex);
  // A second cache with the same key takes over the entry, and notifications then go to the newer
  // one.
  Caches().caches[m_key] = this;
}

KxDbTransferConfigurationCache::~KxDbTransferConfigurationCache() {
  if (!m_keyed) return;
  std::lock_guard<std::mutex> g(Caches().mutex);
  auto it = Caches().caches.find(m_key);
  // Erases the entry only if it is still this cache's; a newer cache under the same key keeps its
  // registration.
  if (it != Caches().caches.end() && it->second == this) Caches().caches.erase(it);
}

bool KxDbTransferConfigurationCache::DeliverDownloadNotify(const KxWString& uid,
                                                           const KxDbTransferDownloadNotify_wt& notify) {
  // Held through Execute, which keeps the cache registered meanwhile. The mutex is not recursive,
  // so the callback must not create or destroy a keyed cache, or deliver again, on this thread.
  std::lock_guard<std::mutex> g(Caches().mutex);
  auto it = Caches().caches.find(uid);
  if (it == Caches().caches.end() || it->second->m_callback == nullptr) return false;
  KxCallback* callback = it->second->m_callback;
  KxTypedData block;
  block.Encode(notify);
  if (auto* own = dynamic_cast<KxRawData*>(callback->GetData())) {
    own->SetBytes(block.GetBytes().data(), static_cast<uint32_t>(block.GetBytes().size()));
    callback->Execute();
  } else {
    KxData* previous = callback->GetData();
    // The block lives on this stack frame, so the previous data pointer is put back on both the
    // normal and the throwing path. A callback whose data is null also comes here.
    callback->SetData(&block);
    try {
      callback->Execute();
    } catch (...) {
      callback->SetData(previous);
      throw;
    }
    callback->SetData(previous);
  }
  return true;
}

void KxDbTransferConfigurationCache::SetState(const unsigned int& state) {
  Guard g(m_lock);
  m_state = state;
}

unsigned int KxDbTransferConfigurationCache::GetState() {
  Guard g(m_lock);
  return m_state;
}

void KxDbTransferConfigurationCache::GetTransferInfo(KxDbTransferInfo_wt& info) {
  Guard g(m_lock);
  info = m_info;
}

void KxDbTransferConfigurationCache::SetTransferInfo(const KxDbTransferInfo_wt& info) {
  Guard g(m_lock);
  m_info = info;
}

void KxDbTransferConfigurationCache::SetBytesDone(const std::uint64_t& bytes) {
  Guard g(m_lock);
  m_bytesDone = bytes;
}

std::uint64_t KxDbTransferConfigurationCache::GetBytesDone() {
  Guard g(m_lock);
  return m_bytesDone;
}

std::uint32_t KxDbTransferConfigurationCache::GetLastSuccessfulDownload() {
  Guard g(m_lock);
  return m_lastSuccessfulDownload;
}

std::uint32_t KxDbTransferConfigurationCache::GetLastDownloadAttempt() {
  Guard g(m_lock);
  return m_lastDownloadAttempt;
}

void KxDbTransferConfigurationCache::SetLastSuccessfulDownload(std::uint32_t seconds) {
  Guard g(m_lock);
  m_lastSuccessfulDownload = seconds;
}

void KxDbTransferConfigurationCache::SetLastDownloadAttempt(std::uint32_t seconds) {
  Guard g(m_lock);
  m_lastDownloadAttempt = seconds;
}

void KxDbTransferConfigurationCache::SetStatus(const unsigned int& status) {
  Guard g(m_lock);
  m_status = status;
}

unsigned int KxDbTransferConfigurationCache::GetStatus() {
  Guard g(m_lock);
  return m_status;
}
