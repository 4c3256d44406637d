#ifndef KXRESOLVER_H
#define KXRESOLVER_H

#include <string>
#include <vector>

#include "KxInetAddress.h"

struct addrinfo;
struct sockaddr;

// Name resolution for the whole library: every forward lookup ends in
// KxInetAddress::GetHostByName (or, with a deadline, KxDnsCache) and every
// reverse lookup in GetHostByAddr, which ask the current resolver. The
// default asks the system (getaddrinfo, getnameinfo; lookups with a deadline
// go to one process-wide KxAresResolver); tests install a table
// (kxnettest::ScopedResolver) or a KxAresResolver of their own.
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
  // `timedOut` set. The system's lookups all run on the one thread of a
  // process-wide KxAresResolver, started on first use (it reads the system's
  // configuration as getaddrinfo does); a lookup the caller gave up on ends
  // there by the name servers' own time-outs. Throws KxNetworkException when
  // that resolver cannot start. A derived resolver that does not override
  // this answers through its Resolve, without a deadline.
  virtual std::vector<KxInetAddress> ResolveWithin(const std::string& name, bool v4Only, int deadlineMs,
                                                   bool& timedOut);

  static KxResolver& Current();
  // Makes `resolver` current (null: the system's); returns the one it
  // replaces (null for the system's).
  static KxResolver* Install(KxResolver* resolver);

 protected:
  // The address (port 0) of an AF_INET or AF_INET6 socket address.
  static KxInetAddress Address(const sockaddr* address);
  // A text with ':' or brackets can only be an address literal: it is never
  // sent to DNS as a name.
  static bool IsAddressText(const std::string& name) { return name.find_first_of(":[]") != std::string::npos; }

 private:
  static std::vector<KxInetAddress> Addresses(const addrinfo* list);
};

#endif
