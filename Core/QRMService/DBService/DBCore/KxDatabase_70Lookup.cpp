// URL lookup of the version-7 database object.
#include <cctype>
#include <ostream>

#include "KxDatabase_70.h"
#include "KxUrl.h"

using namespace kstr::diag;

namespace {

// Per-thread working lists of a lookup: cleared per call, their capacity
// kept, so a warm lookup allocates nothing.
struct LookupScratch {
  // Find holds filename and name across its nested calls, which fill the lists below. A helper
  // that reused a buffer still held by its caller would change that caller's data.
  std::string filename;
  std::string name;
  KxCategoryListType tldCats;
  KxCategoryListType siteCats;
  std::vector<HostnameIndexValue_t> hostEntries;
  std::vector<HostnameIndexValue_t> domainEntries;
  KxSiteIndex::substringRangeList_t ranges;
};

LookupScratch& Scratch() {
  thread_local LookupScratch scratch;
  return scratch;
}

// The category numbers of a debug record, each as a signed number and a blank.
struct CategoriesText {
  const KxCategoryListType& cats;
};

std::ostream& operator<<(std::ostream& os, const CategoriesText& t) {
  for (unsigned short c : t.cats) os << static_cast<short>(c) << " ";
  return os;
}

}  // namespace

// Adds the URL's categories to those already in the list. The URL's own service is tried first and
// http second, but the second pass runs only while the list is empty, so a caller that passes a
// filled list gets one pass. Within a pass the full hostname comes first, then its parents, then
// top-level-domain categories, then the address.
void KxDatabase_70::Find(const KxUrl& url, KxCategoryListType& categories, KxAttributeListType& /*attributes*/) {
  LookupScratch& scratch = Scratch();
  const std::string& host = url.getHostname();
  std::string& filename = scratch.filename;
  filename.assign(url.getFilename());
  // The stored names are compared with this lowered copy. The cast is needed because std::tolower
  // is undefined for negative values other than EOF, and bytes from 0x80 up are negative where
  // char is signed.
  for (char& c : filename) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::uint16_t service = static_cast<std::uint16_t>(url.getServiceType());
  const std::uint16_t services[2] = {service, KxUrl::KX_SERVICE_HTTP};
  const int serviceCount = service == KxUrl::KX_SERVICE_HTTP ? 1 : 2;

  for (int i = 0; i < serviceCount; ++i) {
    const std::uint16_t s = services[i];
    KxCategoryListType& tldCats = scratch.tldCats;
    tldCats.clear();
    std::uint32_t siteOffsetHost = 0;
    bool found = FindHostname(host, filename, s, categories, tldCats, siteOffsetHost, true);
    if (!found) {
      std::string& name = scratch.name;
      name.assign(host);
      // For w.x.y.z this tries x.y.z, y.z and z, and stops at the first one with categories. A
      // name without a dot has no parent, so the loop ends at once.
      for (;;) {
        const size_t dot = name.find('.');
        if (dot == std::string::npos) break;
        name.erase(0, dot + 1);
        found = FindHostname(name, filename, s, categories, tldCats, siteOffsetHost, false);
        if (found) break;
      }
    }
    // Top-level-domain categories are the weakest result: with 99 already in the list they are
    // dropped, with an empty list they become the answer.
    if (categories.empty() && !tldCats.empty()) {
      categories.assign(tldCats.begin(), tldCats.end());
      tldCats.clear();
    }
    if ((!found && tldCats.empty()) || m_supplementalIPLookup) FindIP(url, filename, s, categories, siteOffsetHost);
    if (!categories.empty()) break;
  }
  RemoveDuplicateCategories(categories);
  DIAG_LOG(m_lookupLogger, LV_DEBUG,
           "KxDatabase_70::Find: " << (m_type == KX_DDB_TYPE_MAIN ? "DDB" : "RTXU") << " num cats "
                                   << categories.size() << ": " << CategoriesText{categories});
}

void KxDatabase_70::FindRegex(const KxUrl& url, KxCategoryListType& categories) const {
  m_patternMap.findMatches(url.getUnescapedUrl(), categories);
}

void KxDatabase_70::GetRegexCategories(KxCategoryListType& categories) const { m_patternMap.getCategories(categories); }

void KxDatabase_70::GetCategoriesForIP(const KxUrl&, KxCategoryListType& categories) {
  DIAG_LOG(m_lookupLogger, LV_WARN, "KxDatabase_70::GetCategoriesForIP: not supported in Varquell.");
  categories.clear();
}

// Reads a count and then that many two-byte numbers; zeros are read but not stored. The result
// speaks of the whole list, so callers clear it first, or old contents would pass for a find.
bool KxDatabase_70::ReadCategories(Reference& ref, KxCategoryListType& list) {
  const unsigned int n = KxDBFormat::ReadExtValue(ref);
  for (unsigned int i = 0; i < n; ++i) {
    const unsigned short c = KxDBFormat::ReadShort(ref);
    if (c != 0) list.push_back(c);
  }
  return !list.empty();
}

bool KxDatabase_70::FindHostname(const std::string& hostname, const std::string& filename, std::uint16_t protocol,
                                 KxCategoryListType& cats, KxCategoryListType& tldCats,
                                 std::uint32_t& siteOffsetHost, bool fullHostname) {
  // A hostname ending in a dot leaves an empty name once Find has stripped its last label.
  if (hostname.empty()) return false;
  LookupScratch& scratch = Scratch();
  std::vector<HostnameIndexValue_t>& hosts = scratch.hostEntries;
  std::vector<HostnameIndexValue_t>& domains = scratch.domainEntries;
  hosts.clear();
  domains.clear();
  m_hostnameIndex.Find(hostname, domains, hosts);
  // Hostname-kind entries hold for the exact name only: one for y.z must not answer for x.y.z, so
  // for a parent just the domain and top-level-domain entries count.
  if (!fullHostname) hosts.clear();
  const std::uint64_t total = hosts.size() + domains.size();
  if (total == 0) return false;
  m_hostnameLookups.Add(1);
  m_hostnameOffsets.Add(total);
  m_peakHostnameOffsets.Raise(total);

  bool found = false;
  std::uint64_t tried = 0;
  // Hostname-kind entries first, then the domain and top-level-domain ones.
  for (const std::vector<HostnameIndexValue_t>* group : {&hosts, &domains}) {
    for (const HostnameIndexValue_t& entry : *group) {
      KxCategoryListType& list = entry.type == KxHostnameIndex::KX_TLD ? tldCats : cats;
      if (LookupHostname(entry, hostname, filename, protocol, list)) {
        siteOffsetHost = entry.siteOffset;
        found = true;
        break;
      }
      ++tried;
    }
    if (found) break;
  }
  m_hostnameCollisionResolutions.Add(tried);
  m_peakCollisionResolutions.Raise(tried);
  if (cats.empty() && tldCats.empty()) {
    DIAG_LOG(m_lookupLogger, LV_DEBUG, "KxDatabase_70::FindHostname: offsets but no data for hostname " << hostname);
  }
  return found;
}

bool KxDatabase_70::LookupHostname(const HostnameIndexValue_t& offsets, const std::string& hostname,
                                   const std::string& filename, std::uint16_t protocol, KxCategoryListType& cats) {
  Reference ref;
  m_siteData.Get(offsets.hostOffset, ref);
  // An index entry alone does not prove that the name is the same, so the stored hostname is
  // compared before the site is read.
  if (KxDBFormat::CompareUrlHostname(hostname, ref, true) != 0) {
    DIAG_LOG(m_lookupLogger, LV_DEBUG, "KxDatabase_70::LookupHostname: hostname " << hostname << " not found.");
    return false;
  }
  m_siteData.Get(offsets.siteOffset, ref);
  return LookupSite(ref, filename, protocol, cats);
}

// Appends the categories of the first protocol entry with this service, which decides even when it
// yields nothing. A filename match replaces the site's own categories: a site with 10 and a
// filename a with 21 gives 21 for a/c and 10 for zz.
bool KxDatabase_70::LookupSite(Reference& ref, const std::string& filename, std::uint16_t protocol,
                               KxCategoryListType& cats) {
  KxDBFormat::Skip(ref, 2);
  KxDBFormat::ReadExtValue(ref);
  const unsigned int entries = KxDBFormat::ReadExtValue(ref);
  for (unsigned int i = 0; i < entries; ++i) {
    const unsigned int length = KxDBFormat::ReadExtValue(ref);
    // The length counts from just behind itself, so next must be taken before the service is read.
    // It leads past an entry whose contents are not parsed.
    const std::uint32_t next = ref.GetPosition() + length;
    const unsigned short service = KxDBFormat::ReadShort(ref);
    if (service == protocol) {
      KxCategoryListType& e = Scratch().siteCats;
      e.clear();
      if (!ReadCategories(ref, e)) {
        DIAG_LOG(m_lookupLogger, LV_DEBUG, "KxDatabase_70::LookupSite: found no categories.");
      }
      // Runs even when the site entry has no categories, since a filename may carry its own. A
      // matching filename without any empties the list, and the site then counts as not found.
      if (!filename.empty()) LookupFilename(ref, filename, e);
      cats.insert(cats.end(), e.begin(), e.end());
      return !e.empty();
    }
    m_siteData.Get(next, ref);
  }
  DIAG_LOG(m_lookupLogger, LV_DEBUG, "KxDatabase_70::LookupSite: protocol " << protocol << " not found.");
  return false;
}

bool KxDatabase_70::LookupFilename(Reference& ref, const std::string& filename, KxCategoryListType& cats) {
  const unsigned int n = KxDBFormat::ReadExtValue(ref);
  if (n >= static_cast<unsigned int>(KxSiteIndex::s_minEntriesForIndexing)) {
    m_binaryFilenameSearches.Add(1);
    return LookupFilenameBinary(ref, filename, n, cats);
  }
  m_linearFilenameSearches.Add(1);
  return LookupFilenameLinear(ref, filename, 0, n, cats);
}

// Scans from firstIndex up to but not including lastIndex, with ref on the first entry. Comparison
// 0 also covers a stored name that is a prefix of the query: for a/b/c/d.html the entries a, a/b
// and a/b/c match in turn, and each replaces the categories of the one before. The names must be
// sorted, since the scan stops at the first one behind the query.
bool KxDatabase_70::LookupFilenameLinear(Reference& ref, const std::string& filename, std::int64_t firstIndex,
                                         std::int64_t lastIndex, KxCategoryListType& cats) {
  bool result = false;
  for (std::int64_t i = firstIndex; i < lastIndex; ++i) {
    const std::uint32_t q = ref.GetPosition();
    const unsigned int k = KxDBFormat::ReadExtValue(ref);
    const std::uint32_t afterLength = ref.GetPosition();
    m_siteData.Get(q, ref);
    const int c = KxDBFormat::CompareUrlFilename(filename, ref);
    if (c < 0) return result;
    if (c == 0) {
      cats.clear();
      if (!ReadCategories(ref, cats)) {
        DIAG_LOG(m_filenameLookupLogger, LV_DEBUG, "KxDatabase_70::LookupFilenameLinear found no categories.");
      }
      result = !cats.empty();
      continue;
    }
    m_siteData.Get(afterLength + k, ref);
    const unsigned int m = KxDBFormat::ReadExtValue(ref);
    KxDBFormat::Skip(ref, 2ull * m);
  }
  return result;
}

// Bisects the offset list that the site index keeps for these filenames. The position of ref, just
// behind the filename count, is the key to that list, so it must not move before the call. Without
// a list the linear scan starts from the same position.
bool KxDatabase_70::LookupFilenameBinary(Reference& ref, const std::string& filename, std::uint32_t stringCount,
                                         KxCategoryListType& cats) {
  KxSiteIndex::substringRangeList_t& ranges = Scratch().ranges;
  ranges.clear();
  Reference offsets;
  std::uint32_t count = 0;
  m_siteIndex.GetIndexOffsets(ref.GetPosition(), count, offsets, &ranges);
  if (count == 0) {
    m_linearFilenameSearches.Add(1);
    return LookupFilenameLinear(ref, filename, 0, stringCount, cats);
  }
  if (!ranges.empty()) {
    m_modifiedBinaryFilenameSearches.Add(1);
    return LookupFilenameBinary(ref, filename, count, offsets, ranges, cats);
  }
  m_binaryFilenameSearches.Add(1);
  KxMappedMemoryManager& index = m_siteIndex.GetMemory();
  const std::uint32_t base = offsets.GetPosition();
  std::int64_t lo = 0, hi = static_cast<std::int64_t>(count) - 1;
  bool found = false;
  std::uint32_t remembered = 0;
  while (lo <= hi) {
    const std::int64_t mid = (lo + hi) / 2;
    index.Get(static_cast<unsigned int>(base + 4 * mid), offsets);
    m_siteData.Get(KxDBFormat::ReadLong(offsets), ref);
    const int c = KxDBFormat::CompareUrlFilename(filename, ref);
    if (c < 0) {
      hi = mid - 1;
    } else {
      // A match does not end the search. A longer prefix can only stand further right, so the
      // place of these categories is kept and the right half is searched.
      if (c == 0) {
        found = true;
        remembered = ref.GetPosition();
      }
      lo = mid + 1;
    }
  }
  offsets.Release();
  if (!found) return false;
  m_siteData.Get(remembered, ref);
  cats.clear();
  if (!ReadCategories(ref, cats)) {
    DIAG_LOG(m_filenameLookupLogger, LV_DEBUG, "KxDatabase_70::LookupFilenameBinary found no categories.");
  }
  return !cats.empty();
}

// Bisects a list in which some runs of neighbours share a prefix. There the order alone is not
// enough: among a, a/b and a/b/c, the query a/a sorts before a/b yet matches a. A run that holds
// the middle is therefore scanned from its start and, without a result, skipped as a whole: with
// the middle at 6 in a run 4 to 9, a smaller query goes on with hi 3, a larger one with lo 10.
bool KxDatabase_70::LookupFilenameBinary(Reference& ref, const std::string& filename, std::uint32_t offsetListCount,
                                         Reference& offsetsRef,
                                         const KxSiteIndex::substringRangeList_t& substrRangeList,
                                         KxCategoryListType& cats) {
  KxMappedMemoryManager& index = m_siteIndex.GetMemory();
  const std::uint32_t base = offsetsRef.GetPosition();
  std::int32_t hi = static_cast<std::int32_t>(offsetListCount) - 1;
  if (hi < 0) return false;
  std::int32_t lo = 0;
  bool found = false;
  do {
    const std::int32_t mid = (lo + hi) / 2;
    index.Get(base + 4u * static_cast<std::uint32_t>(mid), offsetsRef);
    m_siteData.Get(KxDBFormat::ReadLong(offsetsRef), ref);
    const int c = KxDBFormat::CompareUrlFilename(filename, ref);
    std::uint32_t start = 0, end = 0;
    const bool inRange = SubstringRangeLookup(static_cast<std::uint32_t>(mid), substrRangeList, start, end);
    if (c == 0) {
      cats.clear();
      if (!ReadCategories(ref, cats)) {
        DIAG_LOG(m_filenameLookupLogger, LV_DEBUG, "KxDatabase_70::LookupFilenameBinary found no categories.");
      }
      found = true;
    }
    if (inRange) {
      index.Get(base + 4u * start, offsetsRef);
      m_siteData.Get(KxDBFormat::ReadLong(offsetsRef), ref);
      // The run's end is inclusive and the scan's is not, hence the added 1. A longer match behind
      // mid replaces the one read above.
      if (LookupFilenameLinear(ref, filename, start, static_cast<std::int64_t>(end) + 1, cats)) return !cats.empty();
    }
    if (c == 0) break;
    if (c > 0) {
      lo = inRange ? static_cast<std::int32_t>(end) + 1 : mid + 1;
    } else {
      hi = inRange ? static_cast<std::int32_t>(start) - 1 : mid - 1;
    }
  } while (lo <= hi);
  return found ? !cats.empty() : false;
}

// Finds the first range that ends at or behind n, then checks that it has started; the ranges must
// be sorted and must not overlap. With 2 to 4 and 7 to 9, n = 8 gives 7 to 9. For n = 5 the search
// also lands on the second range, which starts too late, so the result is false and both bounds
// stay 0xFFFFFFFF.
bool KxDatabase_70::SubstringRangeLookup(std::uint32_t n, const KxSiteIndex::substringRangeList_t& substrRangeList,
                                         std::uint32_t& min, std::uint32_t& max) {
  min = max = 0xFFFFFFFF;
  size_t lo = 0, hi = substrRangeList.size();
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (substrRangeList[mid].endIndex < n) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == substrRangeList.size() || substrRangeList[lo].startIndex > n) return false;
  min = substrRangeList[lo].startIndex;
  max = substrRangeList[lo].endIndex;
  return true;
}

// Looks up an exact IPv4 address first and its range only if that gave no categories; other
// addresses have a single index. An offset equal to siteOffsetHost is a site whose categories the
// name lookup has already added, so it counts as found without being read again.
bool KxDatabase_70::FindIP(const KxUrl& url, const std::string& filename, std::uint16_t protocol,
                           KxCategoryListType& cats, std::uint32_t siteOffsetHost) {
  const KxInetAddress& address = url.getIpAddressReference();
  if (!address.IsV4()) {
    unsigned int offset = 0;
    if (!m_ipv6Index.FindIp(address, offset)) return false;
    if (offset == siteOffsetHost) {
      DIAG_LOG(m_lookupLogger, LV_INFO,
               "KxDatabase_70::FindIP: IP offset matches site offset 0x" << std::hex << siteOffsetHost);
      return true;
    }
    return LookupIP(offset, filename, protocol, cats);
  }
  const unsigned int ip = address.GetIpAddress(false);
  unsigned int ipOffset = 0;
  if (m_ipIndex.FindIp(ip, ipOffset)) {
    if (ipOffset == siteOffsetHost) {
      DIAG_LOG(m_lookupLogger, LV_INFO,
               "KxDatabase_70::FindIP: IP offset matches site offset 0x" << std::hex << siteOffsetHost);
      return true;
    }
    if (LookupIP(ipOffset, filename, protocol, cats)) return true;
  }
  unsigned int rangeOffset = 0;
  if (!m_ipRangeIndex.FindIp(ip, rangeOffset)) return false;
  if (rangeOffset == siteOffsetHost) {
    DIAG_LOG(m_lookupLogger, LV_INFO,
             "KxDatabase_70::FindIP: IP range offset matches site offset 0x" << std::hex << rangeOffset);
    return true;
  }
  if (rangeOffset != ipOffset) return LookupIP(rangeOffset, filename, protocol, cats);
  return false;
}

bool KxDatabase_70::LookupIP(std::uint32_t fileOffset, const std::string& filename, std::uint16_t protocol,
                             KxCategoryListType& cats) {
  Reference ref;
  m_siteData.Get(fileOffset, ref);
  return LookupSite(ref, filename, protocol, cats);
}

// Keeps first occurrences in order: 12, 13, 12, 14, 13 becomes 12, 13, 14. Compacting in place
// works because kept never runs ahead of i. A list above 8 is logged with its size before
// duplicates go, but not cut.
void KxDatabase_70::RemoveDuplicateCategories(KxCategoryListType& list) {
  if (list.size() > 8) {
    DIAG_LOG(m_lookupLogger, LV_WARN,
             "KxDatabase_70::RemoveDuplicateCategories: more than 8 cats in the list: " << list.size());
  }
  size_t kept = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    bool seen = false;
    for (size_t j = 0; j < kept && !seen; ++j) seen = list[j] == list[i];
    if (!seen) list[kept++] = list[i];
  }
  list.resize(kept);
}
