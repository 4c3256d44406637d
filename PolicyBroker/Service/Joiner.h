#ifndef KSTR_POLICYBROKER_SERVICE_JOINER_H
#define KSTR_POLICYBROKER_SERVICE_JOINER_H

#include "Thread.h"
#include "owning_ptr.h"

namespace kstr {
namespace PolicyBroker {
namespace Service {

// Joins a thread and frees its object. A join that fails is logged at error
// level and aborts the process: a thread that cannot be joined may still be
// using what its owner is about to destroy.
class Joiner {
 public:
  static void Join(owning_ptr<Thread>& thread);
};

}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr

#endif
