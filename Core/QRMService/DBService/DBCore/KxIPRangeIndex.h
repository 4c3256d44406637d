#ifndef KXIPRANGEINDEX_H
#define KXIPRANGEINDEX_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "KxIndex.h"

// An index of one kind of site address: entries carry the site offset (the
// position of the site marker) of the site record that lists the address.
// Built on the loading thread; FindIp from any number of threads once mapped.
class KxIPRangeIndex : public KxIndex<IPRangeIndexKey_t, unsigned int> {
 public:
  // Not registered for inspection.
  KxIPRangeIndex();
  // Registered under "FilteringService.Database.Index.IPRangeIndex.<type>".
  explicit KxIPRangeIndex(std::uint32_t type, long bufferSize = s_writeBufferSize);
  ~KxIPRangeIndex() override;

  // "KxIPRangeIndex " and the template's lines.
  void PrintSelf(std::ostream& stream, PrintSelfLevel level) override;
  // One entry per element, in list order, each with the site offset.
  void IndexIPs(const std::vector<std::pair<unsigned int, unsigned int>>& ipRanges, std::uint32_t siteOffset);
  // True and the site offset of a matching entry; false leaves siteOffset.
  bool FindIp(const unsigned int& searchIp, unsigned int& siteOffset);

 private:
  std::string m_inspectionName;
};

#endif
