#ifndef KSTR_POLICYBROKER_COMMON_SOAPARRAYWRITER_H
#define KSTR_POLICYBROKER_COMMON_SOAPARRAYWRITER_H

#include "DataWriter.h"
#include "SoapEngine.h"

namespace kstr {
namespace PolicyBroker {
namespace Common {

// Appends to an answer payload (not owned), growing it in whole 512-byte
// blocks. An answer that would reach 2^31-1 bytes, or memory that cannot be
// had, throws (the call then fails as a server error).
class SoapArrayWriter : public PolicyDB::DataWriter {
 public:
  explicit SoapArrayWriter(gSOAP::xsd__hexBinary& array) : m_pArray(&array), m_Size(0) {}
  std::size_t Write(const unsigned char* first, const unsigned char* last) override;
  int Reserved() const { return m_Size; }

 private:
  gSOAP::xsd__hexBinary* m_pArray;
  int m_Size;
};

}  // namespace Common
}  // namespace PolicyBroker
}  // namespace kstr

#endif
