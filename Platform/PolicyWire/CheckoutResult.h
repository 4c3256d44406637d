#ifndef KSTR_POLICYDB_CHECKOUTRESULT_H
#define KSTR_POLICYDB_CHECKOUTRESULT_H

#include <string>
#include <vector>

#include "AnyWire.h"
#include "DataInputStream.h"
#include "DataOutputStream.h"
#include "IDRef.h"

namespace kstr {
namespace PolicyBroker {
namespace PolicyDB {

// Answer of Perform. On failure nothing of the request was checked out.
// Wire form: Success, FailedObjects (count, then each as PutRef),
// LastViewID, DeletedBy, CheckedOutBy, ReferencedBy, ReferencedByObjects.
struct CheckoutResult {
  bool Success = false;
  std::vector<IDRef> FailedObjects;
  ObjectID LastViewID = 0;
  std::string DeletedBy;
  std::string CheckedOutBy;
  std::string ReferencedBy;
  bool ReferencedByObjects = false;

  CheckoutResult() = default;
  explicit CheckoutResult(DataInputStream& in) {
    Success = in.GetBool();
    std::uint32_t n = in.GetUnit();
    for (std::uint32_t i = 0; i < n; ++i) {
      FailedObjects.push_back(GetRef(in));
    }
    LastViewID = in.GetUnit();
    DeletedBy = in.GetString();
    CheckedOutBy = in.GetString();
    ReferencedBy = in.GetString();
    ReferencedByObjects = in.GetBool();
  }
  void SaveTo(DataOutputStream& out) const {
    out.PutBool(Success);
    out.PutUnit(static_cast<std::uint32_t>(FailedObjects.size()));
    for (const IDRef& r : FailedObjects) PutRef(out, r);
    out.PutUnit(LastViewID);
    out.PutString(DeletedBy);
    out.PutString(CheckedOutBy);
    out.PutString(ReferencedBy);
    out.PutBool(ReferencedByObjects);
  }
};

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr

#endif
