/*
 * Delivers log requests to the configured server over one TCP connection that is opened on demand.
 * Both logRequest and SendBatch hold m_streamSync and call connect first; it follows the
 * configured address, greets the server, agrees on a protocol version and creates the matching
 * senders. A failed send drops the connection, and the next try builds it up again. SendBatch
 * returns how many requests it has finished with, so the caller can keep the rest. Atomic counters
 * kept along the way feed the two reporting methods.
 */
#include "KxTcpLogger.h"

#include <cctype>
#include <cstring>
#include <exception>
#include <sstream>
#include <string_view>
#include <vector>

#include "KxDiagManager.h"
#include "KxDnsCache.h"
#include "KxException.h"
#include "KxInetAddress.h"
#include "KxInspector.h"
#include "KxLogRecordSizeException.h"
#include "KxNetworkException.h"
#include "KxThread.h"
#include "KxVersion6Sender.h"
#include "KxVersion8Sender.h"
#include "Mutex.h"

namespace KxTcpLoggerFile {

const char kInspectionName[] = "FilteringService.Logging.TcpLogger";
const char kGreeting[] = "KX LOGDATA\r\n";
// Ten characters plus CR and LF; the terminating null is not sent.
constexpr std::size_t kGreetingLength = 12;
constexpr std::size_t kMaxReply = 30;

}  // namespace KxTcpLoggerFile

// Skips the first three characters, splits the rest at spaces and takes the leading digits of each
// piece. "OK,6 8\r\n" gives 6 and 8, the second number ending at the CR. A piece without digits
// gives 0, so the result has at least one element even for an empty reply.
std::vector<unsigned> KxTcpLogger::ParseReplyVersions(std::string_view reply) {
  std::vector<unsigned> versions;
  // The start is capped at the length because substr throws when it lies past the end.
  std::string_view rest = reply.substr(reply.size() < 3 ? reply.size() : 3);
  for (;;) {
    const std::size_t space = rest.find(' ');
    std::string_view piece = rest.substr(0, space);
    std::size_t i = 0;
    while (i < piece.size() && (piece[i] == ' ' || piece[i] == '\t')) ++i;
    unsigned value = 0;
    // The bound stops long digit runs before they can overflow: the largest value that passes it
    // is 99999, which one more digit turns into at most 999999.
    while (i < piece.size() && std::isdigit(static_cast<unsigned char>(piece[i])) && value < 100000) {
      value = value * 10 + static_cast<unsigned>(piece[i] - '0');
      ++i;
    }
    versions.push_back(value);
    if (space == std::string_view::npos) break;
    rest = rest.substr(space + 1);
  }
  return versions;
}

namespace KxTcpLoggerFile {

bool Offers(const std::vector<unsigned>& versions, unsigned v) {
  for (unsigned x : versions)
    if (x == v) return true;
  return false;
}

}  // namespace KxTcpLoggerFile

KxTcpLogger::KxTcpLogger(KxLogConfig& config)
    : m_socket(KxInetAddress(), false), m_config(config), m_logger("FilteringService.TCPLogger") {
  kstr::diag::KxDiagManager::AddInspectable(KxTcpLoggerFile::kInspectionName, this);
}

KxTcpLogger::~KxTcpLogger() {
  kstr::diag::KxDiagManager::RemoveInspectable(KxTcpLoggerFile::kInspectionName, this);
  // Waits for a send in progress. An exception leaving a destructor would end the process, hence
  // the catch around disconnect.
  kstr::Lock<KxCriticalSection> lock(m_streamSync);
  try {
    disconnect();
  } catch (const std::exception&) {
    // The socket goes with the object anyway.
  }
}

// Returns true with a connection to the current server whose handshake is complete. The callers
// hold m_streamSync, and on false they call disconnect, since a short reply leaves the stream
// open. Only a failure of Connect itself is caught here; errors while writing or reading the
// handshake reach the caller's own retry loop.
bool KxTcpLogger::connect() {
  using namespace KxTcpLoggerFile;
  std::string host;
  unsigned short port = 0;
  // Asked on every call, even while connected, so that a changed destination closes the old
  // connection before anything more is sent.
  m_config.GetServer(host, port);
  if (host != m_hostname || port != m_port) {
    disconnect();
    m_hostname = host;
    m_port = port;
  }
  if (m_connectionActive.load()) return true;
  if (m_hostname.empty()) {
    ++m_hostNameEmpty;
    return false;
  }
  ++m_connectionRequests;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    disconnect();
    KxInetAddress address = KxDnsCache::Itself().GetOneIP(m_hostname, true);
    address.SetPort(m_port);
    try {
      m_socket.Connect(address);
    } catch (const KxNetworkException&) {
      if (attempt > 0) {
        // Reported from the second failed attempt on, so a single refused connect does not move
        // the destination. GetServer below may then name another server, which the next attempt
        // resolves and uses.
        m_config.ConnectionFailure();
        ++m_connectionFailureCalls;
      }
      KxThread::Sleep(1);
      ++m_networkExceptions_2;
      m_config.GetServer(m_hostname, m_port);
      ++m_retries;
      continue;
    }
    m_stream = std::make_unique<KxBStream>(m_socket);
    m_stream->Write(kGreeting, kGreetingLength);
    m_stream->Flush();
    char reply[kMaxReply];
    const ssize_t n = m_socket.Read(reply, sizeof reply, m_handshakeTimeout);
    if (n <= 0) {
      ++m_retries;
      continue;
    }
    ++m_reads;
    // Three bytes can hold at most the "OK," prefix and no version, so this ends the call without
    // another attempt.
    if (n <= 3) return false;
    const std::string_view text(reply, static_cast<std::size_t>(n));
    if (text.compare(0, 3, "OK,") != 0) {
      ++m_retries;
      continue;
    }
    const std::vector<unsigned> versions = ParseReplyVersions(text);
    if (Offers(versions, 8)) {
      // Version 8 is preferred and needs both senders, because plain requests go through the
      // version 6 sender on either kind of connection. "OK,6 8" therefore answers 8, while "OK,6"
      // creates the version 6 sender alone.
      m_senderV6 = std::make_unique<KxVersion6Sender>();
      m_senderV8 = std::make_unique<KxVersion8Sender>();
      m_stream->WriteString("8\r\n");
    } else if (Offers(versions, 6)) {
      m_senderV6 = std::make_unique<KxVersion6Sender>();
      m_stream->WriteString("6\r\n");
    } else {
      ++m_retries;
      continue;
    }
    m_stream->Flush();
    ++m_validResponses;
    // Set last, after the chosen version is flushed: if that write throws, the next connect starts
    // over instead of using a half-finished handshake.
    m_connectionActive = true;
    return true;
  }
  return false;
}

void KxTcpLogger::disconnect() {
  // The stream goes before the socket it was built on is reset. Calling this with nothing open is
  // normal, as connect does so before each attempt, so m_disconnects counts calls and not lost
  // connections.
  m_stream.reset();
  m_senderV6.reset();
  m_senderV8.reset();
  ++m_disconnects;
  m_connectionActive = false;
  m_socket.Reset();
}

void KxTcpLogger::sendLogRequest(KxLogRequest& request) {
  if (!m_stream || !m_senderV6) return;
  ++m_logMessages;
  m_senderV6->send(m_stream.get(), request);
}

void KxTcpLogger::sendLogRequest(KxSandBoxLogRequest& request) {
  // After agreement on version 6 there is no such sender. The request is then passed over without
  // an error, and SendBatch moves on to the next.
  if (!m_stream || !m_senderV8) return;
  ++m_logSandBoxing;
  m_senderV8->send(m_stream.get(), request);
}

// Tries one request up to kSendTries times, with the lock held through the pauses. Only exceptions
// lead to another try: when connect returns false, or the record is too large, the call ends and
// the request is not kept.
void KxTcpLogger::logRequest(KxLogRequest& request) {
  kstr::Lock<KxCriticalSection> lock(m_streamSync);
  ++m_logRequests_1;
  for (int tries = 0; tries < kSendTries; ++tries) {
    try {
      if (connect()) {
        sendLogRequest(request);
        if (m_stream) m_stream->Flush();
      } else {
        disconnect();
      }
      return;
    } catch (const KxLogRecordSizeException& e) {
      ++m_exceptions_1;
      DIAG_LOG(m_logger, kstr::diag::LV_ERROR, "Log record dropped: " << e.what());
      return;
    } catch (const KxNetworkException&) {
      disconnect();
      KxThread::Sleep(2);
      ++m_networkExceptions_1;
    } catch (const KxStreamException&) {
      disconnect();
      KxThread::Sleep(2);
      ++m_streamExceptions_1;
    } catch (...) {
      disconnect();
      KxThread::Sleep(2);
      ++m_exceptions_1;
    }
  }
}

// Sends from `position` on, and a result below the queue size means that no connection could be
// made. `flushed` never passes `position`, and the two are equal at the start of each pass.
// `failedAt` begins at the queue size, which no pending request can have, to mean that nothing has
// failed yet.
template <class Queue>
std::size_t KxTcpLogger::SendBatch(Queue& queue, Counter& passes) {
  kstr::Lock<KxCriticalSection> lock(m_streamSync);
  std::size_t position = 0;
  // The requests before it were written out: a failed write goes back to it,
  // so a request only buffered when the connection fails is sent again.
  std::size_t flushed = 0;
  std::size_t failedAt = queue.size();
  int failuresHere = 0;  // failed passes at `failedAt`
  while (position < queue.size()) {
    ++passes;
    try {
      if (!connect()) {
        disconnect();
        return position;
      }
      while (position < queue.size()) {
        try {
          sendLogRequest(*queue[position]);
        } catch (const KxLogRecordSizeException& e) {
          // Nothing of it was written: the connection stays good.
          ++m_exceptions_2;
          DIAG_LOG(m_logger, kstr::diag::LV_ERROR, "Log record dropped: " << e.what());
        }
        // An oversized record is stepped over here as well, so it counts as finished and is not
        // offered again.
        ++position;
        // A write per group of records, not per record: a send call (and a
        // segment) per record cost more than building the record.
        if (position - flushed >= kRecordsPerWrite || position == queue.size()) {
          // With groups of 4, a batch of 10 is written after 4, 8 and 10 requests; the
          // end-of-queue test covers the incomplete last group.
          if (m_stream) m_stream->Flush();
          flushed = position;
          // A whole batch took the CPU for milliseconds, every 100 ms, from
          // the requests served on it: they go in between writes.
          if (position < queue.size()) KxThread::YieldThread();
        }
      }
      continue;
    } catch (const KxNetworkException&) {
      // If 40 requests are flushed and the failure comes at index 47, sending resumes at index 40.
      position = flushed;
      disconnect();
      KxThread::Sleep(2);
      ++m_networkExceptions_2;
    } catch (const KxStreamException&) {
      position = flushed;
      disconnect();
      ++m_streamExceptions_2;
    } catch (...) {
      // The writer failed before writing anything of this request: the
      // whole ones before it still go out.
      try {
        // With 40 flushed and index 43 failing, 40 to 42 are written now and the next pass starts
        // at 43. If this flush fails too, it starts at 40 again.
        if (m_stream) m_stream->Flush();
        flushed = position;
      } catch (...) {
        position = flushed;
      }
      disconnect();
      ++m_exceptions_2;
    }
    // A request that keeps failing would hold the batch for ever.
    if (position != failedAt) {
      // Progress since the last failure starts a new count, so only repeated failures at the same
      // place add up.
      failedAt = position;
      failuresHere = 0;
    }
    if (++failuresHere >= kSendTries) {
      DIAG_LOG(m_logger, kstr::diag::LV_ERROR, "Log request dropped after " << kSendTries << " failed sends");
      // Both marks move past the request; if `flushed` stayed behind, a later failure would go
      // back to the request just given up.
      flushed = ++position;
      failedAt = queue.size();
      failuresHere = 0;
    }
  }
  return position;
}

std::size_t KxTcpLogger::logRequests(logRequestQueue_t& queue) { return SendBatch(queue, m_logRequests_2); }

std::size_t KxTcpLogger::logRequests(logSandBoxQueue_t& queue) {
  return SendBatch(queue, m_logSandBoxingRequests);
}

void KxTcpLogger::PrintCounter(std::ostream& os, const char* label, const Counter& c) const {
  os << label << c.load() << "\r\n";
}

void KxTcpLogger::PrintSelf(std::ostream& os, KxPrintSelf::PrintSelfLevel level) {
  os << "TcpLogger\r\n";
  // The error level prints the failure counters alone, the detail level prints the activity
  // counters and the configuration before them, and other levels stop after the title.
  if (level != eDetails && level != eErrors) {
    os << "\r\n";
    return;
  }
  if (level == eDetails) {
    os << "  connection currently active: " << (m_connectionActive.load() ? "yes" : "no") << "\r\n";
    PrintCounter(os, "  single log requests: ", m_logRequests_1);
    PrintCounter(os, "  multiple log requests: ", m_logRequests_2);
    PrintCounter(os, "  multiple SandBoxing log requests: ", m_logSandBoxingRequests);
    PrintCounter(os, "  connection requests: ", m_connectionRequests);
    PrintCounter(os, "  reads issued: ", m_reads);
    PrintCounter(os, "  valid responses: ", m_validResponses);
    PrintCounter(os, "  log messages sent: ", m_logMessages);
    PrintCounter(os, "  SandBoxing log messages sent: ", m_logSandBoxing);
    PrintCounter(os, "  disconnects: ", m_disconnects);
    PrintCounter(os, "  attempts with no host name: ", m_hostNameEmpty);
    PrintCounter(os, "  connection calls forcing timeouts: ", m_connectionFailureCalls);
    m_config.Inspect(os);
    os << "\r\n";
  }
  PrintCounter(os, "  single log request network errors: ", m_networkExceptions_1);
  PrintCounter(os, "  single log request streaming errors: ", m_streamExceptions_1);
  PrintCounter(os, "  single log request other errors: ", m_exceptions_1);
  PrintCounter(os, "  multiple log requests network errors: ", m_networkExceptions_2);
  PrintCounter(os, "  multiple log requests streaming errors: ", m_streamExceptions_2);
  PrintCounter(os, "  multiple log request other errors: ", m_exceptions_2);
  PrintCounter(os, "  number of retries: ", m_retries);
  PrintCounter(os, "  disconnect toolkit errors: ", m_disconnectExceptions);
}

void KxTcpLogger::HandleInspection(kstr::diag::KxInspector& inspector) {
  inspector.report("connectionActive", m_connectionActive.load() ? "true" : "false");
  // Holds pointers, so each counter is read when it is reported. No lock is taken, and an
  // inspection need not wait for a batch being sent.
  const std::pair<const char*, const Counter*> counters[] = {
      {"singleLogRequests", &m_logRequests_1},
      {"multipleLogRequests", &m_logRequests_2},
      {"multipleSandBoxingLogRequests", &m_logSandBoxingRequests},
      {"connectionRequests", &m_connectionRequests},
      {"reads", &m_reads},
      {"validResponses", &m_validResponses},
      {"logMessages", &m_logMessages},
      {"logSandBoxing", &m_logSandBoxing},
      {"disconnects", &m_disconnects},
      {"hostNameEmpty", &m_hostNameEmpty},
      {"connectionFailureCalls", &m_connectionFailureCalls},
      {"singleNetworkErrors", &m_networkExceptions_1},
      {"singleStreamingErrors", &m_streamExceptions_1},
      {"singleOtherErrors", &m_exceptions_1},
      {"multipleNetworkErrors", &m_networkExceptions_2},
      {"multipleStreamingErrors", &m_streamExceptions_2},
      {"multipleOtherErrors", &m_exceptions_2},
      {"retries", &m_retries},
      {"disconnectErrors", &m_disconnectExceptions},
  };
  for (const auto& c : counters) inspector.report(c.first, std::to_string(c.second->load()));
  std::ostringstream config;
  m_config.Inspect(config);
  inspector.report("Configuration", config.str());
}
