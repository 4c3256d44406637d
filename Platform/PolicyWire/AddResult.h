#ifndef KSTR_POLICYDB_ADDRESULT_H
#define KSTR_POLICYDB_ADDRESULT_H

#include <string>

#include "DataInputStream.h"
#include "DataOutputStream.h"
#include "WireTypes.h"

namespace kstr {
namespace PolicyBroker {
namespace PolicyDB {

// Answer of CheckOutForAdd / ReserveForAdd. ExtIDStatus is an ExtIDStatus.
// Wire form: NewID, LastViewID, DeletedBy, ExtID, ExtIDStatus.
struct AddResult {
  ObjectID NewID = 0;
  ObjectID LastViewID = 0;
  std::string DeletedBy;
  std::uint32_t ExtID = 0;
  std::uint32_t ExtIDStatus = 0;

  AddResult() = default;
  explicit AddResult(DataInputStream& in)
      : NewID(in.GetUnit()), LastViewID(in.GetUnit()), DeletedBy(in.GetString()), ExtID(in.GetUnit()),
        ExtIDStatus(in.GetUnit()) {}
  void SaveTo(DataOutputStream& out) const {
    out.PutUnit(NewID);
    out.PutUnit(LastViewID);
    out.PutString(DeletedBy);
    out.PutUnit(ExtID);
    out.PutUnit(ExtIDStatus);
  }
};

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr

#endif
