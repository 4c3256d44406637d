#ifndef KXTCPEVENTCONNECTION_H
#define KXTCPEVENTCONNECTION_H

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "KxConnectionPlace.h"
#include "KxInetAddress.h"
#include "KxInspectable.h"
#include "KxPrintSelf.h"

class KxTcpEventServer;

// One accepted client of a KxTcpEventServer. The server owns it and keeps
// its socket and buffers; the derived class turns complete messages into
// replies (Serve). A connection belongs to one event-loop thread for its
// whole life: Serve, OnTimeout and the destructor run there, one at a time,
// so requests of one connection are served strictly in order. PrintSelf may
// come from another thread (the server's report), so what it reads must be
// safe to read there.
class KxTcpEventConnection : public KxPrintSelf, public kstr::diag::KxInspectable {
 public:
  KxTcpEventConnection() = default;
  ~KxTcpEventConnection() override;
  KxTcpEventConnection(const KxTcpEventConnection&) = delete;
  KxTcpEventConnection& operator=(const KxTcpEventConnection&) = delete;

  // Called with the input received and not yet consumed (`size` bytes from
  // `data`). When it holds one whole message: serves it, appends the reply
  // to `reply` and returns the message's size. Otherwise returns 0 and is
  // called again when more has arrived. Setting `close` ends the connection
  // once `reply` has been written out. Must not throw.
  virtual size_t Serve(const char* data, size_t size, std::string& reply, bool& close) = 0;
  // The partner made no progress for IdleTimeoutMs (no message begun, a
  // message begun and not finished, or replies not taken): the server
  // force-closes the connection after this call.
  virtual void OnTimeout() {}
  // Milliseconds without progress after which the connection is closed;
  // 0 for never. Read once, when the connection starts.
  virtual std::int64_t IdleTimeoutMs() const { return 0; }
  // True to end the connection with a reset rather than an orderly close.
  virtual bool ClosesForcibly() const { return false; }

  // The partner's address.
  const KxInetAddress& GetPeer() const { return m_peer; }

  // Where a reply made on another thread goes (KxTcpEventServer::Deliver).
  struct Ticket {
    void* loop = nullptr;
    KxTcpEventConnection* connection = nullptr;
  };

  // Reports PrintSelf(eDetails) under "DALTTcpConnection".
  void HandleInspection(kstr::diag::KxInspector& inspector) override;
  // Writes nothing.
  void PrintSelf(std::ostream& stream, PrintSelfLevel level) override;

 protected:
  // Where this connection's answers made elsewhere go; from Serve.
  Ticket ReplyTicket() { return Ticket{m_loop, this}; }
  // From Serve only: the message Serve consumes is answered later from
  // another thread, through the ticket, exactly once (a delivery comes into
  // effect on the loop, after Serve returns). Until then the loop reads and
  // serves nothing more of this connection (replies keep the order of
  // requests) and no time-out applies; a connection that ends meanwhile is
  // kept until its answer comes, which is then dropped.
  void AwaitReply() { m_awaiting = true; }

 private:
  friend class KxTcpEventServer;

  // The loop's state, touched only by the owning loop thread.
  int m_fd = -1;
  KxInetAddress m_peer;
  std::vector<char> m_in;  // received; m_inStart..size() not yet consumed
  size_t m_inStart = 0;
  std::string m_out;       // replies; m_outStart..size() not yet written
  size_t m_outStart = 0;
  std::int64_t m_idleMs = 0;
  std::int64_t m_lastProgressMs = 0;
  std::uint32_t m_events = 0;  // epoll interest now registered
  size_t m_slot = 0;           // index in the loop's list
  bool m_closeAfterReply = false;
  bool m_peerDone = false;
  KxConnectionPlace m_place;  // under the server's limits; given back at close
  bool m_awaiting = false;  // a reply is being made on another thread
  void* m_loop = nullptr;   // the owning loop, for tickets
};

#endif
