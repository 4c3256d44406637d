#ifndef KXNUMERICNETWORK_H
#define KXNUMERICNETWORK_H

#include "IClient.h"
#include "KxInetAddress.h"
#include "KxLogger.h"

// The bounds of a broker network read as numeric addresses only, so that a
// load never waits on DNS. False when a bound is a host name or no address:
// a warning on `logger` then names the network and ends "its <what>
// skipped", and `low` and `high` are unspecified.
bool KxNumericNetwork(const kstr::PolicyBroker::MXE::IPRange& range, KxInetAddress& low, KxInetAddress& high,
                      const kstr::diag::KxLogger& logger, const char* what);

#endif
