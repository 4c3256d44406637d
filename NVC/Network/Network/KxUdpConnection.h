#ifndef KXUDPCONNECTION_H
#define KXUDPCONNECTION_H

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <iosfwd>

#include "KxInetAddress.h"
#include "KxInspectable.h"
#include "KxPrintSelf.h"
#include "KxRunnable.h"

class KxUdpReplyBatch;
class KxUdpServer;
class KxUdpSocket;

// The datagram request in hand (at most 4095 bytes, NUL-terminated in
// m_buffer) with its sender; Send replies to that sender from the socket it
// came from. Each receiver thread of a UDP server owns one connection and
// reuses it for every datagram it takes: it fills it (Take) and runs it on
// that same thread, so Run, Take and Send never overlap. Its replies are
// queued in the receiver's reply batch (SetReplyBatch) and sent together
// once the batch's datagrams are served. The destructor
// removes it from the server's registry. Stop is not called by the server.
//
// As for TCP connections, a derived class whose PrintSelf reads its own
// members calls Unregister() first thing in its destructor.
class KxUdpConnection : public KxRunnable, public KxPrintSelf, public kstr::diag::KxInspectable {
 public:
  static constexpr size_t kMaxDatagram = 4095;

  KxUdpConnection();
  ~KxUdpConnection() override;
  KxUdpConnection(const KxUdpConnection&) = delete;
  KxUdpConnection& operator=(const KxUdpConnection&) = delete;

  void Run() override = 0;
  void Stop() override = 0;

  // The next datagram: `length` bytes (cut to 4095) from `sender`, received
  // on `socket`, which replies go out of. An empty datagram leaves the
  // sender unknown (the any address), as a plain receive reports it.
  void Take(const char* data, size_t length, const KxInetAddress& sender, KxUdpSocket& socket);
  // Sends one datagram to the sender: queued in the reply batch when one is
  // set, else sent at once. A failure is not reported.
  virtual void Send(const char* buffer, size_t bufferLength);
  // Where Send queues replies (null: Send sends at once); the batch must
  // outlive the connection's use of it.
  void SetReplyBatch(KxUdpReplyBatch* batch) { m_replies = batch; }

  // The sender of the datagram read.
  const KxInetAddress& GetSender() const { return m_address; }

  void SetServer(KxUdpServer* server) { m_server = server; }
  KxUdpServer* GetServer() const { return m_server; }

  // Reports PrintSelf(eDetails) under "DALTUdpConnection".
  void HandleInspection(kstr::diag::KxInspector& inspector) override;
  // Writes nothing.
  void PrintSelf(std::ostream& stream, PrintSelfLevel level) override;

 protected:
  // Leaves the server's registry (once; later calls do nothing).
  void Unregister();

  char m_buffer[kMaxDatagram + 1];
  size_t m_bufferLength = 0;
  KxInetAddress m_address;
  KxUdpSocket* m_socket = nullptr;

 private:
  KxUdpReplyBatch* m_replies = nullptr;
  std::atomic<KxUdpServer*> m_server{nullptr};
};

#endif
