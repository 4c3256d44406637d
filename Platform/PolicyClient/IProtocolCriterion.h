#ifndef KSTR_POLICYBROKER_MXE_IPROTOCOLCRITERION_H
#define KSTR_POLICYBROKER_MXE_IPROTOCOLCRITERION_H

#include <vector>

#include "Collection.h"
#include "KxWString.h"
#include "ListCollection.h"
#include "RefCounted.h"

namespace kstr {
namespace PolicyBroker {
namespace MXE {

class IProtocol;
class IRole;
class IWebFiltering;

// One stored criterion of a protocol: the criterion's text in UTF-8
// without a terminator. Criteria are kept in the protocol object, so a
// change of them is a change of the protocol (type 55). A value read from
// a view; it does not follow later changes.
class IProtocolCriterion : public RefCounted<> {
 public:
  // `protocol` may be null for a criterion that only carries bytes.
  IProtocolCriterion(std::vector<unsigned char> bytes, IProtocol* protocol = nullptr);
  ~IProtocolCriterion() override;
  const std::vector<unsigned char>& GetCriterion() const { return m_bytes; }
  const std::vector<unsigned char>& GetData() const { return m_bytes; }
  // Removes one criterion with these bytes from its protocol (equal
  // criteria cannot be told apart); checks the protocol out. IllegalOperation
  // when the criterion has no protocol or the protocol no longer holds it.
  void Delete();

  // The legacy text of a stored blob (UTF-8 decoded) and back; the text is
  // the caller's.
  static KxWString BlobToLegacy(const std::vector<unsigned char>& blob);
  static std::vector<unsigned char> LegacyToBlob(const KxWString& legacy);

 private:
  std::vector<unsigned char> m_bytes;
  IProtocol* m_protocol;  // counted reference, released by the destructor
};
typedef ListCollectionPtr<refcnt_ptr<IProtocolCriterion>> ProtocolCriterionCollectionPtr;

}  // namespace MXE
}  // namespace PolicyBroker
}  // namespace kstr

#include "IProtocolSet.h"

namespace kstr {
namespace PolicyBroker {
namespace MXE {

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
