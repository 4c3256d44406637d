/*
 * Turns the site records of an open database into five index files: it initialises them, feeds
 * them from one pass over the lists, then finalises, maps and verifies them. Records are read
 * straight from the stream in the order KxMasterDbBuilder::EncodeSite writes them, so one field
 * read out of turn puts all later reads off. The addresses of a site are held in vectors until its
 * names are consumed, because only then is the offset known that they are indexed with.
 */
#ifndef KXINDEXBUILDFORTESTS_H
#define KXINDEXBUILDFORTESTS_H

// Test-only: walks the site lists of an open database the way the index
// build does and feeds the five indexes. Header-only so that the builder
// library itself does not depend on the filtering service library; include
// it only from test binaries that link both.

#include <array>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "KxDBDatabaseField.h"
#include "KxDBInputFile.h"
#include "KxHostnameIndex.h"
#include "KxIPIndex.h"
#include "KxIPRangeIndex.h"
#include "KxIPv6Index.h"
#include "KxSiteIndex.h"

namespace kxdbgen {
namespace fortests {

struct Indexes {
  explicit Indexes(unsigned type) : ip(type), range(type), host(type), site(type) {}
  KxIPIndex ip;
  KxIPRangeIndex range;
  KxHostnameIndex host;
  KxSiteIndex site;
  KxIPv6Index v6;
};

// Reads what KxDbByteWriter::Compact writes, so it moves the stream by one byte or by five.
inline unsigned ReadCompact(KxEncryptedInputFile& in) {
  KxDBDatabaseExtValue<unsigned int, unsigned char> v;
  v.Read(in);
  return v.GetValue();
}

inline unsigned ReadU32(KxEncryptedInputFile& in) {
  KxDBLongFieldType v;
  v.Read(in);
  return v.GetValue();
}

inline unsigned short ReadU16(KxEncryptedInputFile& in) {
  KxDBShortFieldType v;
  v.Read(in);
  return v.GetValue();
}

// Builds "<prefix>IP.idx", "<prefix>IPRange.idx", "<prefix>Hostname.idx",
// "<prefix>Site.idx" and "<prefix>IPv6.idx" and maps them.
inline void BuildAndMap(KxDBInputFile& db, Indexes& idx, bool encrypted, unsigned checksum, unsigned memory,
                        const std::string& prefix = "") {
  unsigned siteCount = 0;
  db.GetSiteCount(siteCount);
  const unsigned version = db.GetCurrentVersion();
  // Version, site count and checksum given here must be the ones handed to Verify at the end.
  idx.ip.InitializeFile(KxPath(prefix + "IP.idx"), encrypted, version, siteCount, checksum, memory);
  idx.range.InitializeFile(KxPath(prefix + "IPRange.idx"), encrypted, version, siteCount, checksum, memory);
  idx.host.InitializeFile(KxPath(prefix + "Hostname.idx"), encrypted, version, siteCount, checksum, memory);
  idx.site.InitializeFile(KxPath(prefix + "Site.idx"), encrypted, version, siteCount, checksum, 0);
  idx.v6.InitializeFile(KxPath(prefix + "IPv6.idx"), encrypted, version, siteCount, checksum, memory);
  KxEncryptedInputFile& in = db.GetInputStream();
  for (unsigned short list : {static_cast<unsigned short>(295), static_cast<unsigned short>(305)}) {
    const KxDBDirectoryEntryType* e = db.GetDirectoryEntry(list);
    // A list may be absent: the builder leaves 305 out when it has no sites and was not asked for.
    if (!e) continue;
    db.SetFilePosition(e->m_headerOffset.GetValue());
    const unsigned sites = ReadU32(in);
    for (unsigned i = 0; i < sites; ++i) {
      // The markers show at once when the stream has lost its place, before wrong counts are taken
      // for sizes.
      if (ReadU16(in) != 0x7AC0) throw std::runtime_error("bad host marker");
      // The count comes first and sizes the vector; a count of 0 leaves it empty and nothing more
      // is read for it.
      std::vector<unsigned> ips(ReadCompact(in));
      for (unsigned& a : ips) a = ReadU32(in);
      std::vector<IPv6IndexKey_t> v6(ReadCompact(in));
      for (IPv6IndexKey_t& k : v6) {
        if (in.Read(reinterpret_cast<char*>(k.data), 16) != 16) throw std::runtime_error("short IPv6 address");
      }
      std::vector<std::pair<unsigned, unsigned>> ranges(ReadCompact(in));
      for (auto& r : ranges) {
        r.first = ReadU32(in);
        r.second = ReadU32(in);
      }
      idx.host.IndexDomainsAndHostnames(in);
      // The call above has consumed the names, so the stream now stands on the site marker. Tell
      // must come before the marker is read; the value is the one SiteOffsets reports.
      const unsigned siteOffset = static_cast<unsigned>(in.Tell());
      idx.ip.IndexIPs(ips, siteOffset);
      idx.v6.IndexIPs(v6, siteOffset);
      idx.range.IndexIPs(ranges, siteOffset);
      if (ReadU16(in) != 0xBE11) throw std::runtime_error("bad site marker");
      // The size of the site data is read only to get past it. IndexFilenames starts at the
      // protocol count and has to stop where the next host marker begins.
      ReadCompact(in);
      idx.site.IndexFilenames(in);
    }
  }
  // The files must be finished before Map opens them.
  idx.ip.FinalizeFile();
  idx.range.FinalizeFile();
  idx.host.FinalizeFile();
  idx.site.FinalizeFile();
  idx.v6.FinalizeFile();
  idx.ip.Map(prefix + "IP.idx", 512, 1 << 20, encrypted, true);
  idx.range.Map(prefix + "IPRange.idx", 512, 1 << 20, encrypted, true);
  idx.host.Map(prefix + "Hostname.idx", 512, 1 << 20, encrypted, true);
  idx.site.Map(prefix + "Site.idx", 512, 1 << 20, encrypted, true);
  idx.v6.Map(prefix + "IPv6.idx", 512, 1 << 20, encrypted, true);
  idx.ip.Verify(version, siteCount, checksum);
  idx.range.Verify(version, siteCount, checksum);
  idx.host.Verify(version, siteCount, checksum);
  idx.site.Verify(version, siteCount, checksum);
  idx.v6.Verify(version, siteCount, checksum);
}

// Copies the bytes in network order, the form in which BuildAndMap reads its keys from the file.
inline IPv6IndexKey_t V6(const std::array<std::uint8_t, 16>& bytes) {
  IPv6IndexKey_t k;
  std::memcpy(k.data, bytes.data(), 16);
  return k;
}

}  // namespace fortests
}  // namespace kxdbgen

#endif
