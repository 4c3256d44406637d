#ifndef KXRESOLVER_H
#define KXRESOLVER_H

#include <string>
#include <vector>

#include "KxInetAddress.h"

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

  static KxResolver& Current();
  // Makes `resolver` current (null: the system's); returns the one it
  // replaces (null for the system's).
  static KxResolver* Install(KxResolver* resolver);
};

#endif
