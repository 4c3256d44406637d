#ifndef KSTR_POLICYBROKER_SERVICE_METHODS_H
#define KSTR_POLICYBROKER_SERVICE_METHODS_H

#include <cstddef>

#include "DataInputStream.h"
#include "DataOutputStream.h"

namespace kstr {
namespace PolicyBroker {
namespace Service {

class ServerShared;

// A method handler: reads its arguments from the request payload, makes one
// datastore call and writes the answer payload. Handlers catch nothing.
typedef void MethodHandler(ServerShared& shared, PolicyDB::DataInputStream& in, PolicyDB::DataOutputStream& out);

struct Method {
  const char* name;
  MethodHandler* handler;
};

// The 43 methods of `Call`, in their fixed order; names unique.
extern const Method Methods[];
extern const std::size_t MethodCount;

}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr

#endif
