#ifndef KXTCPLOGGER_H
#define KXTCPLOGGER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "KxBStream.h"
#include "KxCriticalSection.h"
#include "KxInspectable.h"
#include "KxLogConfig.h"
#include "KxLogQueues.h"
#include "KxLogSender.h"
#include "KxLogger.h"
#include "KxPrintSelf.h"
#include "KxTcpSocket.h"
#include "KxTimePeriod.h"

// The client end of one log-protocol connection to the destination that its
// configuration names. Connects lazily, greets with "KX LOGDATA\r\n", agrees
// on version 8 or 6 from the server's "OK,<versions>" reply and writes
// records with the version-6 writer (ordinary and dynamic requests) and, on
// a version-8 connection, the version-8 writer (sandbox requests; dropped on
// a version-6 connection).
//
// Failures never leave the send operations: a failed connection is retried
// up to three times and reported to the configuration. A batch's records are
// written kRecordsPerWrite at a time, yielding the CPU between; after a failure the batch
// reconnects and resumes with the first request not yet written out (the
// one the writer failed on, or the first of the group whose write failed:
// a record of that group may reach the server twice). A request that fails
// twice in one batch is dropped and the batch goes on; a record the writer
// refuses as too long is dropped without disconnecting. What is lost shows
// only in the counters.
//
// Threading: the send operations serialise on m_streamSync (one logger
// thread drives each logger). Diagnostics read the atomic counters without
// it. Lock order: m_streamSync, then the writers' lock, then the request's
// and the user path cache's.
class KxTcpLogger : public KxPrintSelf, public kstr::diag::KxInspectable {
 public:
  // `config` must outlive the logger.
  explicit KxTcpLogger(KxLogConfig& config);
  ~KxTcpLogger() override;
  KxTcpLogger(const KxTcpLogger&) = delete;
  KxTcpLogger& operator=(const KxTcpLogger&) = delete;

  void PrintSelf(std::ostream& stream, KxPrintSelf::PrintSelfLevel level) override;
  // One request, at most two tries.
  virtual void logRequest(KxLogRequest& request);
  // The requests of the batch, in order; the batch is not changed. Returns
  // how many from its front were dealt with (sent, or dropped as the class
  // comment says): the rest could not be sent because no connection could
  // be made, and the caller may keep them for later.
  virtual std::size_t logRequests(logRequestQueue_t& queue);
  virtual std::size_t logRequests(logSandBoxQueue_t& queue);
  void HandleInspection(kstr::diag::KxInspector& inspector) override;

  // How long the handshake reply is waited for (2 seconds); tests shorten
  // it.
  void SetHandshakeTimeout(const KxTimePeriod& timeout) { m_handshakeTimeout = timeout; }
  bool IsConnectionActive() const { return m_connectionActive.load(); }

  // The versions a handshake reply "OK,<v> <v>..." offers, in order: each
  // piece after "OK," as a decimal number (leading blanks skipped, ended by
  // the first non-digit, 0 without digits). `reply` begins with "OK,".
  static std::vector<unsigned> ParseReplyVersions(std::string_view reply);

  static constexpr int kAttempts = 3;
  // Sends of one request within a batch before it is dropped.
  static constexpr int kSendTries = 2;
  // A batch's records are written out this many at a time.
  static constexpr std::size_t kRecordsPerWrite = 32;

 protected:
  // Call with m_streamSync held.
  virtual bool connect();
  virtual void disconnect();
  virtual void sendLogRequest(KxLogRequest& request);
  virtual void sendLogRequest(KxSandBoxLogRequest& request);

 private:
  typedef std::atomic<std::uint32_t> Counter;
  template <class Queue>
  std::size_t SendBatch(Queue& queue, Counter& passes);
  void PrintCounter(std::ostream& os, const char* label, const Counter& c) const;

  KxTcpSocket m_socket;
  std::unique_ptr<KxBStream> m_stream;
  KxCriticalSection m_streamSync;
  std::unique_ptr<KxLogSender> m_senderV6;
  std::unique_ptr<KxLogSender> m_senderV8;
  KxLogConfig& m_config;
  std::string m_hostname;
  unsigned short m_port = 0;
  std::atomic<bool> m_connectionActive{false};
  KxTimePeriod m_handshakeTimeout = KxTimePeriod::FromMilliseconds(2000);

  Counter m_logRequests_1{0};
  Counter m_networkExceptions_1{0};
  Counter m_streamExceptions_1{0};
  Counter m_exceptions_1{0};
  Counter m_logRequests_2{0};
  Counter m_logSandBoxingRequests{0};
  Counter m_networkExceptions_2{0};
  Counter m_streamExceptions_2{0};
  Counter m_exceptions_2{0};
  Counter m_connectionRequests{0};
  Counter m_reads{0};
  Counter m_validResponses{0};
  Counter m_retries{0};
  Counter m_logMessages{0};
  Counter m_logSandBoxing{0};
  Counter m_disconnects{0};
  Counter m_disconnectExceptions{0};
  Counter m_hostNameEmpty{0};
  Counter m_connectionFailureCalls{0};
  kstr::diag::KxLogger m_logger;
};

#endif
