/*
 * Frames a command as text, sends it over a fresh TCP connection to the categorisation daemon and
 * judges the reply in two steps. The operations pass their command body to KxUrlQueryTransaction,
 * which numbers it, writes it, reads up to the empty line and hands the reply to CheckForError.
 * That first check covers the echoed number and a status other than ok; a missing status line
 * passes it, so the loads and GetStatus also require IsStatusOk, while Lookup judges the category
 * list instead. The helpers in tesmid_client build the failure texts, extract the status and close
 * the socket.
 */
#include "TesmidClient.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "CategoryNumber.h"
#include "Clock.h"
#include "KxInetAddress.h"
#include "KxTcpTimeoutSocket.h"
#include "KxTimePeriod.h"
#include "KxTokenizer.h"
#include "SystemRandom.h"

const char* const TesmidClient::kFailurePrefix = "RuleDesk categorization engine is unable to ";
const char* const TesmidClient::kFailureTail =
    " If this persists, it is recommended to restart the service and verify that CatEngine was setup correctly.";

int TesmidClient::s_Timeout = 30;
bool TesmidClient::s_GenId = true;

namespace tesmid_client {

const char kCrlf[] = "\r\n";
const char kStatus[] = "\r\nstatus=";
const std::size_t kReadUnit = 128;

std::string EngineFailure(const std::string& what) {
  return TesmidClient::kFailurePrefix + what + TesmidClient::kFailureTail;
}

// The state named by the first status line; false when there is none.
bool ReportedState(const std::string& reply, std::string& state) {
  // In "17\r\nstatus=loading\r\n\r\n" the marker is found at 2; sizeof counts the closing zero, so
  // begin is 2 + 10 - 1 = 11, end is 18 and the state is "loading". The leading CRLF in the marker
  // keeps "status=" from matching in the middle of a line.
  const std::size_t at = reply.find(kStatus);
  if (at == std::string::npos) return false;
  const std::size_t begin = at + sizeof(kStatus) - 1;
  const std::size_t end = reply.find(kCrlf, begin);
  state = reply.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  return true;
}

// Closes the socket on every path out of the exchange.
class SocketCloser {
 public:
  explicit SocketCloser(KxTcpTimeoutSocket& socket) : m_socket(socket) {}
  ~SocketCloser() {
    // A destructor that lets an exception out ends the process, so a failing Close is swallowed;
    // the failure that started the unwinding then still reaches the caller.
    try {
      m_socket.Close();
    } catch (...) {
    }
  }
  SocketCloser(const SocketCloser&) = delete;
  SocketCloser& operator=(const SocketCloser&) = delete;

 private:
  KxTcpTimeoutSocket& m_socket;
};

}  // namespace tesmid_client

TesmidClient::TesmidClient(const std::string& ip, const std::string& port) : m_GenId(s_GenId), m_Timeout(s_Timeout) {
  if (ip == "127.0.0.1") {
    throw KxUrlQueryFailure(
        "CatEngineIp is set as 127.0.0.1 in ApiParameters.ini - This should be the local IP - Please also check "
        "that LocalServerIP value is correct in kestrion.ini");
  }
  if (ip.empty()) {
    throw KxUrlQueryFailure(
        "CatEngineIp is missing from ApiParameters.ini - This should be the local IP - Please also check that "
        "LocalServerIP value is correct in kestrion.ini");
  }
  // Joined as plain text; each exchange builds its address from it anew.
  m_ServerAddress = ip + ":" + port;
}

void TesmidClient::GetSequenceNumber() {
  // The number srand(now); rand() would give, without touching the
  // process-wide generator.
  const auto second = static_cast<unsigned>(kstr::Clock::Time());
  // The result lies in 0 to 999999998 and depends on the second alone, so two exchanges within one
  // second carry the same number.
  m_SeqNum = static_cast<uint32_t>(kstr::SeededRand(second, 1) % 999999999);
}

void TesmidClient::KxUrlQueryTransaction(const std::string& msgBody, std::string& result) {
  using namespace tesmid_client;
  // Without generation the number stays at its initial 100 for every exchange.
  if (m_GenId) GetSequenceNumber();
  const std::string transactionId = std::to_string(m_SeqNum);
  result.clear();
  try {
    const KxTimePeriod timeout(0, 0, 0, m_Timeout);
    KxTcpTimeoutSocket socket(timeout, timeout, timeout);
    // Declared after the socket, so it is destroyed first and closes a socket that still exists.
    SocketCloser closer(socket);
    const KxInetAddress address(m_ServerAddress, 0, false);
    // msgBody already ends in CRLF, so the one added here makes the empty line:
    // "100\r\nSTAT\r\n\r\n". The zero byte has to be pushed as a character, since appending a C
    // string stops before it.
    std::string request = transactionId + kCrlf + msgBody + kCrlf;
    request.push_back('\0');

    socket.Connect(address);
    // A blocking send of a large request would ignore the write time-out;
    // non-blocking, each send takes what fits and the loop sends the rest.
    socket.SetNonBlockingMode(true);
    std::size_t sent = 0;
    while (sent < request.size()) {
      const ssize_t n = socket.Write(request.data() + sent, request.size() - sent);
      if (n <= 0) throw KxUrlQueryFailure(EngineFailure("send message to CatEngine."));
      sent += static_cast<std::size_t>(n);
    }

    char buffer[kReadUnit];
    ssize_t n = socket.Read(buffer, sizeof buffer);
    // A failed wait is no data: on the first read it is a failure.
    if (n <= 0) throw KxUrlQueryFailure(EngineFailure("receive message from CatEngine."));
    result.assign(buffer, static_cast<std::size_t>(n));
    // Searches the whole text collected so far, because the four end bytes may be split between
    // two reads.
    while (result.find("\r\n\r\n") == std::string::npos) {
      n = socket.Read(buffer, sizeof buffer);
      // After the first read, an end of data or a failed wait is no error here: what has arrived
      // goes to CheckForError.
      if (n <= 0) break;
      result.append(buffer, static_cast<std::size_t>(n));
    }
  } catch (const std::logic_error&) {
    // KxUrlQueryFailure is a logic_error and so also a std::exception; this handler must come
    // first, or the failures raised above would be wrapped a second time below.
    throw;
  } catch (const std::exception& e) {
    throw KxUrlQueryFailure(std::string(e.what()) + "\n" + EngineFailure("communicate with CatEngine."));
  }
  CheckForError(transactionId, result);
}

void TesmidClient::CheckForError(const std::string& transactionId, const std::string& result) {
  using namespace tesmid_client;
  const std::size_t firstLine = result.find(kCrlf);
  if (firstLine == std::string::npos) throw KxUrlQueryFailure("No transaction ID returned.");
  // Compares the entire first line, so a reply starting with "1001" does not match the number 100.
  if (result.compare(0, firstLine, transactionId) != 0) {
    throw KxUrlQueryFailure("Returned transaction ID does not match ID sent.");
  }
  std::string state;
  // Tests just the beginning of the state: "okay" passes here and is turned down later by
  // IsStatusOk, which wants the closing CRLF too.
  if (ReportedState(result, state) && result.find(std::string(kStatus) + "ok") == std::string::npos) {
    throw KxUrlQueryFailure("CatEngine status is: '" + state + "'. " + kFailureTail);
  }
}

bool TesmidClient::IsStatusOk(const std::string& result) {
  return result.find("\r\nstatus=ok\r\n") != std::string::npos;
}

void TesmidClient::CustomDbLoad(const std::string& filename) {
  std::string result;
  KxUrlQueryTransaction("CLOAD\r\nfile=" + filename + "\r\n", result);
  if (!IsStatusOk(result)) {
    throw KxUrlQueryFailure(tesmid_client::EngineFailure("load custom database " + filename + "."));
  }
}

void TesmidClient::DbLoad(const std::string& filename) {
  std::string result;
  KxUrlQueryTransaction("LOAD\r\nfile=" + filename + "\r\n", result);
  if (!IsStatusOk(result)) throw KxUrlQueryFailure(tesmid_client::EngineFailure("load database " + filename + "."));
}

void TesmidClient::Lookup(const std::string& url, const std::string& ip, const std::vector<uint16_t>& catIds) {
  std::string result;
  KxUrlQueryTransaction("LKUP\r\nurl=" + url + "\r\nip=" + ip + "\r\n", result);

  // A reply without its "LKUP" line carries no category list.
  std::string list;
  const std::size_t marker = result.find("LKUP\r\n");
  if (marker != std::string::npos) {
    // 6 is the length of "LKUP\r\n". For an empty list the search from here finds no double CRLF,
    // so list becomes the remaining "\r\n", which holds no "category=" and is skipped below.
    const std::size_t begin = marker + 6;
    const std::size_t end = result.find("\r\n\r\n", begin);
    list = result.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  }
  std::vector<std::string> tokens;
  KxTokenizer::Tokenize(list.begin(), list.end(), ';', tokens, false);
  std::vector<uint16_t> returned;
  for (const std::string& token : tokens) {
    const std::size_t at = token.find("category=");
    if (at == std::string::npos) continue;
    // "category=7,reason=1" gives the value "7,reason=1" and then the number 7. An entry without a
    // comma is passed over, not reported.
    const std::string value = token.substr(at + 9);
    const std::size_t comma = value.find(',');
    if (comma == std::string::npos) continue;
    returned.push_back(ruledesk::CategoryNumber(value.substr(0, comma)));
  }
  for (uint16_t expected : catIds) {
    if (std::find(returned.begin(), returned.end(), expected) == returned.end()) {
      throw KxUrlQueryFailure("Validation of custom database failed: this may be a bug and should be reported.");
    }
  }
}

void TesmidClient::GetStatus(std::string& result) {
  std::string reply;
  try {
    KxUrlQueryTransaction("STAT\r\n", reply);
    if (!IsStatusOk(reply)) throw KxUrlQueryFailure("CatEngine status is not OK");
    result = "OK";
  } catch (const std::logic_error& e) {
    // Both kinds of failure have the same type, so the text tells them apart. A reported state
    // becomes the result; other failures go on to the caller with result unchanged.
    if (std::string(e.what()).find("CatEngine status is: '") == std::string::npos) throw;
    std::string state;
    // reply is filled although the call threw, because the exchange stores the answer before
    // checking it.
    result = tesmid_client::ReportedState(reply, state) ? state : "Failure";
  }
}
