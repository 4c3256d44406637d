#ifndef KXDBTRANSFERCONFIGURATIONCACHE_H
#define KXDBTRANSFERCONFIGURATIONCACHE_H

#include <cstdint>

#include "KxCallback.h"
#include "KxDbTransferDownloadNotify.h"
#include "KxDbTransferTypes.h"
#include "KxPolicyCacheBase.h"
#include "KxWString.h"

// The database transfer's configuration: the progress state, the transfer
// information record and the bytes-done counter that a download or a
// database load records. The owner of the transfer makes one and hands it to
// the loader (which may be given none); the policy-server simulator and
// tests read and set it directly. Thread-safe (the cache's lock); the
// operations are virtual so that a test can watch the calls.
class KxDbTransferConfigurationCache : public KxPolicyCacheBase {
 public:
  KxDbTransferConfigurationCache() = default;
  // The cache of server `key`: download notifications for that key go to
  // `callback` (not owned; must outlive the cache, may be null).
  KxDbTransferConfigurationCache(const KxWString& key, KxCallback* callback);
  ~KxDbTransferConfigurationCache() override;
  KxDbTransferConfigurationCache(const KxDbTransferConfigurationCache&) = delete;
  KxDbTransferConfigurationCache& operator=(const KxDbTransferConfigurationCache&) = delete;

  virtual void SetState(const unsigned int& state);
  virtual unsigned int GetState();
  virtual void GetTransferInfo(KxDbTransferInfo_wt& info);
  virtual void SetTransferInfo(const KxDbTransferInfo_wt& info);
  virtual void SetBytesDone(const std::uint64_t& bytes);
  virtual std::uint64_t GetBytesDone();
  // The status of the last database load, for the configuration service.
  virtual void SetStatus(const unsigned int& status);
  virtual unsigned int GetStatus();
  const KxWString& GetKey() const { return m_key; }
  // Seconds since 1970 of the last successful master database download and
  // of the last download attempt; 0 until set.
  virtual std::uint32_t GetLastSuccessfulDownload();
  virtual std::uint32_t GetLastDownloadAttempt();
  void SetLastSuccessfulDownload(std::uint32_t seconds);
  void SetLastDownloadAttempt(std::uint32_t seconds);

  // Hands `notify` as a raw data block to the callback of the cache whose
  // key is `uid`, on the calling thread. False when no such cache (or no
  // callback) exists. Deliveries are serialised; the cache cannot go away
  // during one.
  static bool DeliverDownloadNotify(const KxWString& uid, const KxDbTransferDownloadNotify_wt& notify);

 private:
  KxWString m_key;
  KxCallback* m_callback = nullptr;
  bool m_keyed = false;
  unsigned int m_state = KxDbTransfer::STATE_IDLE;
  KxDbTransferInfo_wt m_info;
  std::uint64_t m_bytesDone = 0;
  unsigned int m_status = 0;
  std::uint32_t m_lastSuccessfulDownload = 0;
  std::uint32_t m_lastDownloadAttempt = 0;
};

#endif
