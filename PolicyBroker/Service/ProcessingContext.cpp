#include "ProcessingContext.h"

#include <cerrno>

#include "BasicException.h"
#include "Exception.h"
#include "Global.h"
#include "LoggerFactory.h"
#include "ServerShared.h"
#include "SoapError.h"
#include "SoapIO.h"

namespace kstr {
namespace PolicyBroker {
namespace Service {
namespace {

const diag::KxLogger& s_contextLogger = Logger::LoggerFactory<ProcessingContext>::GetLogger();
const diag::KxLogger& s_contextGlobalLogger = Logger::LoggerFactory<Global>::GetLogger();

typedef Common::SoapIO<ProcessingContext> ContextIO;

}  // namespace

ProcessingContext::ProcessingContext(owning_ptr<BasicSocket> socket, ServerShared& shared)
    : m_pSocket(std::move(socket)), m_Shared(shared), m_pSSLConnection(shared.CreateSSLConnection()) {
  soap_set_namespaces(&m_Soap, gSOAP::namespaces);
  soap_imode(&m_Soap, SOAP_IO_KEEPALIVE);
  soap_omode(&m_Soap, SOAP_IO_CHUNK | SOAP_IO_KEEPALIVE | SOAP_ENC_ZLIB);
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

void ProcessingContext::Serve() {
  m_pSSLConnection->SetFD(m_pSocket->GetFD());
  m_pSSLConnection->SetAcceptState();
  // The 2.8.124 run time probes the engine's socket before it sends a fault
  // (and sends none when the probe fails), so it gets the real descriptor in
  // place of the placeholder; all I/O still goes through the callbacks.
  m_Soap.socket = m_pSocket->GetFD();
  const int rc = gSOAP::soap_serve(&m_Soap);
  if (rc == SOAP_OK || rc == SOAP_FAULT || rc == 500 || rc == SOAP_EOF) return;
  if (m_Soap.errnum != 0 && rc == m_Soap.errnum) {
    throw Common::SoapError(rc, owning_ptr<BasicException>(new SysException("gSoap call", m_Soap.errnum)));
  }
  throw Common::SoapError(rc);
}

std::size_t ProcessingContext::SoapRecv(char* buf, std::size_t n) {
  if (m_Shared.TestStop()) return 0;
  for (;;) {
    std::size_t read = 0;
    const Crypto::SSLConnection::IOResult::Type r = m_pSSLConnection->Read(buf, n, read);
    if (r == Crypto::SSLConnection::IOResult::Success) return read;
    if (!WaitForSocket(r)) return 0;
  }
}

int ProcessingContext::SoapSend(const char* buf, std::size_t n) {
  if (m_Shared.TestStop()) return -1;
  std::size_t done = 0;
  while (done < n) {
    std::size_t written = 0;
    Crypto::SSLConnection::IOResult::Type r;
    try {
      r = m_pSSLConnection->Write(buf + done, n - done, written);
    } catch (const SysException& e) {
      // The peer has gone: the rest counts as sent; the next read ends it.
      if (e.GetError() == EPIPE) return 0;
      throw;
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
  if (m_pSSLConnection->Shutdown(final, false) == Crypto::SSLConnection::IOResult::Success && !final) {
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
  switch (kind) {
    case Crypto::SSLConnection::IOResult::WantRead:
      return m_Shared.WaitForRead(*m_pSocket, m_Waiter);
    case Crypto::SSLConnection::IOResult::WantWrite:
      return m_Shared.WaitForWrite(*m_pSocket, m_Waiter);
    default:
      throw AssertionFailure("WantRead or WantWrite");
  }
}

void ProcessingContext::SoapOnException(const std::exception& e) {
  if (dynamic_cast<const Crypto::Exception*>(&e)) {
    DIAG_LOG(s_contextGlobalLogger, diag::LV_ERROR, ExceptionDescriptor(e));
  } else {
    DIAG_LOG(s_contextLogger, diag::LV_DEBUG, ExceptionDescriptor(e));
  }
}

}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr
