#ifndef KXHTTPREQUEST_H
#define KXHTTPREQUEST_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "KxHttpRequestUtils.h"
#include "KxInetAddress.h"
#include "KxPeerConnectionLimit.h"
#include "KxTcpConnection.h"

class KxBStream;
class KxHttpRequestMap;
class KxRequestDeadlines;
class KxTcpSocket;
class KxTrace;

// The server side of one HTTP/1.0 request on an accepted socket: Run reads
// the request line and headers (and a form body for POST), dispatches through
// the request map, which writes the reply, and closes. One request per
// connection; no keep-alive.
//
// Limits: each header line is cut at 131,072 bytes and the header block at
// 256 KiB (a longer block is refused: the connection is closed unanswered);
// with a non-zero `timeout` (seconds) the first byte and every later read must
// come within it, else the connection is dropped. With SetDeadline, the whole
// request (a TLS handshake, the head and the body) must arrive by its
// deadline, and the handshake and head by the shorter head deadline, else it
// is closed unanswered. A POST whose body ends before its Content-Length is
// closed unanswered too: a handler never sees a cut form. A request with both
// Transfer-Encoding and Content-Length is answered 400 and closed.
//
// Tracing: with a trace set and enabled, the reply bytes and the header block
// are traced, the latter with the values of Cookie, Cookie2, Set-Cookie and
// any header whose name holds "auth" or "token" (their continuation lines
// too) written as "****", and the request line's query redacted as RedactCgi
// does; the POST body is never traced.
//
// Ownership: takes `sock` over (closed and deleted by the destructor); the map
// and the trace are lent and must outlive the request. Stop may come from any
// thread: it shuts the socket down so a blocked Run ends; a request not yet
// dispatched then never is (its connection is closed unanswered).
class KxHttpRequest : public KxTcpConnection, public KxHttpRequestUtils {
 public:
  KxHttpRequest(KxTcpSocket* sock, KxHttpRequestMap& requestMap, KxTrace* pTrace, unsigned int timeout);
  ~KxHttpRequest() override;

  // Serves one request; never throws (failures close the connection).
  void Run() override;
  void Stop() override;

  // Run has the request watched by `deadlines` (lent; it must outlive the
  // request) for `seconds` from its start, and until its head is complete
  // for `headSeconds`; 0 seconds or no watcher: no such deadline. Call
  // before Run.
  void SetDeadline(unsigned int seconds, KxRequestDeadlines* deadlines, unsigned int headSeconds = 0);
  // The request holds `lease` (its client's place) until it is destroyed.
  void HoldPeerLease(KxPeerConnectionLimit::Lease lease) { m_peerLease = std::move(lease); }
  // Called by the watcher when the deadline passed: like Stop.
  void Expire() { Stop(); }

  // The peer's address; the any address when the socket cannot tell.
  virtual KxInetAddress getRemoteAddresss();
  // Writes the five-line request record ("Module: ...") to the trace when
  // one is set and enabled; password-like form fields show "****".
  void trace(const std::string& moduleName);

  // "****" for the values of parameters whose names look like passwords
  // (any case: "pass" / "pwd"; also "kx-credentials") and of the block-page
  // session number ("kx-session"), also inside a
  // "kx-encdata" wrapper (given back re-encoded); `cgiText` is
  // "name=value&..." query text.
  static std::string RedactCgi(const std::string& cgiText);

 private:
  class RequestDevice;

  void CloseSocket(bool force);
  // Stop or Expire came, or the server is stopping.
  bool Stopping() const;
  void TraceHeaderBlock(const std::deque<std::string>& lines);
  // Both Transfer-Encoding and Content-Length: the request-smuggling shape,
  // whose body two readers would frame differently.
  bool HasTwoFramings() const;
  // Answers 400 and closes: nothing of the request is served.
  void RefuseBadRequest(KxBStream& stream);

  std::unique_ptr<KxTcpSocket> m_socket;
  KxHttpRequestMap& m_requestMap;
  KxTrace* m_pTrace;
  unsigned int m_timeout;
  std::mutex m_closeLock;  // Stop's shutdown against Run's close
  std::atomic<bool> m_stopping{false};
  unsigned int m_deadline = 0;
  unsigned int m_headDeadline = 0;
  KxRequestDeadlines* m_deadlines = nullptr;
  KxPeerConnectionLimit::Lease m_peerLease;  // released just before the socket closes
};

#endif
