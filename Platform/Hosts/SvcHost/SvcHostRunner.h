#ifndef SVCHOSTRUNNER_H
#define SVCHOSTRUNNER_H

#include <functional>
#include <iosfwd>

#include "KxHostedService.h"

// Exit codes of the host.
enum SvcHostExit {
  kSvcHostOk = 0,
  kSvcHostOpenFailed = 1,     // the service did not open (or threw)
  kSvcHostUsage = 2,          // wrong command line
  kSvcHostLoadFailed = 3,     // the library, the working directory or the service could not be had
  kSvcHostCloseFailed = 4,    // the service ran but did not close cleanly
};

// Runs one service: Install (a failure is reported and start-up goes on:
// the server manager keeps the installation from an earlier run), Open,
// then `waitForStop` (blocks until the host is told to stop; returns the
// signal number or 0), then Close. When Open fails the service is closed
// at once, since it may be partly started. Exceptions from the service are
// caught and reported. Progress goes to `out`, failures to `err`. Returns a
// SvcHostExit value.
int RunHostedService(KxHostedService& service, const std::function<int()>& waitForStop, std::ostream& out,
                     std::ostream& err);

#endif
