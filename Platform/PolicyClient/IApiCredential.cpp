#include "IApiCredential.h"

#include <string>

#include "ClearPassword.h"
#include "PasswordHash.h"

namespace kstr {
namespace PolicyBroker {
namespace MXE {

bool IApiCredential::CheckPassword(const Password& password, const Password& stored) {
  // The stored form is a salted hash, not the secret itself.
  const PolicyDB::ClearPassword clear(stored);
  const std::string storedForm(reinterpret_cast<const char*>(clear.data()), clear.size());
  return PolicyDB::PasswordHash::Verify(password, storedForm);
}

}  // namespace MXE
}  // namespace PolicyBroker
}  // namespace kstr
