#ifndef KSTR_POLICYBROKER_SERVICE_PROCESSINGCONTEXT_H
#define KSTR_POLICYBROKER_SERVICE_PROCESSINGCONTEXT_H

#include <cstddef>
#include <cstdint>
#include <exception>

#include "BasicSocket.h"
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
  ProcessingContext(owning_ptr<BasicSocket> socket, ServerShared& shared);
  ~ProcessingContext();
  ProcessingContext(const ProcessingContext&) = delete;
  ProcessingContext& operator=(const ProcessingContext&) = delete;

  // Serves requests until the client leaves, keep-alive ends or the server
  // stops. Raises Common::SoapError for an engine result other than 0, 12,
  // 500 or -1.
  void Serve();

  std::size_t SoapRecv(char* buf, std::size_t n);
  int SoapSend(const char* buf, std::size_t n);
  int SoapClose();
  bool WaitForSocket(Crypto::SSLConnection::IOResult::Type kind);
  void SoapOnException(const std::exception& e);
  ServerShared& Shared() { return m_Shared; }
  ::soap& Engine() { return m_Soap; }

 private:
  // Counts the connection open for the server's limit while it lives.
  class ConnectionCount {
   public:
    explicit ConnectionCount(ServerShared& shared);
    ~ConnectionCount();
    ConnectionCount(const ConnectionCount&) = delete;
    ConnectionCount& operator=(const ConnectionCount&) = delete;

   private:
    ServerShared& m_Shared;
  };
  // The engine's header parser, wrapped to refuse an oversized request
  // before its body is read and to compress only for a client that asks.
  static int ParseHttp(::soap* engine);
  static int ParseHttpHeader(::soap* engine, const char* key, const char* value);
  // Answers 413 and ends the connection: nothing more is read or sent.
  void RefuseTooLarge(std::uint64_t bytes);
  // Writes all `n` bytes through TLS: 0, or -1 when the wait failed. Once
  // the peer has gone (EPIPE) every write counts as sent untouched.
  int Write(const char* buf, std::size_t n);

  ConnectionCount m_Count;
  int (*m_EngineParse)(::soap*) = nullptr;
  int (*m_EngineParseHeader)(::soap*, const char*, const char*) = nullptr;
  bool m_ExpectContinue = false;
  std::uint64_t m_RequestBytes = 0;  // of the current request, from its headers' end
  bool m_Refused = false;
  // A write found the peer gone. The TLS connection holds a record it could
  // not send, so it is used no more: a later shorter write would be refused
  // as a fatal "bad length" and the close-notify as "shutdown while in init".
  bool m_PeerGone = false;
  owning_ptr<BasicSocket> m_pSocket;
  ServerShared& m_Shared;
  owning_ptr<Crypto::SSLConnection> m_pSSLConnection;
  SocketWaiter m_Waiter;
  ::soap m_Soap;
};

}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr

#endif
