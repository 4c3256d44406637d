#ifndef KXDBTRANSFERCONFIGURATIONCACHE_H
#define KXDBTRANSFERCONFIGURATIONCACHE_H

#include <cstdint>
#include <mutex>

namespace KxDbTransfer {
// Progress states of a database transfer.
enum eTransferState : unsigned int {
  STATE_IDLE = 0,
  STATE_CONNECTING = 1,
  STATE_ACCOUNT_LOOKUP = 2,
  STATE_RECEIVING = 3,
  STATE_DECOMPRESSING = 4,
  STATE_LOADING = 5,
  STATE_LOADING_BACKUP = 6,
  STATE_PATCH_EXTRACTING = 7,
  STATE_PATCH_COPY_DATABASE = 8,
  STATE_PATCH_APPLY = 9,
  STATE_LOAD_CHECKSUM = 10,
  STATE_LOAD_CREATE_INDEX = 11,
  STATE_LOAD_PROCESS_INDEX = 12,
  STATE_LOAD_ADDITIONAL = 13,
  STATE_LOAD_WRITE_TO_OM = 14,
};
}  // namespace KxDbTransfer

// The transfer information record (only the field the database load sets).
struct KxDbTransferInfo_wt {
  std::uint32_t size = 0;
};

// Stand-in for the platform's transfer configuration cache: the progress
// state, the transfer information record and the bytes-done counter that a
// database load records. It keeps them in memory; the real cache publishes
// them to the configuration service. Thread-safe; the operations are
// virtual so that a test can watch the calls.
class KxDbTransferConfigurationCache {
 public:
  KxDbTransferConfigurationCache() = default;
  virtual ~KxDbTransferConfigurationCache() = default;
  KxDbTransferConfigurationCache(const KxDbTransferConfigurationCache&) = delete;
  KxDbTransferConfigurationCache& operator=(const KxDbTransferConfigurationCache&) = delete;

  virtual void SetState(const unsigned int& state);
  virtual unsigned int GetState() const;
  virtual void GetTransferInfo(KxDbTransferInfo_wt& info) const;
  virtual void SetTransferInfo(const KxDbTransferInfo_wt& info);
  virtual void SetBytesDone(const std::uint64_t& bytes);
  virtual std::uint64_t GetBytesDone() const;

 private:
  mutable std::mutex m_lock;
  unsigned int m_state = KxDbTransfer::STATE_IDLE;
  KxDbTransferInfo_wt m_info;
  std::uint64_t m_bytesDone = 0;
};

#endif
