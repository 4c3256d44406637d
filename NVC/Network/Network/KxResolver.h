#ifndef KXRESOLVER_H
#define KXRESOLVER_H

#include <string>
#include <vector>

#include "KxInetAddress.h"

struct addrinfo;

// Name resolution for the whole library: every forward lookup ends in
// KxInetAddress::GetHostByName and every reverse lookup in GetHostByAddr,
// which ask the current resolver. The default asks the system
// (getaddrinfo, getnameinfo); tests install a table (kxnettest::ScopedResolver).
// Thread-safe; an installed resolver must outlive its installation.
class KxResolver {
 public:
  virtual ~KxResolver() = default;

  // The addresses of `name` (port 0), IPv4 only when `v4Only`; empty when
  // the name cannot be resolved.
  virtual std::vector<KxInetAddress> Resolve(const std::string& name, bool v4Only);
  // The host name of `address`; false with the reason in `error` when it
  // has none.
  virtual bool ReverseResolve(const KxInetAddress& address, std::string& name, std::string& error);
  // As Resolve, giving up after `deadlineMs` (> 0): then empty with
  // `timedOut` set. The system's lookup runs on a helper thread of its own,
  // which finishes in the background when the caller gives up (the system
  // resolver's own time-outs end it). A derived resolver that does not
  // override this answers through its Resolve, without a deadline.
  virtual std::vector<KxInetAddress> ResolveWithin(const std::string& name, bool v4Only, int deadlineMs,
                                                   bool& timedOut);

  static KxResolver& Current();
  // Makes `resolver` current (null: the system's); returns the one it
  // replaces (null for the system's).
  static KxResolver* Install(KxResolver* resolver);

 private:
  static std::vector<KxInetAddress> Addresses(const addrinfo* list);
};

#endif
