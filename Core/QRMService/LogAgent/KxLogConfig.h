#ifndef KXLOGCONFIG_H
#define KXLOGCONFIG_H

#include <ostream>
#include <string>

// A log destination as a TCP logger sees it: where to connect now, a hook
// for failed connection attempts, and a diagnostic print. Implementations
// are thread-safe.
class KxLogConfig {
 public:
  virtual ~KxLogConfig() = default;
  // Fills host and port with the destination to connect to now; returns
  // host.
  virtual std::string& GetServer(std::string& host, unsigned short& port) = 0;
  // A connection attempt to the destination GetServer gave has failed.
  virtual void ConnectionFailure() = 0;
  virtual void Inspect(std::ostream& os) const = 0;
};

#endif
