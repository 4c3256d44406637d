#ifndef KSTR_POLICYBROKER_SERVICE_PROCESSINGCONTEXT_H
#define KSTR_POLICYBROKER_SERVICE_PROCESSINGCONTEXT_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>

#include "BasicSocket.h"
#include "ClientConnections.h"
#include "SSLConnection.h"
#include "SoapEngine.h"
#include "StopEvent.h"
#include "owning_ptr.h"

namespace kstr {
namespace PolicyBroker {
namespace Service {

class ServerShared;

// One accepted client connection: TLS in server mode over the socket, and a
// SOAP engine whose transport callbacks read and write through it. Built on
// a listen thread, then used by one worker only until destroyed. Destruction
// frees the engine, then the TLS connection, then closes the socket.
class ProcessingContext {
 public:
  // Raises kstr::Crypto::Exception when no TLS connection can be made.
  // `ticket` counts the connection against the server's limits while the
  // context lives (none: uncounted).
  ProcessingContext(owning_ptr<BasicSocket> socket, ServerShared& shared,
                    ClientConnections::Ticket ticket = ClientConnections::Ticket());
  ~ProcessingContext();
  ProcessingContext(const ProcessingContext&) = delete;
  ProcessingContext& operator=(const ProcessingContext&) = delete;

  // Completes the TLS handshake, then serves requests until the client
  // leaves, keep-alive ends, a deadline passes or the server stops. Raises
  // Common::SoapError for an engine result other than 0, 12, 500 or -1.
  //
  // Deadlines: the handshake must end within the handshake time-out of the
  // connection's arrival, and each request (head and body) within the
  // request time-out of its first byte, keeping the minimum rate from that
  // byte once its grace has passed; between requests, and within each, no
  // wait lasts longer than the read time-out.
  void Serve();

  std::size_t SoapRecv(char* buf, std::size_t n);
  int SoapSend(const char* buf, std::size_t n);
  int SoapClose();
  bool WaitForSocket(Crypto::SSLConnection::IOResult::Type kind);
  void SoapOnException(const std::exception& e);
  ServerShared& Shared() { return m_Shared; }
  ::soap& Engine() { return m_Soap; }

 private:
  // What the connection is doing, for the deadline that applies.
  enum class Phase { Handshake, Idle, Request };

  // The TLS handshake; false when it failed (logged) or did not end in time.
  bool Handshake();
  // The engine's header parser, wrapped to refuse an oversized request
  // before its body is read and to compress only for a client that asks.
  static int ParseHttp(::soap* engine);
  static int ParseHttpHeader(::soap* engine, const char* key, const char* value);
  // After each answered request of a kept connection: frees what the engine
  // allocated for it, which the serve loop would otherwise keep until the
  // connection ends.
  static int ReleaseRequest(::soap* engine);
  // Answers 413 and ends the connection: nothing more is read or sent.
  void RefuseTooLarge(std::uint64_t bytes);
  // Sends `answer` (a whole HTTP answer) and ends the connection so.
  void Refuse(const char* answer, std::size_t length);
  // Writes all `n` bytes through TLS: 0, or -1 when the wait failed. Once
  // the peer has gone (EPIPE) every write counts as sent untouched.
  int Write(const char* buf, std::size_t n);

  int (*m_EngineParse)(::soap*) = nullptr;
  int (*m_EngineParseHeader)(::soap*, const char*, const char*) = nullptr;
  bool m_ExpectContinue = false;
  // The current head's length headers (the two together are refused).
  bool m_SawContentLength = false;
  bool m_SawTransferEncoding = false;
  Phase m_Phase = Phase::Handshake;
  std::chrono::steady_clock::time_point m_Deadline;  // of the handshake or the request
  std::uint64_t m_RequestBytes = 0;  // of the current request, from its headers' end
  std::chrono::steady_clock::time_point m_RequestStart;  // the current request's first byte
  std::uint64_t m_RequestRead = 0;                       // of the current request, from its first byte
  bool m_Refused = false;
  // A write found the peer gone. The TLS connection holds a record it could
  // not send, so it is used no more: a later shorter write would be refused
  // as a fatal "bad length" and the close-notify as "shutdown while in init".
  bool m_PeerGone = false;
  owning_ptr<BasicSocket> m_pSocket;
  // After the socket: uncounted before the socket closes (the counts may
  // shut down its descriptor while they hold it).
  ClientConnections::Ticket m_Ticket;
  ServerShared& m_Shared;
  owning_ptr<Crypto::SSLConnection> m_pSSLConnection;
  SocketWaiter m_Waiter;
  ::soap m_Soap;
};

}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr

#endif
