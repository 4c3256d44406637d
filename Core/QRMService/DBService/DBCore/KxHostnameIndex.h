#ifndef KXHOSTNAMEINDEX_H
#define KXHOSTNAMEINDEX_H

#include <cstdint>
#include <string>
#include <vector>

#include "KxIndex.h"

class KxEncryptedInputFile;

// The hostname index: lookup3 hash of a name -> (position of the name's
// string in the database file, site offset, kind of name). A search yields
// every entry with the name's hash; the caller confirms each by comparing
// the stored name. Built on the loading thread; searched from any number of
// threads once mapped.
class KxHostnameIndex : public KxIndex<unsigned int, HostnameIndexValue_t> {
 public:
  enum DomainType : std::uint8_t { KX_DOMAIN = 0, KX_HOSTNAME = 1, KX_TLD = 2 };
  struct TempIndexEntry_t {
    std::uint32_t hash;
    std::uint32_t offset;
  };
  typedef std::vector<TempIndexEntry_t> TempEntryList_t;

  // Not registered for inspection.
  KxHostnameIndex();
  // Registered under "FilteringService.Database.Index.HostnameIndex.<type>".
  explicit KxHostnameIndex(std::uint32_t type, long bufferSize = s_writeBufferSize);
  ~KxHostnameIndex() override;

  // "KxHostnameIndex " and the template's lines.
  void PrintSelf(std::ostream& stream, PrintSelfLevel level) override;

  // Reads a site record's domain, hostname and top-level-domain lists and
  // adds one entry per name; the site offset is the position after them.
  void IndexDomainsAndHostnames(KxEncryptedInputFile& input);
  void IndexDomainList(KxEncryptedInputFile& input, TempEntryList_t& indexData);
  void WriteDomainList(const TempEntryList_t& indexData, std::uint32_t siteOffset, DomainType type);

  // Appends every entry with the name's hash to the list of its kind (found
  // entry, the equal ones after it, then those before it in reverse); true
  // when there was one.
  bool Find(const std::string& hostname, std::vector<HostnameIndexValue_t>& domainOffsets,
            std::vector<HostnameIndexValue_t>& hostnameOffsets);
  // Hostname entries first, then domain and top-level-domain entries.
  bool FindHostname(const std::string& hostname, std::vector<HostnameIndexValue_t>& offsets);
  // Domain and top-level-domain entries only.
  bool FindDomain(const std::string& domain, std::vector<HostnameIndexValue_t>& offsets);
  // Reads one entry's value at `ref` (after its key); returns the host offset.
  std::uint32_t ReadEntry(Reference& ref, std::vector<HostnameIndexValue_t>& domainOffsets,
                          std::vector<HostnameIndexValue_t>& hostnameOffsets);

 private:
  std::string m_inspectionName;
};

#endif
