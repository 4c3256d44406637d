#ifndef KSTR_POLICYBROKER_IVERSIONEDOBJECT_H
#define KSTR_POLICYBROKER_IVERSIONEDOBJECT_H

#include <string>
#include <vector>

#include "IPersistentObject.h"
#include "PolicyExceptions.h"

namespace kstr {
namespace PolicyBroker {

// An object that is changed through a view's change list. Every setter
// checks the object out first when the caller has not; a refused check-out
// throws CheckoutFailure and changes nothing.
class IVersionedObject : public IPersistentObject {
 public:
  // A refused check-out, with who or what stood in the way.
  class CheckoutFailure : public InvalidOperation {
   public:
    CheckoutFailure(std::string text, std::string checkedOutBy, std::string deletedBy, std::string referencedBy,
                    bool referencedByOthers, bool nonLatest, std::vector<ID> failed)
        : InvalidOperation(std::move(text)),
          m_checkedOutBy(std::move(checkedOutBy)),
          m_deletedBy(std::move(deletedBy)),
          m_referencedBy(std::move(referencedBy)),
          m_referencedByOthers(referencedByOthers),
          m_nonLatest(nonLatest),
          m_failed(std::move(failed)) {}
    owning_ptr<BasicException> Clone() const override { return owning_ptr<BasicException>(new CheckoutFailure(*this)); }

    const std::string& GetCheckedOutBy() const { return m_checkedOutBy; }
    const std::string& GetDeletedBy() const { return m_deletedBy; }
    const std::string& GetReferencedBy() const { return m_referencedBy; }
    bool IsReferencedByOthers() const { return m_referencedByOthers; }
    bool IsNonLatest() const { return m_nonLatest; }
    const std::vector<ID>& GetFailedObjects() const { return m_failed; }

   private:
    std::string m_checkedOutBy, m_deletedBy, m_referencedBy;
    bool m_referencedByOthers, m_nonLatest;
    std::vector<ID> m_failed;
  };

  // A refused creation: its external id is taken, or none is left.
  class AddFailure : public InvalidOperation {
   public:
    AddFailure(std::string text, bool outOfIDs, bool duplicate)
        : InvalidOperation(std::move(text)), m_outOfIDs(outOfIDs), m_duplicate(duplicate) {}
    owning_ptr<BasicException> Clone() const override { return owning_ptr<BasicException>(new AddFailure(*this)); }
    bool IsOutOfExternalIDs() const { return m_outOfIDs; }
    bool IsDuplicateExternalID() const { return m_duplicate; }

   private:
    bool m_outOfIDs, m_duplicate;
  };

  // Checks the object out for edit in its view's change list.
  virtual void Checkout() = 0;
  // Checks the object out for delete; it leaves every collection of the view
  // at once and is gone from the broker at Checkin.
  virtual void Delete() = 0;
  // The owning object, or null for a root.
  virtual refcnt_ptr<IVersionedObject> GetOwner() const = 0;
  virtual bool IsDeleted() const = 0;
};

using IVersionedObjectPtr = refcnt_ptr<IVersionedObject>;

}  // namespace PolicyBroker
}  // namespace kstr

#endif
