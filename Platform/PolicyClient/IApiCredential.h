#ifndef KSTR_POLICYBROKER_MXE_IAPICREDENTIAL_H
#define KSTR_POLICYBROKER_MXE_IAPICREDENTIAL_H

#include <string>

#include "IVersionedObject.h"
#include "MxeTypes.h"
#include "Password.h"

namespace kstr {
namespace PolicyBroker {
namespace MXE {

// A user of the API server. Only a salted hash of the password is stored:
// check a password with CheckPassword; GetPassword gives the stored form.
class IApiCredential : public IVersionedObject {
 public:
  static constexpr std::uint16_t kTypeID = kApiCredentialType;
  virtual std::string GetUserName() const = 0;
  virtual void SetUserName(const std::string& name) = 0;
  virtual Password GetPassword() const = 0;
  virtual bool CheckPassword(const Password& password) const = 0;
  // The same check against a copy of a stored form (GetPassword), for holders
  // that keep no broker object; false when `stored` is not a stored form.
  static bool CheckPassword(const Password& password, const Password& stored);
  virtual void SetPassword(const Password& password) = 0;
};

}  // namespace MXE
}  // namespace PolicyBroker
}  // namespace kstr

#endif
