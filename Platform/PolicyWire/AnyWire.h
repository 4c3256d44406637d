#ifndef KSTR_POLICYDB_ANYWIRE_H
#define KSTR_POLICYDB_ANYWIRE_H

#include "Any.h"
#include "DataInputStream.h"
#include "DataOutputStream.h"

namespace kstr {
namespace PolicyBroker {
namespace PolicyDB {

// Wire form of a kstr::Any: the kind as a 16-bit number, then the value
// (text: string; unit: unit; bool: byte; lists: unit count + elements;
// int: unit of the two's complement; int64: two units; bytes: string;
// ref: unit id + 16-bit type; time: int64 seconds + unit nanoseconds).
// An unknown kind throws DBException.
void PutAny(DataOutputStream& out, const Any& v);
Any GetAny(DataInputStream& in);

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr

#endif
