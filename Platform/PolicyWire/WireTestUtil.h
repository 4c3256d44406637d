/*
 * Gives the wire tests a way to capture what a callback writes as a byte vector.
 */
#ifndef KSTR_POLICYDB_WIRETESTUTIL_H
#define KSTR_POLICYDB_WIRETESTUTIL_H

// Helpers shared by the wire tests only.
#include <functional>
#include <vector>

#include "ByteArrayReader.h"
#include "ByteArrayWriter.h"
#include "DataInputStream.h"
#include "DataOutputStream.h"

namespace wiretest {

using Bytes = std::vector<unsigned char>;

inline Bytes Write(const std::function<void(kstr::PolicyBroker::PolicyDB::DataOutputStream&)>& f) {
  Bytes b;
  kstr::PolicyBroker::PolicyDB::ByteArrayWriter w(b);
  kstr::PolicyBroker::PolicyDB::DataOutputStream out(w);
  // The stream writes into `b` through `w`; both are locals, so the callback must not keep the
  // reference.
  f(out);
  return b;
}

}  // namespace wiretest

#endif
