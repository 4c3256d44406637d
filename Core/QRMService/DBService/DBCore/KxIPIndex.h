#ifndef KXIPINDEX_H
#define KXIPINDEX_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "KxIndex.h"

// An index of one kind of site address: entries carry the site offset (the
// position of the site marker) of the site record that lists the address.
// Built on the loading thread; FindIp from any number of threads once mapped.
class KxIPIndex : public KxIndex<unsigned int, unsigned int> {
 public:
  // Not registered for inspection.
  KxIPIndex();
  // Registered under "FilteringService.Database.Index.IPIndex.<type>".
  explicit KxIPIndex(std::uint32_t type, long bufferSize = s_writeBufferSize);
  ~KxIPIndex() override;

  // "KxIPIndex " and the template's lines.
  void PrintSelf(std::ostream& stream, PrintSelfLevel level) override;
  // One entry per element, in list order, each with the site offset.
  void IndexIPs(const std::vector<unsigned int>& ips, std::uint32_t siteOffset);
  // True and the site offset of a matching entry; false leaves siteOffset.
  bool FindIp(const unsigned int& searchIp, unsigned int& siteOffset);

 private:
  std::string m_inspectionName;
};

#endif
