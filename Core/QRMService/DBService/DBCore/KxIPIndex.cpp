/*
 * Stores 32-bit addresses as index keys with the offset of their site record as value, and reads
 * that offset back for a searched address.
 */
#include "KxIPIndex.h"

#include <arpa/inet.h>

#include <ostream>

#include "KxDBFormat.h"
#include "KxDiagManager.h"

using kstr::diag::KxDiagManager;

KxIPIndex::KxIPIndex() = default;

KxIPIndex::KxIPIndex(std::uint32_t type, long bufferSize)
    : KxIndex(type, bufferSize), m_inspectionName("FilteringService.Database.Index.IPIndex." + std::to_string(type)) {
  KxDiagManager::AddInspectable(m_inspectionName, this);
}

KxIPIndex::~KxIPIndex() {
  if (!m_inspectionName.empty()) KxDiagManager::RemoveInspectable(m_inspectionName, this);
}

void KxIPIndex::PrintSelf(std::ostream& stream, PrintSelfLevel level) {
  stream << "KxIPIndex ";
  KxIndex::PrintSelf(stream, level);
}

void KxIPIndex::IndexIPs(const std::vector<unsigned int>& ips, std::uint32_t siteOffset) {
  // The index writes values as raw memory, so the offset is put in network order here.
  for (unsigned int ip : ips) AddToIndex(Entry(ip, htonl(siteOffset)));
}

bool KxIPIndex::FindIp(const unsigned int& searchIp, unsigned int& siteOffset) {
  Reference ref;
  if (!BinarySearch(searchIp, ref)) return false;
  // BinarySearch leaves ref at the start of the entry, so the 4 key bytes come first.
  KxDBFormat::Skip(ref, 4);
  siteOffset = KxDBFormat::ReadLong(ref);
  return true;
}
