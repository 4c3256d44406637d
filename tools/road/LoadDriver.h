#ifndef KX_ROAD_LOAD_DRIVER_H
#define KX_ROAD_LOAD_DRIVER_H

#include <cstdint>
#include <string>
#include <vector>

namespace kxroad {

// Closed-loop partners served by one thread: partner i has its own socket
// (UDP, or a TCP connection) to the service on 127.0.0.1:`port`, sends
// `requests[i]`, waits for the whole reply and sends it again, `lookups`
// times. Every request has the same command, which every reply must have. The thread waits on every partner's socket at once (epoll), so a
// reply is timed when it arrives, not when a partner thread next gets a
// CPU: with one thread per partner and more partners than CPUs, the
// partners' own scheduling showed as the service's tail latency.
//
// `polling`: the thread looks at its sockets without sleeping on them, so a
// reply wakes no thread (a partner on another machine, as far as the
// service's CPU is concerned). A reply that has not come within `replyMs`
// counts as failed; the partner then replaces its socket (a late reply must
// not be taken for the next one) and goes on with its next lookup.
//
// Not thread-safe: one thread calls Run; drivers on several threads are
// independent.
class LoadDriver {
 public:
  struct Result {
    std::vector<double> latenciesUs;  // one per answered lookup, in order of arrival
    std::uint64_t answered = 0;       // replies whole, of the request's command
    std::uint64_t failed = 0;         // no reply in time, an error reply, a broken connection
  };

  LoadDriver(std::uint16_t port, bool tcp, std::vector<std::string> requests, int lookups, bool polling,
             int replyMs);
  ~LoadDriver();
  LoadDriver(const LoadDriver&) = delete;
  LoadDriver& operator=(const LoadDriver&) = delete;

  // Runs every partner's lookups to the end; false when a socket could not
  // be opened at all (the service is not there).
  bool Run(Result& result);

 private:
  struct Partner;
  bool Open(Partner& partner);
  bool Send(Partner& partner);
  // Reads what arrived; counts each whole reply and sends the next request.
  void Receive(Partner& partner, Result& result);
  void Finish(Partner& partner, bool answered, Result& result);
  void Fail(Partner& partner, Result& result);

  std::uint16_t m_port;
  bool m_tcp;
  std::vector<std::string> m_requests;
  std::uint16_t m_command;
  int m_lookups;
  bool m_polling;
  int m_replyMs;
  int m_epoll = -1;
  std::vector<Partner> m_partners;
  int m_running = 0;
};

}  // namespace kxroad

#endif
