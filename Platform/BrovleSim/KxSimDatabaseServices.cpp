/*
 * Simulates the database record service and the update log in memory, and passes download
 * notifications to a transfer cache. Each service call is recorded first, then a scripted code may
 * end it, and only then is the map or vector touched under m_simMutex. Find and Entries read the
 * same data without recording a call or asking for a scripted code.
 */
#include "KxSimDatabaseServices.h"

#include "KxDbTransferConfigurationCache.h"
#include "KxSimConfigServices.h"

KxSimDatabaseConfiguration& KxSimDatabaseConfiguration::Instance() {
  static KxSimDatabaseConfiguration* s = new KxSimDatabaseConfiguration();
  return *s;
}

KxErrorCode KxSimDatabaseConfiguration::GetDatabaseInfo(const KxWString& uid, KxDatabaseInfo_wt& info) {
  Record("GetDatabaseInfo " + makeString(uid));
  if (KxErrorCode c = Code("GetDatabaseInfo")) return c;
  std::lock_guard<std::mutex> g(m_simMutex);
  auto it = m_records.find(uid);
  if (it == m_records.end()) {
    // Clears whatever the caller passed in, so a stale version 3 reads as 0 after a miss. The
    // scripted failure above returns without this clearing.
    info = KxDatabaseInfo_wt();
    return KX_SIM_NOT_FOUND;
  }
  info = it->second;
  return 0;
}

KxErrorCode KxSimDatabaseConfiguration::SetDatabaseInfo(const KxWString& uid, const KxDatabaseInfo_wt& info) {
  Record("SetDatabaseInfo " + makeString(uid));
  if (KxErrorCode c = Code("SetDatabaseInfo")) return c;
  std::lock_guard<std::mutex> g(m_simMutex);
  // Replaces an earlier record of the same id.
  m_records[uid] = info;
  return 0;
}

bool KxSimDatabaseConfiguration::Find(const KxWString& uid, KxDatabaseInfo_wt& info) {
  std::lock_guard<std::mutex> g(m_simMutex);
  auto it = m_records.find(uid);
  if (it == m_records.end()) return false;
  info = it->second;
  return true;
}

void KxSimDatabaseConfiguration::Reset() {
  KxSimService::Reset();
  std::lock_guard<std::mutex> g(m_simMutex);
  m_records.clear();
}

KxSimRealTimeUpdateLog& KxSimRealTimeUpdateLog::Instance() {
  static KxSimRealTimeUpdateLog* s = new KxSimRealTimeUpdateLog();
  return *s;
}

KxErrorCode KxSimRealTimeUpdateLog::LogRTU(const KxWString& serverId, const std::list<RTULogRecord_wt>& records) {
  Record("LogRTU " + makeString(serverId));
  if (KxErrorCode c = Code("LogRTU")) return c;
  std::lock_guard<std::mutex> g(m_simMutex);
  // Appends, so repeated calls for one server stay separate entries in call order.
  m_entries.emplace_back(serverId, records);
  return 0;
}

std::vector<KxSimRealTimeUpdateLog::Entry> KxSimRealTimeUpdateLog::Entries() {
  std::lock_guard<std::mutex> g(m_simMutex);
  return m_entries;
}

void KxSimRealTimeUpdateLog::Reset() {
  KxSimService::Reset();
  std::lock_guard<std::mutex> g(m_simMutex);
  m_entries.clear();
}

bool KxSimSendDownloadNotify(const KxWString& uid, std::int32_t mode) {
  KxDbTransferDownloadNotify_wt notify;
  notify.uid = uid;
  notify.mode = mode;
  // The uid serves twice: it picks the receiving cache and also travels inside the message.
  return KxDbTransferConfigurationCache::DeliverDownloadNotify(uid, notify);
}
