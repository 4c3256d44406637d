// Print-self and inspection of the version-7 database object.
#include <ostream>
#include <sstream>

#include "KxDatabase_70.h"
#include "KxInspector.h"

namespace {

// Captures a member's PrintSelf output as one string, since the inspector takes a value per key
// rather than a stream. The level is fixed at eGeneral, so inspection never asks a member for its
// eDetails output. The name comes first, followed by a space even when it is empty.
template <class Member>
std::string Dump(const std::string& name, Member& member) {
  std::ostringstream s;
  s << name << " ";
  member.PrintSelf(s, KxPrintSelf::eGeneral);
  return s.str();
}

const char* BoolWord(bool b) { return b ? "true" : "false"; }

}  // namespace

// Shared by PrintSelf and HandleInspection, so both give the same names in the same order. The
// array size must match the list: a missing entry would leave a null name that both callers would
// then use as text. The counters are read one after another, so with lookups running the eight
// values are not a single snapshot.
std::array<KxDatabase_70::Counter, 8> KxDatabase_70::Counters() const {
  return {{{"m_linearFilenameSearches", m_linearFilenameSearches.Sum()},
           {"m_binaryFilenameSearches", m_binaryFilenameSearches.Sum()},
           {"m_modifiedBinaryFilenameSearches", m_modifiedBinaryFilenameSearches.Sum()},
           {"m_hostnameLookups", m_hostnameLookups.Sum()},
           {"m_hostnameOffsets", m_hostnameOffsets.Sum()},
           {"m_peakHostnameOffsets", m_peakHostnameOffsets.Max()},
           {"m_hostnameCollisionResolutions", m_hostnameCollisionResolutions.Sum()},
           {"m_peakCollisionResolutions", m_peakCollisionResolutions.Max()}}};
}

void KxDatabase_70::PrintSelf(std::ostream& stream, PrintSelfLevel level) {
  stream << "m_filename: " << m_filename << "\n";
  stream << "m_siteIndexFilename: " << m_siteIndexFilename.GetPath() << "\n";
  stream << "m_ipIndexFilename: " << m_ipIndexFilename.GetPath() << "\n";
  stream << "m_ipRangeIndexFilename: " << m_ipRangeIndexFilename.GetPath() << "\n";
  stream << "m_hostnameIndexFilename: " << m_hostnameIndexFilename.GetPath() << "\n";
  stream << "m_ipv6IndexFilename: " << m_ipv6IndexFilename.GetPath() << "\n";
  stream << "m_tempSiteIndexFilename: " << m_tempSiteIndexFilename.GetPath() << "\n";
  stream << "m_tempIpIndexFilename: " << m_tempIpIndexFilename.GetPath() << "\n";
  stream << "m_tempIpRangeIndexFilename: " << m_tempIpRangeIndexFilename.GetPath() << "\n";
  stream << "m_tempHostnameIndexFilename: " << m_tempHostnameIndexFilename.GetPath() << "\n";
  stream << "m_tempIpv6IndexFilename: " << m_tempIpv6IndexFilename.GetPath() << "\n";
  // Written as 1 or 0 by hand, so the text does not depend on the stream's boolalpha state.
  stream << "m_useStandalone: " << (m_useStandalone ? 1 : 0) << "\n";
  stream << "m_encrypted: " << (m_encrypted ? 1 : 0) << "\n";
  stream << "m_siteCount: " << m_siteCount << "\n";
  // boolalpha stays set on the stream, so any bool written to it afterwards also prints as a word
  // unless the flag is cleared.
  stream << "m_supplementalIPLookup: " << std::boolalpha << m_supplementalIPLookup << "\n";
  stream << "m_version: " << m_version << "\n";
  stream << "m_date: " << DateText() << "\n";
  // The shift divides by 1048576 and drops the remainder: 67108864 prints as 64, and anything
  // below 1048576 prints as 0.
  stream << "Site Data Memory Limit: " << (m_siteData.GetMaxMemory() >> 20) << " MB\n";
  stream << "m_ipIndex info:\n\t";
  m_ipIndex.PrintSelf(stream, level);
  stream << "\n";
  stream << "m_ipRangeIndex info:\n\t";
  m_ipRangeIndex.PrintSelf(stream, level);
  stream << "\n";
  stream << "m_siteIndex info:\n\t";
  m_siteIndex.PrintSelf(stream, level);
  stream << "\n";
  stream << "m_hostnameIndex info:\n\t";
  m_hostnameIndex.PrintSelf(stream, level);
  stream << "\n";
  stream << "m_siteData info:\n\t";
  m_siteData.PrintSelf(stream, level);
  stream << "\n";
  // The level was already passed on to the members above; here it gates only this object's own
  // counters.
  if (level == eDetails) {
    for (const Counter& c : Counters()) stream << c.name << ": " << c.value << "\n";
  }
}

void KxDatabase_70::HandleInspection(kstr::diag::KxInspector& inspector) {
  inspector.report("m_siteData", Dump(m_filename, m_siteData));
  inspector.report("m_siteIndex", Dump(m_siteIndexFilename.GetPath(), m_siteIndex));
  inspector.report("m_ipIndex", Dump(m_ipIndexFilename.GetPath(), m_ipIndex));
  inspector.report("m_ipRangeIndex", Dump(m_ipRangeIndexFilename.GetPath(), m_ipRangeIndex));
  inspector.report("m_hostnameIndex", Dump(m_hostnameIndexFilename.GetPath(), m_hostnameIndex));
  inspector.report("m_ipv6Index", Dump(m_ipv6IndexFilename.GetPath(), m_ipv6Index));
  // HasTemporaryIndexFiles tests m_tempIpIndexFilename alone, so an empty value under that key
  // means no rebuilt files are waiting.
  inspector.report("m_tempSiteIndexFilename", m_tempSiteIndexFilename.GetPath());
  inspector.report("m_tempIpIndexFilename", m_tempIpIndexFilename.GetPath());
  inspector.report("m_tempIpRangeIndexFilename", m_tempIpRangeIndexFilename.GetPath());
  inspector.report("m_tempHostnameIndexFilename", m_tempHostnameIndexFilename.GetPath());
  inspector.report("m_tempIpv6IndexFilename", m_tempIpv6IndexFilename.GetPath());
  inspector.report("m_encrypted", BoolWord(m_encrypted));
  inspector.report("m_useStandalone", BoolWord(m_useStandalone));
  inspector.report("m_supplementalIPLookup", BoolWord(m_supplementalIPLookup));
  inspector.report("m_siteCount", std::to_string(m_siteCount));
  // Plain decimal, without GetVersion's padding: version 42 is reported as 42, not 00042.
  inspector.report("m_version", std::to_string(m_version));
  inspector.report("m_date", DateText());
  // Reported unconditionally, as inspection has no level; these eight follow the 17 keys above to
  // make 25.
  for (const Counter& c : Counters()) inspector.report(c.name, std::to_string(c.value));
}
