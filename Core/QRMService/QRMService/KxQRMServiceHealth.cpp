/*
 * Gathers one health report on each call and sends it through m_serverProxy as a list of key and
 * value texts. Machine figures come through small query methods, which a subclass can override to
 * script them. A figure that can't be had is left out of the list.
 */
#include <sstream>
#include <vector>

#include "CASBAgent.h"
#include "KxCatEngineAgent.h"
#include "KxDiskInfo.h"
#include "KxException.h"
#include "KxMemInfo.h"
#include "KxQRMService.h"
#include "KxUniqueID.h"

namespace {

template <class T>
KxWString Number(T value) {
  std::wostringstream os;
  os << value;
  return os.str();
}

}  // namespace

void KxQRMService::QueryDiskSpace(std::uint64_t& total, std::uint64_t& free) {
  KxDiskInfo::GetFreeDiskSpace(".", total, free);
}

void KxQRMService::QueryMemory(KXMEMINFO& info) {
  KxMemInfo mem;
  mem.GetGlobalMemoryStatus(info);
}

float KxQRMService::QueryCpuLoad() { return m_cpuInfo.GetAvgCpuLoad(); }

void KxQRMService::ReportHealth() {
  const KxWString uid = KxUniqueID::GetUIDInstance()->GetQRMServerUID();
  std::vector<KxHealthDataItem_t> items;

  try {
    std::uint64_t total = 0, free = 0;
    // Both items are added after the query, so a throw drops the two together.
    QueryDiskSpace(total, free);
    // The shift turns bytes into KB: 10737418240 becomes 10485760.
    items.push_back({L"TOTAL_DISK_SPACE_KB", Number(total >> 10)});
    items.push_back({L"FREE_DISK_SPACE_KB", Number(free >> 10)});
  } catch (const KxException& e) {
    DIAG_LOG(m_logger, kstr::diag::LV_WARN, "Error in GetFreeDiskSpace: " << e.what());
  }

  KXMEMINFO info;
  QueryMemory(info);
  items.push_back({L"TOTAL_PHYSICAL_MEMORY_KB", Number(info.TotalPhysical >> 10)});
  items.push_back({L"FREE_PHYSICAL_MEMORY_KB", Number(info.AvailPhysical >> 10)});

  const float load = QueryCpuLoad();
  // A load of -1 or lower means there is no sample, as on the sampler's first call.
  if (load > -1.0f) items.push_back({L"CPU_USAGE_PCT", Number(load)});

  // Agents are absent before a successful start and after shutdown.
  if (KxCatEngineAgent* engine = KxCatEngineAgent::itself()) items.push_back(engine->GetHealthData());
  if (CASBAgent* casb = CASBAgent::itself()) {
    items.push_back(casb->GetAgentHealthData());
    items.push_back(casb->GetDBDownloadHealthData());
  }

  m_serverProxy->ReportHealth(uid, items);
}
