#ifndef KX_HTTPSERVER_CONNECTION_CAPS_H
#define KX_HTTPSERVER_CONNECTION_CAPS_H

#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace httpserver {

// A server's open connections, in all and by client address, against two
// limits (0: none). admit() decides on a new connection, opened() and
// closed() count the ones taken. A refusal is logged once per episode, for
// the total and for each address: the line names the address and the
// limit; the episode ends when that count is below its limit again.
//
// Thread-safe: one lock around the counts; the log is called outside it.
class connection_caps {
 public:
  connection_caps(unsigned total, unsigned perAddress, std::function<void(const std::string&)> log)
      : m_total(total), m_perAddress(perAddress), m_log(std::move(log)) {}
  connection_caps(const connection_caps&) = delete;
  connection_caps& operator=(const connection_caps&) = delete;

  // Whether one more connection from `address` stays within both limits.
  bool admit(const std::string& address);
  void opened(const std::string& address);
  // Each opened() is matched by one closed() of the same address.
  void closed(const std::string& address);
  unsigned open_connections() const;

 private:
  struct Count {
    unsigned open = 0;
    bool refusing = false;
  };
  const unsigned m_total;
  const unsigned m_perAddress;
  const std::function<void(const std::string&)> m_log;
  mutable std::mutex m_lock;
  unsigned m_open = 0;          // guarded by m_lock
  bool m_refusingAll = false;   // guarded by m_lock
  std::unordered_map<std::string, Count> m_byAddress;  // guarded by m_lock; only addresses with open connections
};

}  // namespace httpserver

#endif
