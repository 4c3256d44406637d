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

class KxUdpServer;
class KxUdpSocket;

// One datagram request (at most 4095 bytes, NUL-terminated in m_buffer) with
// its sender; Send replies to that sender from the socket it came from. The
// UDP server reads the datagram into it on its thread, registers it and runs
// it on a pool worker; the destructor removes it from that registry. Stop is
// called from another thread when the pool stops.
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

  // Receives one datagram from `socket` through KxUdpCriticalSection; a
  // longer one is cut to 4095 bytes. A failed receive leaves length 0.
  // May throw KxNetworkException.
  virtual void Read(KxUdpSocket& socket);
  // As Read, without waiting: false (length 0) when no datagram is queued or
  // the receive failed; true when one was taken, an empty one too.
  virtual bool ReadQueued(KxUdpSocket& socket);
  // Sends one datagram to the sender; a failure is not reported.
  virtual void Send(const char* buffer, size_t bufferLength);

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
  std::atomic<KxUdpServer*> m_server{nullptr};
};

#endif
