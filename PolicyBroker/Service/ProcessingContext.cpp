#include "ProcessingContext.h"

#include <strings.h>

#include <cerrno>

#include "BasicException.h"
#include "Exception.h"
#include "Global.h"
#include "LoggerFactory.h"
#include "ServerShared.h"
#include "SoapError.h"
#include "SoapIO.h"
#include "SocketWaits.h"

namespace kstr {
namespace PolicyBroker {
namespace Service {
namespace {

const diag::KxLogger& s_contextLogger = Logger::LoggerFactory<ProcessingContext>::GetLogger();
const diag::KxLogger& s_contextGlobalLogger = Logger::LoggerFactory<Global>::GetLogger();

typedef Common::SoapIO<ProcessingContext> ContextIO;

}  // namespace

ProcessingContext::ProcessingContext(owning_ptr<BasicSocket> socket, ServerShared& shared,
                                     ClientConnections::Ticket ticket)
    : m_Deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(shared.HandshakeTimeoutMilliseconds())),
      m_pSocket(std::move(socket)),
      m_Ticket(std::move(ticket)),
      m_Shared(shared),
      m_pSSLConnection(shared.CreateSSLConnection()) {
  soap_set_namespaces(&m_Soap, gSOAP::namespaces);
  soap_imode(&m_Soap, SOAP_IO_KEEPALIVE);
  // Compressed answers only for a request that accepts them (ParseHttp).
  soap_omode(&m_Soap, SOAP_IO_CHUNK | SOAP_IO_KEEPALIVE);
  // ParseHttp and SoapRecv refuse a request over the size limit before it
  // is buffered (the engine's own limit is 2 GB).
  m_EngineParse = m_Soap.fparse;
  m_Soap.fparse = &ParseHttp;
  m_EngineParseHeader = m_Soap.fparsehdr;
  m_Soap.fparsehdr = &ParseHttpHeader;
  m_Soap.fserveloop = &ReleaseRequest;
  // 2^31-2, not 2^31-1: the 2.8.124 serve loop starts from max_keep_alive + 1,
  // which must still fit an int.
  m_Soap.max_keep_alive = 2147483646;
  m_Soap.socket = 10;  // a placeholder: all I/O goes through the callbacks
  m_Soap.user = this;
  m_Soap.fsend = &ContextIO::Send;
  m_Soap.frecv = &ContextIO::Recv;
  m_Soap.fclose = &ContextIO::Close;
}

ProcessingContext::~ProcessingContext() {
  soap_destroy(&m_Soap);
  soap_end(&m_Soap);
}

int ProcessingContext::ReleaseRequest(::soap* engine) {
  soap_destroy(engine);
  soap_dealloc(engine, nullptr);
  soap_free_temp(engine);
  return SOAP_OK;
}

int ProcessingContext::ParseHttpHeader(::soap* engine, const char* key, const char* value) {
  ProcessingContext& self = *static_cast<ProcessingContext*>(engine->user);
  // "100 Continue" is ours to send, once the size is known to be acceptable:
  // a client refused before it sent the body then reads the refusal.
  if (key != nullptr && ::strcasecmp(key, "Expect") == 0) {
    self.m_ExpectContinue = value != nullptr && ::strcasecmp(value, "100-continue") == 0;
    return SOAP_OK;
  }
  if (key != nullptr && ::strcasecmp(key, "Content-Length") == 0) self.m_SawContentLength = true;
  if (key != nullptr && ::strcasecmp(key, "Transfer-Encoding") == 0) self.m_SawTransferEncoding = true;
  return self.m_EngineParseHeader(engine, key, value);
}

int ProcessingContext::ParseHttp(::soap* engine) {
  ProcessingContext& self = *static_cast<ProcessingContext*>(engine->user);
  engine->omode &= ~SOAP_ENC_ZLIB;
  engine->zlib_out = SOAP_ZLIB_NONE;
  self.m_ExpectContinue = false;
  self.m_SawContentLength = false;
  self.m_SawTransferEncoding = false;
  const int rc = self.m_EngineParse(engine);
  // Both lengths: the request-smuggling shape, whose body two readers may
  // split differently. Refused, and the connection ends.
  if (self.m_SawContentLength && self.m_SawTransferEncoding) {
    DIAG_LOG(s_contextLogger, diag::LV_INFO, "Request with both Content-Length and Transfer-Encoding refused");
    static const char kBadRequest[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    self.Refuse(kBadRequest, sizeof kBadRequest - 1);
    engine->length = 0;
    return SOAP_EOF;
  }
  // The body is counted from here (SoapRecv); a declared length over the
  // limit is refused before any of it is read or a buffer is sized for it.
  // Also after a head the engine refused: it may still read the body (as a
  // fault's) into a buffer of the declared length.
  self.m_RequestBytes = 0;
  if (engine->length > self.m_Shared.MaxMessageSize()) {
    self.RefuseTooLarge(engine->length);
    // After an error the engine reads the body it was told of (as a
    // fault's) into a buffer of that size: it is told of none.
    engine->length = 0;
    return SOAP_EOF;
  }
  if (rc != SOAP_OK) return rc;
  if (self.m_ExpectContinue) {
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    if (self.Write(kContinue, sizeof kContinue - 1) != 0) return SOAP_EOF;
  }
  if (engine->zlib_out != SOAP_ZLIB_NONE) engine->omode |= SOAP_ENC_ZLIB;
  return SOAP_OK;
}

bool ProcessingContext::Handshake() {
  try {
    for (;;) {
      const Crypto::SSLConnection::IOResult::Type r = m_pSSLConnection->Accept();
      if (r == Crypto::SSLConnection::IOResult::Success) return true;
      if (!WaitForSocket(r)) return false;
    }
  } catch (const std::exception& e) {
    SoapOnException(e);
    return false;
  }
}

void ProcessingContext::Serve() {
  m_pSSLConnection->SetFD(m_pSocket->GetFD());
  m_pSSLConnection->SetAcceptState();
  if (!Handshake()) return;
  m_Ticket.HandshakeDone();
  m_Phase = Phase::Idle;
  // The 2.8.124 run time probes the engine's socket before it sends a fault
  // (and sends none when the probe fails), so it gets the real descriptor in
  // place of the placeholder; all I/O still goes through the callbacks.
  m_Soap.socket = m_pSocket->GetFD();
  const int rc = gSOAP::soap_serve(&m_Soap);
  // A request refused for its size ends the connection as the client's
  // leaving does, whatever the engine made of the cut input.
  if (rc == SOAP_OK || rc == SOAP_FAULT || rc == 500 || rc == SOAP_EOF || m_Refused) return;
  if (m_Soap.errnum != 0 && rc == m_Soap.errnum) {
    throw Common::SoapError(rc, owning_ptr<BasicException>(new SysException("gSoap call", m_Soap.errnum)));
  }
  throw Common::SoapError(rc);
}

std::size_t ProcessingContext::SoapRecv(char* buf, std::size_t n) {
  if (m_Refused || m_PeerGone || m_Shared.TestStop()) return 0;
  for (;;) {
    std::size_t read = 0;
    const Crypto::SSLConnection::IOResult::Type r = m_pSSLConnection->Read(buf, n, read);
    if (r == Crypto::SSLConnection::IOResult::Success) {
      // A request's first byte starts its deadline.
      if (m_Phase == Phase::Idle && read > 0) {
        m_Phase = Phase::Request;
        m_RequestStart = std::chrono::steady_clock::now();
        m_RequestRead = 0;
        m_Deadline = m_RequestStart + std::chrono::milliseconds(m_Shared.RequestTimeoutMilliseconds());
      }
      m_RequestBytes += read;
      m_RequestRead += read;
      m_Ticket.Received(read);
      if (m_RequestBytes <= m_Shared.MaxMessageSize()) return read;
      RefuseTooLarge(m_RequestBytes);
      return 0;
    }
    if (!WaitForSocket(r)) return 0;
  }
}

void ProcessingContext::RefuseTooLarge(std::uint64_t bytes) {
  DIAG_LOG(s_contextLogger, diag::LV_INFO,
           "Request of " << bytes << " bytes or more refused: the limit is " << m_Shared.MaxMessageSize());
  static const char kAnswer[] =
      "HTTP/1.1 413 Request Entity Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  Refuse(kAnswer, sizeof kAnswer - 1);
}

void ProcessingContext::Refuse(const char* answer, std::size_t length) {
  m_Refused = true;
  m_Soap.keep_alive = 0;
  try {
    Write(answer, length);
  } catch (const std::exception& e) {
    SoapOnException(e);
  }
}

int ProcessingContext::SoapSend(const char* buf, std::size_t n) {
  // After a refusal the engine's own fault would follow the 413: dropped.
  if (m_Refused || m_Shared.TestStop()) return -1;
  // The answer has begun: the request was read in time.
  m_Phase = Phase::Idle;
  return Write(buf, n);
}

int ProcessingContext::Write(const char* buf, std::size_t n) {
  std::size_t done = 0;
  while (done < n && !m_PeerGone) {
    std::size_t written = 0;
    Crypto::SSLConnection::IOResult::Type r;
    try {
      r = m_pSSLConnection->Write(buf + done, n - done, written);
    } catch (const SysException& e) {
      // The peer has gone: the rest counts as sent; the next read ends it.
      if (e.GetError() != EPIPE) throw;
      m_PeerGone = true;
      return 0;
    }
    if (r == Crypto::SSLConnection::IOResult::Success) {
      done += written;
    } else if (!WaitForSocket(r)) {
      return -1;
    }
  }
  return 0;
}

int ProcessingContext::SoapClose() {
  if (m_Soap.socket == -1) return 0;
  m_Soap.socket = -1;
  bool final = false;
  // No close-notify to a peer that has gone (the TLS connection may not be
  // shut down after a failed write, nor after a peer left without its own
  // close-notify), nor before the handshake has ended.
  if (!m_PeerGone && m_Phase != Phase::Handshake && !m_pSSLConnection->InInit() &&
      m_pSSLConnection->Shutdown(final, false) == Crypto::SSLConnection::IOResult::Success && !final) {
    try {
      m_pSSLConnection->Shutdown(final, true);
    } catch (const std::exception&) {
    }
  }
  try {
    m_pSocket->Shutdown(BasicSocket::Both);
  } catch (const SysException&) {
  }
  return 0;
}

bool ProcessingContext::WaitForSocket(Crypto::SSLConnection::IOResult::Type kind) {
  int timeout = m_Shared.ReadTimeoutMilliseconds();
  bool deadline = false;
  bool tooSlow = false;
  const auto now = std::chrono::steady_clock::now();
  if (m_Phase != Phase::Idle) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_Deadline - now).count();
    if (left < timeout) {
      timeout = left < 0 ? 0 : static_cast<int>(left);
      deadline = true;
    }
  }
  const std::uint32_t rate = m_Shared.MinRequestRate();
  if (m_Phase == Phase::Request && rate != 0) {
    // Each byte buys 1/rate of a second beyond the grace.
    const auto paid = m_RequestStart + std::chrono::seconds(m_Shared.MinRequestRateGraceSeconds()) +
                      std::chrono::milliseconds(m_RequestRead * 1000 / rate);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(paid - now).count();
    if (left < timeout) {
      timeout = left < 0 ? 0 : static_cast<int>(left);
      deadline = true;
      tooSlow = true;
    }
  }
  SocketWait seen;
  switch (kind) {
    case Crypto::SSLConnection::IOResult::WantRead:
      seen = WaitForSocketReadFor(*m_pSocket, m_Shared.GetStopEvent(), timeout);
      break;
    case Crypto::SSLConnection::IOResult::WantWrite:
      seen = WaitForSocketWriteFor(*m_pSocket, m_Shared.GetStopEvent(), timeout);
      break;
    default:
      throw AssertionFailure("WantRead or WantWrite");
  }
  // A client silent for the whole time-out, or one too slow to finish its
  // handshake or its request, frees its worker.
  if (seen == SocketWait::TimedOut && tooSlow) {
    DIAG_LOG(s_contextLogger, diag::LV_DEBUG,
             "Connection closed: its request came slower than " << rate << " bytes a second after "
                                                                << m_Shared.MinRequestRateGraceSeconds() << " s");
    m_Ticket.ClosedTooSlow(rate, m_Shared.MinRequestRateGraceSeconds());
  } else if (seen == SocketWait::TimedOut && deadline) {
    DIAG_LOG(s_contextLogger, diag::LV_DEBUG,
             "Connection closed: its " << (m_Phase == Phase::Handshake ? "handshake" : "request")
                                       << " did not end within "
                                       << (m_Phase == Phase::Handshake ? m_Shared.HandshakeTimeoutMilliseconds()
                                                                       : m_Shared.RequestTimeoutMilliseconds())
                                       << " ms");
  } else if (seen == SocketWait::TimedOut) {
    DIAG_LOG(s_contextLogger, diag::LV_DEBUG, "Connection closed after " << timeout << " ms without progress");
  }
  return seen == SocketWait::Ready;
}

void ProcessingContext::SoapOnException(const std::exception& e) {
  // One closed to make room for a new client ends quietly.
  if (dynamic_cast<const Crypto::Exception*>(&e) && !m_Ticket.Evicted()) {
    DIAG_LOG(s_contextGlobalLogger, diag::LV_ERROR, ExceptionDescriptor(e));
  } else {
    DIAG_LOG(s_contextLogger, diag::LV_DEBUG, ExceptionDescriptor(e));
  }
}

}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr
