#ifndef KSTR_POLICYBROKER_MXE_IPROTOCOLCRITERION_H
#define KSTR_POLICYBROKER_MXE_IPROTOCOLCRITERION_H

#include <vector>

#include "IProtocolSet.h"
#include "ListCollection.h"
#include "RefCounted.h"

namespace kstr {
namespace PolicyBroker {
namespace MXE {

class IWebFiltering;

// One stored criterion of a protocol: the criterion's text in UTF-8
// without a terminator. Criteria are kept in the protocol object, so a
// change of them is a change of the protocol (type 55). A value read from
// a view; it does not follow later changes.
class IProtocolCriterion : public RefCounted<> {
 public:
  explicit IProtocolCriterion(std::vector<unsigned char> bytes) : m_bytes(std::move(bytes)) {}
  const std::vector<unsigned char>& GetCriterion() const { return m_bytes; }

 private:
  std::vector<unsigned char> m_bytes;
};
typedef ListCollectionPtr<refcnt_ptr<IProtocolCriterion>> ProtocolCriterionCollectionPtr;

// The criteria of `protocol` in stored order.
ProtocolCriterionCollectionPtr GetCriteria(const IProtocol& protocol);
// Appends a criterion to `protocol`.
void AddProtocolCriterion(IProtocol& protocol, const std::vector<unsigned char>& bytes);

// The role whose protocols the service reads: the root role (null before
// it is made).
refcnt_ptr<IRole> GetMainRole(const IWebFiltering& webFiltering);
// The protocols of `role`, in creation order.
CollectionPtr<IProtocol> GetProtocols(const IWebFiltering& webFiltering, const IRole& role);

}  // namespace MXE
}  // namespace PolicyBroker
}  // namespace kstr

#endif
