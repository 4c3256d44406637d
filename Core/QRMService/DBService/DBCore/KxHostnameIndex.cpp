/*
 * Builds and searches an index that leads from the hash of a domain or host name to offsets in the
 * database file. IndexDomainsAndHostnames reads three name lists into temporary entries and then
 * adds them through WriteDomainList. FindHostname and FindDomain both go through Find, which
 * depends on equal keys lying next to each other. Only hashes are compared, so a different name
 * with the same hash is returned too.
 */
#include "KxHostnameIndex.h"

#include <arpa/inet.h>

#include <ostream>

#include "KxDBDatabaseField.h"
#include "KxDBFormat.h"
#include "KxDiagManager.h"
#include "KxEncryptedInputFile.h"
#include "KxLookup3.h"
#include "cKXException.h"

using kstr::diag::KxDiagManager;

KxHostnameIndex::KxHostnameIndex() = default;

KxHostnameIndex::KxHostnameIndex(std::uint32_t type, long bufferSize)
    : KxIndex(type, bufferSize), m_inspectionName("FilteringService.Database.Index.HostnameIndex." + std::to_string(type)) {
  KxDiagManager::AddInspectable(m_inspectionName, this);
}

KxHostnameIndex::~KxHostnameIndex() {
  // The default constructor registers nothing and leaves the name empty.
  if (!m_inspectionName.empty()) KxDiagManager::RemoveInspectable(m_inspectionName, this);
}

void KxHostnameIndex::PrintSelf(std::ostream& stream, PrintSelfLevel level) {
  stream << "KxHostnameIndex ";
  KxIndex::PrintSelf(stream, level);
}

void KxHostnameIndex::IndexDomainList(KxEncryptedInputFile& input, TempEntryList_t& indexData) {
  KxDBDatabaseExtValue<unsigned int, unsigned char> count;
  count.Read(input);
  // Every name takes at least its one-byte length.
  if (count.GetValue() > input.BytesLeft()) {
    throw cKXException("KxDBDatabaseField::Read()", "Couldn't read raw data.", "", 0);
  }
  // Reserving after the check keeps a damaged count from claiming room for more entries than the
  // file has bytes left.
  indexData.reserve(count.GetValue());
  std::string name;
  for (unsigned int i = 0; i < count.GetValue(); ++i) {
    // Taken before the read, so the offset points at the string's length, not at its first
    // character.
    const std::uint32_t offset = static_cast<std::uint32_t>(input.Tell());
    name.clear();
    input.ReadString(name);
    // Find must use the same hash function and start value 0, or stored names would not match.
    indexData.push_back({hashlittle(name.data(), name.size(), 0), offset});
  }
}

void KxHostnameIndex::WriteDomainList(const TempEntryList_t& indexData, std::uint32_t siteOffset, DomainType type) {
  for (const TempIndexEntry_t& e : indexData) {
    HostnameIndexValue_t value;
    value.hostOffset = htonl(e.offset);
    value.siteOffset = htonl(siteOffset);
    value.type = type;
    AddToIndex(Entry(e.hash, value));
  }
}

void KxHostnameIndex::IndexDomainsAndHostnames(KxEncryptedInputFile& input) {
  TempEntryList_t domains, hostnames, tlds;
  IndexDomainList(input, domains);
  IndexDomainList(input, hostnames);
  IndexDomainList(input, tlds);
  // All three lists must be read first: the position behind the last one is the site offset that
  // each entry carries.
  const std::uint32_t siteOffset = static_cast<std::uint32_t>(input.Tell());
  WriteDomainList(domains, siteOffset, KX_DOMAIN);
  WriteDomainList(hostnames, siteOffset, KX_HOSTNAME);
  WriteDomainList(tlds, siteOffset, KX_TLD);
}

std::uint32_t KxHostnameIndex::ReadEntry(Reference& ref, std::vector<HostnameIndexValue_t>& domainOffsets,
                                         std::vector<HostnameIndexValue_t>& hostnameOffsets) {
  HostnameIndexValue_t value;
  value.hostOffset = KxDBFormat::ReadLong(ref);
  value.siteOffset = KxDBFormat::ReadLong(ref);
  value.type = *ref;
  ++ref;
  // Only hostnames are kept apart; KX_TLD entries join the domains.
  if (value.type == KX_HOSTNAME) {
    hostnameOffsets.push_back(value);
  } else {
    domainOffsets.push_back(value);
  }
  return value.hostOffset;
}

bool KxHostnameIndex::Find(const std::string& hostname, std::vector<HostnameIndexValue_t>& domainOffsets,
                           std::vector<HostnameIndexValue_t>& hostnameOffsets) {
  const unsigned int key = hashlittle(hostname.data(), hostname.size(), 0);
  const std::uint64_t end = s_indexHeaderSize + static_cast<std::uint64_t>(s_entrySize) * m_size;
  Reference ref;
  if (!BinarySearch(key, ref)) return false;
  // Kept for the backward walk, because the search may land anywhere in a run of equal keys. With
  // keys 5 9 9 9 12 and a hit on the second 9, the first loop takes the second and third 9 and the
  // backward loop takes the first.
  const std::uint32_t found = ref.GetPosition();
  KxDBFormat::ReadLong(ref);  // the key
  for (;;) {
    ReadEntry(ref, domainOffsets, hostnameOffsets);
    // Tested before the next key is read, so the walk does not run past the last entry.
    if (ref.IsNull() || ref.GetPosition() >= end) break;
    if (KxDBFormat::ReadLong(ref) != key) break;
  }
  // Signed 64-bit, so stepping back from the first entry gives a value below the header size
  // instead of wrapping.
  for (std::int64_t pos = static_cast<std::int64_t>(found) - s_entrySize; pos >= s_indexHeaderSize;
       pos -= s_entrySize) {
    m_memory.Get(static_cast<unsigned int>(pos), ref);
    if (KxDBFormat::ReadLong(ref) != key) break;
    ReadEntry(ref, domainOffsets, hostnameOffsets);
  }
  return true;
}

bool KxHostnameIndex::FindHostname(const std::string& hostname, std::vector<HostnameIndexValue_t>& offsets) {
  std::vector<HostnameIndexValue_t> domains;
  bool found = Find(hostname, domains, offsets);
  if (found) offsets.insert(offsets.end(), domains.begin(), domains.end());
  return found;
}

bool KxHostnameIndex::FindDomain(const std::string& domain, std::vector<HostnameIndexValue_t>& offsets) {
  std::vector<HostnameIndexValue_t> hostnames;
  // The result is also true when only hostname entries matched, and offsets then gains nothing.
  return Find(domain, offsets, hostnames);
}
