#ifndef KSTR_POLICYDB_ANYWIRE_H
#define KSTR_POLICYDB_ANYWIRE_H

#include "Any.h"
#include "DataInputStream.h"
#include "DataOutputStream.h"
#include "IDRef.h"

namespace kstr {
namespace PolicyBroker {
namespace PolicyDB {

// Wire form of a kstr::Any: the kind as a unit, then the value
// (text: string; unit: unit; bool: byte; lists: unit count + elements;
// int: unit of the two's complement; int64: two units; bytes: string;
// ref: as PutRef; time: int64 seconds + unit nanoseconds).
// An unknown kind throws DBException.
void PutAny(DataOutputStream& out, const Any& v);
Any GetAny(DataInputStream& in);

// The one wire form of an object reference, wherever one is sent: its
// 16-bit type, then its id (unit).
void PutRef(DataOutputStream& out, const IDRef& r);
IDRef GetRef(DataInputStream& in);

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr

#endif
