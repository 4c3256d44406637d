#ifndef KXSIMDATABASESERVICES_H
#define KXSIMDATABASESERVICES_H

// Simulated services of the master database's bookkeeping, and the hook
// that sends a download notification.

#include <list>
#include <map>
#include <utility>
#include <vector>

#include "KxDatabaseConfigurationBase.h"
#include "KxDbTransferDownloadNotify.h"
#include "KxRealTimeUpdateLogBase.h"
#include "KxSimService.h"

// One database record per server id; an unknown id reads as a zero record
// with KX_SIM_NOT_FOUND.
class KxSimDatabaseConfiguration : public KxSimService<KxDatabaseConfigurationBase> {
 public:
  static KxSimDatabaseConfiguration& Instance();
  KxErrorCode GetDatabaseInfo(const KxWString& uid, KxDatabaseInfo_wt& info) override;
  KxErrorCode SetDatabaseInfo(const KxWString& uid, const KxDatabaseInfo_wt& info) override;
  // Test seam: true and `info` filled when a record exists for `uid`.
  bool Find(const KxWString& uid, KxDatabaseInfo_wt& info);
  void Reset() override;

 private:
  std::map<KxWString, KxDatabaseInfo_wt> m_records;
};

// Keeps every list of update records sent, with its server id.
class KxSimRealTimeUpdateLog : public KxSimService<KxRealTimeUpdateLogBase> {
 public:
  typedef std::pair<KxWString, std::list<RTULogRecord_wt>> Entry;
  static KxSimRealTimeUpdateLog& Instance();
  KxErrorCode LogRTU(const KxWString& serverId, const std::list<RTULogRecord_wt>& records) override;
  std::vector<Entry> Entries();
  void Reset() override;

 private:
  std::vector<Entry> m_entries;
};

// Sends a download notification with `mode` to the database transfer cache
// of server `uid`, as the policy server would. False when no cache of that
// uid exists.
bool KxSimSendDownloadNotify(const KxWString& uid, std::int32_t mode);

#endif
