#include "KxIPRangeIndex.h"

#include <arpa/inet.h>

#include <ostream>

#include "KxDBFormat.h"
#include "KxDiagManager.h"

using kstr::diag::KxDiagManager;

KxIPRangeIndex::KxIPRangeIndex() = default;

KxIPRangeIndex::KxIPRangeIndex(std::uint32_t type, long bufferSize)
    : KxIndex(type, bufferSize), m_inspectionName("FilteringService.Database.Index.IPRangeIndex." + std::to_string(type)) {
  KxDiagManager::AddInspectable(m_inspectionName, this);
}

KxIPRangeIndex::~KxIPRangeIndex() {
  if (!m_inspectionName.empty()) KxDiagManager::RemoveInspectable(m_inspectionName, this);
}

void KxIPRangeIndex::PrintSelf(std::ostream& stream, PrintSelfLevel level) {
  stream << "KxIPRangeIndex ";
  KxIndex::PrintSelf(stream, level);
}

void KxIPRangeIndex::IndexIPs(const std::vector<std::pair<unsigned int, unsigned int>>& ipRanges,
                              std::uint32_t siteOffset) {
  for (const auto& r : ipRanges) AddToIndex(Entry(IPRangeIndexKey_t{r.first, r.second}, htonl(siteOffset)));
}

// The template's bisection with containment as the match: ranges are sorted
// by their first address, so with overlapping ranges the first containing
// range on the bisection path wins.
bool KxIPRangeIndex::FindIp(const unsigned int& searchIp, unsigned int& siteOffset) {
  Reference ref;
  if (!BinarySearch(searchIp, ref)) return false;
  KxDBFormat::Skip(ref, 8);
  siteOffset = KxDBFormat::ReadLong(ref);
  return true;
}
