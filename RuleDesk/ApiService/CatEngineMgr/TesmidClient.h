#ifndef RULEDESK_TESMIDCLIENT_H
#define RULEDESK_TESMIDCLIENT_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// The API server's client of the categorisation-engine daemon. Every
// operation is one exchange on a connection of its own: connect, write the
// request (sequence number, command, fields, empty line, one zero byte), read
// the reply up to its empty line, close. The client keeps no connection and
// logs nothing; its callers report its messages.
//
// Failures the client detects are KxUrlQueryFailure; the one other exception
// that leaves it is boost::bad_lexical_cast from Lookup, for a category value
// of the reply that is no unsigned 16-bit number. No failure leaves a
// connection open.
//
// Threading: one thread at a time per client; clients on separate threads
// run their exchanges side by side. s_Timeout and s_GenId are set before
// clients are used (the manager's constructor sets s_Timeout).
class TesmidClient {
 public:
  class KxUrlQueryFailure : public std::logic_error {
   public:
    explicit KxUrlQueryFailure(const char* what) : std::logic_error(what) {}
    explicit KxUrlQueryFailure(const std::string& what) : std::logic_error(what) {}
    KxUrlQueryFailure(const KxUrlQueryFailure&) = default;
  };

  // The two pieces around every failure text that names the daemon.
  static const char* const kFailurePrefix;  // "RuleDesk categorization engine is unable to "
  static const char* const kFailureTail;    // " If this persists, ..."

  // Time-out in seconds of the connect, of each read and of the write.
  static int s_Timeout;
  // Copied into each new client: when true every exchange draws a number.
  static bool s_GenId;

  // Refuses "127.0.0.1" and the empty address; opens nothing. The client's
  // time-out is s_Timeout's value now.
  TesmidClient(const std::string& ip, const std::string& port);

  // This client's time-out in seconds (of the connect, each read, the write).
  void SetTimeout(int seconds) { m_Timeout = seconds; }
  int Timeout() const { return m_Timeout; }

  // Has the daemon load `filename` as its custom database.
  void CustomDbLoad(const std::string& filename);
  // Has the daemon load `filename` as its master database.
  void DbLoad(const std::string& filename);
  // Asks for the categories of `url` with `ip`; raises unless every number
  // of `catIds` is among those returned.
  void Lookup(const std::string& url, const std::string& ip, const std::vector<uint16_t>& catIds);
  // "OK", or the state the daemon reports ("Failure" when it names none).
  void GetStatus(std::string& result);

  // One exchange: frames and sends `msgBody` (which ends in CRLF), collects
  // the reply into `result` and checks it with CheckForError.
  void KxUrlQueryTransaction(const std::string& msgBody, std::string& result);
  // Raises when `result` does not echo `transactionId` or reports a state
  // other than ok.
  static void CheckForError(const std::string& transactionId, const std::string& result);
  // True when `result` holds the status line "status=ok" as a whole line.
  static bool IsStatusOk(const std::string& result);
  // Draws the next sequence number into m_SeqNum.
  void GetSequenceNumber();

  uint32_t SeqNum() const { return m_SeqNum; }
  const std::string& ServerAddress() const { return m_ServerAddress; }

 private:
  bool m_GenId;
  int m_Timeout;
  uint32_t m_SeqNum = 100;
  std::string m_ServerAddress;
};

#endif
