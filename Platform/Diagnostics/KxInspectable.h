#ifndef KSTR_DIAG_KXINSPECTABLE_H
#define KSTR_DIAG_KXINSPECTABLE_H

#include "KxInspector.h"

namespace kstr {
namespace diag {

// An object that answers inspection. Register it with
// KxDiagManager::AddInspectable; the destructor withdraws every registration
// still pointing at it, so a forgotten RemoveInspectable leaves nothing
// dangling. Derived classes should still remove their registration first
// thing in their own destructor, before their members go.
class KxInspectable {
 public:
  virtual ~KxInspectable();
  // Reports the object's state. Called under the inspection registry's lock.
  virtual void HandleInspection(KxInspector& inspector) = 0;
};

}  // namespace diag
}  // namespace kstr

#endif
