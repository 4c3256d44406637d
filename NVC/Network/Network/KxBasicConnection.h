#ifndef KXBASICCONNECTION_H
#define KXBASICCONNECTION_H

#include <memory>
#include <string>

#include "KxTimePeriod.h"

class KxBStream;
class KxSocket;
class KxTcpTimeoutSocket;

// One pooled client connection: a TCP time-out socket with a buffered stream
// over it, or a UDP socket (no stream). Used by one thread at a time; the
// pool stamps it when it hands it out and takes it back.
class KxBasicConnection {
 public:
  enum SocketKind { TCP = 0, UDP = 1 };

  KxBasicConnection();
  KxBasicConnection(const KxBasicConnection&) = delete;
  KxBasicConnection& operator=(const KxBasicConnection&) = delete;
  virtual ~KxBasicConnection();

  // Connects to host:port (`kind` TCP or UDP; `timeout` is the TCP connect,
  // read and write time-out). An already connected connection only resets
  // its stream. A failure closes the connection and throws
  // KxNetworkException with the cause's message and error number.
  void Connect(unsigned short port, const std::string& host, const KxTimePeriod& timeout, int kind);
  // Flushes the request written to the stream.
  void Send();
  // Readies the stream for the reply (the read time-out is Connect's).
  void Receive(const KxTimePeriod& timeout);
  // Drops what an earlier exchange left unread: the stream's read-ahead and
  // whatever bytes the socket already holds. Never waits.
  void DiscardInput();
  // Sets the TCP socket's read time-out for the next reads (Connect's until
  // then); nothing for UDP and a socket given by SetSocket.
  void SetReadTimeout(const KxTimePeriod& timeout);
  // Whether the stream's last read of the TCP socket ended because the read
  // time-out passed; false for UDP and a socket given by SetSocket.
  bool ReadTimedOut() const;
  // The stream; throws KxNetworkException when there is none (UDP, or not
  // connected).
  KxBStream& GetStream();
  bool IsConnected() const { return m_isConnected; }

  // Closes and forgets the socket and stream; never throws.
  virtual void Close();

  void SetTimeStamp(const KxTimePeriod& t) { m_lastUsed = t; }
  const KxTimePeriod& GetTimeStamp() const { return m_lastUsed; }
  // Takes `socket` over in place of the current one.
  void SetSocket(KxSocket* socket);

 private:
  bool m_isConnected;
  std::unique_ptr<KxSocket> m_socket;
  KxTcpTimeoutSocket* m_timeoutSocket = nullptr;  // m_socket when Connect made it
  KxTimePeriod m_lastUsed;
  std::unique_ptr<KxBStream> m_stream;
};

#endif
