#ifndef KSTR_POLICYBROKER_COMMON_SOAPARRAYREADER_H
#define KSTR_POLICYBROKER_COMMON_SOAPARRAYREADER_H

#include "DataReader.h"
#include "SoapEngine.h"

namespace kstr {
namespace PolicyBroker {
namespace Common {

// Reads a request payload (not owned) from its start.
class SoapArrayReader : public PolicyDB::DataReader {
 public:
  explicit SoapArrayReader(const gSOAP::xsd__hexBinary& array) : m_pArray(&array), m_Offset(0) {}
  std::size_t Read(unsigned char* first, unsigned char* last) override;

 private:
  const gSOAP::xsd__hexBinary* m_pArray;
  int m_Offset;
};

}  // namespace Common
}  // namespace PolicyBroker
}  // namespace kstr

#endif
